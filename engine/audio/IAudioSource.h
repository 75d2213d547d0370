// A source of an output's mix (a talker of an audio group). Called by the
// output's mix task on "engineMainQ".
#pragma once

#include <cstddef>
#include <cstdint>

class IAudioSource {
 public:
  virtual ~IAudioSource() = default;

  // The source's playback settings now; 100, 100 and 0 leave its audio as
  // it is.
  virtual void getSourceAudioTraits(bool& muted, int& leftVolumePercent, int& rightVolumePercent, int& gainPercent) = 0;

  // Hands over up to count samples in the pipeline format and returns how
  // many: written to the start of buffer, or with mix added into it with
  // saturation. Polling consumes the audio whether or not it is played.
  virtual size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) = 0;
};
