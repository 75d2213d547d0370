// A steady clock that components are given, so a test can hand them a manual
// clock and advance time instead of sleeping. Both steady readings are of the
// same monotonic tick: milliseconds are the nanoseconds divided down. The
// wall clock (milliseconds since the Unix epoch) is for what is stored or
// reported as a date, such as file ages and event times.
#pragma once

#include <algorithm>
#include <atomic>
#include <new>
#include <cstdint>
#include <functional>
#include <vector>

#include "shared/runtime/ThreadAnnotations.h"
#include "shared/runtime/Clocks.h"

// Told when a clock's time jumps (a test moving a manual clock), so that a
// thread sleeping until a time of that clock looks at the clock again.
class IClockListener {
 public:
  virtual ~IClockListener() = default;
  // Called on the thread that moved the clock, inside the clock's listener
  // lock: wake the sleeper and return; never touch the clock's listeners.
  virtual void onClockMoved() = 0;
};

class IClock {
 public:
  virtual ~IClock() = default;
  virtual int64_t nowNanos() const = 0;
  int64_t nowMs() const { return nowNanos() / 1000000; }
  virtual int64_t wallclockMs() const { return Utils::getWallclockMs(); }

  // The system clock never jumps, so it keeps no listeners. Once
  // removeListener returns, the listener is not called again.
  virtual void addListener(IClockListener* listener) const {}
  virtual void removeListener(IClockListener* listener) const {}
};

// Wakes a sleeper whenever its clock jumps, for as long as it lives. Declare
// it after what the wake touches, so that it goes first.
class ClockWakeup final : private IClockListener {
 public:
  ClockWakeup(const IClock& clock, std::function<void()> wake) : m_clock(clock), m_wake(std::move(wake)) {
    m_clock.addListener(this);
  }
  ~ClockWakeup() override { m_clock.removeListener(this); }
  ClockWakeup(const ClockWakeup&) = delete;
  ClockWakeup& operator=(const ClockWakeup&) = delete;

 private:
  void onClockMoved() override { m_wake(); }

  const IClock& m_clock;
  const std::function<void()> m_wake;
};

// The process's monotonic clock (Utils::getTickNanos).
class SystemClock final : public IClock {
 public:
  int64_t nowNanos() const override { return Utils::getTickNanos(); }
  // One instance serves every component that is given no clock of its own.
  // Never destroyed: threads that outlive static destruction (the logger's
  // queue while the library unloads) still read it.
  static const IClock& instance() {
    alignas(SystemClock) static unsigned char storage[sizeof(SystemClock)];
    static const SystemClock* const clock = new (storage) SystemClock;
    return *clock;
  }
};

// Time that moves only when a test says so; read and moved from any thread.
// Each move wakes the threads that sleep until a time of this clock. The wall
// clock starts at the real one and moves with every advance.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(int64_t startNanos = 1000000000LL)
      : m_nanos(startNanos), m_wallNanos(Utils::getWallclockMs() * 1000000) {}
  int64_t nowNanos() const override { return m_nanos.load(std::memory_order_acquire); }
  int64_t wallclockMs() const override { return m_wallNanos.load(std::memory_order_acquire) / 1000000; }
  void advanceNanos(int64_t nanos) {
    m_nanos.fetch_add(nanos, std::memory_order_acq_rel);
    m_wallNanos.fetch_add(nanos, std::memory_order_acq_rel);
    notifyListeners();
  }
  void advanceMs(int64_t ms) { advanceNanos(ms * 1000000); }
  void setNanos(int64_t nanos) {
    m_nanos.store(nanos, std::memory_order_release);
    notifyListeners();
  }
  void setWallclockMs(int64_t ms) { m_wallNanos.store(ms * 1000000, std::memory_order_release); }

  void addListener(IClockListener* listener) const override {
    MutexLock lock(m_listenersMutex);
    m_listeners.push_back(listener);
  }
  void removeListener(IClockListener* listener) const override {
    MutexLock lock(m_listenersMutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
  }

 private:
  void notifyListeners() {
    MutexLock lock(m_listenersMutex);
    for (IClockListener* listener : m_listeners) {
      listener->onClockMoved();
    }
  }

  std::atomic<int64_t> m_nanos;
  std::atomic<int64_t> m_wallNanos;
  // Registration is not the clock's time, so it changes on a const clock.
  mutable Mutex m_listenersMutex;
  mutable std::vector<IClockListener*> m_listeners HALVEX_GUARDED_BY(m_listenersMutex);
};
