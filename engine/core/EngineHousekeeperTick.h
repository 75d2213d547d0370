// The one recurring wake-up that the engine's housekeeping and its parts'
// recurring checks (a group's inbound check) share: a single timer on the
// timer manager whose callback, on "timerManager", calls the checks that are
// due and posts the housekeeping when that is due. The timer thread then
// wakes once for all of them, and the engine queue once for the tasks they
// post together. The tick is the housekeeping interval while no check is
// set and the checks' interval while one is; a check's interval must divide
// the housekeeping interval (the engine gives any other a timer of its own).
//
// Threads: start, stop, setCheck, cancelCheck and settle on "engineMainQ";
// the tick on "timerManager". The checks' callbacks and the housekeeping's
// post run under the tick's lock, so a cancelled check or a stopped tick
// has nothing of its own still running.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/runtime/ThreadAnnotations.h"
#include "shared/runtime/TimerManager.h"

class IClock;

class HousekeepingTick {
 public:
  // Check ids carry this bit, so that they never meet the timer manager's.
  static constexpr uint64_t kCheckIdBit = uint64_t{1} << 63;

  // post: what the tick calls, on "timerManager", when the housekeeping is
  // due; like a check's callback, it must only post.
  using Post = void (*)(void* context);

  HousekeepingTick(TimerManager& timers, const IClock& clock, Post post, void* context);
  ~HousekeepingTick();
  HousekeepingTick(const HousekeepingTick&) = delete;
  HousekeepingTick& operator=(const HousekeepingTick&) = delete;

  // Before start: the clock the tick reads.
  void setClock(const IClock& clock) HALVEX_EXCLUDES(m_lock);

  // The housekeeping every intervalMs from now, with the checks already set.
  void start(uint64_t intervalMs) HALVEX_EXCLUDES(m_lock);
  // Once it returns, no callback runs; the checks stay set.
  void stop() HALVEX_EXCLUDES(m_lock);

  // A recurring check, first due intervalMs from now; 0 (nothing set) while
  // stopped or when the interval does not divide the housekeeping's. The
  // callback runs on "timerManager" and must only post: it must not set or
  // cancel a check.
  uint64_t setCheck(TimerManager::Callback callback, const void* context, uint64_t intervalMs) HALVEX_EXCLUDES(m_lock);
  // False when the id is not a check of this tick. Once it returns, the
  // check's callback does not run again.
  bool cancelCheck(uint64_t id) HALVEX_EXCLUDES(m_lock);
  // After a housekeeping run: the tick slows down to the housekeeping
  // interval once no check is left, in step with the run.
  void settle() HALVEX_EXCLUDES(m_lock);

  // The tick's current period, 0 while stopped.
  uint64_t tickMs() const HALVEX_EXCLUDES(m_lock);

 private:
  struct Check_t {
    uint64_t id;
    TimerManager::Callback callback;
    const void* context;
    uint64_t intervalMs;
    uint64_t dueMs;
  };

  // Runs on "timerManager".
  static bool timerHook(uint64_t timerId, const void* context);
  void onTick(uint64_t timerId) HALVEX_EXCLUDES(m_lock);
  // The period the tick needs now.
  uint64_t wantedTickMs() const HALVEX_REQUIRES(m_lock);
  // Arms the timer at the period when it runs at another; "engineMainQ".
  void rearm(uint64_t periodMs) HALVEX_EXCLUDES(m_lock);

  TimerManager& m_timers;
  const Post m_post;
  void* const m_postContext;
  mutable Mutex m_lock;
  uint64_t m_timerId HALVEX_GUARDED_BY(m_lock) = 0;  // the one armed; 0 while stopped
  const IClock* m_clock HALVEX_GUARDED_BY(m_lock);
  bool m_running HALVEX_GUARDED_BY(m_lock) = false;
  uint64_t m_intervalMs HALVEX_GUARDED_BY(m_lock) = 0;
  uint64_t m_tickMs HALVEX_GUARDED_BY(m_lock) = 0;
  uint64_t m_nextTickMs HALVEX_GUARDED_BY(m_lock) = 0;
  uint64_t m_nextHousekeepingMs HALVEX_GUARDED_BY(m_lock) = 0;
  uint64_t m_lastCheckId HALVEX_GUARDED_BY(m_lock) = 0;
  std::vector<Check_t> m_checks HALVEX_GUARDED_BY(m_lock);
};
