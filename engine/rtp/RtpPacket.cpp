/*
 * Holds one datagram in two separate stores: the RTP bytes, and the samples decoded from them or
 * loaded directly. For sending, buildSkeleton fixes the size and places the payload, buildHeader
 * fills the front, and encrypt may then replace the bytes. For receiving, loadFrom copies the
 * bytes, decodeToPcm turns the payload into samples, and trimPcmBuffer drops them from the front.
 * The sample area outlives initForUse, so a reused packet can decode without a new allocation.
 */
#include "engine/rtp/RtpPacket.h"

#include <algorithm>
#include <cstring>

#include "engine/codecs/IDecoder.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/crypto/Transformer.h"
#include "shared/utils/BigEndian.h"

namespace {

// 4 bytes of extension header and the body rounded up to a whole word; 0
// without a body.
size_t extensionArea(size_t bodyLength) { return bodyLength == 0 ? 0 : 4 + (bodyLength + 3) / 4 * 4; }

using BigEndian::putU16;
using BigEndian::putU32;

}  // namespace

RtpPacket::RtpPacket(const uint8_t* data, size_t length) { loadFrom(data, length); }

RtpPacket::~RtpPacket() = default;

bool RtpPacket::loadFrom(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kFixedHeaderSize) {
    return false;
  }
  // A pooled packet's first datagram sizes its array for any datagram of a
  // link's size, so a later, larger one (frames vary) does not grow it.
  if (!m_bytes.fixed && m_bytes.capacity < kLoadRoom) {
    m_bytes.reserve(kLoadRoom);
  }
  m_bytes.replace(data, length);
  return true;
}

void RtpPacket::assignBuffer(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) {
    m_bytes.count = 0;
    return;
  }
  m_bytes.replace(data, length);
}

bool RtpPacket::buildSkeleton(const uint8_t*, size_t bodyLength, const uint8_t* payload, size_t payloadLength) {
  // A 5 byte body takes 4 + 8 = 12 bytes, so the payload starts at 24. The bytes before it are
  // left for buildHeader to write.
  const size_t area = extensionArea(bodyLength);
  const size_t total = kFixedHeaderSize + area + (payload != nullptr ? payloadLength : 0);
  m_bytes.reserve(total);
  if (payload != nullptr && payloadLength > 0) {
    std::memcpy(m_bytes.data + kFixedHeaderSize + area, payload, payloadLength);
  }
  m_bytes.count = total;
  return true;
}

bool RtpPacket::buildHeader(uint16_t payloadType, bool marker, uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                            const uint8_t* extensionBody, size_t bodyLength, uint16_t profile) {
  const bool withExtension = extensionBody != nullptr && bodyLength > 0;
  const size_t words = (bodyLength + 3) / 4;
  const size_t headerBytes = withExtension ? kFixedHeaderSize + kExtensionHeaderSize + 4 * words : kFixedHeaderSize;
  // The word count has to fit a 16-bit length field. Nothing is written before this check, so a
  // refused call leaves the bytes alone.
  if (m_bytes.count < headerBytes || words > 0xFFFF) {
    return false;
  }
  uint8_t* const out = m_bytes.data;
  // Clearing the whole header first also zeroes the 0 to 3 padding bytes after the body.
  std::memset(out, 0, headerBytes);
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  putU16(out + 2, sequence);
  putU32(out + 4, timestamp);
  putU32(out + 8, ssrc);
  if (withExtension) {
    out[0] |= 0x10;
    putU16(out + 12, profile);
    putU16(out + 14, static_cast<uint16_t>(words));
    std::memcpy(out + 16, extensionBody, bodyLength);
  }
  return true;
}

int16_t* RtpPacket::pcmArea(size_t count) {
  if (count > m_pcmCapacity || !m_pcm) {
    // At least one sample is allocated, so the pointer is not null even for a count of 0. The old
    // samples are not carried over, and the old read position is stale until setDecodedCount runs.
    m_pcm = std::make_unique<int16_t[]>(std::max<size_t>(count, 1));
    m_pcmCapacity = std::max<size_t>(count, 1);
  }
  return m_pcm.get();
}

void RtpPacket::setDecodedCount(size_t count) {
  m_pcmCount = count;
  m_pcmRemaining = count;
  m_pcmReadPosition = m_pcm.get();
}

// The decoder writes into room for the longest frame, one per decoding
// thread; the packet keeps a copy of what came out.
size_t RtpPacket::decodeToPcm(IDecoder* decoder) {
  thread_local std::unique_ptr<int16_t[]> room;
  size_t decoded = 0;
  const size_t header = RtpUtils::headerLength(m_bytes.data, m_bytes.count);
  if (decoder != nullptr && header > 0) {
    if (!room) {
      room = std::make_unique<int16_t[]>(kPcmCapacity);
    }
    const int result = decoder->decode(m_bytes.data + header, m_bytes.count - header, room.get(), kPcmCapacity);
    decoded = result > 0 ? std::min(static_cast<size_t>(result), kPcmCapacity) : 0;
  }
  // This must come before setDecodedCount, which takes the read position from the array that
  // pcmArea may just have replaced. A failed decode passes here too and ends with a count of 0.
  int16_t* const area = pcmArea(decoded);
  if (decoded > 0) {
    std::memcpy(area, room.get(), decoded * sizeof(int16_t));
  }
  setDecodedCount(decoded);
  return decoded;
}

void RtpPacket::loadPcm(const int16_t* samples, size_t count) {
  const size_t kept = samples != nullptr ? std::min(count, kPcmCapacity) : 0;
  int16_t* const area = pcmArea(kept);
  if (kept > 0) {
    std::memcpy(area, samples, kept * sizeof(int16_t));
  }
  setDecodedCount(kept);
}

size_t RtpPacket::trimPcmBuffer(size_t n) {
  // After 960 decoded samples and a trim of 160, 800 remain; a trim of 900 then drops 800. No
  // sample is moved, and the decoded count stays 960.
  const size_t dropped = std::min(n, m_pcmRemaining);
  m_pcmRemaining -= dropped;
  if (m_pcmReadPosition != nullptr) {
    m_pcmReadPosition += dropped;
  }
  return dropped;
}

bool RtpPacket::encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) {
  if (transformer == nullptr || scratch == nullptr || m_bytes.count == 0) {
    return false;
  }
  scratch->reserve(m_bytes.count + Crypto::Transformer::kMaxExpansion);
  // The output goes to scratch because it may be longer than the input. The packet's bytes are
  // replaced only after a non-zero result, so after false they must not be taken for encrypted.
  const size_t out = transformer->transform(m_bytes.data, m_bytes.count, 0, scratch->data);
  if (out == 0) {
    return false;
  }
  m_bytes.replace(scratch->data, out);
  return true;
}

void RtpPacket::initForUse() {
  m_pcmCount = 0;
  m_pcmReadPosition = nullptr;
  m_pcmRemaining = 0;
}
