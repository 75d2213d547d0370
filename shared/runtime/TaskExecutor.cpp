#include "shared/runtime/TaskExecutor.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <thread>

#include "shared/runtime/Clocks.h"
#include "shared/runtime/Logger.h"
#include "shared/runtime/Platform.h"
#include "shared/runtime/TimerQueue.h"

namespace {
constexpr const char* kTag = "TE";
constexpr int32_t kMinHangDetectionMs = 2000;
constexpr int kHangPollMs = 100;
// How long an abort waits for the logger to write the hang's line.
constexpr int kAbortFlushMs = 1000;
const char* const kDashLine = "---------------------------------------------------------------";

// A pause in a spin: lets the other hardware thread of the core run.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The queue whose task this thread runs for its submitter (runHereOrSubmit).
thread_local const TaskExecutor* t_runningHereFor = nullptr;

char* copyName(const char* name) {
  const size_t length = strlen(name);
  char* copy = new char[length + 1];
  memcpy(copy, name, length + 1);
  return copy;
}
}  // namespace

// ---------------------------------------------------------------------------
// Records

TaskExecutor::Lambda& TaskExecutor::Lambda::operator=(Lambda&& other) noexcept {
  releaseName();
  function = std::move(other.function);
  other.function = nullptr;
  name = other.name;
  taskId = other.taskId;
  waiter = other.waiter;
  counterIndex = other.counterIndex;
  waited = other.waited;
  signalsWaiter = other.signalsWaiter;
  ownsName = other.ownsName;
  other.ownsName = false;
  return *this;
}

void TaskExecutor::Lambda::releaseName() {
  if (ownsName) {
    delete[] name;
    ownsName = false;
  }
}

// ---------------------------------------------------------------------------
// Life cycle

TaskExecutor::TaskExecutor() : m_intake(new IntakeSlot_t[kIntakeSlots]) {
  for (size_t i = 0; i < kIntakeSlots; ++i) {
    m_intake[i].sequence.store(i, std::memory_order_relaxed);
  }
}

TaskExecutor::~TaskExecutor() {
  stop();
}

