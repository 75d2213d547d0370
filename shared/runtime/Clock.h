// A steady clock that components are given, so a test can hand them a manual
// clock and advance time instead of sleeping. Both readings are of the same
// monotonic tick: milliseconds are the nanoseconds divided down.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/utils/Clocks.h"

class IClock {
 public:
  virtual ~IClock() = default;
  virtual int64_t nowNanos() const = 0;
  int64_t nowMs() const { return nowNanos() / 1000000; }
};

// The process's monotonic clock (Utils::getTickNanos).
class SystemClock final : public IClock {
 public:
  int64_t nowNanos() const override { return Utils::getTickNanos(); }
  // One instance serves every component that is given no clock of its own.
  static const IClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

// Time that moves only when a test says so; safe to read from any thread.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(int64_t startNanos = 1000000000LL) : m_nanos(startNanos) {}
  int64_t nowNanos() const override { return m_nanos.load(std::memory_order_acquire); }
  void advanceNanos(int64_t nanos) { m_nanos.fetch_add(nanos, std::memory_order_acq_rel); }
  void advanceMs(int64_t ms) { advanceNanos(ms * 1000000); }
  void setNanos(int64_t nanos) { m_nanos.store(nanos, std::memory_order_release); }

 private:
  std::atomic<int64_t> m_nanos;
};
