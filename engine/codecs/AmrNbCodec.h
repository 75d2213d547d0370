// AMR narrowband over opencore-amrnb: one 20-ms frame of 8000-Hz mono per
// packet, in the octet-aligned layout of RFC 4867 with a single frame: the
// payload header 0xF0 (no mode request), then the frame's table-of-contents
// byte and its bits.
#pragma once

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"

class AmrNbBase {
 public:
  static constexpr int kRate = 8000;
  static constexpr size_t kFrameSamples = 160;
  static constexpr uint8_t kPayloadHeader = 0xF0;
  // The longest frame, table-of-contents byte included (12.2 kbit/s).
  static constexpr size_t kMaxFrameBytes = 32;

  // Bytes that follow the table-of-contents byte for its frame type; -1 for
  // a type no AMR-NB encoder sends (other codecs' silence frames, reserved).
  static int frameBytesAfterToc(uint8_t toc);
};

class AmrNbEncoder : public FixedFormatCodec<IEncoder, AmrNbEncoder, AmrNbBase::kRate> {
 public:
  static constexpr const char* kLogTag = "AmrNbEncoder";

  // The library's mode numbers.
  enum Rate : int { r4750 = 0, r5150, r5900, r6700, r7400, r7950, r10200, r12200 };

  // Framing 20, RTP multiplier 8.
  AmrNbEncoder(bool allowDtx, Rate mode);
  ~AmrNbEncoder() override;

  // Always 20, whatever is asked.
  void setFramingMs(uint16_t ms) override;

  Rate getMode() const { return m_mode; }

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // A short conversion drops the packet; the cache is consumed either way.
  size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) override;

 private:
  size_t encodeFrame(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount);

  void* m_state = nullptr;
  const Rate m_mode;
  const bool m_dtx;
};

class AmrNbDecoder : public FixedFormatCodec<IDecoder, AmrNbDecoder, AmrNbBase::kRate> {
 public:
  static constexpr const char* kLogTag = "AmrNbDecoder";

  AmrNbDecoder();
  ~AmrNbDecoder() override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // One frame after an optional 0xF0 header. The library takes no length and
  // reads as many bytes as the frame type declares, so a payload shorter
  // than that, or of a type it cannot size, is refused (dsRefused).
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;

 private:
  void* m_state = nullptr;
};
