/*
 * Removes speaker echo from microphone audio in fixed frames, whatever block sizes the callers
 * use. bufferFarEnd queues speaker samples in m_far, and process cuts the near end into frames,
 * carrying a remainder in m_near. cancelFrame pairs each frame with the oldest queued speaker
 * samples and appends the result to m_output, which holds one process call's frames. initialize
 * must succeed before process does any work.
 */
#include "engine/audio/SpeexAec.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>

namespace AudioUtils {

SpeexAec::~SpeexAec() { cleanup(); }

bool SpeexAec::initialize(int rate, int channels, bool comfortNoise, AggressiveMode_t) {
  // Refused arguments return before cleanup, so a canceller that was already set up keeps working.
  if (channels != 1 || rate < 1) {
    return false;
  }
  cleanup();
  // The filter spans ten frames; at 16000 Hz its 1600 samples cover 100 ms of echo.
  m_echo = speex_echo_state_init(static_cast<int>(kFrameSamples), kFilterSamples);
  m_preprocess = speex_preprocess_state_init(static_cast<int>(kFrameSamples), rate);
  if (m_echo == nullptr || m_preprocess == nullptr) {
    cleanup();
    return false;
  }
  speex_echo_ctl(m_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  speex_preprocess_ctl(m_preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, m_echo);
  // Comfort noise stands in for what the canceller takes out; without it the
  // preprocessor only suppresses the residual echo.
  spx_int32_t denoise = comfortNoise ? 1 : 0;
  speex_preprocess_ctl(m_preprocess, SPEEX_PREPROCESS_SET_DENOISE, &denoise);
  m_maxFarSamples = static_cast<size_t>(rate);
  // The extra frame lets a 160-sample block be appended to a full queue without reallocating,
  // before the trim.
  m_far.reserve(m_maxFarSamples + kFrameSamples);
  m_near.reserve(kFrameSamples);
  m_farFrame.assign(kFrameSamples, 0);
  return true;
}

void SpeexAec::bufferFarEnd(const int16_t* samples, size_t count) {
  if (samples == nullptr || m_echo == nullptr) {
    return;
  }
  m_far.insert(m_far.end(), samples, samples + count);
  if (m_far.size() > m_maxFarSamples) {
    m_far.erase(m_far.begin(), m_far.begin() + static_cast<std::ptrdiff_t>(m_far.size() - m_maxFarSamples));
  }
}

bool SpeexAec::process(const int16_t* nearEnd, const int16_t* farEnd, size_t count) {
  m_output.clear();
  if (m_echo == nullptr) {
    return false;
  }
  bufferFarEnd(farEnd, count);
  if (nearEnd == nullptr) {
    return true;
  }
  // With 60 samples waiting and a block of 320, 100 complete the first frame, 160 make a second
  // and the last 60 wait in m_near.
  size_t used = 0;
  if (!m_near.empty()) {
    used = std::min(count, kFrameSamples - m_near.size());
    m_near.insert(m_near.end(), nearEnd, nearEnd + used);
    if (m_near.size() < kFrameSamples) {
      return true;
    }
    cancelFrame(m_near.data());
    m_near.clear();
  }
  for (; count - used >= kFrameSamples; used += kFrameSamples) {
    cancelFrame(nearEnd + used);
  }
  m_near.assign(nearEnd + used, nearEnd + count);
  return true;
}

// One frame against the oldest far end that waited (silence when none did).
void SpeexAec::cancelFrame(const int16_t* nearFrame) {
  const size_t take = std::min(kFrameSamples, m_far.size());
  std::copy(m_far.begin(), m_far.begin() + static_cast<std::ptrdiff_t>(take), m_farFrame.begin());
  std::fill(m_farFrame.begin() + static_cast<std::ptrdiff_t>(take), m_farFrame.end(), 0);
  m_far.erase(m_far.begin(), m_far.begin() + static_cast<std::ptrdiff_t>(take));
  const size_t at = m_output.size();
  // Resizing can move the storage, so the frame's place is kept as an index and the pointer is
  // taken afterwards.
  m_output.resize(at + kFrameSamples);
  speex_echo_cancellation(m_echo, nearFrame, m_farFrame.data(), m_output.data() + at);
  speex_preprocess_run(m_preprocess, m_output.data() + at);
}

void SpeexAec::setInputActive(bool active) {
  // Repeating the current state must not reach reinit, which would discard the learnt echo.
  if (active != m_inputActive) {
    m_inputActive = active;
    reinit();
  }
}

void SpeexAec::cleanup() {
  // The preprocessor goes first because it refers to the echo state.
  if (m_preprocess != nullptr) {
    speex_preprocess_state_destroy(m_preprocess);
    m_preprocess = nullptr;
  }
  if (m_echo != nullptr) {
    speex_echo_state_destroy(m_echo);
    m_echo = nullptr;
  }
  m_far.clear();
  m_near.clear();
  m_output.clear();
}

void SpeexAec::reinit() {
  if (m_echo != nullptr) {
    speex_echo_state_reset(m_echo);
  }
  m_far.clear();
  m_near.clear();
  m_output.clear();
}

}  // namespace AudioUtils
