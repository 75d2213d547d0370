// Speex narrowband: 20-ms frames of 160 samples at 8000 Hz mono, framing/20
// of them in one bit stream per packet.
#pragma once

#include <speex/speex_bits.h>

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"

class SpeexNbBase {
 public:
  static constexpr int kRate = 8000;
  static constexpr size_t kFrameSamples = 160;
  static constexpr size_t kMaxPacketBytes = 512;
};

class SpeexNbEncoder : public TwentyMsFramesEncoder<SpeexNbEncoder, SpeexNbBase::kRate> {
 public:
  static constexpr const char* kLogTag = "SpeexNbEncoder";

  // Framing 20 (whole frames), RTP multiplier 8; the bit rate in bit/s.
  SpeexNbEncoder(bool dtx, bool vbr, int bitRate);
  ~SpeexNbEncoder() override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // A conversion of any other length than the frames keeps the cache for the
  // next try. The bit stream is cut at 512 bytes.
  size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) override;

 private:
  void* m_state = nullptr;
  SpeexBits m_bits;
  const int m_bitRate;
  const bool m_vbr;
  const bool m_dtx;
};

class SpeexNbDecoder : public FixedFormatCodec<IDecoder, SpeexNbDecoder, SpeexNbBase::kRate> {
 public:
  static constexpr const char* kLogTag = "SpeexNbDecoder";

  SpeexNbDecoder();
  ~SpeexNbDecoder() override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // Frame after frame while bits remain and a whole frame still fits; the
  // first frame the library refuses ends the decode quietly.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;

 private:
  void* m_state = nullptr;
  SpeexBits m_bits;
};
