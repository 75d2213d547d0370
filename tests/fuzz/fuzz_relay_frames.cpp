// Bytes from a relay: the first byte picks how the stream is cut into reads,
// the rest is the TLS byte stream. Every frame the reassembler accepts is read
// as a control message with each getter, as the link's handlers read them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "npleaf/FrameReassembler.h"
#include "npleaf/ProtocolUtils.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"

namespace {
void readMessage(BufferPool& pool, const uint8_t* frame, size_t size) {
  ReferencedBuffer* buffer = pool.allocate(frame, size);
  if (buffer == nullptr) {
    return;
  }
  ProtocolUtils::InboundMessage message(buffer);
  if (message.parse()) {
    static const char* const names[] = {"result", "clientToken", "serverToken", "sig", "clientTs", "material",
                                        "sessionId", "address", "port"};
    for (const char* name : names) {
      std::string text;
      uint16_t u16 = 0;
      uint32_t u32 = 0;
      uint64_t u64 = 0;
      message.get(name, text);
      message.get(name, u16);
      message.get(name, u32);
      message.get(name, u64);
    }
  }
  buffer->__release_a_reference();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static BufferPool pool;
  const size_t cut = 1 + data[0] % 64;
  FrameReassembler reassembler;
  for (size_t offset = 1; offset < size;) {
    const size_t take = std::min({cut, reassembler.missing(), size - offset});
    std::memcpy(reassembler.writePosition(), data + offset, take);
    offset += take;
    const FrameReassembler::Result_t result = reassembler.advance(take);
    if (result == FrameReassembler::rFrame) {
      readMessage(pool, reassembler.frame(), reassembler.frameSize());
    } else if (result != FrameReassembler::rNeedMore) {
      break;
    }
  }
  // The same bytes as one received frame, whatever its header says.
  if (size > ProtocolUtils::kHeaderSize) {
    readMessage(pool, data + 1, size - 1);
  }
  return 0;
}
