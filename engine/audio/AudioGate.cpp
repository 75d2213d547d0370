#include "engine/audio/AudioGate.h"

#include <cmath>

namespace AudioUtils {

namespace {

// The detector a voice-mode gate judges with: mode 0 at 8000 Hz whatever the
// pipeline rate, holding the talking flag for the gate's hang time.
ReferenceHandle<Vad> makeGateDetector(const IClock& clock, uint32_t hangMs) {
  ReferenceHandle<Vad> vad(new Vad(clock));
  vad->setHangMs(hangMs);
  vad->initialize(8000, ConfigurationObjects::Vad::vamQuality);
  return vad;
}

}  // namespace

AudioGate::AudioGate(bool useVad, uint32_t windowMin, uint32_t windowMax, double coefficient, uint32_t hangMs,
                     const IClock& clock)
    : m_clock(clock),
      m_hangMs(hangMs),
      m_windowMin(windowMin),
      m_coefficient(coefficient),
      // A ring of at least one entry, so a window maximum of 0 cannot divide
      // by an empty history.
      m_historyCapacity(useVad ? 0 : (windowMax > 0 ? windowMax : 1)),
      m_history(useVad ? nullptr : new double[m_historyCapacity]()),
      m_detector(useVad ? makeGateDetector(clock, hangMs) : nullptr) {
  restart();
}

bool AudioGate::process(const int16_t* samples, size_t count) {
  if (m_detector) {
    m_detector->process(samples, count);
    m_open = m_detector->inVoice();
    return m_open;
  }
  return _internal_processPower(samples, count);
}

void AudioGate::restart() {
  const int64_t now = m_clock.nowNanos();
  m_open = false;
  m_hang.stop(now);
  m_floor = 0.0;
  m_last = 0.0;
  m_historyFill = 0;
  m_historyNext = 0;
  if (m_detector) {
    m_detector->reset();
  }
}

bool AudioGate::_internal_processPower(const int16_t* samples, size_t count) {
  if (samples == nullptr) {
    return m_open;
  }
  const int64_t now = m_clock.nowNanos();
  for (size_t offset = 0; offset + kLevelBlockSamples <= count; offset += kLevelBlockSamples) {
    double squares = 0.0;
    for (size_t i = 0; i < kLevelBlockSamples; ++i) {
      const double sample = samples[offset + i];
      squares += sample * sample;
    }
    _internal_judgeLevel(std::sqrt(squares / kLevelBlockSamples), now);
  }
  return m_open;
}

void AudioGate::_internal_judgeLevel(double level, int64_t now) {
  m_last = level;
  m_history[m_historyNext] = level;
  m_historyNext = (m_historyNext + 1) % m_historyCapacity;
  if (m_historyFill < m_historyCapacity) {
    ++m_historyFill;
  }
  if (m_historyFill < m_windowMin) {
    return;  // too little history to judge: the gate keeps its state
  }
  // Summed afresh each time: a running sum would drift, and a constant
  // signal must give exactly coefficient x its level.
  double sum = 0.0;
  for (size_t i = 0; i < m_historyFill; ++i) {
    sum += m_history[i];
  }
  m_floor = m_coefficient * (sum / static_cast<double>(m_historyFill));
  if (m_last > m_floor) {
    m_open = true;
    if (m_hang.running) {
      m_hang.stop(now);
    }
  } else if (m_open) {
    if (!m_hang.running) {
      m_hang.start(now);
    } else if (m_hang.elapsedMs(now) >= static_cast<double>(m_hangMs)) {
      m_open = false;
      m_hang.stop(now);
    }
  }
}

}  // namespace AudioUtils
