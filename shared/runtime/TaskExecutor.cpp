#include "shared/runtime/TaskExecutor.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>

#include "shared/log/Logger.h"
#include "shared/runtime/Platform.h"
#include "shared/runtime/TimerQueue.h"
#include "shared/Utils.h"

namespace {
constexpr size_t kMaxPooledRecords = 100;
constexpr const char* kTag = "TE";
constexpr int32_t kMinHangDetectionMs = 2000;
constexpr int kHangPollMs = 100;
const char* const kDashLine = "---------------------------------------------------------------";
}  // namespace

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor() {
  stop();
}

void TaskExecutor::start() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
      return;
    }
    m_running = true;
    m_active = nullptr;
    m_sampledNormal = 0;
    m_sampledLow = 0;
    m_stats = Statistics_t();
    m_functionCounts.clear();
  }
  m_thread = std::thread([this] { dispatch(); });
  m_started.wait();
}

void TaskExecutor::stop() {
  stopWatchdog();
  {
    // Cleared under the mutex so that nothing is queued after the final
    // clear() below: every record queued before this point is discarded
    // there and its waiter woken.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
  }
  if (m_thread.joinable()) {
    m_workAvailable.notify_one();
    m_exited.wait();
    m_thread.join();
  }
  clear();
  TimerQueue* timerQueue;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    timerQueue = m_timerQueue;
    m_timerQueue = nullptr;
  }
  // Outside the mutex: a delayed item being handed over right now calls
  // submit, which takes it.
  delete timerQueue;
}

void TaskExecutor::restart() {
  stop();
  start();
}

TaskExecutor::Lambda* TaskExecutor::takeRecord(std::unique_ptr<Lambda>& spare) {
  if (m_pool.empty()) {
    return spare ? spare.release() : new Lambda();
  }
  Lambda* record = m_pool.back();
  m_pool.pop_back();
  m_poolSize.store(m_pool.size(), std::memory_order_relaxed);
  return record;
}

std::unique_ptr<TaskExecutor::Lambda> TaskExecutor::spareRecord() const {
  // Allocated before the mutex is taken when the pool looks empty (a burst
  // deeper than the pool), so that no allocation lengthens the locked part.
  return std::unique_ptr<Lambda>(m_poolSize.load(std::memory_order_relaxed) == 0 ? new Lambda() : nullptr);
}

TaskExecutor::Lambda* TaskExecutor::recycleRecord(Lambda* record) {
  if (m_pool.size() >= kMaxPooledRecords) {
    return record;
  }
  record->waiter = nullptr;
  record->signalsWaiter = false;
  record->ownedName.reset();
  m_pool.push_back(record);
  m_poolSize.store(m_pool.size(), std::memory_order_relaxed);
  return nullptr;
}

void TaskExecutor::noteQueueLengths() {
  m_stats.maxNormalQueueSize = std::max<uint64_t>(m_stats.maxNormalQueueSize, m_normal.size());
  m_stats.maxLowQueueSize = std::max<uint64_t>(m_stats.maxLowQueueSize, m_low.size());
}

bool TaskExecutor::takeWakeUp() {
  const bool wake = m_dispatcherWaiting;
  m_dispatcherWaiting = false;
  return wake;
}

TaskExecutor::Outcome TaskExecutor::admitLocked(int flags, size_t records) {
  if (!m_running) {
    m_stats.tasksDropped++;
    return Outcome::refused;
  }
  if (!m_acceptingWork && !(flags & kIgnoreAcceptSwitch)) {
    return Outcome::dropped;
  }
  const std::deque<Lambda*>& queue = (flags & kLowPriority) ? m_low : m_normal;
  if ((flags & kBounded) && maxQueueSize != 0 && queue.size() + records > maxQueueSize) {
    m_stats.tasksDropped++;
    return Outcome::refused;
  }
  return Outcome::queued;
}

