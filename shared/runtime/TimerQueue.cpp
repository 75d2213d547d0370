/*
 * Runs delayed callables on one thread that sleeps on a counting semaphore until the earliest due
 * time in a heap. add pushes an item and raises a wake, so run looks at the heap again and
 * shortens its wait when the new item is due sooner; a change of the clock raises the same wake.
 * Destruction makes the pending items due at once, queues a last callable that sets m_finish, and
 * joins the thread.
 */
#include "shared/runtime/TimerQueue.h"

#include <algorithm>
#include <chrono>

#include "shared/runtime/Platform.h"

namespace {
// Keeps now + delay far from overflow: about 146 years.
constexpr int64_t kMaxDelayMs = INT64_MAX / 2 / 1000000;
}  // namespace

TimerQueue::TimerQueue(const char* name, const IClock& clock)
    : m_clock(clock), m_name(name ? name : ""), m_clockWakeup(clock, [this] { raiseWake(); }) {
  // Started in the body, once all members are built, since run uses them at once.
  m_thread = std::thread([this] { run(); });
}

TimerQueue::~TimerQueue() {
  {
    MutexLock lock(m_queueMutex);
    for (WorkItem& item : m_queue) {
      item.dueNs = 0;
      item.id = 0;
    }
    // Every due time is now 0, which is a valid heap.
  }
  raiseWake();
  // Due now, so it sorts after the items set to 0, which are called first.
  add(0, [this](bool) { m_finish = true; });
  m_thread.join();
}

void TimerQueue::raiseWake() {
  MutexLock lock(m_wakeMutex);
  m_wakeCount++;
  m_wakeCondition.notify_one();
}

uint64_t TimerQueue::add(int64_t delayMs, Callable callable) {
  // A negative delay counts as 0; 250 ms becomes 250,000,000 ns.
  const int64_t dueNs = m_clock.nowNanos() + std::min(std::max<int64_t>(delayMs, 0), kMaxDelayMs) * 1000000;
  uint64_t id;
  {
    MutexLock lock(m_queueMutex);
    id = ++m_lastId;
    m_queue.push_back(WorkItem{dueNs, id, std::move(callable)});
    std::push_heap(m_queue.begin(), m_queue.end(), DueLater());
  }
  raiseWake();
  return id;
}

void TimerQueue::waitForWake(bool haveItem, int64_t dueNs) {
  UniqueMutexLock lock(m_wakeMutex);
  const auto woken = [this]() HALVEX_REQUIRES(m_wakeMutex) { return m_wakeCount > 0; };
  bool signalled;
  if (haveItem) {
    // A clock that jumps raises a wake, so the wait ends when it moves too.
    const int64_t waitNs = std::max<int64_t>(dueNs - m_clock.nowNanos(), 0);
    signalled = lock.waitFor(m_wakeCondition, std::chrono::nanoseconds(waitNs), woken);
  } else {
    lock.wait(m_wakeCondition, woken);
    signalled = true;
  }
  // A timeout found the count at 0, and taking one from that would wrap it.
  if (signalled) {
    m_wakeCount--;
  }
}

void TimerQueue::run() {
  PlatformSetThreadName(m_name.c_str());
  while (!m_finish) {
    bool haveItem;
    int64_t dueNs = 0;
    {
      MutexLock lock(m_queueMutex);
      while (!m_queue.empty() && !m_queue.front().callable) {
        std::pop_heap(m_queue.begin(), m_queue.end(), DueLater());
        m_queue.pop_back();
      }
      haveItem = !m_queue.empty();
      if (haveItem) {
        dueNs = m_queue.front().dueNs;
      }
    }
    waitForWake(haveItem, dueNs);
    UniqueMutexLock lock(m_queueMutex);
    while (!m_queue.empty() && m_queue.front().dueNs <= m_clock.nowNanos()) {
      std::pop_heap(m_queue.begin(), m_queue.end(), DueLater());
      WorkItem item = std::move(m_queue.back());
      m_queue.pop_back();
      // Unlocked for the call, so the callable may itself add items.
      lock.unlock();
      if (item.callable) {
        item.callable(item.id == 0);
      }
      item.callable = nullptr;  // what it captured dies without the mutex
      lock.lock();
    }
  }
}
