// The hook through which an echo canceller would sit between a speaker and a
// microphone. No implementation is built; devices call these operations only
// when one is attached, and none ever is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/ReferenceCountedObject.h"

class AudioInput;
class AudioOutput;

namespace AudioUtils {

// Called on "engineMainQ" by the input and output it is attached to.
class IAcousticEchoCanceller : public ReferenceCountedObject {
 public:
  enum AggressiveMode_t : int { amDefault = 0 };

  virtual bool initialize(int rate, int channels, bool comfortNoise, AggressiveMode_t mode) = 0;
  // Far-end (speaker) samples, kept until the next near-end block.
  virtual void bufferFarEnd(const int16_t* samples, size_t count) = 0;
  virtual bool process(const int16_t* nearEnd, const int16_t* farEnd, size_t count) = 0;
  virtual const int16_t* getSamples() = 0;
  virtual size_t getSampleCount() = 0;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // A change re-initialises the canceller.
  virtual void setInputActive(bool active) = 0;
  virtual bool getInputActive() = 0;
  virtual void setInputDevice(AudioInput* input) = 0;
  virtual AudioInput* getInputDevice() = 0;
  virtual void setOutputDevice(AudioOutput* output) = 0;
  virtual AudioOutput* getOutputDevice() = 0;
  virtual void cleanup() = 0;
  virtual void reinit() = 0;
};

}  // namespace AudioUtils
