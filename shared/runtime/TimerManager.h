// The millisecond timer service: one thread, "timerManager", calls plain
// function callbacks after an interval, once or repeatedly. Callbacks run
// without the timers mutex and must return quickly (the engine's only post a
// task); they may set and cancel timers but must not call stop. Any thread
// sets, cancels and restarts timers; start and stop come from one thread at
// a time (the engine's queue).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/HalvexSemaphore.h"
#include "shared/runtime/ThreadAnnotations.h"

class TimerManager {
 public:
  // Its result is ignored.
  using Callback = bool (*)(uint64_t id, const void* context);

  static constexpr int64_t kIdleSleepMs = 600000;

  // Due times are read from the clock; a test hands in a ManualClock and
  // advances it instead of waiting.
  explicit TimerManager(const IClock& clock = SystemClock::instance());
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
  // A callback already collected for the pass under way still runs once;
  // called from any other thread than the timer thread, it returns only
  // after that pass, so once it returns no callback of the timer runs and
  // the owner may release what the callback's context points at.
  void cancelTimer(unsigned long long id);
  void restartTimer(unsigned long long id);

  // How long the thread sleeps for these due times: the shortest time left
  // over the timers not yet due (1 ms for one due now), so it wakes once per
  // due time instead of stepping towards it; 0 when every timer is overdue;
  // kIdleSleepMs without timers. Every change to the timers wakes it early.
  static int64_t sleepFor(const std::vector<uint64_t>& dueMs, uint64_t nowMs);

 private:
  struct TimerEvent {
    uint64_t id;
    Callback callback;
    const void* context;
    uint64_t intervalMs;
    uint64_t dueMs;  // under the timers mutex
    bool recurring;
  };

  using Timers = std::map<uint64_t, std::unique_ptr<TimerEvent>>;

  // Spent and cancelled timers are kept for reuse, node and event together,
  // so re-arming a one-shot timer (as the housekeeping does on every tick)
  // allocates nothing once the first few exist. At most this many wait.
  static constexpr size_t kMaxSpareTimers = 32;

  void run();
  // Lets the cancellers of this pass's timers return.
  void endPass();
  int64_t determineCurrentSleepTime() HALVEX_REQUIRES(m_mutex);
  // Takes the timers due now; spent one-shot timers go to the trash, and
  // the previous pass's trash becomes spare.
  void collectDue(std::vector<TimerEvent*>& due) HALVEX_REQUIRES(m_mutex);
  void keepTrashAsSpare() HALVEX_REQUIRES(m_mutex);
  void clearTimers() HALVEX_REQUIRES(m_mutex);
  uint64_t getNowMs() const;

  const IClock& m_clock;
  std::atomic<bool> m_running{false};
  std::thread m_thread;  // started and joined only by start and stop
  Mutex m_mutex;
  Timers m_timers HALVEX_GUARDED_BY(m_mutex);
  uint64_t m_lastId HALVEX_GUARDED_BY(m_mutex) = 0;
  // Cancelled and spent one-shot timers, spare from the next pass on: the
  // pass under way may still hold them.
  std::vector<Timers::node_type> m_trash HALVEX_GUARDED_BY(m_mutex);
  std::vector<Timers::node_type> m_spare HALVEX_GUARDED_BY(m_mutex);
  std::vector<uint64_t> m_dueTimes HALVEX_GUARDED_BY(m_mutex);  // determineCurrentSleepTime's, kept
  // The ids of the pass whose callbacks run now, and its end, which
  // cancelTimer waits for when it cancels one of them.
  std::vector<uint64_t> m_passIds HALVEX_GUARDED_BY(m_mutex);
  std::condition_variable m_passEnded;
  std::atomic<std::thread::id> m_threadId{};
  HalvexSemaphore m_wake;
  ClockWakeup m_clockWakeup;
};
