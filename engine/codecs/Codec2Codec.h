// Codec2, the low-bit-rate speech codec: 8000-Hz mono frames of a whole
// number of bits, a block count of them packed back to back, most
// significant bit first, per packet. The encoder works only when the
// pipeline itself is 8000 Hz mono; the decoder converts to any pipeline.
#pragma once

#include "engine/codecs/CodecWrapper.h"
#include "engine/codecs/IDecoder.h"
#include "engine/codecs/IEncoder.h"
#include "shared/utils/BitPacking.h"

struct CODEC2;

class Codec2Shared {
 public:
  static constexpr int kRate = 8000;
  // The largest frame of any mode, in bytes (64 bits).
  static constexpr size_t kMaxFrameBytes = 8;

  // The library's mode for a bit rate; a rate not listed gets the 2400-bit/s
  // mode.
  static int modeOfRate(int bitRate);
  // Milliseconds of one frame; 1 for a rate not listed.
  static int msOfRate(int bitRate);
};

class Codec2Encoder : public FixedFormatCodec<IEncoder, Codec2Encoder, Codec2Shared::kRate> {
 public:
  static constexpr const char* kLogTag = "Codec2Encoder";

  // Framing 0 until start, RTP multiplier 8, block count 4.
  explicit Codec2Encoder(int bitRate);
  ~Codec2Encoder() override;

  // A block count of 0 becomes 1 with a warning; the framing becomes block
  // count x frame milliseconds and the packet is sized for the block count.
  bool start() override;
  // Behind a resampler nothing is encoded: the cache is dropped and the
  // fault logged once.
  size_t extract(uint8_t* out, size_t capacity, size_t* sampleCount) override;

  // Behind a resampler: the pipeline format Codec2 needs.
  std::string pipelineRefusal() const override;
  int getSamplesPerFrame() const { return m_samplesPerFrame; }
  int getBitsPerFrame() const { return m_bitsPerFrame; }

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // Block count x samples per frame, and none behind a resampler.
  size_t samplesNeededPerPacket() const override;
  size_t encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) override;

 private:
  CODEC2* m_state = nullptr;
  const int m_bitRate;
  int m_samplesPerFrame = 0;
  int m_bitsPerFrame = 0;
  uint16_t m_packedBlocks = 0;  // the block count the packer was sized for
  unsigned char m_frame[Codec2Shared::kMaxFrameBytes] = {};
  WirelineBitPacker m_packer;
  bool m_reportedResampler = false;
};

class Codec2Decoder : public FixedFormatCodec<IDecoder, Codec2Decoder, Codec2Shared::kRate> {
 public:
  static constexpr const char* kLogTag = "Codec2Decoder";

  explicit Codec2Decoder(int bitRate);
  ~Codec2Decoder() override;

 protected:
  bool createLibraryState() override;
  void destroyLibraryState() override;
  // Frames of the mode's bit count while whole ones remain and still fit;
  // trailing bits are ignored.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override;

 private:
  CODEC2* m_state = nullptr;
  const int m_bitRate;
  int m_samplesPerFrame = 0;
  int m_bitsPerFrame = 0;
  unsigned char m_frame[Codec2Shared::kMaxFrameBytes] = {};
  WirelineBitUnpacker m_unpacker;
};
