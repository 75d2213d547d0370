// Raw PCM: packets are the samples of one framing period in the pipeline
// format, interleaved, 2 bytes each in host byte order. Nothing converts.
#pragma once

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"

class PcmEncoder : public CodecWrapper<IEncoder, PcmEncoder> {
 public:
  static constexpr const char* kLogTag = "PcmEncoder";

  // Framing 20, RTP multiplier 8.
  PcmEncoder();
  ~PcmEncoder() override;

  // The pipeline format: PCM never converts.
  int getImplementationSamplingRate() const override { return getPipelineSamplingRate(); }
  int getImplementationChannels() const override { return getPipelineChannels(); }

 protected:
  bool logsStateRelease() const override { return false; }
  size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) override;
};

class PcmDecoder : public CodecWrapper<IDecoder, PcmDecoder> {
 public:
  static constexpr const char* kLogTag = "PcmDecoder";

  PcmDecoder();
  ~PcmDecoder() override;

  int getImplementationSamplingRate() const override { return getPipelineSamplingRate(); }
  int getImplementationChannels() const override { return getPipelineChannels(); }

 protected:
  bool logsStateRelease() const override { return false; }
  // length / 2 samples, a trailing odd byte ignored.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;
};