TaskExecutor::Outcome TaskExecutor::submitLocked(const char* taskName, std::function<void()>& task, int flags,
                                                 uint64_t id, int counterIndex,
                                                 std::shared_ptr<const std::string> ownedName,
                                                 std::unique_ptr<Lambda>& spare) {
  const Outcome admission = admitLocked(flags, 1);
  if (admission != Outcome::queued) {
    return admission;
  }
  std::deque<Lambda*>& queue = (flags & kLowPriority) ? m_low : m_normal;
  Lambda* record = takeRecord(spare);
  record->function = std::move(task);
  record->taskId = id;
  record->name = taskName ? taskName : "?";
  record->counterIndex = counterIndex;
  record->ownedName = std::move(ownedName);
  if (flags & kFront) {
    queue.push_front(record);
  } else {
    queue.push_back(record);
  }
  noteQueueLengths();
  if (countFunctions) {
    m_functionCounts[record->name]++;
  }
  return Outcome::queued;
}

bool TaskExecutor::submit(const char* taskName, std::function<void()> task, int flags, uint64_t id,
                          int counterIndex) {
  return submitOwningName(taskName, nullptr, task, flags, id, counterIndex);
}

bool TaskExecutor::submitOwningName(const char* taskName, std::shared_ptr<const std::string> ownedName,
                                    std::function<void()>& task, int flags, uint64_t id, int counterIndex) {
  Outcome outcome;
  bool wake = false;
  std::unique_ptr<Lambda> spare = spareRecord();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    outcome = submitLocked(taskName, task, flags, id, counterIndex, std::move(ownedName), spare);
    if (outcome == Outcome::queued) {
      wake = takeWakeUp();
    }
  }
  // A refused or dropped task dies here, outside the mutex, so that what it
  // captured may itself use this queue as it is destroyed.
  if (outcome != Outcome::queued) {
    task = nullptr;
    return outcome == Outcome::dropped;
  }
  if (wake) {
    m_workAvailable.notify_one();
  }
  return true;
}

bool TaskExecutor::submitAndWait(const char* taskName, std::function<void()> task, int flags, uint64_t id,
                                 int counterIndex) {
  if (!m_running || std::this_thread::get_id() == m_thread.get_id()) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.tasksDropped++;
    return false;
  }
  // The marker's name lives here until the wait is over; the dispatcher
  // stops reading it before it wakes us.
  const std::string markerName = std::string(taskName ? taskName : "unknown") + ".submitAndWait";
  Waiter waiter;
  bool wake;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The task and its marker go in together.
    const Outcome admission = admitLocked(flags, 2);
    if (admission != Outcome::queued) {
      lock.unlock();
      task = nullptr;  // outside the mutex, as in submit
      return admission == Outcome::dropped;
    }
    std::deque<Lambda*>& queue = (flags & kLowPriority) ? m_low : m_normal;
    const int backOfQueue = flags & ~kFront & ~kBounded;
    std::function<void()> noWork;
    std::unique_ptr<Lambda> spare;
    submitLocked(taskName, task, backOfQueue, id, counterIndex, nullptr, spare);
    queue.back()->waiter = &waiter;
    submitLocked(markerName.c_str(), noWork, backOfQueue, id, counterIndex, nullptr, spare);
    queue.back()->waiter = &waiter;
    queue.back()->signalsWaiter = true;
    wake = takeWakeUp();
  }
  if (wake) {
    m_workAvailable.notify_one();
  }
  waiter.done.wait();
  std::lock_guard<std::mutex> lock(m_mutex);
  return waiter.taskRan;
}

bool TaskExecutor::submitDelayed(const char* taskName, uint64_t delayMs, std::function<void()> task, int flags,
                                 uint64_t id, int counterIndex) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_running) {
    m_stats.tasksDropped++;
    lock.unlock();
    task = nullptr;
    return false;
  }
  if (!m_acceptingWork) {
    lock.unlock();
    task = nullptr;
    return true;
  }
  if (!m_timerQueue) {
    m_timerQueue = new TimerQueue(name.c_str());
  }
  // The queue keeps names by pointer, so the copy travels with the task
  // until it has run.
  auto delayedName = std::make_shared<const std::string>(taskName ? taskName : "");
  const int64_t delay = static_cast<int64_t>(std::min<uint64_t>(delayMs, INT64_MAX));
  m_timerQueue->add(delay, [this, delayedName, task = std::move(task), flags, id, counterIndex](bool cancelled) mutable {
    if (!cancelled) {
      submitOwningName(delayedName->c_str(), delayedName, task, flags, id, counterIndex);
    }
  });
  return true;
}

