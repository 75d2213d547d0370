// Cuts the relay's TLS byte stream into frames. The caller reads into
// writePosition() at most missing() bytes and reports what came with advance;
// a whole frame then lies in the buffer with its header turned to host order.
// Headers are checked as soon as they are complete: byte 0 must be 1 and the
// length at most 31744, so the 32768-byte buffer always holds the largest
// frame. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class FrameReassembler {
 public:
  enum Result_t { rNeedMore, rFrame, rBadVersion, rBadLength };
  static constexpr size_t kBufferSize = 32768;

  FrameReassembler();

  // A new connection: an empty buffer and no header accepted yet.
  void restart();

  uint8_t* writePosition();
  size_t missing();
  // count bytes were written at writePosition (at most missing()).
  Result_t advance(size_t count);

  // After rFrame, until the next writePosition or missing.
  const uint8_t* frame() const { return m_buffer.get(); }
  size_t frameSize() const { return m_have; }

  // Whether a header was accepted since the last restart.
  bool headerAccepted() const { return m_headerAccepted; }

  static const char* faultText(Result_t result);

 private:
  void beginFrameIfDone();

  std::unique_ptr<uint8_t[]> m_buffer;
  size_t m_have = 0;
  size_t m_need = 0;
  bool m_frameDone = false;
  bool m_headerAccepted = false;
};
