/*
 * Runs timed callbacks on one thread, which loops: it works out its sleep from the due times,
 * waits on a semaphore, collects the due timers under the mutex, then calls them with it released.
 * Setting, cancelling, restarting and stopping all signal that semaphore to cut the sleep short.
 * The collected list holds raw pointers, so a spent or cancelled timer goes through the trash and
 * is reused or freed only after the pass.
 */
#include "shared/runtime/TimerManager.h"

#include <algorithm>

#include "shared/runtime/Platform.h"

TimerManager::TimerManager(const IClock& clock)
    : m_clock(clock), m_clockWakeup(clock, [this] { m_wake.notify(); }) {}

TimerManager::~TimerManager() {
  stop();
}

uint64_t TimerManager::getNowMs() const {
  return static_cast<uint64_t>(m_clock.nowMs());
}

void TimerManager::start() {
  MutexLock lock(m_mutex);
  if (m_running) {
    return;
  }
  m_running = true;
  clearTimers();
  m_thread = std::thread([this] { run(); });
}

void TimerManager::stop() {
  if (m_running.exchange(false) || m_thread.joinable()) {
    // Without this signal the join could wait out an idle sleep of ten minutes.
    m_wake.notify();
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  MutexLock lock(m_mutex);
  clearTimers();
}

uint64_t TimerManager::setTimer(Callback callback, const void* context, unsigned long long intervalMs,
                                bool recurring) {
  uint64_t id;
  {
    MutexLock lock(m_mutex);
    id = ++m_lastId;
    const TimerEvent armed{id, callback, context, intervalMs, getNowMs() + intervalMs, recurring};
    if (m_spare.empty()) {
      m_timers.emplace(id, std::make_unique<TimerEvent>(armed));
    } else {
      Timers::node_type node = std::move(m_spare.back());
      m_spare.pop_back();
      // An extracted node's key may be changed, so a spare goes back into the map without
      // allocating.
      node.key() = id;
      *node.mapped() = armed;
      m_timers.insert(std::move(node));
    }
  }
  m_wake.notify();
  return id;
}

void TimerManager::cancelTimer(unsigned long long id) {
  UniqueMutexLock lock(m_mutex);
  const auto found = m_timers.find(id);
  if (found != m_timers.end()) {
    m_trash.push_back(m_timers.extract(found));
  }
  m_wake.notify();
  // A callback of this pass may still be about to use its context: the
  // owner frees that context once this returns.
  if (std::this_thread::get_id() != m_threadId.load()) {
    // Testing the pass's ids, not the map, also covers a one-shot timer already in the trash. The
    // timer thread skips the wait, which only its own endPass could finish.
    lock.wait(m_passEnded, [&]() HALVEX_REQUIRES(m_mutex) {
      return std::find(m_passIds.begin(), m_passIds.end(), id) == m_passIds.end();
    });
  }
}

void TimerManager::restartTimer(unsigned long long id) {
  {
    MutexLock lock(m_mutex);
    const auto found = m_timers.find(id);
    if (found != m_timers.end()) {
      found->second->dueMs = getNowMs() + found->second->intervalMs;
    }
  }
  m_wake.notify();
}

int64_t TimerManager::sleepFor(const std::vector<uint64_t>& dueMs, uint64_t nowMs) {
  if (dueMs.empty()) {
    return kIdleSleepMs;
  }
  bool anyAhead = false;
  uint64_t shortest = 0;
  for (const uint64_t due : dueMs) {
    // Testing due first keeps the unsigned subtraction from wrapping. Dues of 1250 and 1400 at
    // 1000 give 250.
    if (due >= nowMs && (!anyAhead || due - nowMs < shortest)) {
      shortest = due - nowMs;
      anyAhead = true;
    }
  }
  if (!anyAhead) {
    return 0;
  }
  // The wait is on the monotonic clock and never ends early but for a
  // signal, so the due time itself is the one wake-up needed.
  return shortest == 0 ? 1 : static_cast<int64_t>(std::min<uint64_t>(shortest, kIdleSleepMs));
}

int64_t TimerManager::determineCurrentSleepTime() {
  m_dueTimes.clear();
  for (const auto& entry : m_timers) {
    m_dueTimes.push_back(entry.second->dueMs);
  }
  return sleepFor(m_dueTimes, getNowMs());
}

void TimerManager::clearTimers() {
  m_timers.clear();
  m_trash.clear();
  m_spare.clear();
}

void TimerManager::keepTrashAsSpare() {
  for (Timers::node_type& node : m_trash) {
    if (m_spare.size() < kMaxSpareTimers) {
      m_spare.push_back(std::move(node));
    }
  }
  m_trash.clear();
}

void TimerManager::collectDue(std::vector<TimerEvent*>& due) {
  // Must come first, while no pass points at the trash. After collecting, it would let a
  // callback's setTimer overwrite an event this pass has yet to call.
  keepTrashAsSpare();
  const uint64_t now = getNowMs();
  for (auto entry = m_timers.begin(); entry != m_timers.end();) {
    TimerEvent* event = entry->second.get();
    if (event->dueMs > now) {
      ++entry;
      continue;
    }
    due.push_back(event);
    if (!event->recurring) {
      // Spare from the next pass on, after its callback has run.
      const auto spent = entry++;
      // Extracting leaves the event at its address, so the pointer in due stays valid.
      m_trash.push_back(m_timers.extract(spent));
    } else {
      ++entry;
    }
  }
}

void TimerManager::run() {
  PlatformSetThreadName("timerManager");
  m_threadId = std::this_thread::get_id();
  std::vector<TimerEvent*> due;
  while (true) {
    int64_t sleepMs;
    {
      // Taken from the due times as they stand now, after the previous
      // pass gave its recurring timers their next due time.
      MutexLock lock(m_mutex);
      sleepMs = determineCurrentSleepTime();
    }
    if (sleepMs > 0) {
      m_wake.waitFor(static_cast<int>(sleepMs));
    }
    if (!m_running) {
      break;
    }
    due.clear();
    {
      MutexLock lock(m_mutex);
      collectDue(due);
      for (const TimerEvent* event : due) {
        // Recorded under the same lock as the collection, so cancelTimer cannot miss a timer about
        // to be called.
        m_passIds.push_back(event->id);
      }
    }
    for (TimerEvent* event : due) {
      event->callback(event->id, event->context);
      if (event->recurring) {
        MutexLock lock(m_mutex);
        // Counted from the callback's return: with an interval of 100, a timer due at 1000 whose
        // callback returns at 1030 is next due at 1130.
        event->dueMs = getNowMs() + event->intervalMs;
      }
    }
    endPass();
  }
  // A later thread may get the same id and would then skip cancelTimer's wait.
  m_threadId = std::thread::id();
}

void TimerManager::endPass() {
  {
    MutexLock lock(m_mutex);
    if (m_passIds.empty()) {
      return;
    }
    m_passIds.clear();
  }
  m_passEnded.notify_all();
}
