// A named serial work queue: one dispatcher thread, named after the queue,
// runs the submitted tasks one at a time in submission order. A component's
// state is touched only from its queue, which makes the queue the unit of
// mutual exclusion. The dispatcher takes what is queued in one go and runs it
// without the queue's mutex, so submitters and the dispatcher meet at the
// mutex once per take rather than twice per task. Plain submissions do not
// take the mutex at all: they go through a lock-free intake that whoever
// holds the mutex empties into the normal queue before looking at it.
// A thread that would only wake the dispatcher for one task, and finds the
// queue idle, may run that task itself (runHereOrSubmit): the run lock, which
// the dispatcher holds while it runs tasks, keeps it one task at a time and in
// order, so the task sees the queue exactly as if the dispatcher ran it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/HalvexSemaphore.h"
#include "shared/runtime/RingQueue.h"
#include "shared/runtime/TaskFunction.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/runtime/WatchdogSettings.h"
#include "shared/runtime/Clocks.h"

class TimerQueue;

// Any thread submits, waits, cancels and switches acceptance; tasks run on
// the dispatcher thread; the watchdog has a thread of its own.
class TaskExecutor {
 public:
  // Submission flags (a bit set).
  enum : int {
    kLowPriority = 1,  // the low-priority queue instead of the normal one
    kBounded = 2,      // refuse when the chosen queue holds maxQueueSize tasks
    kFront = 4,        // ahead of every task waiting in its queue (submit only)
    // Queued even while the accept switch is off: for the owner's own
    // de-initialisation after it stopped taking work.
    kIgnoreAcceptSwitch = 8,
  };

  // Read under the queue mutex by getStatistics.
  struct Statistics_t {
    uint64_t normalQueueSize = 0;  // now
    uint64_t lowQueueSize = 0;
    uint64_t maxNormalQueueSize = 0;  // since start
    uint64_t maxLowQueueSize = 0;
    uint64_t tasksRun = 0;
    uint64_t tasksDropped = 0;  // refused: not running, stopping or full
    uint64_t wakeups = 0;
    uint64_t spuriousWakeups = 0;  // woken with nothing to run
    // Per task while a slow-task threshold is set; otherwise the tasks of one
    // run of the dispatcher share its time evenly.
    uint64_t minRunNs = 0;
    uint64_t maxRunNs = 0;
    uint64_t totalRunNs = 0;
    uint64_t averageRunNs() const { return tasksRun ? totalRunNs / tasksRun : 0; }
  };

  TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;
  virtual ~TaskExecutor();

  // Starts the dispatcher and returns once it runs; nothing when running.
  void start();
  // Lets the running task finish, ends the dispatcher and discards what is
  // still queued (waiters are woken). Never from the queue's own thread.
  void stop();
  void restart();
  bool isRunning() const { return m_config.running; }
  // Whether the caller is one of this queue's tasks: on its dispatcher
  // thread, or run on its submitter's thread by runHereOrSubmit.
  bool isCurrentThread() const;

  // False when not running, stopping, or (bounded) full; the task is then
  // destroyed unrun. True when queued, and also while the accept switch is
  // off, when the task is dropped unrun. The name is kept by pointer: pass a
  // literal.
  bool submit(const char* name, TaskFunction task, int flags = 0, uint64_t id = 0,
              int counterIndex = -1);

  // Runs a plain task on the calling thread when nothing is queued or
  // running and the queue takes work, as the dispatcher would have run it
  // next; otherwise submits it. Saves the dispatcher a wake-up for a task that
  // a thread of the owner's hands over. Only for threads whose callers expect
  // the queue's work to run on them (never an application's thread); the
  // task must not wait for the calling thread. True when it ran or was
  // queued, as submit.
  bool runHereOrSubmit(const char* name, TaskFunction task);

  // Queues the task and blocks until it has run. True when the task ran to
  // its end, and also at once while the accept switch is off; false when it
  // was refused, or discarded before it finished (cancelled, reset, cleared,
  // stopped). Refused when called on the queue's own thread, where it could
  // only wait forever.
  bool submitAndWait(const char* name, TaskFunction task, int flags = 0, uint64_t id = 0,
                     int counterIndex = -1);

  // Hands the task to submit after delayMs, on the queue's delayed-task
  // thread. False when not running; true otherwise (dropped while the accept
  // switch is off). The name is copied. A task still waiting for its delay
  // when the queue stops is never submitted.
  bool submitDelayed(const char* name, uint64_t delayMs, std::function<void()> task, int flags = 0,
                     uint64_t id = 0, int counterIndex = -1);

  // Removes every queued task with that id and wakes their waiters; the
  // running task is not affected. Id 0 ("no id") removes nothing.
  void cancelLambda(uint64_t id);

  void setAcceptingWork(bool accepting);
  bool isAcceptingWork();

