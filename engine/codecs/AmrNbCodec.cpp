/*
 * Carries 160-sample blocks through opencore-amrnb, one frame to a packet. Each class holds an
 * opaque library handle that lives from createLibraryState to destroyLibraryState. Encoding goes
 * from the sample cache into a local frame and then behind the payload header; decoding strips
 * that header, sizes the frame from its first byte and only then lets the library read it.
 */
#include "engine/codecs/AmrNbCodec.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cstring>

#include "shared/log/Logger.h"

int AmrNbBase::frameBytesAfterToc(uint8_t toc) {
  // Speech bits of modes 0-7 (95 ... 244) and the AMR silence frame (39),
  // rounded up to whole bytes; 15 carries no data.
  static constexpr int kBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
  // The shift and mask keep the four type bits: 0x3C gives 7, so 31 bytes follow and the whole
  // frame is 32, which is kMaxFrameBytes.
  return kBytes[(toc >> 3) & 0x0F];
}

AmrNbEncoder::AmrNbEncoder(bool allowDtx, Rate mode) : m_mode(mode), m_dtx(allowDtx) {
  setFramingMs(20);
  setRtpTsMultiplier(8);
}

AmrNbEncoder::~AmrNbEncoder() { releaseLibraryState(); }

void AmrNbEncoder::setFramingMs(uint16_t) { IEncoder::setFramingMs(20); }

bool AmrNbEncoder::createLibraryState() {
  // The library indexes its tables by the mode without checking it.
  m_state = m_mode >= r4750 && m_mode <= r12200 ? Encoder_Interface_init(m_dtx ? 1 : 0) : nullptr;
  if (m_state == nullptr) {
    g_logger->e(kLogTag, "failed to create encoder");
    return false;
  }
  g_logger->d(kLogTag, "{%p} created encoder", static_cast<void*>(this));
  return true;
}

void AmrNbEncoder::destroyLibraryState() {
  Encoder_Interface_exit(m_state);
  m_state = nullptr;
}

size_t AmrNbEncoder::encodePacket(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  const size_t bytes = encodeFrame(needed, out, capacity, sampleCount);
  shiftCache(needed);  // consumed whatever came of it
  return bytes;
}

size_t AmrNbEncoder::encodeFrame(size_t needed, uint8_t* out, size_t capacity, size_t* sampleCount) {
  size_t available = 0;
  const int16_t* const source = sourceSamples(needed, &available);
  // The library reads a full 160 samples whatever it is handed, so a shorter block must not reach
  // it.
  if (available != AmrNbBase::kFrameSamples) {
    g_logger->d(kLogTag, "abandoned %zu samples due to resampling", available);
    return 0;
  }
  // The library writes without a bound: into a frame of the largest size.
  uint8_t frame[AmrNbBase::kMaxFrameBytes + 8];
  const int bytes = Encoder_Interface_Encode(m_state, static_cast<Mode>(m_mode), source, frame, 0);
  if (bytes <= 0) {
    return 0;
  }
  // The library's count includes the table-of-contents byte, and the 1 is for the payload header:
  // a 12.2 kbit/s frame makes 32 + 1 = 33 bytes.
  const size_t total = static_cast<size_t>(bytes) + 1;
  if (total > capacity) {
    reportPacketTooLarge(total, capacity);
    return 0;
  }
  out[0] = AmrNbBase::kPayloadHeader;
  std::memcpy(out + 1, frame, static_cast<size_t>(bytes));
  *sampleCount = AmrNbBase::kFrameSamples;
  return total;
}

AmrNbDecoder::AmrNbDecoder() = default;

AmrNbDecoder::~AmrNbDecoder() { releaseLibraryState(); }

bool AmrNbDecoder::createLibraryState() {
  m_state = Decoder_Interface_init();
  if (m_state == nullptr) {
    g_logger->e(kLogTag, "failed to create decoder");
    return false;
  }
  g_logger->d(kLogTag, "{%p} created decoder", static_cast<void*>(this));
  return true;
}

void AmrNbDecoder::destroyLibraryState() {
  Decoder_Interface_exit(m_state);
  m_state = nullptr;
}

int AmrNbDecoder::decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) {
  // Needs at least one byte. The header cannot be mistaken for a bare frame: read as a
  // table-of-contents byte, 0xF0 gives type 14, which has no size.
  if (payload[0] == AmrNbBase::kPayloadHeader) {
    ++payload;
    --length;
  }
  const int frameBytes = length > 0 ? AmrNbBase::frameBytesAfterToc(payload[0]) : -1;
  // A payload of the header alone ends here too, through the -1. Bytes beyond the declared frame
  // are ignored.
  if (frameBytes < 0 || length < 1 + static_cast<size_t>(frameBytes)) {
    setLastStatus(dsRefused);
    return 0;
  }
  if (maxSamples < AmrNbBase::kFrameSamples) {
    return 0;  // the frame would not fit
  }
  Decoder_Interface_Decode(m_state, payload, out, 0);
  return static_cast<int>(AmrNbBase::kFrameSamples);
}
