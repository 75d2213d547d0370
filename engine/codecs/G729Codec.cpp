/*
 * Encodes and decodes G.729 through bcg729 channels, which are created and closed by the
 * library-state hooks. A channel carries the codec's history from frame to frame, so the frames of
 * a packet go through it in order. The encoder drops a packet that is too large or converts to the
 * wrong length, and consumes its samples all the same.
 */
#include "engine/codecs/G729Codec.h"

#include <algorithm>

#include "shared/deps/Bcg729.h"
#include "shared/log/Logger.h"

G729Encoder::G729Encoder() {
  setFramingMs(20);
  setRtpTsMultiplier(8);
}

// Released here because a base destructor could no longer reach this class's destroyLibraryState
// override.
G729Encoder::~G729Encoder() { releaseLibraryState(); }

bool G729Encoder::createLibraryState() {
  m_channel = initBcg729EncoderChannel(0);
  if (m_channel == nullptr) {
    g_logger->e(kLogTag, "failed to create encoder");
    return false;
  }
  g_logger->d(kLogTag, "{%p} created encoder", static_cast<void*>(this));
  return true;
}

void G729Encoder::destroyLibraryState() {
  closeBcg729EncoderChannel(m_channel);
  m_channel = nullptr;
}

size_t G729Encoder::encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  const size_t frames = getFramingMs() / 10;
  // Checked at the full 10 bytes per frame before encoding, so the loop cannot run past out: 20 ms
  // needs 2 frames, 20 bytes.
  if (frames * G729Base::kFrameBytes > capacity) {
    reportPacketTooLarge(frames * G729Base::kFrameBytes, capacity);
    shiftCache(needed);
    return 0;
  }
  size_t available = 0;
  const int16_t* const source = sourceSamples(needed, &available);
  if (available != frames * G729Base::kFrameSamples) {
    g_logger->d(kLogTag, "abandoned %zu samples due to resampling", available);
    shiftCache(needed);
    return 0;
  }
  size_t bytes = 0;
  for (size_t frame = 0; frame < frames; ++frame) {
    uint8_t length = 0;
    bcg729Encoder(m_channel, source + frame * G729Base::kFrameSamples, out + bytes, &length);
    // Advances by the length the library reports, which keeps the frames back to back.
    bytes += length;
  }
  *sampleCount = frames * G729Base::kFrameSamples;
  // Without a resampler the source is the cache, so it may not be shifted before the last frame is
  // encoded.
  shiftCache(needed);
  return bytes;
}

G729Decoder::G729Decoder() = default;

G729Decoder::~G729Decoder() { releaseLibraryState(); }

bool G729Decoder::createLibraryState() {
  m_channel = initBcg729DecoderChannel();
  if (m_channel == nullptr) {
    g_logger->e(kLogTag, "failed to create decoder");
    return false;
  }
  g_logger->d(kLogTag, "{%p} created decoder", static_cast<void*>(this));
  return true;
}

void G729Decoder::destroyLibraryState() {
  closeBcg729DecoderChannel(m_channel);
  m_channel = nullptr;
}

int G729Decoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  // The smaller of what arrived and what fits: 25 bytes with room for 400 samples give 2 frames,
  // 160 samples.
  const size_t frames = std::min(length / G729Base::kFrameBytes, maxSamples / G729Base::kFrameSamples);
  for (size_t frame = 0; frame < frames; ++frame) {
    bcg729Decoder(m_channel, payload + frame * G729Base::kFrameBytes, G729Base::kFrameBytes, 0, 0, 0,
                  out + frame * G729Base::kFrameSamples);
  }
  return static_cast<int>(frames * G729Base::kFrameSamples);
}
