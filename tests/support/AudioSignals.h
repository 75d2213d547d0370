// Test signals and measurements for audio tests: tones written into
// interleaved blocks, a Goertzel power at one frequency, RMS level in dBFS.
#pragma once

#include <algorithm>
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

// A voiced-speech stand-in: harmonics of a fundamental near 130 Hz that
// wavers at 3 Hz, shaped by three formant-like peaks, in every channel.
inline std::vector<int16_t> speechLike(int rate, int channels, size_t frames, double amplitude,
                                       size_t firstFrame = 0) {
  std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
  const double formants[3][3] = {{700.0, 300.0, 1.0}, {1200.0, 400.0, 0.6}, {2500.0, 500.0, 0.3}};
  std::vector<double> gains;
  for (int k = 1; k * 150.0 < rate / 2.0; ++k) {
    double gain = 0.0;
    for (const auto& f : formants) {
      gain += f[2] * std::exp(-std::pow((k * 130.0 - f[0]) / f[1], 2.0));
    }
    gains.push_back(gain);
  }
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(firstFrame + i) / rate;
    // Phase of a 130 Hz tone whose frequency swings by 20 Hz at 3 Hz.
    const double phase = 2.0 * kPi * 130.0 * t - (20.0 / 3.0) * std::cos(2.0 * kPi * 3.0 * t);
    double value = 0.0;
    for (size_t k = 0; k < gains.size(); ++k) {
      value += gains[k] * std::sin(static_cast<double>(k + 1) * phase);
    }
    const double clamped = std::max(-32768.0, std::min(32767.0, amplitude * value));
    for (int c = 0; c < channels; ++c) {
      samples[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(std::lrint(clamped));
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
