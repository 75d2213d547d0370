// Opus, at the pipeline's own rate in mono: the only conversion is between
// mono and the pipeline's channel count. The encoder is tuned for low-delay
// voice with a fixed frame duration equal to the framing, and stamps RTP time
// in 48-kHz ticks.
#pragma once

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"

struct OpusEncoder;
struct OpusDecoder;

class OpusCodecEncoder : public CodecWrapper<IEncoder, OpusCodecEncoder> {
 public:
  static constexpr const char* kLogTag = "OpusCodecEncoder";
  static constexpr size_t kMaxPacketBytes = 2048;

  // The bit rate in bit/s; RTP multiplier 48, framing 0 until set.
  explicit OpusCodecEncoder(int bitRate);
  ~OpusCodecEncoder() override;

  // 20, 40, 60, 80, 100 and 120 ms are Opus frame durations; anything else
  // becomes 60 with a warning. Reaches the library at start.
  void setFramingMs(uint16_t ms) override;

  int getImplementationSamplingRate() const override { return getPipelineSamplingRate(); }
  int getImplementationChannels() const override { return 1; }

  int getBitRate() const { return m_bitRate; }
  int getFrameDurationSetting() const { return m_frameDuration; }

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) override;

 private:
  void configureEncoder();

  OpusEncoder* m_encoder = nullptr;
  const int m_bitRate;
  int m_frameDuration;  // one of the library's expert frame-duration settings
};

class OpusCodecDecoder : public CodecWrapper<IDecoder, OpusCodecDecoder> {
 public:
  static constexpr const char* kLogTag = "OpusCodecDecoder";

  OpusCodecDecoder();
  ~OpusCodecDecoder() override;

  int getImplementationSamplingRate() const override { return getPipelineSamplingRate(); }
  int getImplementationChannels() const override { return 1; }

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // The whole payload as one Opus packet, without forward error correction;
  // a refusal sets dsRefused.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;

 private:
  OpusDecoder* m_decoder = nullptr;
};
