// libfvad's model of the voice activity detector, over the same detector as
// libwebrtc-audio-processing exports it: modes 0 to 3, rates of 8, 16, 32
// and 48 kHz, frames of 10, 20 or 30 ms. Nothing else in the tree speaks to
// the library's detector directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct WebRtcVadInst VadInst;

namespace AudioUtils {

// Not thread-safe: its owner serialises the calls.
class Fvad {
 public:
  // Null when the library cannot make or initialise a detector. A new
  // detector runs at 8000 Hz in mode 0.
  static std::unique_ptr<Fvad> create();
  Fvad(const Fvad&) = delete;
  Fvad& operator=(const Fvad&) = delete;
  ~Fvad();

  // Clears the detector's history; the mode and the rate stay.
  void reset();
  // 0, or -1 for a mode outside 0 to 3 (the mode is then unchanged).
  int setMode(int mode);
  // 0, or -1 for a rate other than 8000, 16000, 32000 and 48000 (unchanged).
  int setSampleRate(int rate);
  // 1 voice, 0 no voice, -1 for a frame length the rate does not allow.
  int process(const int16_t* frame, size_t length);

 private:
  explicit Fvad(VadInst* instance) : m_instance(instance) {}

  VadInst* const m_instance;
  int m_mode = 0;
  int m_rate = 8000;
};

}  // namespace AudioUtils
