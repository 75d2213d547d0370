#include "engine/rtp/RtpPacket.h"

RtpPacket::RtpPacket(const uint8_t* data, size_t length) {
  if (data != nullptr && length >= kFixedHeaderSize) {
    assignBuffer(data, length);
  }
}

RtpPacket::~RtpPacket() { delete[] m_pcm; }

void RtpPacket::assignBuffer(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) {
    m_bytes.count = 0;
    return;
  }
  m_bytes.replace(data, length);
}

void RtpPacket::initForUse() {
  m_pcmCount = 0;
  m_pcmReadPosition = nullptr;
  m_pcmRemaining = 0;
}
