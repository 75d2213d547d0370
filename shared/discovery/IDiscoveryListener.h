// What the discovery manager reports. Every call comes while the manager
// holds the discovery lock, on the manager's queue or (the two forwarding
// calls) on a fetch thread: an implementation copies, posts or logs, and
// takes no lock and waits for no queue. Texts are valid only during the call.
#pragma once

class IDiscoveryListener {
 public:
  virtual ~IDiscoveryListener() = default;

  // A talk-group asset: its group id and the group document as compact JSON.
  virtual void onAssetDiscovered(const char* id, const char* groupJson) = 0;
  virtual void onAssetRediscovered(const char* id, const char* groupJson) = 0;
  virtual void onAssetUndiscovered(const char* id, const char* groupJson) = 0;

  // A group that another node advertises, as a discovered-group document.
  virtual void onGroupDiscovered(const char* id, const char* discoveredJson) = 0;
  virtual void onGroupRediscovered(const char* id, const char* discoveredJson) = 0;
  virtual void onGroupUndiscovered(const char* id, const char* discoveredJson) = 0;

  // Fetched device configurations, to be handed back to the manager's queue.
  virtual void onForwardCorsanoQueryToActiveDiscoveryManager(const char* configurationJson) = 0;
  virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson, const char* gatewayJson) = 0;
};
