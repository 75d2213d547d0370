// GSM 06.10 full rate: 160 samples of 8000-Hz mono in 33-byte frames, one
// frame per 20 ms, framing/20 frames back to back in a packet.
#pragma once

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"

struct gsm_state;

class GsmBase {
 public:
  static constexpr int kRate = 8000;
  static constexpr size_t kFrameSamples = 160;
  static constexpr size_t kFrameBytes = 33;
};

class GsmEncoder : public TwentyMsFramesEncoder<GsmEncoder, GsmBase::kRate> {
 public:
  static constexpr const char* kLogTag = "GsmEncoder";

  // Framing 20 (whole frames), RTP multiplier 8.
  GsmEncoder();
  ~GsmEncoder() override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // A conversion short of the frames keeps the cache for the next try.
  size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) override;

 private:
  gsm_state* m_state = nullptr;
};

class GsmDecoder : public FixedFormatCodec<IDecoder, GsmDecoder, GsmBase::kRate> {
 public:
  static constexpr const char* kLogTag = "GsmDecoder";

  GsmDecoder();
  ~GsmDecoder() override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  Status_t statusWithoutState() const override { return dsRefused; }
  // Whole 33-byte frames, trailing bytes ignored; a frame the library
  // refuses ends the decode with dsRefused.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;

 private:
  gsm_state* m_state = nullptr;
};