  // Discards every queued task unrun (low-priority queue first); keeps the
  // record pool.
  void reset();
  // Discards every queued task unrun (normal queue first) and empties the
  // record pool.
  void clear();

  // No task running and both queues empty.
  bool isIdle();
  std::string getNameOfActiveLambda();
  Statistics_t getStatistics();
  void setSlowThresholdMs(int32_t thresholdMs);
  // The clock that times tasks (statistics, slow-task warnings) and delayed
  // submissions; set before start. The system clock unless a test hands in
  // its own.
  void setClock(const IClock& clock) { m_config.clock = &clock; }
  // Whole milliseconds of the run reach the threshold (0 or less: never).
  static bool isSlowExecution(uint64_t elapsedNs, int32_t thresholdMs) {
    return thresholdMs > 0 && elapsedNs / 1000000 >= static_cast<uint64_t>(thresholdMs);
  }

  // The hang watchdog: a thread named after the queue plus "-WD" that puts a
  // probe at the front of the queue every interval and reports a hang (and,
  // by setting, ends the process) when the probe has not run within the
  // detection time. Settings are copied (null keeps the queue's own) and
  // bounded: detection at least 2000 ms, interval more than twice that.
  // Nothing when it runs already. Probing is switched on.
  void startWatchdog(const WatchdogSettings_t* settings = nullptr);
  // Switches probing off and ends the thread.
  void stopWatchdog();
  // Switches probing of a started watchdog off or on.
  void enableWatchdog(bool enabled);
  // The settings in effect (after the bounds of startWatchdog).
  WatchdogSettings_t getWatchdogSettings() const { return m_watchdogSettings; }

  // Info-level listings.
  void dumpQueue();
  void dumpFunctionCounts();

  // n zeroed counters that tasks with a counter index of 0..n-1 add to as
  // they are taken; 0 removes them.
  void allocateOpsBuckets(unsigned long n);
  uint64_t getOpsBucket(unsigned long index);

  // Set by the owner before start.
  std::string name;
  uint64_t maxQueueSize = 512;  // 0: no bound
  uint32_t normalBurstLimit = 50;
  bool countFunctions = false;

 private:
  // Queue slots kept after a burst.
  static constexpr size_t kRetainedRecords = 128;
  // Plain submissions in the intake before submitters fall back to the mutex.
  static constexpr size_t kIntakeSlots = 1024;

  // Lives in submitAndWait's frame; reached only under the queue mutex.
  struct Waiter {
    HalvexSemaphore done;
    bool taskRan = false;
  };

  // A queued task. One cache line holds what the submitter writes and the
  // dispatcher reads. Moving one leaves the source empty.
  struct alignas(64) Lambda {
    TaskFunction function;
    const char* name = "?";     // borrowed from the submitter, or a copy it owns (ownsName)
    uint64_t taskId = 0;
    Waiter* waiter = nullptr;   // under the queue mutex: a discard clears it on the running record
    int32_t counterIndex = -1;
    bool waited = false;         // one of a submitAndWait pair; fixed while queued and run
    bool signalsWaiter = false;  // the second record of a submitAndWait pair
    bool ownsName = false;

    Lambda() = default;
    Lambda(const Lambda&) = delete;
    Lambda(Lambda&& other) noexcept { *this = std::move(other); }
    Lambda& operator=(Lambda&& other) noexcept;
    ~Lambda() { releaseName(); }
    void releaseName();
  };
  static_assert(sizeof(Lambda) == 64, "a queued task fills one cache line");

  // A plain submission on its way into the normal queue. Slot i first holds
  // sequence i; a submitter claims the slot of position p (sequence p), fills
  // it and publishes it (p + 1); the holder of the mutex moves it out and
  // frees it for position p + kIntakeSlots. Nothing else guards a slot.
  struct alignas(64) IntakeSlot_t {
    std::atomic<uint64_t> sequence{0};
    TaskFunction function;
    const char* name = "?";
    uint64_t taskId = 0;
    int32_t counterIndex = -1;
    bool refused = false;  // claimed after the queue stopped: holds no task
  };
  static_assert(sizeof(IntakeSlot_t) == 64, "an intake slot fills one cache line");

  // What the dispatcher ran since it last held the mutex, published there.
  struct RunTotals_t {
    uint64_t count = 0;
    uint64_t totalNs = 0;
    uint64_t minNs = UINT64_MAX;
    uint64_t maxNs = 0;
  };

  // The dispatcher's own progress through what it took.
  struct DispatchState_t {
    uint32_t budget = 0;  // normal tasks still allowed before a waiting low one
    size_t size = 0;      // normal records taken (0: none in hand)
    size_t claimed = 0;   // of those, taken to run (or run)
    size_t finished = 0;  // of those, run and accounted under the mutex
    bool lowTaken = false;  // m_lowTaken holds a low-priority record to run or account
    bool accountEach = false;  // a record run since the last account has a counter, waiter or owned name
    RunTotals_t totals;
  };

