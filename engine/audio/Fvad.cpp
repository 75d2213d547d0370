#include "engine/audio/Fvad.h"

#include "shared/deps/WebRtcVad.h"

namespace AudioUtils {

std::unique_ptr<Fvad> Fvad::create() {
  VadInst* const instance = WebRtcVad_Create();
  if (instance == nullptr) {
    return nullptr;
  }
  if (WebRtcVad_Init(instance) != 0) {
    WebRtcVad_Free(instance);
    return nullptr;
  }
  return std::unique_ptr<Fvad>(new Fvad(instance));
}

Fvad::~Fvad() { WebRtcVad_Free(m_instance); }

void Fvad::reset() {
  // Initialisation puts the library's mode back to 0; the mode chosen here
  // is part of the configuration, not of the history, so it is restored.
  WebRtcVad_Init(m_instance);
  WebRtcVad_set_mode(m_instance, m_mode);
}

int Fvad::setMode(int mode) {
  if (WebRtcVad_set_mode(m_instance, mode) != 0) {
    return -1;
  }
  m_mode = mode;
  return 0;
}

int Fvad::setSampleRate(int rate) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
    return -1;
  }
  m_rate = rate;
  return 0;
}

int Fvad::process(const int16_t* frame, size_t length) {
  if (frame == nullptr || WebRtcVad_ValidRateAndFrameLength(m_rate, length) != 0) {
    return -1;
  }
  const int result = WebRtcVad_Process(m_instance, m_rate, frame, length);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

}  // namespace AudioUtils
