// A start and a stop time in monotonic nanoseconds and whether it runs: the
// hang timers of the voice detector and the audio gate.
#pragma once

#include <cstdint>

namespace AudioUtils {

struct Stopwatch_t {
  int64_t startNanos = 0;
  int64_t stopNanos = 0;
  bool running = false;

  void start(int64_t now) {
    startNanos = now;
    stopNanos = 0;
    running = true;
  }
  void stop(int64_t now) {
    stopNanos = now;
    running = false;
  }
  // Milliseconds since the start, as a double.
  double elapsedMs(int64_t now) const { return static_cast<double>(now - startNanos) / 1000000.0; }
};

}  // namespace AudioUtils
