// The engine's side of discovery's reports. The manager calls it under the
// process-wide discovery lock, on "engineMainQ" or on a fetch thread, so it
// only copies, posts or logs: assets take the road of the group events,
// fetched configurations go back to the manager through "engineMainQ", and
// groups heard by SAP are only logged.
#pragma once

#include <functional>
#include <utility>

#include "shared/discovery/IDiscoveryListener.h"

class EngineDiscovery;
class IGroupNotifications;

class EngineDiscoveryListener : public IDiscoveryListener {
 public:
  // Where the group events go, asked at each report.
  using GroupEvents = std::function<IGroupNotifications*()>;

  EngineDiscoveryListener(GroupEvents groupEvents, EngineDiscovery& discovery)
      : m_groupEvents(std::move(groupEvents)), m_discovery(discovery) {}

  void onAssetDiscovered(const char* id, const char* groupJson) override;
  void onAssetRediscovered(const char* id, const char* groupJson) override;
  void onAssetUndiscovered(const char* id, const char* groupJson) override;
  void onGroupDiscovered(const char* id, const char* discoveredJson) override;
  void onGroupRediscovered(const char* id, const char* discoveredJson) override;
  void onGroupUndiscovered(const char* id, const char* discoveredJson) override;
  void onForwardCorsanoQueryToActiveDiscoveryManager(const char* configurationJson) override;
  void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson, const char* gatewayJson) override;

 private:
  const GroupEvents m_groupEvents;
  EngineDiscovery& m_discovery;
};
