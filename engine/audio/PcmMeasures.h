// Measures of a block of samples that nothing in the engine calls: the
// frame statistics and the windowed power, whose measurement is not built.
//
// Threads: plain values, used on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace AudioUtils {

// The statistics of the last block given to calculate.
struct FrameData {
  const int16_t* samples = nullptr;  // the block, not owned
  size_t count = 0;
  int16_t largest = 0;
  int16_t smallest = 0;
  double mean = 0;
  double peak = 0;    // the largest magnitude over 32767
  double peakDb = 0;  // 20 x log10(peak); minus infinity for silence

  void calculate(const int16_t* block, size_t sampleCount);
};

// The power over a window of samples: not measured in this build, so feed
// keeps nothing and get has no value to give.
class WindowedPcmPower {
 public:
  explicit WindowedPcmPower(size_t windowSamples) : m_windowSamples(windowSamples) {}
  void feed(const int16_t*, size_t) {}
  bool get(double*) const { return false; }
  void reset() {}
  size_t windowSamples() const { return m_windowSamples; }

 private:
  size_t m_windowSamples;
};

}  // namespace AudioUtils
