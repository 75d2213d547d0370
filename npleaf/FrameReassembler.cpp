/*
 * Counts received bytes against the bytes needed: first a header, then, once that passes its
 * checks, the payload it announces. A finished frame stays in the buffer until the next call to
 * writePosition, missing or advance, which starts the next one at the buffer's beginning. After a
 * fault, advance reports the same fault again until restart is called.
 */
#include "npleaf/FrameReassembler.h"

#include "npleaf/ProtocolUtils.h"
#include "shared/utils/BigEndian.h"

static_assert(FrameReassembler::kBufferSize >= ProtocolUtils::kHeaderSize + ProtocolUtils::kMaxPayloadSize,
              "the read buffer holds the largest frame");

FrameReassembler::FrameReassembler() : m_buffer(new uint8_t[kBufferSize]) { restart(); }

void FrameReassembler::restart() {
  m_have = 0;
  m_need = ProtocolUtils::kHeaderSize;
  m_frameDone = false;
  m_headerAccepted = false;
}

void FrameReassembler::beginFrameIfDone() {
  if (m_frameDone) {
    m_frameDone = false;
    m_have = 0;
    m_need = ProtocolUtils::kHeaderSize;
  }
}

uint8_t* FrameReassembler::writePosition() {
  beginFrameIfDone();
  return m_buffer.get() + m_have;
}

size_t FrameReassembler::missing() {
  beginFrameIfDone();
  return m_need - m_have;
}

FrameReassembler::Result_t FrameReassembler::advance(size_t count) {
  beginFrameIfDone();
  m_have += count < m_need - m_have ? count : m_need - m_have;
  if (m_have < m_need) {
    return rNeedMore;
  }
  // With no payload, m_need stays at the header size and the frame is done at once; with 100
  // payload bytes it grows by 100, so this check is skipped when those have come.
  if (m_need == ProtocolUtils::kHeaderSize) {
    uint8_t* header = m_buffer.get();
    if (header[0] != ProtocolUtils::kProtocolVersion) {
      return rBadVersion;
    }
    const size_t length = BigEndian::getU16(header + 8);
    if (length > ProtocolUtils::kMaxPayloadSize) {
      return rBadLength;
    }
    ProtocolUtils::swapHeaderByteOrder(header);
    m_headerAccepted = true;
    m_need += length;
    if (length > 0) {
      return rNeedMore;
    }
  }
  m_frameDone = true;
  return rFrame;
}

const char* FrameReassembler::faultText(Result_t result) {
  switch (result) {
    case rBadVersion:
      return "invalid protocol version";
    case rBadLength:
      return "invalid payload size";
    default:
      return "";
  }
}
