// G.711 µ-law and A-law: one code byte per 8000-Hz mono sample, through the
// process-wide tables of G711.h. No library state.
#pragma once

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"

class G711Base {
 public:
  // 0 is µ-law ("ctG711ulaw"); any other value A-law ("ctG711alaw").
  enum Type : int { ulaw = 0, alaw = 1 };
  static constexpr int kRate = 8000;
  static constexpr int kChannels = 1;
};

class G711Encoder : public FixedFormatCodec<IEncoder, G711Encoder, G711Base::kRate, G711Base::kChannels> {
 public:
  static constexpr const char* kLogTag = "G711Encoder";

  // Framing 20, RTP multiplier 8.
  explicit G711Encoder(G711Base::Type type);
  ~G711Encoder() override;

 protected:
  bool logsStateRelease() const override { return false; }
  // 80 x (framing / 10) codes; a short conversion drops the packet. The
  // cache is consumed either way.
  size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) override;

 private:
  void (*const m_convert)(int, const int16_t*, uint8_t*);
};

class G711Decoder : public FixedFormatCodec<IDecoder, G711Decoder, G711Base::kRate, G711Base::kChannels> {
 public:
  static constexpr const char* kLogTag = "G711Decoder";

  explicit G711Decoder(G711Base::Type type);
  ~G711Decoder() override;

 protected:
  bool logsStateRelease() const override { return false; }
  // One sample per byte.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;

 private:
  void (*const m_convert)(int, const uint8_t*, int16_t*);
};
