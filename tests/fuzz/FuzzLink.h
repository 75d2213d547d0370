// The relay link the relay fuzz targets feed: configured for one relay on
// loopback but never connected, so its writer takes nothing and the frames
// only reach its checks and handlers. Made once and kept for the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npleaf/Leaf.h"

namespace FuzzSupport {

class IgnoringStream : public IStreamNotifications {
 public:
  void onStreamConnected(Leaf*, uint16_t) override {}
  void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
  void onStreamBlobReceived(Leaf*, uint16_t, const uint8_t*, size_t) override {}
};

inline Leaf& unconnectedLink() {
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

}  // namespace FuzzSupport
