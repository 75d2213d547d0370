// A relay link as the engine holds it: the stream operations its groups use,
// the engine's control of the link, and the three counters that only the
// engine reads and writes (on "engineMainQ", no lock): groups holding the
// link, joined groups using it, and the tick after which housekeeping stops
// an idle link (0: none). EngineLeafLink is the real one, over a Leaf that it
// owns; tests give the engine their own through its link factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/groups/RelayStream.h"
#include "shared/config/Nexpost.h"

class Leaf;

class IEngineRelayLink : public IRelayStreamLink {
 public:
  // Takes the cluster's strategy, relays and time-outs; false without relays.
  virtual bool configure(const ConfigurationObjects::NexpostCluster& cluster) = 0;
  // Same strategy and relays in any order; rollover and time-outs not compared.
  virtual bool matchesConfiguration(const ConfigurationObjects::NexpostCluster& cluster) = 0;
  // Waits only for the link's own start task; no effect on a running link.
  virtual void start() = 0;
  // The link can be started again.
  virtual void stop() = 0;
  virtual void performHouseKeeping() = 0;
  virtual void sendRoundtripRequest() = 0;

  virtual int32_t& useCount() = 0;
  virtual int32_t& connectCount() = 0;
  virtual uint64_t& lingerDeadlineMs() = 0;
};

class EngineLeafLink final : public IEngineRelayLink {
 public:
  explicit EngineLeafLink(std::unique_ptr<Leaf> leaf);
  ~EngineLeafLink() override;

  Leaf* getLeaf() override { return m_leaf.get(); }
  uint16_t registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId,
                          const char* multicastReflectRxAddress, int rxPort, const char* multicastReflectTxAddress,
                          int txPort, bool forwardToUnicastMesh, uint32_t securityLevel) override;
  void unregisterStream(uint16_t clientToken) override;
  void sendStreamBlob(uint16_t clientToken, ReferencedBuffer* data, bool allowUdp) override;
  bool isOutboundQueueEmpty() override;
  std::string getDescriptor() override;

  bool configure(const ConfigurationObjects::NexpostCluster& cluster) override;
  bool matchesConfiguration(const ConfigurationObjects::NexpostCluster& cluster) override;
  void start() override;
  void stop() override;
  void performHouseKeeping() override;
  void sendRoundtripRequest() override;

  int32_t& useCount() override;
  int32_t& connectCount() override;
  uint64_t& lingerDeadlineMs() override;

 private:
  const std::unique_ptr<Leaf> m_leaf;
};
