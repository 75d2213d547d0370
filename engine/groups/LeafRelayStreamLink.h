// The relay link behind a group's IRelayStreamLink: each operation goes to
// the Leaf as it is, so the engine hands a group one of these per link.
#pragma once

#include "engine/groups/RelayStream.h"
#include "npleaf/Leaf.h"

class LeafRelayStreamLink final : public IRelayStreamLink {
 public:
  explicit LeafRelayStreamLink(Leaf* leaf) : m_leaf(leaf) {}

  Leaf* getLeaf() override { return m_leaf; }
  uint16_t registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId,
                          const char* multicastReflectRxAddress, int rxPort, const char* multicastReflectTxAddress,
                          int txPort, bool forwardToUnicastMesh, uint32_t securityLevel) override {
    return m_leaf->registerStream(receiver, missionId, streamId, multicastReflectRxAddress, rxPort,
                                  multicastReflectTxAddress, txPort, forwardToUnicastMesh, securityLevel);
  }
  void unregisterStream(uint16_t clientToken) override { m_leaf->unregisterStream(clientToken); }
  void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* data, bool allowUdp) override {
    m_leaf->sendStreamBlob(clientToken, data, allowUdp);
  }
  bool isOutboundQueueEmpty() override { return m_leaf->isOutboundQueueEmpty(); }
  std::string getDescriptor() override { return m_leaf->getDescriptor(); }

 private:
  Leaf* const m_leaf;  // not owned
};
