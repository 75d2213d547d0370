// Measures what a speaker played: the samples collected in order (first
// channel only), cut into 100 ms windows, and per frequency the tone's level
// over the windows that carried sound. Used by the call host programs and by
// the tests that read their measurements. Not thread-safe: its owner locks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/AudioSignals.h"

class ToneMeter {
 public:
  static constexpr double kSilenceDbfs = -120.0;
  // A window quieter than this carried no sound (Opus idles far below it).
  static constexpr double kActiveFloorDbfs = -50.0;
  static constexpr int kWindowMs = 100;

  struct Level_t {
    double dbfs = kSilenceDbfs;  // median tone level over the active windows
    size_t activeWindows = 0;
    size_t windows = 0;
  };

  // Keeps at most maxSeconds of sound; later samples are not kept.
  ToneMeter(int rate, int channels, int maxSeconds = 120)
      : m_rate(rate), m_channels(channels > 0 ? channels : 1),
        m_capacity(static_cast<size_t>(rate) * static_cast<size_t>(maxSeconds)) {
    // Reserved now so that adding, which a speaker's reading thread does in
    // measured runs, never allocates; untouched pages cost no memory.
    m_samples.reserve(m_capacity);
  }

  void add(const int16_t* interleaved, size_t count) {
    for (size_t i = 0; i < count && m_samples.size() < m_capacity; i += static_cast<size_t>(m_channels)) {
      m_samples.push_back(interleaved[i]);
    }
  }
  void clear() { m_samples.clear(); }
  const std::vector<int16_t>& samples() const { return m_samples; }
  int rate() const { return m_rate; }

  // The amplitude of a tone at hz in one window, in dBFS of its peak: a full
  // scale sine exactly on the frequency gives 0.
  static double toneDbfs(const std::vector<int16_t>& window, double hz, int rate) {
    const double power = AudioSignals::goertzelPower(window, hz, rate);
    const double amplitude = 2.0 * std::sqrt(power);
    return amplitude > 0.0 ? std::max(kSilenceDbfs, 20.0 * std::log10(amplitude / 32768.0)) : kSilenceDbfs;
  }

  Level_t level(double hz) const {
    Level_t result;
    std::vector<double> levels;
    const size_t length = windowLength();
    std::vector<int16_t> window(length);
    for (size_t start = 0; length > 0 && start + length <= m_samples.size(); start += length) {
      ++result.windows;
      if (AudioSignals::rmsDbfs(&m_samples[start], length) < kActiveFloorDbfs) {
        continue;
      }
      std::copy(m_samples.begin() + static_cast<std::ptrdiff_t>(start),
                m_samples.begin() + static_cast<std::ptrdiff_t>(start + length), window.begin());
      levels.push_back(toneDbfs(window, hz, m_rate));
    }
    result.activeWindows = levels.size();
    if (!levels.empty()) {
      std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
      result.dbfs = levels[levels.size() / 2];
    }
    return result;
  }

  // RMS level of everything kept, silence included.
  double rmsDbfs() const {
    return m_samples.empty() ? kSilenceDbfs : AudioSignals::rmsDbfs(m_samples.data(), m_samples.size());
  }

 private:
  size_t windowLength() const { return static_cast<size_t>(m_rate) * kWindowMs / 1000; }

  int m_rate;
  int m_channels;
  size_t m_capacity;
  std::vector<int16_t> m_samples;
};
