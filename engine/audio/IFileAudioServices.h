// The engine services that file microphones and recordings use beside those
// of IAudioEngine: the shared 10 ms core timer and capture-target
// subscription. Engine provides them through an adapter; audio tests hand a
// fake with a hand-ticked timer.
#pragma once

#include <cstdint>

class AudioInput;
class IAudioCapturedNotification;
class IHighResTimerNotification;

class IFileAudioServices {
 public:
  virtual ~IFileAudioServices() = default;

  // Any thread. Both post their work to "engineMainQ", in submission order,
  // each holding a reference on the receiver for as long as its task lives.
  virtual void registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) = 0;
  virtual void unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) = 0;

  // "engineMainQ": the first target starts the input.
  virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;
  virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;

  // The payload map's key of the uncompressed PCM codec; 0 when it has none.
  virtual uint32_t pcmEncoderKey() const = 0;
};
