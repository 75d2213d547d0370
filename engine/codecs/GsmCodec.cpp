/*
 * Encodes and decodes GSM full-rate frames with libgsm, each object holding a gsm state of its own
 * that carries the history between frames. The encoder makes as many whole frames as the framing
 * holds. It discards the samples of a packet that is too large, but keeps them after a short
 * conversion. The decoder stops at the first frame the library refuses and still delivers the
 * frames before it.
 */
#include "engine/codecs/GsmCodec.h"

#include <gsm/gsm.h>

#include <algorithm>

#include "shared/log/Logger.h"

GsmEncoder::GsmEncoder() {
  setFramingMs(20);
  setRtpTsMultiplier(8);
}

// The release belongs in this destructor: once a base destructor runs, the destroyLibraryState
// override is out of reach.
GsmEncoder::~GsmEncoder() { releaseLibraryState(); }

bool GsmEncoder::createLibraryState() {
  m_state = gsm_create();
  if (m_state == nullptr) {
    g_logger->e(kLogTag, "failed to create encoder");
    return false;
  }
  g_logger->d(kLogTag, "{%p} created encoder", static_cast<void*>(this));
  return true;
}

void GsmEncoder::destroyLibraryState() {
  gsm_destroy(m_state);
  m_state = nullptr;
}

size_t GsmEncoder::encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  // 40 ms gives 2 frames, so 66 bytes covering 320 samples.
  const size_t frames = getFramingMs() / 20;
  const size_t bytes = frames * GsmBase::kFrameBytes;
  if (bytes > capacity) {
    reportPacketTooLarge(bytes, capacity);
    shiftCache(needed);
    return 0;
  }
  size_t available = 0;
  const int16_t* const source = sourceSamples(needed, &available);
  // A surplus is accepted, and the loop reads just the frames it needs.
  if (available < frames * GsmBase::kFrameSamples) {
    return 0;  // the same samples are converted again next time
  }
  for (size_t frame = 0; frame < frames; ++frame) {
    // The library reads the samples only; its prototype lacks the const.
    gsm_encode(m_state, const_cast<gsm_signal*>(source + frame * GsmBase::kFrameSamples),
               out + frame * GsmBase::kFrameBytes);
  }
  *sampleCount = frames * GsmBase::kFrameSamples;
  // Shifted last, since the source may point into the cache.
  shiftCache(needed);
  return bytes;
}

GsmDecoder::GsmDecoder() = default;

GsmDecoder::~GsmDecoder() { releaseLibraryState(); }

bool GsmDecoder::createLibraryState() {
  m_state = gsm_create();
  if (m_state == nullptr) {
    g_logger->e(kLogTag, "failed to create decoder");
    return false;
  }
  g_logger->d(kLogTag, "{%p} created decoder", static_cast<void*>(this));
  return true;
}

void GsmDecoder::destroyLibraryState() {
  gsm_destroy(m_state);
  m_state = nullptr;
}

int GsmDecoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  const size_t frames = std::min(length / GsmBase::kFrameBytes, maxSamples / GsmBase::kFrameSamples);
  size_t decoded = 0;
  // If the second of two frames is refused, the caller gets 160 samples together with dsRefused.
  for (size_t frame = 0; frame < frames; ++frame) {
    // The library reads the frame only; its prototype lacks the const.
    if (gsm_decode(m_state, const_cast<gsm_byte*>(payload + frame * GsmBase::kFrameBytes), out + decoded) != 0) {
      setLastStatus(dsRefused);
      break;
    }
    decoded += GsmBase::kFrameSamples;
  }
  return static_cast<int>(decoded);
}
