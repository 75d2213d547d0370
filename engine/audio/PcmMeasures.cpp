/*
 * Derives a block's extremes, mean and peak level in one pass, keeping only a pointer to the
 * samples.
 */
#include "engine/audio/PcmMeasures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace AudioUtils {

void FrameData::calculate(const int16_t* block, size_t sampleCount) {
  *this = FrameData();
  samples = block;
  count = block != nullptr ? sampleCount : 0;
  if (count == 0) {
    peakDb = -INFINITY;
    return;
  }
  largest = block[0];
  smallest = block[0];
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    largest = std::max(largest, block[i]);
    smallest = std::min(smallest, block[i]);
    sum += block[i];
  }
  mean = sum / static_cast<double>(count);
  // Taken in int, since the magnitude of -32768 does not fit int16_t; such a block gives a peak
  // just above 1.
  const int magnitude = std::max(std::abs(static_cast<int>(largest)), std::abs(static_cast<int>(smallest)));
  peak = static_cast<double>(magnitude) / 32767.0;
  peakDb = 20.0 * std::log10(peak);
}

}  // namespace AudioUtils