void TaskExecutor::wakeDiscardedWaiter(Lambda* record) {
  if (!record->signalsWaiter) {
    return;
  }
  // The waiter is about to leave: the running task of the pair (if it runs)
  // must not report back to it.
  if (m_active && m_active->waiter == record->waiter) {
    m_active->waiter = nullptr;
  }
  record->waiter->done.notify();
}

void TaskExecutor::discardQueue(std::deque<Lambda*>& queue, std::vector<std::function<void()>>& discarded) {
  for (Lambda* record : queue) {
    wakeDiscardedWaiter(record);
    if (record->function) {
      discarded.push_back(std::move(record->function));
      record->function = nullptr;
    }
    delete recycleRecord(record);
  }
  queue.clear();
}

void TaskExecutor::cancelLambda(uint64_t id) {
  if (id == 0) {
    return;
  }
  std::vector<std::function<void()>> discarded;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (std::deque<Lambda*>* queue : {&m_normal, &m_low}) {
    std::deque<Lambda*> kept;
    std::deque<Lambda*> removed;
    for (Lambda* record : *queue) {
      (record->taskId == id ? removed : kept).push_back(record);
    }
    if (!removed.empty()) {
      queue->swap(kept);
      discardQueue(removed, discarded);
    }
  }
  // `discarded` is declared before the lock: its tasks die after unlocking.
}

void TaskExecutor::setAcceptingWork(bool accepting) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_acceptingWork = accepting;
}

bool TaskExecutor::isAcceptingWork() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_acceptingWork;
}

void TaskExecutor::reset() {
  std::vector<std::function<void()>> discarded;
  std::lock_guard<std::mutex> lock(m_mutex);
  discardQueue(m_low, discarded);
  discardQueue(m_normal, discarded);
}

void TaskExecutor::clear() {
  std::vector<std::function<void()>> discarded;
  std::lock_guard<std::mutex> lock(m_mutex);
  discardQueue(m_normal, discarded);
  discardQueue(m_low, discarded);
  for (Lambda* record : m_pool) {
    delete record;
  }
  m_pool.clear();
  m_poolSize.store(0, std::memory_order_relaxed);
}

bool TaskExecutor::isIdle() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_active == nullptr && m_normal.empty() && m_low.empty();
}

std::string TaskExecutor::getNameOfActiveLambda() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_active ? m_active->name : "";
}

TaskExecutor::Statistics_t TaskExecutor::getStatistics() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statistics_t stats = m_stats;
  stats.normalQueueSize = m_normal.size();
  stats.lowQueueSize = m_low.size();
  return stats;
}

void TaskExecutor::setSlowThresholdMs(int32_t thresholdMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_slowThresholdMs = thresholdMs;
}

void TaskExecutor::allocateOpsBuckets(unsigned long n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_opsBuckets.assign(n, 0);
}

uint64_t TaskExecutor::getOpsBucket(unsigned long index) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return index < m_opsBuckets.size() ? m_opsBuckets[index] : 0;
}

void TaskExecutor::dumpQueue() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    lines.push_back(kDashLine);
    lines.push_back("Dumping Queue: " + name);
    lines.push_back(kDashLine);
    lines.push_back(std::string("Active Lambda: ") + (m_active ? m_active->name : "(none)"));
    lines.push_back("Normal Priority Queue");
    for (const Lambda* record : m_normal) {
      lines.push_back(std::string("    ") + record->name);
    }
    lines.push_back("Low Priority Queue");
    for (const Lambda* record : m_low) {
      lines.push_back(std::string("    ") + record->name);
    }
    lines.push_back(kDashLine);
  }
  for (const std::string& line : lines) {
    g_logger->i(kTag, "%s", line.c_str());
  }
}

