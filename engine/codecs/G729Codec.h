// G.729 Annex A over bcg729: 80 samples of 8000-Hz mono (10 ms) in 10-byte
// frames, framing/10 frames back to back, with voice activity detection (and
// so silence frames) off.
#pragma once

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

class G729Base {
 public:
  static constexpr int kRate = 8000;
  static constexpr size_t kFrameSamples = 80;
  static constexpr size_t kFrameBytes = 10;
};

class G729Encoder : public FixedFormatCodec<IEncoder, G729Encoder, G729Base::kRate> {
 public:
  static constexpr const char* kLogTag = "G729Encoder";

  // Framing 20, RTP multiplier 8. Any framing is taken as given; under
  // 10 ms no packet is ever made.
  G729Encoder();
  ~G729Encoder() override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // A short conversion drops the packet; the cache is consumed either way.
  size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) override;

 private:
  bcg729EncoderChannelContextStruct_struct* m_channel = nullptr;
};

class G729Decoder : public FixedFormatCodec<IDecoder, G729Decoder, G729Base::kRate> {
 public:
  static constexpr const char* kLogTag = "G729Decoder";

  G729Decoder();
  ~G729Decoder() override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // Whole 10-byte speech frames, trailing bytes ignored.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;

 private:
  bcg729DecoderChannelContextStruct_struct* m_channel = nullptr;
};