  enum class Outcome { queued, dropped, refused };

  // Whether a submission with these flags, taking `records` places in its
  // queue, may join it now; `queued` when it may.
  Outcome admitLocked(int flags, size_t records) HALVEX_REQUIRES(m_mutex);
  // Tasks waiting in the chosen queue, the unrun part of the batch included.
  size_t queuedLocked(bool low) HALVEX_REQUIRES(m_mutex);
  // The record queued last (or first, with kFront): admitted already.
  Lambda& queueRecordLocked(const char* name, TaskFunction& task, int flags, uint64_t id, int counterIndex)
      HALVEX_REQUIRES(m_mutex);
  // ownedName, when given, is a copy of name (new[]) that the record takes.
  Outcome submitInternal(const char* name, char* ownedName, TaskFunction& task, int flags, uint64_t id,
                      int counterIndex);
  // Whether a submission must signal the dispatcher (it is waiting or about
  // to): true for the one submission that clears the flag.
  bool takeWakeUp() { return m_dispatcherWaiting.load() && m_dispatcherWaiting.exchange(false); }
  // A plain submission through the intake; false when it must take the
  // mutex instead (not running, accepting nothing, or the intake full).
  bool submitToIntake(const char* name, TaskFunction& task, int flags, uint64_t id, int counterIndex);
  // Moves the claimed intake slots, in order, to the back of the normal
  // queue: all of them, waiting for one still being filled, or (without
  // waitForClaimed) those before the first such slot.
  void drainIntakeLocked(bool waitForClaimed = true) HALVEX_REQUIRES(m_mutex);
  // Whether the next intake slot to move out is published.
  bool intakePublishedLocked() HALVEX_REQUIRES(m_mutex);
  void reportTask(const char* taskName, uint64_t elapsedNs, int32_t thresholdMs, bool slow, bool threw);
  // Takes the records out (waking their waiters) and leaves their tasks in
  // `discarded` so that they die after the mutex is released.
  void discardRecordLocked(Lambda& record, std::vector<TaskFunction>& discarded) HALVEX_REQUIRES(m_mutex);
  void discardQueueLocked(RingQueue<Lambda>& queue, std::vector<TaskFunction>& discarded)
      HALVEX_REQUIRES(m_mutex);
  void wakeDiscardedWaiter(Lambda& record) HALVEX_REQUIRES(m_mutex);

  // The dispatcher takes the whole normal queue at once (an exchange of
  // arrays) and claims its records one by one without the mutex; they stay
  // the front of the normal queue for everyone else. Whatever changes that
  // front (a front submission, a cancel, a reset) first takes the unclaimed
  // records back, so the order is exactly that of taking one record at a
  // time. Low-priority records are taken one at a time.
  void takeWorkLocked(DispatchState_t& state) HALVEX_REQUIRES(m_mutex);
  void takeLowLocked(DispatchState_t& state) HALVEX_REQUIRES(m_mutex);
  void revokeTakenLocked() HALVEX_REQUIRES(m_mutex);
  // The first unclaimed record of m_taken (its size when none is).
  size_t firstUnclaimedLocked() HALVEX_REQUIRES(m_mutex);
  bool claimNext(DispatchState_t& state);
  static void addRunTime(RunTotals_t& totals, uint64_t tasks, uint64_t elapsedNs);
  int64_t nowNanos() const { return m_config.clock ? m_config.clock->nowNanos() : Utils::getTickNanos(); }
  // Runs one claimed record; false when the dispatcher must take the mutex
  // before the next (a waiter to deal with).
  bool runRecord(Lambda& record, DispatchState_t& state, bool timeEach, int32_t thresholdMs, int64_t& startNs);
  void runTaken(DispatchState_t& state);
  // Statistics, counters and waiters of what ran.
  void finishRunLocked(DispatchState_t& state) HALVEX_REQUIRES(m_mutex);
  void addRunTotalsLocked(const RunTotals_t& totals) HALVEX_REQUIRES(m_mutex);
  void finishRecordLocked(Lambda& record) HALVEX_REQUIRES(m_mutex);
  void dispatch();
  // Nothing queued, in the intake or taken and not yet accounted.
  bool nothingWaitingLocked() HALVEX_REQUIRES(m_mutex);
  // Under the run lock: whether the queue would run this submission next.
  bool idleForRunHere();
  void runHere(const char* name, TaskFunction& task) HALVEX_REQUIRES(m_runLock);

  void watchdogLoop();
  // True when the probe went in; false when the queue refuses or drops work,
  // which leaves nothing to watch.
  bool submitProbe();
  void reportHang();

