/*
 * Decides by majority of frames whether a block holds voice, and keeps a slower talking flag
 * beside that answer. Voice sets m_talking at once; the first quiet block starts m_quiet, and
 * process or inVoice clears the flag after the hang time.
 */
#include "engine/audio/Vad.h"

namespace AudioUtils {

Vad::Vad(const IClock& clock) : m_clock(clock), m_detector(Fvad::create()) {}

void Vad::initialize(int sampleRate, AggressiveMode_t mode) {
  MutexLock lock(m_lock);
  if (m_detector) {
    m_detector->setMode(static_cast<int>(mode));
    m_detector->setSampleRate(sampleRate);
  }
}

Vad::VadResult_t Vad::process(const int16_t* samples, size_t count) {
  MutexLock lock(m_lock);
  size_t voiced = 0, unvoiced = 0;
  if (m_detector && samples != nullptr) {
    // A block of 400 samples gives two frames and leaves 80 unjudged; an answer other than 0 or 1
    // counts for neither side.
    for (size_t offset = 0; offset + kFrameSamples <= count; offset += kFrameSamples) {
      const int answer = m_detector->process(samples + offset, kFrameSamples);
      voiced += answer == 1;
      unvoiced += answer == 0;
    }
  }
  const int64_t now = m_clock.nowNanos();
  if (voiced > unvoiced) {
    m_talking = true;
    if (m_quiet.running) {
      m_quiet.stop(now);
    }
    return vrVoice;
  }
  // A tie, a short block and a block the detector could not judge are quiet.
  if (m_talking) {
    if (!m_quiet.running) {
      m_quiet.start(now);
    } else {
      _internal_expireHang(now);
    }
  }
  return vrNoVoice;
}

bool Vad::inVoice() {
  MutexLock lock(m_lock);
  // Checked here as well, so the flag expires even when no more blocks arrive.
  if (m_talking && m_quiet.running) {
    _internal_expireHang(m_clock.nowNanos());
  }
  return m_talking;
}

void Vad::reset() {
  MutexLock lock(m_lock);
  if (m_detector) {
    m_detector->reset();
  }
  m_talking = false;
  m_quiet.stop(m_clock.nowNanos());
}

void Vad::setHangMs(uint64_t hangMs) {
  MutexLock lock(m_lock);
  // Applies to a quiet period already running, since the limit is compared at each check.
  m_hangMs = hangMs;
}

void Vad::_internal_expireHang(int64_t now) {
  if (m_quiet.elapsedMs(now) >= static_cast<double>(m_hangMs)) {
    m_talking = false;
    m_quiet.stop(now);
  }
}

}  // namespace AudioUtils
