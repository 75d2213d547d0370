/*
 * Reads the POSIX monotonic and realtime clocks as 64-bit counts; intervals belong on the
 * monotonic ticks, because setting the system date moves only the wall clock.
 */
#pragma once

#include <cstdint>
#include <ctime>

namespace Utils {

inline int64_t getTickNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline int64_t getTickMicros() { return getTickNanos() / 1000; }

inline int64_t getTickMs() { return getTickNanos() / 1000000; }

// Milliseconds since the Unix epoch.
inline int64_t getWallclockMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace Utils
