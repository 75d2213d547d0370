// The pooled packet of an audio group's datagrams: the RTP bytes (fixed
// header, at most one header extension, payload), and the decoded samples
// that the jitter buffer plays out.
//
// Used by one thread at a time, its owner: groups build packets on
// "engineMainQ", connections release them on their own threads, inbound
// processors fill them under their own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/memory/IPooledPacket.h"
#include "shared/memory/SmartBuffer.h"

class IDecoder;

class RtpPacket : public IPooledPacket {
 public:
  // The most decoded samples a packet holds: room for the longest frame.
  static constexpr size_t kPcmCapacity = 40000;
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr size_t kExtensionHeaderSize = 4;
  // The bytes a loaded packet has room for from its first datagram on.
  static constexpr size_t kLoadRoom = 1500;

  RtpPacket() = default;
  // Copies the datagram when it holds at least a fixed header; else empty.
  RtpPacket(const uint8_t* data, size_t length);
  RtpPacket(const RtpPacket&) = delete;
  RtpPacket& operator=(const RtpPacket&) = delete;
  ~RtpPacket() override;

  // False for fewer than 12 bytes (the packet is left as it was); else the
  // bytes become a copy of the datagram.
  bool loadFrom(const uint8_t* data, size_t length);

  // Sizes the packet for a header extension of bodyLength bytes (0: none)
  // and copies the payload behind it; the buffer is replaced, not grown, when
  // too small. The extension body is written by buildHeader. Always true.
  bool buildSkeleton(const uint8_t* extensionBody, size_t bodyLength, const uint8_t* payload, size_t payloadLength);
  // Writes the fixed header and, with a body, the extension header and the
  // body padded with zeros to a whole word. Called after buildSkeleton with
  // the same body; false only when the packet is too short for it.
  bool buildHeader(uint16_t payloadType, bool marker, uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                   const uint8_t* extensionBody, size_t bodyLength, uint16_t profile);

  // Decodes the payload into the sample area (at most kPcmCapacity samples);
  // a result below 1 counts as 0, and so does a packet that is not RTP.
  size_t decodeToPcm(IDecoder* decoder);
  // Copies the samples into the sample area, at most kPcmCapacity of them.
  void loadPcm(const int16_t* samples, size_t count);
  // Drops min(n, remaining) samples from the front; returns how many.
  size_t trimPcmBuffer(size_t n);

  const uint8_t* getBuffer() override { return m_bytes.data; }
  size_t getSize() override { return m_bytes.count; }
  // The bytes become a copy of the data; a length of 0 empties the packet.
  void assignBuffer(const uint8_t* data, size_t length) override;
  bool encrypt(Crypto::Transformer* transformer, SmartBuffer<unsigned char>* scratch) override;
  // Forgets the decoded samples of the last use; bytes and the sample area
  // are kept for the next one.
  void initForUse() override;

  size_t getPcmCount() const { return m_pcmCount; }
  size_t getPcmRemaining() const { return m_pcmRemaining; }
  // Samples the sample area has room for now.
  size_t getPcmCapacity() const { return m_pcmCapacity; }
  const int16_t* getPcmReadPosition() const { return m_pcmReadPosition; }

 protected:
  // The one place the sample area is made: sized to the count, and grown
  // only when a decode or load needs more than any before it, so that a
  // queued packet pins what it holds rather than the longest frame, and a
  // warm pooled packet allocates nothing.
  int16_t* pcmArea(size_t count);
  void setDecodedCount(size_t count);

  SmartBuffer<unsigned char> m_bytes;
  std::unique_ptr<int16_t[]> m_pcm;  // m_pcmCapacity samples
  size_t m_pcmCapacity = 0;
  size_t m_pcmCount = 0;
  const int16_t* m_pcmReadPosition = nullptr;
  size_t m_pcmRemaining = 0;
};
