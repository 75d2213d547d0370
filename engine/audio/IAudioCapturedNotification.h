// A capture target of an input: a group that transmits from it, or a
// recording. The input's capture task calls it on "engineMainQ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/audio/Vad.h"

class IAudioCapturedNotification {
 public:
  virtual ~IAudioCapturedNotification() = default;

  // One processed block in the pipeline format; true asks for it to be
  // encoded.
  virtual bool onAudioCapturePreEncode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t voice) = 0;
  // One encoded frame of the target's codec setting; samples is what the
  // encoder reported the frame to cover, voice the result of the block that
  // completed it.
  virtual void onEncodedAudioCaptured(const uint8_t* data, size_t size, size_t samples,
                                      AudioUtils::Vad::VadResult_t voice) = 0;

  // The codec setting the target wants. A key of 0 asks for none and is
  // refused; a block count below 1 means framing by milliseconds.
  virtual uint32_t onAudioCaptureQueryEncoderKey() = 0;
  virtual uint32_t onAudioCaptureQueryEncoderFramingSize() = 0;
  virtual int onAudioCaptureQueryEncoderBlockCount() = 0;
  virtual bool onAudioCaptureQueryEncoderAllowDtx() = 0;

  // The settings of the encoder the target now shares.
  virtual void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                          uint16_t blockCount, double smoothingTxMs) = 0;
};
