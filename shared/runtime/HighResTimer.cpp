/*
 * Calls callbacks at intervals on threads of their own. HighResolutionTimer computes each target
 * from a fixed start time, so a late tick does not shift the later ones, and sleeps on a condition
 * variable that stop or the clock can signal. PeriodicTimer sleeps one interval before each
 * callback, and its stop waits out the sleep under way. In both, stop lowers the running flag
 * before it joins, and the thread looks at that flag after a sleep.
 */
#include "shared/runtime/HighResTimer.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "shared/runtime/Clocks.h"
#include "shared/runtime/Logger.h"
#include "shared/runtime/Platform.h"

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Sleeps until an absolute time of the monotonic clock.
void sleepUntilNanos(int64_t targetNs) {
  timespec target;
  target.tv_sec = static_cast<time_t>(targetNs / kNanosPerSecond);
  target.tv_nsec = static_cast<long>(targetNs % kNanosPerSecond);
  // The target is absolute, so going back to sleep after a signal does not lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
  }
}

}  // namespace

HighResolutionTimer::HighResolutionTimer(const IClock& clock)
    : m_clock(clock), m_clockWakeup(clock, [this] { wake(); }) {}

HighResolutionTimer::~HighResolutionTimer() {
  stop();
}

void HighResolutionTimer::start(Callback callback, unsigned long long intervalNs, const void* context) {
  // The old thread must be gone first: it reads the fields below without a lock.
  stop();
  m_callback = callback;
  m_intervalNs = intervalNs;
  m_context = context;
  m_running = true;
  m_active = true;
  {
    MutexLock lock(m_sleepMutex);
    m_woken = false;
  }
  m_thread = std::thread([this] { tickThread(); });
}

void HighResolutionTimer::stop() {
  // Lowered before the wake, or the woken thread could find it still set and sleep on.
  m_running = false;
  wake();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void HighResolutionTimer::wake() {
  {
    MutexLock lock(m_sleepMutex);
    // Set under the mutex, so a wake cannot slip between the sleeper's check and its wait.
    m_woken = true;
  }
  m_sleepCondition.notify_all();
}

void HighResolutionTimer::sleepUntil(int64_t targetNs) {
  UniqueMutexLock lock(m_sleepMutex);
  const int64_t waitNs = targetNs - m_clock.nowNanos();
  if (waitNs > 0) {
    lock.waitFor(m_sleepCondition, std::chrono::nanoseconds(waitNs), [this]() HALVEX_REQUIRES(m_sleepMutex) {
      return m_woken;
    });
  }
  m_woken = false;
}

void HighResolutionTimer::tickThread() {
  PlatformSetThreadName("HRT");
  g_logger->d("HRT", "using unoptimized sleep loop");
  const int64_t interval = static_cast<int64_t>(m_intervalNs);
  const int64_t t0 = m_clock.nowNanos();
  int64_t n = 0;
  while (m_active) {
    const int64_t target = t0 + n * interval;
    const int64_t now = m_clock.nowNanos();
    if (target > now) {
      sleepUntil(target);
      if (!m_running) {
        break;
      }
      // Look at the clock again: the sleep may have ended early (the clock
      // jumped) or late (the process was suspended).
      continue;
    }
    // With an interval of 10 ms, n = 5 and now 2007 ms after t0, the lag is 1957 ms: n becomes
    // 200, this tick runs at once and the next is due at 2010 ms. Smaller lags are caught up tick
    // by tick.
    if (interval > 0 && now - target > kMaxCatchUpNs) {
      // Resume at the current multiple rather than burst through the backlog.
      n = (now - t0) / interval;
    }
    if (!m_running) {
      break;
    }
    m_active = m_callback(m_context, m_intervalNs);
    n++;
    if (!m_running) {
      break;
    }
  }
}

PeriodicTimer::~PeriodicTimer() {
  stop();
}

void PeriodicTimer::start(const char* name, Callback callback, void* context, unsigned long long intervalMs) {
  if (m_running) {
    return;
  }
  // A thread that its callback ended is still to be joined.
  if (m_thread.joinable()) {
    m_thread.join();
  }
  m_callback = callback;
  m_context = context;
  m_intervalMs = intervalMs;
  m_name = name ? name : "periodicTimer";
  m_running = true;
  // Takes the exit signal left by a run that its callback ended.
  m_exited.waitFor(0);
  m_thread = std::thread([this] { run(); });
  m_started.wait();
}

void PeriodicTimer::stop() {
  m_running = false;
  if (m_thread.joinable()) {
    m_thread.join();
    m_exited.waitFor(0);  // the thread signalled it as it left
  }
}

void PeriodicTimer::run() {
  PlatformSetThreadName(m_name.c_str());
  m_started.notify();
  while (m_running) {
    // Counted from now: a 250 ms interval and a 20 ms callback give calls about 270 ms apart.
    sleepUntilNanos(Utils::getTickNanos() + static_cast<int64_t>(m_intervalMs) * 1000000);
    if (!m_running) {
      break;
    }
    if (!m_callback(m_context)) {
      break;
    }
  }
  m_running = false;
  m_exited.notify();
}
