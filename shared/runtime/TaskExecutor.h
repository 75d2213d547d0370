// A named serial work queue: one dispatcher thread, named after the queue,
// runs the submitted tasks one at a time in submission order. A component's
// state is touched only from its queue, which makes the queue the unit of
// mutual exclusion.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/runtime/HalvexSemaphore.h"
#include "shared/config/EnginePolicyInternals.h"

class TimerQueue;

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
  bool isRunning() const { return m_running; }
  // Whether the caller is one of this queue's tasks (its dispatcher thread).
  bool isCurrentThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

  // False when not running, stopping, or (bounded) full; the task is then
  // destroyed unrun. True when queued, and also while the accept switch is
  // off, when the task is dropped unrun. The name is kept by pointer: pass a
  // literal.
  bool submit(const char* name, std::function<void()> task, int flags = 0, uint64_t id = 0,
              int counterIndex = -1);

  // Queues the task and blocks until it has run. True when the task ran to
  // its end, and also at once while the accept switch is off; false when it
  // was refused, or discarded before it finished (cancelled, reset, cleared,
  // stopped). Refused when called on the queue's own thread, where it could
  // only wait forever.
  bool submitAndWait(const char* name, std::function<void()> task, int flags = 0, uint64_t id = 0,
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
  void startWatchdog(const ConfigurationObjects::WatchdogSettings* settings = nullptr);
  // Switches probing off and ends the thread.
  void stopWatchdog();
  // Switches probing of a started watchdog off or on.
  void enableWatchdog(bool enabled);
  // The settings in effect (after the bounds of startWatchdog).
  ConfigurationObjects::WatchdogSettings getWatchdogSettings() const { return m_watchdogSettings; }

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
  // Lives in submitAndWait's frame; reached only under the queue mutex.
  struct Waiter {
    HalvexSemaphore done;
    bool taskRan = false;
  };

  struct Lambda {
    std::function<void()> function;
    uint64_t taskId = 0;
    Waiter* waiter = nullptr;
    bool signalsWaiter = false;  // the second record of a submitAndWait pair
    const char* name = "?";
    int counterIndex = -1;
    std::shared_ptr<const std::string> ownedName;  // keeps `name` alive when the queue made it
  };

  enum class Outcome { queued, dropped, refused };

  // Whether a submission with these flags, taking `records` places in its
  // queue, may join it now; `queued` when it may.
  Outcome admitLocked(int flags, size_t records);

  Outcome submitLocked(const char* name, std::function<void()>& task, int flags, uint64_t id, int counterIndex,
                       std::shared_ptr<const std::string> ownedName, std::unique_ptr<Lambda>& spare);
  bool submitOwningName(const char* name, std::shared_ptr<const std::string> ownedName, std::function<void()>& task,
                        int flags, uint64_t id, int counterIndex);
  // Whether a submission must signal the dispatcher (it is waiting or about to).
  bool takeWakeUp();
  void reportTask(const char* taskName, uint64_t elapsedNs, int32_t thresholdMs, bool slow, bool threw);
  Lambda* takeRecord(std::unique_ptr<Lambda>& spare);
  std::unique_ptr<Lambda> spareRecord() const;
  // Pools the record, or hands it back for the caller to delete when the
  // pool is full.
  Lambda* recycleRecord(Lambda* record);
  void noteQueueLengths();
  // Takes the queued records out (waking their waiters) and leaves their
  // tasks in `discarded` so that they die after the mutex is released.
  void discardQueue(std::deque<Lambda*>& queue, std::vector<std::function<void()>>& discarded);
  void wakeDiscardedWaiter(Lambda* record);
  void dispatch();
  void watchdogLoop();
  // True when the probe went in; false when the queue refuses or drops work,
  // which leaves nothing to watch.
  bool submitProbe();
  void reportHang();
  Lambda* pickLocked(uint32_t& budget);

  ConfigurationObjects::WatchdogSettings m_watchdogSettings;
  std::atomic<bool> m_watchdogEnabled{true};  // the live switch; other settings change only while stopped
  std::atomic<bool> m_watchdogRunning{false};
  std::atomic<bool> m_probeRan{false};
  std::thread m_watchdogThread;
  HalvexSemaphore m_watchdogWake;

  std::atomic<bool> m_running{false};
  std::mutex m_mutex;
  Statistics_t m_stats;
  uint64_t m_sampledNormal = 0;  // at the dispatcher's last pick
  uint64_t m_sampledLow = 0;
  std::vector<uint64_t> m_opsBuckets;
  std::deque<Lambda*> m_normal;
  std::deque<Lambda*> m_low;
  std::vector<Lambda*> m_pool;
  std::atomic<size_t> m_poolSize{0};  // read without the mutex by spareRecord
  std::thread m_thread;
  std::condition_variable m_workAvailable;  // waited on with m_mutex
  HalvexSemaphore m_started;
  HalvexSemaphore m_exited;
  bool m_acceptingWork = true;
  bool m_dispatcherWaiting = false;
  Lambda* m_active = nullptr;
  std::map<std::string, uint64_t> m_functionCounts;
  int32_t m_slowThresholdMs = 0;
  TimerQueue* m_timerQueue = nullptr;
};