void TaskExecutor::dumpFunctionCounts() {
  std::map<std::string, uint64_t> counts;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    counts = m_functionCounts;
  }
  g_logger->i(kTag, "%s", kDashLine);
  g_logger->i(kTag, "Dumping Function Counts: %s", name.c_str());
  g_logger->i(kTag, "%s", kDashLine);
  for (const auto& entry : counts) {
    g_logger->i(kTag, "    %32s: %llu", entry.first.c_str(), static_cast<unsigned long long>(entry.second));
  }
  g_logger->i(kTag, "%s", kDashLine);
}

TaskExecutor::Lambda* TaskExecutor::pickLocked(uint32_t& budget) {
  m_sampledNormal = m_normal.size();
  m_sampledLow = m_low.size();
  Lambda* record;
  if (!m_normal.empty() && (m_low.empty() || budget > 0)) {
    record = m_normal.front();
    m_normal.pop_front();
    if (budget > 0) {
      budget--;
    }
  } else {
    record = m_low.front();
    m_low.pop_front();
    budget = normalBurstLimit;
  }
  return record;
}

void TaskExecutor::dispatch() {
  PlatformSetThreadName(name.c_str());
  m_started.notify();
  uint32_t budget = normalBurstLimit;
  std::function<void()> task;
  std::string reportedName;
  Lambda* retired = nullptr;  // beyond the pool; deleted outside the mutex
  std::unique_lock<std::mutex> lock(m_mutex);
  while (m_running) {
    if (m_normal.empty() && m_low.empty()) {
      m_sampledNormal = 0;
      m_sampledLow = 0;
      // Submitters signal only while this is set, so a busy dispatcher costs
      // them no wake-up; it drains both queues before it waits again.
      m_dispatcherWaiting = true;
      m_workAvailable.wait(lock);
      m_dispatcherWaiting = false;
      m_stats.wakeups++;
      if (m_running && m_normal.empty() && m_low.empty()) {
        m_stats.spuriousWakeups++;
      }
      continue;
    }
    Lambda* record = pickLocked(budget);
    m_stats.tasksRun++;
    if (record->counterIndex >= 0 && static_cast<size_t>(record->counterIndex) < m_opsBuckets.size()) {
      m_opsBuckets[record->counterIndex]++;
    }
    m_active = record;
    task = std::move(record->function);
    record->function = nullptr;
    lock.unlock();
    delete retired;
    retired = nullptr;

    bool threw = false;
    const int64_t startNs = Utils::getTickNanos();
    if (task) {
      try {
        task();
      } catch (...) {
        threw = true;
      }
    }
    const uint64_t elapsedNs = static_cast<uint64_t>(Utils::getTickNanos() - startNs);
    // What the task captured dies without the mutex held: its destructors
    // may use this queue. The record keeps the name alive meanwhile.
    task = nullptr;

    lock.lock();
    m_active = nullptr;
    m_stats.totalRunNs += elapsedNs;
    m_stats.maxRunNs = std::max(m_stats.maxRunNs, elapsedNs);
    m_stats.minRunNs = (m_stats.tasksRun == 1) ? elapsedNs : std::min(m_stats.minRunNs, elapsedNs);
    const int32_t thresholdMs = m_slowThresholdMs;
    const bool slow = isSlowExecution(elapsedNs, thresholdMs);
    if (slow || threw) {
      reportedName = record->name;
    }
    if (record->waiter) {
      if (record->signalsWaiter) {
        record->waiter->done.notify();
      } else {
        record->waiter->taskRan = true;
      }
    }
    retired = recycleRecord(record);
    if (slow || threw) {
      // Nothing is logged under the queue mutex: the logger may post to a
      // queue whose dispatcher logs too.
      lock.unlock();
      reportTask(reportedName.c_str(), elapsedNs, thresholdMs, slow, threw);
      lock.lock();
    }
  }
  lock.unlock();
  delete retired;
  m_exited.notify();
}

void TaskExecutor::reportTask(const char* taskName, uint64_t elapsedNs, int32_t thresholdMs, bool slow, bool threw) {
  if (threw) {
    g_logger->e(kTag, "task '%s' on '%s' ended with an exception", taskName, name.c_str());
  }
  if (slow) {
    const unsigned long long elapsedMs = elapsedNs / 1000000;
    const unsigned long long threshold = static_cast<unsigned long long>(thresholdMs);
    g_logger->w(kTag, "execution of '%s' for %llums exceeded slow execution threshold of %llums by %llums", taskName,
                elapsedMs, threshold, elapsedMs - threshold);
  }
}