void TaskExecutor::start() {
  {
    MutexLock lock(m_mutex);
    if (m_config.running) {
      return;
    }
    m_config.running = true;
    m_dispatcherWaiting = false;
    m_progress.active = nullptr;
    m_sampledNormal = 0;
    m_sampledLow = 0;
    m_stats = Statistics_t();
    m_ranHere = 0;
    m_timedRuns = 0;
    m_progress.tasksTaken.store(0, std::memory_order_relaxed);
    m_functionCounts.clear();
    m_progress.takenCursor.store(0, std::memory_order_relaxed);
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
    MutexLock lock(m_mutex);
    m_config.running = false;
  }
  if (m_thread.joinable()) {
    m_workAvailable.notify_one();
    m_exited.wait();
    m_thread.join();
  }
  // A task its submitter runs ends before the queue's state goes; later ones
  // see the queue stopped and are refused.
  { MutexLock run(m_runLock); }
  // A submitter that claimed an intake slot before this point fills it and
  // clear() waits for it; one that claims later sees the queue stopped and
  // leaves its slot empty (submitToIntake).
  clear();
  TimerQueue* timerQueue;
  {
    MutexLock lock(m_mutex);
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

// ---------------------------------------------------------------------------
// Submitting

size_t TaskExecutor::firstUnclaimedLocked() {
  const size_t cursor = m_progress.takenCursor.load(std::memory_order_acquire);
  return std::min(cursor, m_taken.size());
}

size_t TaskExecutor::queuedLocked(bool low) {
  if (low) {
    return m_low.size();
  }
  drainIntakeLocked();
  return m_normal.size() + m_taken.size() - firstUnclaimedLocked();
}

bool TaskExecutor::submitToIntake(const char* taskName, TaskFunction& task, int flags, uint64_t id,
                                  int counterIndex) {
  if (!m_config.running.load() ||
      (!(flags & kIgnoreAcceptSwitch) && !m_config.accepting.load(std::memory_order_relaxed))) {
    return false;  // the mutex path refuses or drops it, and counts that
  }
  uint64_t position = m_intakeClaims.tail.load(std::memory_order_relaxed);
  IntakeSlot_t* slot;
  while (true) {
    slot = &m_intake[position % kIntakeSlots];
    // Acquire: the move out of this slot's previous task is complete.
    const uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
    const int64_t lead = static_cast<int64_t>(sequence - position);
    if (lead == 0) {
      // Sequentially consistent, as stop's clearing of the running flag
      // before it reads how far slots were claimed.
      if (m_intakeClaims.tail.compare_exchange_weak(position, position + 1)) {
        break;
      }
    } else if (lead < 0) {
      return false;  // full: a lap behind is still queued
    } else {
      position = m_intakeClaims.tail.load(std::memory_order_relaxed);
    }
  }
  // Checked again now that the slot is ours: either stop waits for this slot
  // (it read the claim), or this sees the queue stopped and leaves the slot
  // empty, refusing the task, so nothing queued outlives stop's clear().
  const bool live = m_config.running.load();
  if (live) {
    slot->function = std::move(task);
  }
  slot->refused = !live;
  slot->name = taskName ? taskName : "?";
  slot->taskId = id;
  slot->counterIndex = counterIndex;
  // Sequentially consistent, as the dispatcher's flag before it checks the
  // intake: either it sees this slot published, or this sees it waiting.
  slot->sequence.store(position + 1);
  if (!live) {
    return false;
  }
  if (takeWakeUp()) {
    // Through the mutex, which the dispatcher holds until it waits.
    { MutexLock lock(m_mutex); }
    m_workAvailable.notify_one();
  }
  return true;
}

bool TaskExecutor::intakePublishedLocked() {
  return m_intake[m_intakeHead % kIntakeSlots].sequence.load() == m_intakeHead + 1;
}

void TaskExecutor::drainIntakeLocked(bool waitForClaimed) {
  int waits = 0;
  while (true) {
    IntakeSlot_t& slot = m_intake[m_intakeHead % kIntakeSlots];
    if (slot.sequence.load(std::memory_order_acquire) != m_intakeHead + 1) {
      if (!waitForClaimed || m_intakeClaims.tail.load() == m_intakeHead) {
        return;  // nothing claimed, or the rest may follow later
      }
      // Claimed and being filled, which takes its submitter a few stores:
      // what was submitted after it must not overtake it. Yield only when
      // that submitter seems to have lost its core.
      if (++waits % 64 == 0) {
        std::this_thread::yield();
      } else {
        relax();
      }
      continue;
    }
    if (slot.refused) {
      // Left empty by a submitter that found the queue stopped.
      slot.sequence.store(m_intakeHead + kIntakeSlots, std::memory_order_release);
      m_intakeHead++;
      continue;
    }
    // A free ring slot keeps the waiter fields of its last task: all are set.
    Lambda& record = m_normal.emplaceBack();
    record.function = std::move(slot.function);
    slot.function = nullptr;
    record.name = slot.name;
    record.taskId = slot.taskId;
    record.waiter = nullptr;
    record.counterIndex = slot.counterIndex;
    record.waited = false;
    record.signalsWaiter = false;
    slot.sequence.store(m_intakeHead + kIntakeSlots, std::memory_order_release);
    m_intakeHead++;
  }
}

TaskExecutor::Outcome TaskExecutor::admitLocked(int flags, size_t records) {
  if (!m_config.running) {
    m_stats.tasksDropped++;
    return Outcome::refused;
  }
  if (!m_acceptingWork && !(flags & kIgnoreAcceptSwitch)) {
    return Outcome::dropped;
  }
  if ((flags & kBounded) && maxQueueSize != 0 && queuedLocked(flags & kLowPriority) + records > maxQueueSize) {
    m_stats.tasksDropped++;
    return Outcome::refused;
  }
  return Outcome::queued;
}

TaskExecutor::Lambda& TaskExecutor::queueRecordLocked(const char* taskName, TaskFunction& task, int flags,
                                                      uint64_t id, int counterIndex) {
  drainIntakeLocked();  // what came in through the intake went first
  const bool low = flags & kLowPriority;
  if (!low && (flags & kFront)) {
    revokeTakenLocked();  // it goes ahead of what the dispatcher took
  }
  RingQueue<Lambda>& queue = low ? m_low : m_normal;
  Lambda& record = (flags & kFront) ? queue.emplaceFront() : queue.emplaceBack();
  record.function = std::move(task);
  record.name = taskName ? taskName : "?";
  record.taskId = id;
  record.waiter = nullptr;
  record.counterIndex = counterIndex;
  record.waited = false;
  record.signalsWaiter = false;
  if (countFunctions) {
    m_functionCounts[record.name]++;
  }
  if (low) {
    m_config.lowQueued.store(m_low.size(), std::memory_order_relaxed);
  }
  return record;
}

bool TaskExecutor::submit(const char* taskName, TaskFunction task, int flags, uint64_t id,
                          int counterIndex) {
  return submitInternal(taskName, nullptr, task, flags, id, counterIndex) != Outcome::refused;
}

TaskExecutor::Outcome TaskExecutor::submitInternal(const char* taskName, char* ownedName, TaskFunction& task,
                                                   int flags, uint64_t id, int counterIndex) {
  if (!ownedName && !(flags & (kLowPriority | kBounded | kFront)) && !countFunctions &&
      submitToIntake(taskName, task, flags, id, counterIndex)) {
    return Outcome::queued;
  }
  Outcome outcome;
  bool wake = false;
  {
    MutexLock lock(m_mutex);
    outcome = admitLocked(flags, 1);
    if (outcome == Outcome::queued) {
      Lambda& record = queueRecordLocked(taskName, task, flags, id, counterIndex);
      if (ownedName) {
        record.ownsName = true;
        ownedName = nullptr;
      }
      wake = takeWakeUp();
    }
  }
  delete[] ownedName;  // not taken
  // A refused or dropped task dies here, outside the mutex, so that what it
  // captured may itself use this queue as it is destroyed.
  if (outcome != Outcome::queued) {
    task = nullptr;
    return outcome;
  }
  if (wake) {
    m_workAvailable.notify_one();
  }
  return outcome;
}

bool TaskExecutor::submitAndWait(const char* taskName, TaskFunction task, int flags, uint64_t id,
                                 int counterIndex) {
  if (!m_config.running || isCurrentThread()) {
    MutexLock lock(m_mutex);
    m_stats.tasksDropped++;
    return false;
  }
  // The marker's name lives here until the wait is over; the dispatcher
  // stops reading it before it wakes us.
  const std::string markerName = std::string(taskName ? taskName : "unknown") + ".submitAndWait";
  Waiter waiter;
  bool wake;
  {
    UniqueMutexLock lock(m_mutex);
    // The task and its marker go in together.
    const Outcome admission = admitLocked(flags, 2);
    if (admission != Outcome::queued) {
      lock.unlock();
      task = nullptr;  // outside the mutex, as in submit
      return admission == Outcome::dropped;
    }
    const int backOfQueue = flags & ~kFront & ~kBounded;
    TaskFunction noWork;
    Lambda& work = queueRecordLocked(taskName, task, backOfQueue, id, counterIndex);
    work.waiter = &waiter;
    work.waited = true;
    Lambda& marker = queueRecordLocked(markerName.c_str(), noWork, backOfQueue, id, counterIndex);
    marker.waiter = &waiter;
    marker.waited = true;
    marker.signalsWaiter = true;
    wake = takeWakeUp();
  }
  if (wake) {
    m_workAvailable.notify_one();
  }
  waiter.done.wait();
  MutexLock lock(m_mutex);
  return waiter.taskRan;
}

bool TaskExecutor::submitDelayed(const char* taskName, uint64_t delayMs, std::function<void()> task, int flags,
                                 uint64_t id, int counterIndex) {
  UniqueMutexLock lock(m_mutex);
  if (!m_config.running) {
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
    m_timerQueue = new TimerQueue(name.c_str(), m_config.clock ? *m_config.clock : SystemClock::instance());
  }
  // The queue keeps names by pointer, so the record that runs the task gets a
  // copy of its own.
  std::string delayedName = taskName ? taskName : "";
  const int64_t delay = static_cast<int64_t>(std::min<uint64_t>(delayMs, INT64_MAX));
  m_timerQueue->add(delay, [this, delayedName = std::move(delayedName), task = std::move(task), flags, id,
                            counterIndex](bool cancelled) mutable {
    if (!cancelled) {
      char* owned = copyName(delayedName.c_str());
      TaskFunction work(std::move(task));
      submitInternal(owned, owned, work, flags, id, counterIndex);
    }
  });
  return true;
}

// ---------------------------------------------------------------------------
// Discarding

void TaskExecutor::wakeDiscardedWaiter(Lambda& record) {
  if (!record.signalsWaiter) {
    return;
  }
  // The waiter is about to leave: the running task of the pair (if it runs)
  // must not report back to it. A record stays active until its waiter is
  // dealt with under the mutex.
  Lambda* active = m_progress.active.load(std::memory_order_acquire);
  if (active && active->waiter == record.waiter) {
    active->waiter = nullptr;
  }
  record.waiter->done.notify();
}

void TaskExecutor::discardRecordLocked(Lambda& record, std::vector<TaskFunction>& discarded) {
  wakeDiscardedWaiter(record);
  if (record.function) {
    discarded.push_back(std::move(record.function));
    record.function = nullptr;
  }
}

void TaskExecutor::discardQueueLocked(RingQueue<Lambda>& queue, std::vector<TaskFunction>& discarded) {
  // The analysis does not follow the lock into a lambda; the caller holds it.
  queue.clear([&](Lambda& record) HALVEX_NO_THREAD_SAFETY_ANALYSIS { discardRecordLocked(record, discarded); });
  m_config.lowQueued.store(m_low.size(), std::memory_order_relaxed);
}

void TaskExecutor::cancelLambda(uint64_t id) {
  if (id == 0) {
    return;
  }
  std::vector<TaskFunction> discarded;
  MutexLock lock(m_mutex);
  drainIntakeLocked();
  revokeTakenLocked();
  for (RingQueue<Lambda>* queue : {&m_normal, &m_low}) {
    queue->retainIf([id](const Lambda& record) { return record.taskId != id; },
                    [&](Lambda& record) HALVEX_NO_THREAD_SAFETY_ANALYSIS { discardRecordLocked(record, discarded); });
  }
  m_config.lowQueued.store(m_low.size(), std::memory_order_relaxed);
  // `discarded` is declared before the lock: its tasks die after unlocking.
}

void TaskExecutor::setAcceptingWork(bool accepting) {
  MutexLock lock(m_mutex);
  m_acceptingWork = accepting;
  m_config.accepting.store(accepting, std::memory_order_relaxed);
}

bool TaskExecutor::isAcceptingWork() {
  MutexLock lock(m_mutex);
  return m_acceptingWork;
}

void TaskExecutor::reset() {
  std::vector<TaskFunction> discarded;
  MutexLock lock(m_mutex);
  drainIntakeLocked();
  revokeTakenLocked();
  discardQueueLocked(m_low, discarded);
  discardQueueLocked(m_normal, discarded);
}

void TaskExecutor::clear() {
  std::vector<TaskFunction> discarded;
  MutexLock lock(m_mutex);
  drainIntakeLocked();
  revokeTakenLocked();
  discardQueueLocked(m_normal, discarded);
  discardQueueLocked(m_low, discarded);
}

// ---------------------------------------------------------------------------
// State

bool TaskExecutor::isIdle() {
  MutexLock lock(m_mutex);
  return nothingWaitingLocked() && m_runningHere.load(std::memory_order_acquire) == nullptr;
}

bool TaskExecutor::nothingWaitingLocked() {
  drainIntakeLocked();
  // What the dispatcher took is in hand until what ran of it is accounted.
  return m_taken.empty() && !m_lowInHand && m_normal.empty() && m_low.empty();
}

std::string TaskExecutor::getNameOfActiveLambda() {
  MutexLock lock(m_mutex);
  const Lambda* active = m_progress.active.load(std::memory_order_acquire);
  if (active == nullptr) {
    const char* const runningHere = m_runningHere.load(std::memory_order_acquire);
    return runningHere ? runningHere : "";
  }
  return active->name;
}

TaskExecutor::Statistics_t TaskExecutor::getStatistics() {
  MutexLock lock(m_mutex);
  Statistics_t stats = m_stats;
  stats.normalQueueSize = queuedLocked(false);
  stats.lowQueueSize = queuedLocked(true);
  stats.tasksRun = m_progress.tasksTaken.load(std::memory_order_relaxed) + m_ranHere;
  return stats;
}

void TaskExecutor::setSlowThresholdMs(int32_t thresholdMs) {
  MutexLock lock(m_mutex);
  m_config.slowThresholdMs.store(thresholdMs, std::memory_order_relaxed);
}

void TaskExecutor::allocateOpsBuckets(unsigned long n) {
  MutexLock lock(m_mutex);
  m_opsBuckets.assign(n, 0);
}

uint64_t TaskExecutor::getOpsBucket(unsigned long index) {
  MutexLock lock(m_mutex);
  return index < m_opsBuckets.size() ? m_opsBuckets[index] : 0;
}

void TaskExecutor::dumpQueue() {
  std::vector<std::string> lines;
  {
    MutexLock lock(m_mutex);
    drainIntakeLocked();
    lines.push_back(kDashLine);
    lines.push_back("Dumping Queue: " + name);
    lines.push_back(kDashLine);
    const Lambda* active = m_progress.active.load(std::memory_order_acquire);
    lines.push_back(std::string("Active Lambda: ") + (active ? active->name : "(none)"));
    for (const bool low : {false, true}) {
      lines.push_back(low ? "Low Priority Queue" : "Normal Priority Queue");
      if (!low) {
        for (size_t i = firstUnclaimedLocked(); i < m_taken.size(); ++i) {
          lines.push_back(std::string("    ") + m_taken[i].name);
        }
      }
      const RingQueue<Lambda>& queue = low ? m_low : m_normal;
      for (size_t i = 0; i < queue.size(); ++i) {
        lines.push_back(std::string("    ") + queue[i].name);
      }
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
    MutexLock lock(m_mutex);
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

// ---------------------------------------------------------------------------
// Dispatching

void TaskExecutor::takeWorkLocked(DispatchState_t& state) {
  // A slot still being filled belongs to a submission that has not returned:
  // the take need not wait for it, as it queues nothing that could overtake
  // it. Its submitter wakes the dispatcher if it waits by then.
  drainIntakeLocked(false);
  m_sampledNormal = m_normal.size();
  m_sampledLow = m_low.size();
  // Queues grow only between takes, so their longest length is seen here.
  m_stats.maxNormalQueueSize = std::max(m_stats.maxNormalQueueSize, m_sampledNormal);
  m_stats.maxLowQueueSize = std::max(m_stats.maxLowQueueSize, m_sampledLow);
  if (!m_normal.empty() && (m_low.empty() || state.budget > 0)) {
    // All of it: the budget is checked before each claim.
    m_taken.swap(m_normal);
    m_progress.takenCursor.store(0, std::memory_order_release);
    state.size = m_taken.size();
    state.claimed = 0;
    state.finished = 0;
  } else if (!m_low.empty()) {
    takeLowLocked(state);
  }
}

void TaskExecutor::takeLowLocked(DispatchState_t& state) {
  m_low.popFront(1, &m_lowTaken);
  m_config.lowQueued.store(m_low.size(), std::memory_order_relaxed);
  m_sampledLow = m_low.size() + 1;
  state.lowTaken = true;
  m_lowInHand = true;
  state.budget = normalBurstLimit;
  m_progress.tasksTaken.store(m_progress.tasksTaken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  m_progress.active.store(&m_lowTaken, std::memory_order_release);
}

void TaskExecutor::revokeTakenLocked() {
  if (m_taken.empty()) {
    return;
  }
  const size_t cursor = m_progress.takenCursor.exchange(kRevoked, std::memory_order_acq_rel);
  if (cursor >= m_taken.size()) {
    return;  // all claimed, or taken back already
  }
  for (size_t i = m_taken.size(); i-- > cursor;) {
    m_normal.emplaceFront() = std::move(m_taken[i]);
  }
  m_taken.truncate(cursor);
}

bool TaskExecutor::claimNext(DispatchState_t& state) {
  size_t expected = state.claimed;
  if (!m_progress.takenCursor.compare_exchange_strong(expected, state.claimed + 1, std::memory_order_acq_rel)) {
    return false;  // taken back
  }
  state.claimed++;
  if (state.budget > 0) {
    state.budget--;
  }
  m_progress.tasksTaken.store(m_progress.tasksTaken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

void TaskExecutor::addRunTime(RunTotals_t& totals, uint64_t tasks, uint64_t elapsedNs) {
  const uint64_t eachNs = elapsedNs / tasks;
  totals.count += tasks;
  totals.totalNs += elapsedNs;
  totals.minNs = std::min(totals.minNs, eachNs);
  totals.maxNs = std::max(totals.maxNs, eachNs);
}

bool TaskExecutor::runRecord(Lambda& record, DispatchState_t& state, bool timeEach, int32_t thresholdMs,
                             int64_t& startNs) {
  m_progress.active.store(&record, std::memory_order_release);
  bool threw = false;
  if (record.function) {
    try {
      record.function();
    } catch (...) {
      threw = true;
    }
  }
  // What the task captured dies without the mutex held: its destructors may
  // use this queue. Its time counts with the task.
  record.function = nullptr;
  uint64_t elapsedNs = 0;
  if (timeEach) {
    const int64_t endNs = nowNanos();
    elapsedNs = static_cast<uint64_t>(endNs - startNs);
    startNs = endNs;
    addRunTime(state.totals, 1, elapsedNs);
  }
  if (record.counterIndex >= 0 || record.ownsName) {
    state.accountEach = true;
  }
  // One of a submitAndWait pair stays active until its waiter has been dealt
  // with, under the mutex.
  const bool waited = record.waited;
  if (waited) {
    state.accountEach = true;
  }
  if (!waited) {
    m_progress.active.store(nullptr, std::memory_order_release);
  }
  const bool slow = timeEach && isSlowExecution(elapsedNs, thresholdMs);
  if (slow || threw) {
    reportTask(record.name, elapsedNs, thresholdMs, slow, threw);
  }
  return !waited;
}

void TaskExecutor::runTaken(DispatchState_t& state) HALVEX_NO_THREAD_SAFETY_ANALYSIS {
  // A claimed record belongs to this thread until it is accounted under the
  // mutex: nothing else reads or writes it but its waiter field (under the
  // mutex) and its name (read under the mutex, never changed). m_taken's
  // array moves only under the mutex, by this thread.
  //
  // The clock is read after every task only while slow tasks are reported;
  // otherwise once around the run, whose time is shared out evenly.
  const int32_t thresholdMs = m_config.slowThresholdMs.load(std::memory_order_relaxed);
  const bool timeEach = thresholdMs > 0;
  const int64_t runStartNs = nowNanos();
  int64_t startNs = runStartNs;
  uint64_t ran = 0;
  bool goOn = true;
  if (state.lowTaken) {
    ran++;
    goOn = runRecord(m_lowTaken, state, timeEach, thresholdMs, startNs);
  }
  while (goOn && state.claimed < state.size && m_config.running) {
    // A waiting low-priority record goes first once the budget is spent.
    if (state.budget == 0 && m_config.lowQueued.load(std::memory_order_relaxed) > 0) {
      break;
    }
    if (!claimNext(state)) {
      break;
    }
    ran++;
    goOn = runRecord(m_taken[state.claimed - 1], state, timeEach, thresholdMs, startNs);
  }
  if (!timeEach && ran > 0) {
    addRunTime(state.totals, ran, static_cast<uint64_t>(nowNanos() - runStartNs));
  }
}

void TaskExecutor::finishRecordLocked(Lambda& record) {
  if (record.counterIndex >= 0 && static_cast<size_t>(record.counterIndex) < m_opsBuckets.size()) {
    m_opsBuckets[record.counterIndex]++;
  }
  if (record.waiter) {
    if (record.signalsWaiter) {
      record.waiter->done.notify();
    } else {
      record.waiter->taskRan = true;
    }
  }
  record.releaseName();
}

void TaskExecutor::addRunTotalsLocked(const RunTotals_t& totals) {
  if (totals.count == 0) {
    return;
  }
  m_stats.totalRunNs += totals.totalNs;
  m_stats.maxRunNs = std::max(m_stats.maxRunNs, totals.maxNs);
  m_stats.minRunNs = m_timedRuns == 0 ? totals.minNs : std::min(m_stats.minRunNs, totals.minNs);
  m_timedRuns += totals.count;
}

void TaskExecutor::finishRunLocked(DispatchState_t& state) {
  if (state.lowTaken) {
    finishRecordLocked(m_lowTaken);
    state.lowTaken = false;
    m_lowInHand = false;
  }
  // Most records need nothing here: the mutex is not held for a walk over them.
  if (state.accountEach) {
    for (size_t i = state.finished; i < state.claimed; ++i) {
      finishRecordLocked(m_taken[i]);
    }
    state.accountEach = false;
  }
  state.finished = state.claimed;
  m_progress.active.store(nullptr, std::memory_order_release);
  addRunTotalsLocked(state.totals);
  state.totals = RunTotals_t();
  const size_t cursor = m_progress.takenCursor.load(std::memory_order_acquire);
  if (state.size > 0 && (state.claimed == state.size || cursor == kRevoked)) {
    // Used up, or its rest went back to the normal queue.
    m_taken.truncate(0);
    state.size = 0;
  }
}

// ---------------------------------------------------------------------------
// Running on the submitter's thread

bool TaskExecutor::isCurrentThread() const {
  return t_runningHereFor == this || std::this_thread::get_id() == m_dispatcherId.load();
}

bool TaskExecutor::runHereOrSubmit(const char* taskName, TaskFunction task) {
  // A task of this queue (the dispatcher holds the run lock) queues its
  // follow-ups as usual.
  if (!isCurrentThread() && m_runLock.try_lock()) {
    if (idleForRunHere()) {
      runHere(taskName, task);
      m_runLock.unlock();
      return true;
    }
    m_runLock.unlock();
  }
  return submit(taskName, std::move(task));
}

bool TaskExecutor::idleForRunHere() {
  if (!m_config.running.load() || !m_config.accepting.load(std::memory_order_relaxed) || countFunctions) {
    return false;  // submit refuses, drops or counts it
  }
  MutexLock lock(m_mutex);
  // What came in through the intake, or was taken and not yet accounted,
  // runs first.
  return m_config.running && m_acceptingWork && nothingWaitingLocked();
}

void TaskExecutor::runHere(const char* taskName, TaskFunction& task) {
  const char* const name = taskName ? taskName : "?";
  const TaskExecutor* const outer = t_runningHereFor;
  t_runningHereFor = this;
  m_runningHere.store(name, std::memory_order_release);
  const int64_t startNs = nowNanos();
  bool threw = false;
  try {
    task();
  } catch (...) {
    threw = true;
  }
  // What the task captured dies while it is still one of the queue's tasks.
  task = nullptr;
  const uint64_t elapsedNs = static_cast<uint64_t>(nowNanos() - startNs);
  m_runningHere.store(nullptr, std::memory_order_release);
  t_runningHereFor = outer;
  {
    MutexLock lock(m_mutex);
    m_ranHere++;
    RunTotals_t totals;
    addRunTime(totals, 1, elapsedNs);
    addRunTotalsLocked(totals);
  }
  const int32_t thresholdMs = m_config.slowThresholdMs.load(std::memory_order_relaxed);
  const bool slow = isSlowExecution(elapsedNs, thresholdMs);
  if (slow || threw) {
    reportTask(name, elapsedNs, thresholdMs, slow, threw);
  }
}

void TaskExecutor::dispatch() {
  PlatformSetThreadName(name.c_str());
  m_dispatcherId = std::this_thread::get_id();
  m_started.notify();
  DispatchState_t state;
  state.budget = normalBurstLimit;
  UniqueMutexLock lock(m_mutex);
  while (true) {
    finishRunLocked(state);
    if (!m_config.running) {
      break;
    }
    if (state.size == 0) {
      takeWorkLocked(state);
    } else if (state.budget == 0 && !m_low.empty()) {
      takeLowLocked(state);
    }
    if (state.size == 0 && !state.lowTaken) {
      m_sampledNormal = 0;
      m_sampledLow = 0;
      // Submitters signal only while this is set, so a busy dispatcher costs
      // them no wake-up; it drains both queues before it waits again.
      m_dispatcherWaiting = true;
      if (intakePublishedLocked()) {
        // Published since the take: its submitter may not have seen the flag.
        m_dispatcherWaiting = false;
        continue;
      }
      lock.wait(m_workAvailable);
      m_dispatcherWaiting = false;
      m_stats.wakeups++;
      if (m_config.running && m_normal.empty() && m_low.empty() && !intakePublishedLocked()) {
        m_stats.spuriousWakeups++;
      }
      continue;
    }
    lock.unlock();
    {
      MutexLock run(m_runLock);
      runTaken(state);
    }
    lock.lock();
  }
  // What was taken and not run goes back, for stop's clear() to discard.
  revokeTakenLocked();
  m_taken.truncate(0);
  m_dispatcherId = std::thread::id();
  lock.unlock();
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

void TaskExecutor::startWatchdog(const WatchdogSettings_t* settings) {
  if (m_watchdogThread.joinable()) {
    return;
  }
  if (settings) {
    m_watchdogSettings = *settings;
  }
  WatchdogSettings_t& effective = m_watchdogSettings;
  if (effective.hangDetectionMs < kMinHangDetectionMs) {
    effective.hangDetectionMs = kMinHangDetectionMs;
  }
  // Wide: twice a detection time near the int32_t limit does not fit one.
  const int64_t twiceDetection = 2 * static_cast<int64_t>(effective.hangDetectionMs);
  if (effective.intervalMs <= twiceDetection) {
    effective.intervalMs = static_cast<int32_t>(std::min<int64_t>(twiceDetection, INT32_MAX));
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
  TaskFunction probe = [this] { m_probeRan = true; };
  return submitInternal("watchdogThread", nullptr, probe, kFront, 0, -1) == Outcome::queued;
}

void TaskExecutor::reportHang() {
  uint64_t depth;
  uint64_t ops;
  std::string active;
  {
    MutexLock lock(m_mutex);
    depth = m_sampledNormal + m_sampledLow;
    ops = m_progress.tasksTaken.load(std::memory_order_relaxed);
    const Lambda* running = m_progress.active.load(std::memory_order_acquire);
    active = running ? running->name : "";
  }
  g_logger->f(kTag, "watchdog('%s') detected hang - depth=%llu, ops=%llu, activeOpName='%s'!", name.c_str(),
              static_cast<unsigned long long>(depth), static_cast<unsigned long long>(ops), active.c_str());
}

void TaskExecutor::watchdogLoop() {
  const std::string threadName = name + "-WD";
  PlatformSetThreadName(threadName.c_str());
  g_logger->d(kTag, "starting watchdog('%s')", name.c_str());
  const WatchdogSettings_t& settings = m_watchdogSettings;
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
      // The hang's line is the one a host needs after the abort: let the
      // logger write it, but never wait on a logger that is stuck itself.
      g_logger->flushFor(kAbortFlushMs);
      PlatformAbort();
      // Only returns when trapped into a debugger: keep reporting.
      m_watchdogWake.waitFor(kHangPollMs);
    }
  }
  g_logger->d(kTag, "watchdog('%s') stopped", name.c_str());
}
