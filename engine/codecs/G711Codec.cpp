/*
 * Turns cached PCM into G.711 packets and payloads back into PCM, one byte per sample. Each
 * constructor picks its run converter once, from the type, and makes sure the shared tables are
 * built before anything is converted. With no library state to free, the destructors just log.
 */
#include "engine/codecs/G711Codec.h"

#include <algorithm>
#include <climits>

#include "engine/codecs/G711.h"
#include "shared/log/Logger.h"

G711Encoder::G711Encoder(G711Base::Type type) : m_convert(type == G711Base::ulaw ? pcm16_to_ulaw : pcm16_to_alaw) {
  // The library's load fills the tables; a codec made without it still works.
  G711::initializeTables();
  setFramingMs(20);
  setRtpTsMultiplier(8);
  g_logger->d(kLogTag, type == G711Base::ulaw ? "{%p} created ulaw encoder" : "{%p} created alaw encoder",
              static_cast<void*>(this));
}

G711Encoder::~G711Encoder() { g_logger->d(kLogTag, "{%p} destroyed encoder", static_cast<void*>(this)); }

size_t G711Encoder::encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  const size_t codes = expectedConvertedSamples();
  // One code is one byte, so the sample count is also the packet size: 160 at 20 ms.
  if (codes > capacity) {
    reportPacketTooLarge(codes, capacity);
    shiftCache(needed);
    return 0;
  }
  size_t available = 0;
  const int16_t* const source = sourceSamples(needed, &available);
  if (available != codes) {
    g_logger->d(kLogTag, "abandoned %zu samples due to resampling", available);
    shiftCache(needed);
    return 0;
  }
  m_convert(static_cast<int>(codes), source, out);
  // The source may be the cache itself, so the shift has to follow the conversion.
  shiftCache(needed);
  *sampleCount = codes;
  return codes;
}

G711Decoder::G711Decoder(G711Base::Type type) : m_convert(type == G711Base::ulaw ? ulaw_to_pcm16 : alaw_to_pcm16) {
  G711::initializeTables();
  g_logger->d(kLogTag, type == G711Base::ulaw ? "{%p} created ulaw decoder" : "{%p} created alaw decoder",
              static_cast<void*>(this));
}

G711Decoder::~G711Decoder() { g_logger->d(kLogTag, "{%p} destroyed decoder", static_cast<void*>(this)); }

int G711Decoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  // The converters count in int, hence the INT_MAX bound; codes beyond maxSamples are left
  // undecoded.
  const size_t samples = std::min({length, maxSamples, static_cast<size_t>(INT_MAX)});
  m_convert(static_cast<int>(samples), payload, out);
  return static_cast<int>(samples);
}