  // Written by startWatchdog before its thread starts and by stopWatchdog
  // after it ended; the thread reads it without a lock.
  WatchdogSettings_t m_watchdogSettings;
  std::atomic<bool> m_watchdogEnabled{true};  // the live switch; other settings change only while stopped
  std::atomic<bool> m_watchdogRunning{false};
  std::atomic<bool> m_probeRan{false};
  std::thread m_watchdogThread;
  HalvexSemaphore m_watchdogWake;

  // Read by the dispatcher for every task and seldom written: kept apart
  // from the lines that the mutex and the queues make travel.
  struct alignas(64) {
    std::atomic<bool> running{false};
    std::atomic<bool> accepting{true};  // the accept switch, for the intake; set under the mutex
    std::atomic<int32_t> slowThresholdMs{0};
    std::atomic<size_t> lowQueued{0};  // the low queue's length, set under the mutex
    // Null: the system clock, read directly, so that queues still running
    // while statics are destroyed at exit (the logger's) never use a clock
    // object that is gone.
    const IClock* clock = nullptr;
  } m_config;

  // Written by the dispatcher for every task, read seldom by others.
  static constexpr size_t kRevoked = SIZE_MAX;
  struct alignas(64) {
    // The next record of m_taken to claim: the dispatcher moves it on with a
    // compare-and-swap; a revocation (under the mutex) sets it to kRevoked
    // and takes what was left.
    std::atomic<size_t> takenCursor{0};
    // Counted as each task is taken, so the hang report counts the task
    // that hangs.
    std::atomic<uint64_t> tasksTaken{0};
    // Set and cleared by the dispatcher; read (and the record's waiter
    // cleared) under the mutex.
    std::atomic<Lambda*> active{nullptr};
  } m_progress;

  // The intake's claim position: submitters move it on with a
  // compare-and-swap. Alone on its line, which every submitter takes.
  struct alignas(64) {
    std::atomic<uint64_t> tail{0};
  } m_intakeClaims;
  std::unique_ptr<IntakeSlot_t[]> m_intake;

  // Set by the dispatcher under the mutex before it waits; cleared by the
  // submission that signals it, which may not hold the mutex (the intake).
  // Read by every submission, so not on the mutex's line, which the
  // dispatcher writes at every take.
  alignas(64) std::atomic<bool> m_dispatcherWaiting{false};

  alignas(64) Mutex m_mutex;
  bool m_acceptingWork HALVEX_GUARDED_BY(m_mutex) = true;
  uint64_t m_intakeHead HALVEX_GUARDED_BY(m_mutex) = 0;  // the next position to move out
  RingQueue<Lambda> m_normal HALVEX_GUARDED_BY(m_mutex){kRetainedRecords};
  RingQueue<Lambda> m_low HALVEX_GUARDED_BY(m_mutex){kRetainedRecords};
  Statistics_t m_stats HALVEX_GUARDED_BY(m_mutex);
  uint64_t m_timedRuns HALVEX_GUARDED_BY(m_mutex) = 0;  // runs in the run-time figures
  uint64_t m_ranHere HALVEX_GUARDED_BY(m_mutex) = 0;    // tasks run by their submitters
  uint64_t m_sampledNormal HALVEX_GUARDED_BY(m_mutex) = 0;  // at the dispatcher's last pick
  uint64_t m_sampledLow HALVEX_GUARDED_BY(m_mutex) = 0;
  std::vector<uint64_t> m_opsBuckets HALVEX_GUARDED_BY(m_mutex);
  std::map<std::string, uint64_t> m_functionCounts HALVEX_GUARDED_BY(m_mutex);
  TimerQueue* m_timerQueue HALVEX_GUARDED_BY(m_mutex) = nullptr;
  std::condition_variable m_workAvailable;  // waited on with m_mutex
  // What the dispatcher took: it changes their number and place only under
  // the mutex, and runs its claimed records without it; only it touches
  // them then.
  RingQueue<Lambda> m_taken HALVEX_GUARDED_BY(m_mutex){kRetainedRecords};
  Lambda m_lowTaken HALVEX_GUARDED_BY(m_mutex);
  bool m_lowInHand HALVEX_GUARDED_BY(m_mutex) = false;

  // Held by whoever runs this queue's tasks: the dispatcher around each run
  // of what it took, or a submitter running its task itself. Taken before
  // m_mutex, never while holding it.
  Mutex m_runLock;
  // The name of a task run by its submitter, while it runs (a literal).
  std::atomic<const char*> m_runningHere{nullptr};

  std::thread m_thread;
  std::atomic<std::thread::id> m_dispatcherId{};  // refuses submitAndWait from the dispatcher itself
  HalvexSemaphore m_started;
  HalvexSemaphore m_exited;
};
