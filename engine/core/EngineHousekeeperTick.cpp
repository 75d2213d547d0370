#include "engine/core/EngineHousekeeperTick.h"

#include <algorithm>

#include "shared/runtime/Clock.h"

namespace {

uint64_t nowOf(const IClock& clock) { return static_cast<uint64_t>(clock.nowMs()); }

}  // namespace

HousekeepingTick::HousekeepingTick(TimerManager& timers, const IClock& clock, Post post, void* context)
    : m_timers(timers), m_post(post), m_postContext(context), m_clock(&clock) {}

HousekeepingTick::~HousekeepingTick() { stop(); }

void HousekeepingTick::setClock(const IClock& clock) {
  MutexLock lock(m_lock);
  m_clock = &clock;
}

void HousekeepingTick::start(uint64_t intervalMs) {
  uint64_t period;
  {
    MutexLock lock(m_lock);
    m_running = true;
    m_intervalMs = std::max<uint64_t>(intervalMs, 1);
    m_nextHousekeepingMs = nowOf(*m_clock) + m_intervalMs;
    period = wantedTickMs();
  }
  rearm(period);
}

// The tick's callback ends under the lock: once the timer is cancelled here
// (which waits for a callback under way), nothing of this tick runs.
void HousekeepingTick::stop() {
  uint64_t timer;
  {
    MutexLock lock(m_lock);
    m_running = false;
    m_tickMs = 0;
    timer = m_timerId;
    m_timerId = 0;
  }
  if (timer != 0) {
    m_timers.cancelTimer(timer);
  }
}

uint64_t HousekeepingTick::setCheck(TimerManager::Callback callback, const void* context, uint64_t intervalMs) {
  uint64_t id;
  uint64_t period;
  {
    MutexLock lock(m_lock);
    if (!m_running || intervalMs == 0 || m_intervalMs % intervalMs != 0) {
      return 0;
    }
    id = kCheckIdBit | ++m_lastCheckId;
    m_checks.push_back(Check_t{id, callback, context, intervalMs, nowOf(*m_clock) + intervalMs});
    period = wantedTickMs();
    if (period == m_tickMs) {
      return id;
    }
  }
  rearm(period);
  return id;
}

bool HousekeepingTick::cancelCheck(uint64_t id) {
  if ((id & kCheckIdBit) == 0) {
    return false;
  }
  // The tick calls the checks under the lock: once the check is out of the
  // list here, its callback cannot be running or run again.
  MutexLock lock(m_lock);
  const auto found =
      std::find_if(m_checks.begin(), m_checks.end(), [id](const Check_t& check) { return check.id == id; });
  if (found != m_checks.end()) {
    m_checks.erase(found);
  }
  return true;
}

void HousekeepingTick::settle() {
  uint64_t period;
  {
    MutexLock lock(m_lock);
    if (!m_running) {
      return;
    }
    period = wantedTickMs();
    if (period == m_tickMs) {
      return;
    }
  }
  rearm(period);
}

uint64_t HousekeepingTick::tickMs() const {
  MutexLock lock(m_lock);
  return m_tickMs;
}

uint64_t HousekeepingTick::wantedTickMs() const {
  uint64_t period = m_intervalMs;
  for (const Check_t& check : m_checks) {
    period = std::min(period, check.intervalMs);
  }
  return period;
}

// The tick arms one timer at a time, each for the next point of its own
// grid (so it does not drift by the time each pass takes); a timer that is
// no longer the armed one does nothing when it fires.
void HousekeepingTick::rearm(uint64_t periodMs) {
  uint64_t previous;
  {
    MutexLock lock(m_lock);
    if (!m_running) {
      return;
    }
    previous = m_timerId;
    m_tickMs = periodMs;
    m_nextTickMs = nowOf(*m_clock) + periodMs;
    m_timerId = m_timers.setTimer(&HousekeepingTick::timerHook, this, periodMs, false);
  }
  if (previous != 0) {
    m_timers.cancelTimer(previous);
  }
}

bool HousekeepingTick::timerHook(uint64_t timerId, const void* context) {
  static_cast<HousekeepingTick*>(const_cast<void*>(context))->onTick(timerId);
  return true;
}

// What falls due within half a tick goes with this one: the tick's phase is
// that of its last arming, not of each check's.
void HousekeepingTick::onTick(uint64_t timerId) {
  MutexLock lock(m_lock);
  if (!m_running || timerId != m_timerId) {
    return;
  }
  const uint64_t now = nowOf(*m_clock);
  const uint64_t horizon = now + m_tickMs / 2;
  for (Check_t& check : m_checks) {
    if (check.dueMs > horizon) {
      continue;
    }
    check.callback(check.id, check.context);
    while (check.dueMs <= horizon) {
      check.dueMs += check.intervalMs;
    }
  }
  const bool housekeepingDue = m_nextHousekeepingMs <= horizon;
  while (m_nextHousekeepingMs <= horizon) {
    m_nextHousekeepingMs += m_intervalMs;
  }
  while (m_nextTickMs <= now) {
    m_nextTickMs += m_tickMs;
  }
  m_timerId = m_timers.setTimer(&HousekeepingTick::timerHook, this, m_nextTickMs - now, false);
  if (housekeepingDue) {
    m_post(m_postContext);
  }
}
