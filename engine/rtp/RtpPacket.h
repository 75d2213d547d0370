// The pooled packet of an audio group's datagrams: the RTP bytes, and the
// bookkeeping of the decoded samples that the jitter buffer plays out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/IPooledPacket.h"
#include "shared/memory/SmartBuffer.h"

class RtpPacket : public IPooledPacket {
 public:
  // Room for the decoded samples of the longest frame.
  static constexpr size_t kPcmCapacity = 40000;
  static constexpr size_t kFixedHeaderSize = 12;

  RtpPacket() = default;
  // Copies the datagram when it holds at least a fixed header; else empty.
  RtpPacket(const uint8_t* data, size_t length);
  RtpPacket(const RtpPacket&) = delete;
  RtpPacket& operator=(const RtpPacket&) = delete;
  ~RtpPacket() override;

  const uint8_t* getBuffer() override { return m_bytes.data; }
  size_t getSize() override { return m_bytes.count; }
  // The bytes become a copy of the data; a length of 0 empties the packet.
  void assignBuffer(const uint8_t* data, size_t length) override;
  // Forgets the decoded samples of the last use; bytes and the sample area
  // are kept for the next one.
  void initForUse() override;

  size_t getPcmCount() const { return m_pcmCount; }
  size_t getPcmRemaining() const { return m_pcmRemaining; }
  const int16_t* getPcmReadPosition() const { return m_pcmReadPosition; }

 protected:
  SmartBuffer<unsigned char> m_bytes;
  int16_t* m_pcm = nullptr;  // kPcmCapacity samples once a decode needed them
  size_t m_pcmCount = 0;
  const int16_t* m_pcmReadPosition = nullptr;
  size_t m_pcmRemaining = 0;
};
