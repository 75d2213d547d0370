// The delayed-task thread of a work queue: calls each added callable once its
// delay has passed, on its own thread, in due order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TimerQueue {
 public:
  // The callable learns whether it was cancelled (the queue went away first).
  using Callable = std::function<void(bool cancelled)>;

  explicit TimerQueue(const char* name);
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

  // Counting wake semaphore.
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCondition;
  uint32_t m_wakeCount = 0;

  std::thread m_thread;
  bool m_finish = false;  // touched only by the thread
  uint64_t m_lastId = 0;
  std::string m_name;
  std::mutex m_queueMutex;
  std::vector<WorkItem> m_queue;  // a min-heap on the due time
};