void TaskExecutor::startWatchdog(const ConfigurationObjects::WatchdogSettings* settings) {
  if (m_watchdogThread.joinable()) {
    return;
  }
  if (settings) {
    m_watchdogSettings = *settings;
  }
  ConfigurationObjects::WatchdogSettings& effective = m_watchdogSettings;
  if (effective.hangDetectionMs < kMinHangDetectionMs) {
    effective.hangDetectionMs = kMinHangDetectionMs;
  }
  // Wide: twice a detection time near the int32_t limit does not fit one.
  const int64_t twiceDetection = 2 * static_cast<int64_t>(effective.hangDetectionMs);
  if (effective.intervalMs <= twiceDetection) {
    effective.intervalMs = ConfigurationObjects::saturatedInt32(twiceDetection);
    g_logger->w(kTag, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
                name.c_str(), effective.intervalMs, effective.hangDetectionMs);
  }
  m_watchdogRunning = true;
  m_watchdogWake.waitFor(0);  // forget an old stop signal
  m_watchdogThread = std::thread([this] { watchdogLoop(); });
  effective.enabled = true;
  m_watchdogEnabled = true;
}

void TaskExecutor::stopWatchdog() {
  m_watchdogEnabled = false;
  if (!m_watchdogThread.joinable()) {
    return;
  }
  m_watchdogRunning = false;
  m_watchdogWake.notify();
  m_watchdogThread.join();
  m_watchdogSettings.enabled = false;
}

void TaskExecutor::enableWatchdog(bool enabled) {
  m_watchdogEnabled = enabled;
}

bool TaskExecutor::submitProbe() {
  std::function<void()> probe = [this] { m_probeRan = true; };
  std::unique_ptr<Lambda> spare = spareRecord();
  Outcome outcome;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    outcome = submitLocked("watchdogThread", probe, kFront, 0, -1, nullptr, spare);
    wake = outcome == Outcome::queued && takeWakeUp();
  }
  if (wake) {
    m_workAvailable.notify_one();
  }
  return outcome == Outcome::queued;
}

void TaskExecutor::reportHang() {
  uint64_t depth;
  uint64_t ops;
  std::string active;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    depth = m_sampledNormal + m_sampledLow;
    ops = m_stats.tasksRun;
    active = m_active ? m_active->name : "";
  }
  g_logger->f(kTag, "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!", name.c_str(),
              static_cast<unsigned long long>(depth), static_cast<unsigned long long>(ops), active.c_str());
}

void TaskExecutor::watchdogLoop() {
  const std::string threadName = name + "-WD";
  PlatformSetThreadName(threadName.c_str());
  g_logger->d(kTag, "starting watchdog('%s')", name.c_str());
  const ConfigurationObjects::WatchdogSettings& settings = m_watchdogSettings;
  while (m_watchdogRunning) {
    m_watchdogWake.waitFor(settings.intervalMs);
    if (!m_watchdogRunning) {
      break;
    }
    if (!m_watchdogEnabled) {
      g_logger->w(kTag, "watchdog('%s') is currently disabled", name.c_str());
      continue;
    }
    m_probeRan = false;
    if (!submitProbe()) {
      // A queue that refuses work (switched off, or stopping) would drop the
      // probe; that is not a hang.
      g_logger->d(kTag, "watchdog('%s') skipped a probe: the queue takes no work", name.c_str());
      continue;
    }
    const int64_t sentMs = Utils::getTickMs();
    while (m_watchdogRunning && !m_probeRan) {
      if (Utils::getTickMs() - sentMs < settings.hangDetectionMs) {
        m_watchdogWake.waitFor(kHangPollMs);
        continue;
      }
      reportHang();
      if (!settings.abortOnHang) {
        break;
      }
      PlatformAbort();
      // Only returns when trapped into a debugger: keep reporting.
      m_watchdogWake.waitFor(kHangPollMs);
    }
  }
  g_logger->d(kTag, "watchdog('%s') stopped", name.c_str());
}
