// The application's own devices and its high-resolution timer: what the
// exports share with their tests.
#pragma once

#include <cstdint>

namespace HalvexApi {

// The timer interval in nanoseconds, multiplied in 64 bits: every 32-bit
// millisecond interval converts exactly.
constexpr uint64_t timerIntervalNs(uint32_t intervalMs) { return static_cast<uint64_t>(intervalMs) * 1000000u; }

// The tick function of the application's timer registration, on
// "engineMainQ": calls the function of the registration in the slot now
// (not necessarily the one ticking) with (phase, count); nothing while the
// slot is empty.
void onHighResolutionTimerTick(uint32_t phase, uint64_t intervalNs, uint64_t tickCount);

}  // namespace HalvexApi
