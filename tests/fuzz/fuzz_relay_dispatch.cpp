// A received frame of any op, id and payload handed to a relay link's receipt
// (a configured link that is not connected: its writer takes nothing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzLink.h"
#include "npleaf/Leaf.h"
#include "npleaf/ProtocolUtils.h"
#include "shared/log/Logger.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"

// Input: op (2 bytes), transaction id (4 bytes), then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) {
    return 0;
  }
  g_logger->disable();
  static BufferPool pool;
  uint16_t op;
  uint32_t id;
  std::memcpy(&op, data, 2);
  std::memcpy(&id, data + 2, 4);
  const size_t length = std::min(size - 6, ProtocolUtils::kMaxPayloadSize);
  std::vector<uint8_t> frame(ProtocolUtils::kHeaderSize + length);
  ProtocolUtils::writeHostOrderHeader(frame.data(), op, id, static_cast<uint16_t>(length));
  if (length > 0) {
    std::memcpy(frame.data() + ProtocolUtils::kHeaderSize, data + 6, length);
  }
  ReferencedBuffer* buffer = pool.allocate(frame.data(), frame.size());
  FuzzSupport::unconnectedLink().receiveFrameForTesting(buffer);
  buffer->__release_a_reference();
  return 0;
}
