/*
 * Converts between 8000-Hz mono samples and packets of Codec2 frames that are joined bit by bit. A
 * rate table gives the library mode and frame duration, and createState opens the mode and reads
 * its frame sizes for both directions. The encoder's start settles block count and framing before
 * the base start, because creating the library state fixes the packet size from the block count.
 * Each packet then encodes that many frames, while the decoder unpacks frames until bits or output
 * space run out.
 */
#include "engine/codecs/Codec2Codec.h"

#include <codec2/codec2.h>

#include <cstdint>
#include <cstring>

#include "shared/log/Logger.h"

namespace {

struct RateMode_t {
  int bitRate;
  int mode;
  int frameMs;
};

// Rate times duration gives the frame's bits: 2400 at 20 ms is 48 bits, or 6 bytes, but 1300 at 40
// ms is 52 bits, which is why frames need bit packing.
constexpr RateMode_t kRates[] = {
    {3200, CODEC2_MODE_3200, 20}, {2400, CODEC2_MODE_2400, 20}, {1600, CODEC2_MODE_1600, 40},
    {1400, CODEC2_MODE_1400, 40}, {1300, CODEC2_MODE_1300, 40}, {1200, CODEC2_MODE_1200, 40},
    {700, CODEC2_MODE_700C, 40},  {450, CODEC2_MODE_450, 40},
};

const RateMode_t* findRate(int bitRate) {
  for (const RateMode_t& entry : kRates) {
    if (entry.bitRate == bitRate) {
      return &entry;
    }
  }
  return nullptr;
}

// A mode's state with frames that fit the frame buffer, or null.
CODEC2* createState(int bitRate, int* samplesPerFrame, int* bitsPerFrame) {
  CODEC2* const state = codec2_create(Codec2Shared::modeOfRate(bitRate));
  if (state == nullptr) {
    return nullptr;
  }
  *samplesPerFrame = codec2_samples_per_frame(state);
  *bitsPerFrame = codec2_bits_per_frame(state);
  // Both classes pass the library a fixed m_frame of 8 bytes with no length, so a mode above 64
  // bits must be turned away here. 3200 bit/s at 20 ms fills it exactly.
  if (*samplesPerFrame <= 0 || *bitsPerFrame <= 0 ||
      static_cast<size_t>(*bitsPerFrame) > 8 * Codec2Shared::kMaxFrameBytes) {
    codec2_destroy(state);
    return nullptr;
  }
  return state;
}

}  // namespace

int Codec2Shared::modeOfRate(int bitRate) {
  const RateMode_t* const entry = findRate(bitRate);
  return entry != nullptr ? entry->mode : CODEC2_MODE_2400;
}

int Codec2Shared::msOfRate(int bitRate) {
  const RateMode_t* const entry = findRate(bitRate);
  return entry != nullptr ? entry->frameMs : 1;
}

Codec2Encoder::Codec2Encoder(int bitRate) : m_bitRate(bitRate) {
  setFramingMs(0);
  setRtpTsMultiplier(8);
  setBlockCount(4);
}

Codec2Encoder::~Codec2Encoder() { releaseLibraryState(); }

bool Codec2Encoder::start() {
  if (getBlockCount() == 0) {
    g_logger->w(kLogTag, "{%p} codec2 encoder block count is invalid, defaulting to 1", static_cast<void*>(this));
    setBlockCount(1);
  }
  // Four blocks at 1300 bit/s give 4 x 40 = 160 ms. The limit below keeps the narrowing cast from
  // wrapping: 2000 blocks would be 80000 ms and come out as 14464 without it.
  const int framing = getBlockCount() * Codec2Shared::msOfRate(m_bitRate);
  setFramingMs(static_cast<uint16_t>(framing < UINT16_MAX ? framing : UINT16_MAX));
  return IEncoder::start();
}

bool Codec2Encoder::createLibraryState() {
  m_state = createState(m_bitRate, &m_samplesPerFrame, &m_bitsPerFrame);
  if (m_state == nullptr) {
    g_logger->e(kLogTag, "failed to create encoder");
    return false;
  }
  // The block count is copied so that the packer's size, the samples asked for and the encoding
  // loop agree until the state is made again, even if setBlockCount is called meanwhile. At 1300
  // bit/s four blocks take 4 x 52 = 208 bits.
  m_packedBlocks = getBlockCount();
  m_packer.allocate(static_cast<size_t>(m_bitsPerFrame) * m_packedBlocks);
  g_logger->d(kLogTag, "{%p} created encoder r=%d, ns=%d, nb=%d, sbptx=%u", static_cast<void*>(this), m_bitRate,
              m_samplesPerFrame, m_bitsPerFrame, static_cast<unsigned>(m_packedBlocks));
  return true;
}

