// The delayed-task thread of a work queue: calls each added callable once its
// delay has passed, on its own thread, in due order. Any thread adds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/ThreadAnnotations.h"

class TimerQueue {
 public:
  // The callable learns whether it was cancelled (the queue went away first).
  using Callable = std::function<void(bool cancelled)>;

  // Due times are read from the clock; a test hands in a ManualClock and
  // advances it instead of waiting.
  explicit TimerQueue(const char* name, const IClock& clock = SystemClock::instance());
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  // Calls every pending callable with cancelled = true, then ends the thread.
  ~TimerQueue();

  // Returns the item's id (from 1).
  uint64_t add(int64_t delayMs, Callable callable);

 private:
  struct WorkItem {
    int64_t dueNs;
    uint64_t id;  // 0: cancelled
    Callable callable;
  };
  struct DueLater {
    bool operator()(const WorkItem& a, const WorkItem& b) const { return a.dueNs > b.dueNs; }
  };

  void raiseWake();
  void run();
  // Waits for a wake, or until dueNs when there is an item.
  void waitForWake(bool haveItem, int64_t dueNs);

  const IClock& m_clock;

  // Counting wake semaphore.
  Mutex m_wakeMutex;
  std::condition_variable m_wakeCondition;
  uint32_t m_wakeCount HALVEX_GUARDED_BY(m_wakeMutex) = 0;

  std::thread m_thread;
  bool m_finish = false;  // touched only by the thread
  std::string m_name;
  Mutex m_queueMutex;
  uint64_t m_lastId HALVEX_GUARDED_BY(m_queueMutex) = 0;
  std::vector<WorkItem> m_queue HALVEX_GUARDED_BY(m_queueMutex);  // a min-heap on the due time
  ClockWakeup m_clockWakeup;
};
