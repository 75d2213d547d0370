// A received frame of any op, id and payload handed to a relay link's receipt
// (a configured link that is not connected: its writer takes nothing).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "npleaf/Leaf.h"
#include "npleaf/ProtocolUtils.h"
#include "shared/log/Logger.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"

namespace {
class IgnoringStream : public IStreamNotifications {
 public:
  void onStreamConnected(Leaf*, uint16_t) override {}
  void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
  void onStreamBlobReceived(Leaf*, uint16_t, const uint8_t*, size_t) override {}
};

Leaf& link() {
  static IgnoringStream stream;
  static Leaf* leaf = [] {
    auto* made = new Leaf(nullptr, nullptr, "fuzz", "fuzz");
    ConfigurationObjects::NexpostCluster cluster;
    cluster.nexposts.resize(1);
    cluster.nexposts[0].host.address = "127.0.0.1";
    cluster.nexposts[0].host.port = 1;
    cluster.nexposts[0].verifyPeer = false;
    made->configure(&cluster);
    made->registerStream(&stream, "m", "s");
    return made;
  }();
  return *leaf;
}
}  // namespace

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
  link().receiveFrameForTesting(buffer);
  buffer->__release_a_reference();
  return 0;
}
