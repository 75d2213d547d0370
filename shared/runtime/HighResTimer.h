// Tick sources: the high-resolution timer behind the engine's core timers (an
// absolute schedule, so the average rate holds whatever the jitter), the
// receiver interface of core-timer ticks, and a plain named interval thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "shared/runtime/Clock.h"
#include "shared/runtime/HalvexSemaphore.h"
#include "shared/runtime/ThreadAnnotations.h"

class HighResolutionTimer {
 public:
  // Returning false ends the ticking.
  using Callback = bool (*)(const void* context, uint64_t intervalNs);

  // Behind the schedule by more than this, the timer gives up the missed
  // ticks and resumes at the current multiple of the interval, so a process
  // that was suspended does not deliver a flood of ticks.
  static constexpr int64_t kMaxCatchUpNs = 1000000000;

  // The schedule is kept on the clock; a test hands in a ManualClock and
  // advances it instead of waiting. start and stop come from one thread at a
  // time; the callback runs on the timer's thread "HRT".
  explicit HighResolutionTimer(const IClock& clock = SystemClock::instance());
  HighResolutionTimer(const HighResolutionTimer&) = delete;
  HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;
  virtual ~HighResolutionTimer();

  // Calls at once, then at start + n x interval. A running timer is stopped
  // first, so the schedule begins again. Does not wait for the thread.
  void start(Callback callback, unsigned long long intervalNs, const void* context);
  // Wakes the thread from its sleep and joins it, once a callback under way
  // has returned. Never from the callback.
  void stop();

 private:
  void tickThread();
  // Returns at targetNs of the clock, or earlier when stopped or when the
  // clock jumps.
  void sleepUntil(int64_t targetNs);
  void wake();

  const IClock& m_clock;
  // Set by start while no thread runs, read by the thread.
  Callback m_callback = nullptr;
  const void* m_context = nullptr;
  uint64_t m_intervalNs = 0;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_active{false};
  std::thread m_thread;
  Mutex m_sleepMutex;
  std::condition_variable m_sleepCondition;
  bool m_woken HALVEX_GUARDED_BY(m_sleepMutex) = false;
  ClockWakeup m_clockWakeup;
};

// Receives the ticks of a core timer on "engineMainQ": pre-tick on every
// registrant, then tick, then post-tick, with a count per registrant.
class IHighResTimerNotification {
 public:
  virtual ~IHighResTimerNotification() = default;
  virtual void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tickCount) = 0;
  virtual void onHighResTimerTick(uint64_t intervalNs, uint64_t tickCount) = 0;
  virtual void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tickCount) = 0;
  virtual void onAddHighResTimerReference() = 0;
  virtual void onReleaseHighResTimerReference() = 0;
  // Whether the engine's own receiver takes its ticks on the timer's thread
  // when the queue is idle (as one of the queue's tasks all the same). False
  // for a receiver whose callers are promised the queue's own thread.
  virtual bool ticksOnTimerThread() const { return false; }
};

// A named thread that calls its callback, then sleeps the interval, until the
// callback returns false or stop; the period drifts by the callback's time.
class PeriodicTimer {
 public:
  using Callback = bool (*)(void* context);

  PeriodicTimer() = default;
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  virtual ~PeriodicTimer();

  // Returns once the thread runs; nothing when running. The name defaults
  // to "periodicTimer".
  void start(const char* name, Callback callback, void* context, unsigned long long intervalMs);
  // Joins the thread, also one whose callback ended it.
  void stop();
  bool isRunning() const { return m_running; }

 private:
  void run();

  Callback m_callback = nullptr;
  void* m_context = nullptr;
  uint64_t m_intervalMs = 0;
  std::atomic<bool> m_running{false};
  std::thread m_thread;
  HalvexSemaphore m_started;
  HalvexSemaphore m_exited;
  std::string m_name;
};
