/*
 * Passes 16-bit samples through unchanged: the encoder copies one packet's worth from the front of
 * the cache and shifts it out, and the decoder copies a payload back, limited to whole samples and
 * to the room in the output.
 */
#include "engine/codecs/PcmCodec.h"

#include <algorithm>
#include <cstring>

#include "shared/log/Logger.h"

PcmEncoder::PcmEncoder() {
  setFramingMs(20);
  setRtpTsMultiplier(8);
  g_logger->d(kLogTag, "{%p} created pcm encoder", static_cast<void*>(this));
}

PcmEncoder::~PcmEncoder() { g_logger->d(kLogTag, "{%p} destroyed encoder", static_cast<void*>(this)); }

size_t PcmEncoder::encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  const size_t bytes = needed * sizeof(int16_t);
  if (bytes > capacity) {
    reportPacketTooLarge(bytes, capacity);
    // The audio is dropped, because the same samples would exceed the same capacity on the next
    // call and block those behind them.
    shiftCache(needed);
    return 0;
  }
  std::memcpy(out, m_cache.data, bytes);
  *sampleCount = needed;
  shiftCache(needed);
  return bytes;
}

PcmDecoder::PcmDecoder() { g_logger->d(kLogTag, "{%p} created pcm decoder", static_cast<void*>(this)); }

PcmDecoder::~PcmDecoder() { g_logger->d(kLogTag, "{%p} destroyed decoder", static_cast<void*>(this)); }

int PcmDecoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  // A payload of 321 bytes gives 160 samples, so 320 bytes are copied.
  const size_t samples = std::min(length / sizeof(int16_t), maxSamples);
  std::memcpy(out, payload, samples * sizeof(int16_t));
  return static_cast<int>(samples);
}
