// The millisecond timer service: one thread, "timerManager", calls plain
// function callbacks after an interval, once or repeatedly. Callbacks run
// without the timers mutex and must return quickly (the engine's only post a
// task); they may set and cancel timers but must not call stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/runtime/HalvexSemaphore.h"

class TimerManager {
 public:
  // Its result is ignored.
  using Callback = bool (*)(uint64_t id, const void* context);

  static constexpr int64_t kIdleSleepMs = 600000;

  TimerManager() = default;
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;
  virtual ~TimerManager();

  // Discards every existing timer and starts the thread; nothing when running.
  void start();
  // Ends the thread and frees every timer; no callback runs afterwards.
  void stop();

  // Ids start at 1 and are never reused, across stop and start too. Works
  // before start, but start discards it.
  uint64_t setTimer(Callback callback, const void* context, unsigned long long intervalMs, bool recurring);
  // A callback already collected for the pass under way still runs once.
  void cancelTimer(unsigned long long id);
  void restartTimer(unsigned long long id);

  // How long the thread sleeps for these due times: the shortest time left
  // over the timers not yet due, quartered (1 ms for the last 4 ms); 0 when
  // every timer is overdue; kIdleSleepMs without timers.
  static int64_t sleepFor(const std::vector<uint64_t>& dueMs, uint64_t nowMs);

 private:
  struct TimerEvent {
    uint64_t id;
    Callback callback;
    const void* context;
    uint64_t intervalMs;
    uint64_t dueMs;
    bool recurring;
  };

  void run();
  int64_t determineCurrentSleepTime();  // timers mutex held
  void clearTimers();                   // timers mutex held
  void clearTrash();                    // timers mutex held
  static uint64_t getNowMs();

  std::atomic<bool> m_running{false};
  std::thread m_thread;
  std::map<uint64_t, TimerEvent*> m_timers;
  std::mutex m_mutex;
  uint64_t m_lastId = 0;
  HalvexSemaphore m_wake;
  std::vector<TimerEvent*> m_trash;
};