void Codec2Encoder::destroyLibraryState() {
  codec2_destroy(m_state);
  m_state = nullptr;
}

std::string Codec2Encoder::pipelineRefusal() const {
  // CodecEntity::start makes a resampler when the pipeline's rate or channels differ from the
  // codec's, so its presence is the sign of a mismatch.
  if (getResampler() == nullptr) {
    return std::string();
  }
  return "codec2 needs a pipeline of " + std::to_string(Codec2Shared::kRate) + " Hz mono, not " +
         std::to_string(getPipelineSamplingRate()) + " Hz with " + std::to_string(getPipelineChannels()) +
         " channels";
}

size_t Codec2Encoder::samplesNeededPerPacket() const {
  if (getResampler() != nullptr) {
    return 0;  // nothing is cached for a packet that can never be made
  }
  // At 1300 bit/s a frame is 320 samples, so four blocks need 1280.
  return static_cast<size_t>(m_samplesPerFrame) * m_packedBlocks;
}

size_t Codec2Encoder::extract(uint8_t* out, size_t capacity, size_t* sampleCount) {
  if (getResampler() != nullptr && hasLibraryState()) {
    // Once per encoder: a pipeline other than 8000 Hz mono would otherwise
    // write this line for every captured block.
    if (!m_reportedResampler) {
      m_reportedResampler = true;
      g_logger->f(kLogTag, "codec2 is not yet working with a resampler");
    }
    // Emptied on each call, or captured samples would pile up with no packet to use them.
    shiftCache(getCachedSampleCount());
    return 0;
  }
  return IEncoder::extract(out, capacity, sampleCount);
}

size_t Codec2Encoder::encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  const size_t bytes = static_cast<size_t>(m_packer.size);
  if (bytes > capacity) {
    reportPacketTooLarge(bytes, capacity);
    // The samples are dropped along with the packet, so the next call moves on to newer audio.
    shiftCache(needed);
    return 0;
  }
  m_packer.reset();
  for (uint16_t block = 0; block < m_packedBlocks; ++block) {
    // The library reads the samples only; its prototype lacks the const.
    codec2_encode(m_state, m_frame, m_cache.data + static_cast<size_t>(block) * m_samplesPerFrame);
    // Frames are not aligned to bytes: with 52-bit frames the second begins at bit 52, inside the
    // seventh byte.
    m_packer.appendBlock(m_frame, static_cast<size_t>(m_bitsPerFrame));
  }
  std::memcpy(out, m_packer.data, bytes);
  *sampleCount = needed;
  shiftCache(needed);
  return bytes;
}

Codec2Decoder::Codec2Decoder(int bitRate) : m_bitRate(bitRate) {}

Codec2Decoder::~Codec2Decoder() { releaseLibraryState(); }

bool Codec2Decoder::createLibraryState() {
  m_state = createState(m_bitRate, &m_samplesPerFrame, &m_bitsPerFrame);
  if (m_state == nullptr) {
    g_logger->e(kLogTag, "failed to create decoder");
    return false;
  }
  g_logger->d(kLogTag, "{%p} created decoder", static_cast<void*>(this));
  return true;
}

void Codec2Decoder::destroyLibraryState() {
  codec2_destroy(m_state);
  m_state = nullptr;
}

int Codec2Decoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  m_unpacker.assign(payload, length);
  const size_t frameSamples = static_cast<size_t>(m_samplesPerFrame);
  size_t decoded = 0;
  // Room is tested before a frame is pulled. A 26-byte payload at 1300 bit/s holds 208 / 52 = 4
  // frames, or 1280 samples; with room for 1000 samples, three are decoded and 960 is returned.
  while (decoded + frameSamples <= maxSamples &&
         m_unpacker.pullBlock(m_frame, static_cast<size_t>(m_bitsPerFrame))) {
    codec2_decode(m_state, out + decoded, m_frame);
    decoded += frameSamples;
  }
  return static_cast<int>(decoded);
}
