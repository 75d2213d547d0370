// The engine's bridges by id: their creation (with the loop test) and
// deletion as tasks of "engineMainQ", their events to the bridge subscriber,
// and the wiring of every group's bridging targets after each change to the
// bridges or the groups.
//
// The requests are safe from any thread; the rest is called on "engineMainQ".
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "engine/bridges/Bridge.h"
#include "engine/core/EngineNotifications.h"
#include "engine/core/IGroupSet.h"

class BridgeRegistry {
 public:
  // The tag of the lines, the engine's.
  static constexpr const char* kLogTag = "Engine";

  // The service holding the groups; it outlives the bridges.
  explicit BridgeRegistry(IGroupSet& groups) : m_groups(groups) {}
  BridgeRegistry(const BridgeRegistry&) = delete;
  BridgeRegistry& operator=(const BridgeRegistry&) = delete;

  // Each posts its task.
  void createBridge(const char* bridgeJson);
  void deleteBridge(const char* id);
  void deleteAllBridges();
  // The stop's step: every bridge deleted, each with its event.
  void deleteAllBridgesWithNotification();
  // Recomputes every group's bridging targets.
  void wireUpBridges();

  // Null when there is none.
  Bridge* getBridge(const std::string& id) const;
  size_t getBridgeCount() const { return m_bridges.size(); }
  void setBridgeSubscriber(IBridgeNotifications* subscriber) { m_subscriber = subscriber; }

 private:
  void _internal_createBridge(const std::string& text);
  void _internal_deleteBridge(const std::string& id, bool notify);
  void deliverBridgeEvent(void (IBridgeNotifications::*event)(const char*, const char*), const std::string& id,
                          const std::string& detailJson);

  IGroupSet& m_groups;
  IBridgeNotifications* m_subscriber = nullptr;  // borrowed; set by a task
  std::map<std::string, std::unique_ptr<Bridge>> m_bridges;  // by id, compared exactly
};
