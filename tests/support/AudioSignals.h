// Test signals and measurements for audio tests: tones written into
// interleaved blocks, a Goertzel power at one frequency, RMS level in dBFS.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace AudioSignals {

constexpr double kPi = 3.14159265358979323846;

// A sine of the given peak amplitude, the same value in every channel,
// continuing from frame `firstFrame` so consecutive blocks join smoothly.
inline std::vector<int16_t> tone(double hz, int rate, int channels, size_t frames, double amplitude,
                                 size_t firstFrame = 0) {
  std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    const double value = amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(firstFrame + i) / rate);
    for (int c = 0; c < channels; ++c) {
      samples[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(std::lrint(value));
    }
  }
  return samples;
}

// Every `channels`-th sample from `first`: one channel of an interleaved block.
inline std::vector<int16_t> channel(const std::vector<int16_t>& interleaved, int channels, int first = 0) {
  std::vector<int16_t> out;
  for (size_t i = static_cast<size_t>(first); i < interleaved.size(); i += static_cast<size_t>(channels)) {
    out.push_back(interleaved[i]);
  }
  return out;
}

// Power of one frequency in a mono signal (Goertzel), normalised by length.
inline double goertzelPower(const std::vector<int16_t>& mono, double hz, int rate) {
  const double coefficient = 2.0 * std::cos(2.0 * kPi * hz / rate);
  double previous = 0.0, beforePrevious = 0.0;
  for (const int16_t sample : mono) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
  return mono.empty() ? 0.0 : power / static_cast<double>(mono.size() * mono.size());
}

// The frequency, on a grid of `step` Hz from `low` to `high`, with the most power.
inline double dominantFrequency(const std::vector<int16_t>& mono, int rate, double low, double high, double step) {
  double best = low, bestPower = -1.0;
  for (double hz = low; hz <= high; hz += step) {
    const double power = goertzelPower(mono, hz, rate);
    if (power > bestPower) {
      bestPower = power;
      best = hz;
    }
  }
  return best;
}

inline double rmsDbfs(const int16_t* samples, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    sum += static_cast<double>(samples[i]) * samples[i];
  }
  const double rms = count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
  return rms > 0.0 ? 20.0 * std::log10(rms / 32768.0) : -200.0;
}

}  // namespace AudioSignals
