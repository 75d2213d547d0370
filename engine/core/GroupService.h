// The engine's groups and bridges: the groups (each held by one reference),
// their creation, reconfiguration, joining, leaving and deletion as tasks of
// "engineMainQ", the stop's steps over every group, and the parts it owns:
// the registry of groups (GroupRegistry), the making of a group from its
// document (GroupBuilder), the requests to one group and the presence
// updates (GroupRequests), the bridges and the wiring of the groups'
// bridging targets (BridgeRegistry), and the re-posting of the groups'
// events (GroupEventReposter). Results of a request come back only as group
// events.
//
// Given its queue, the group engine's services (the pools, clock, policy and
// identity the groups use; Engine, or a double in tests) and the rest of the
// engine it needs (relay links and time lines) at construction. The request
// operations are safe from any thread and post a task named after
// themselves; the rest is called on "engineMainQ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/core/BridgeRegistry.h"
#include "engine/core/GroupBuilder.h"
#include "engine/core/GroupRegistry.h"
#include "engine/core/GroupEventReposter.h"
#include "engine/core/GroupRequests.h"
#include "engine/core/IEngineQueue.h"
#include "engine/core/IGroupServiceOwner.h"
#include "engine/core/IGroupSet.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/config/EventDetails.h"

class GroupService : public IGroupSet {
 public:
  // The tag of the lines, the engine's.
  static constexpr const char* kLogTag = "Engine";

  // All three outlive the service.
  GroupService(IEngineQueue& queue, IGroupEngine& engine, IGroupServiceOwner& owner);
  GroupService(const GroupService&) = delete;
  GroupService& operator=(const GroupService&) = delete;
  ~GroupService() override;

  // Any thread: each copies its arguments and posts a task named after itself.
  void createGroup(const char* groupJson);
  void deleteGroup(const char* id);
  void reconfigureGroup(const char* id, const char* groupJson);
  void joinGroup(const char* id);
  void leaveGroup(const char* id);

  // The stop's steps: every group left, every group deleted (with their
  // events), and every group deleted as the engine stops.
  void leaveEveryGroup();
  void deleteEveryGroup();
  void deleteAllGroupsOnStop();
  // No subscribers and a new sequence of group numbers: the engine's
  // initialisation.
  void resetForInitialization();

  // "engineMainQ" only.
  void setGroupSubscriber(IGroupNotifications* subscriber) { m_groupSubscriber = subscriber; }

  // The parts. The registry is read and walked on "engineMainQ" only.
  GroupRegistry& registry() { return m_registry; }
  GroupRequests& requests() { return *m_requests; }
  BridgeRegistry& bridges() { return *m_bridges; }
  // Where the groups report; any thread.
  IGroupNotifications& events() { return *m_events; }

  // IGroupSet.
  bool post(const char* name, std::function<void()> task) override;
  Group* getGroup(const std::string& id) const override;
  Group* findRequestedGroup(const char* operation, const std::string& id) const override;
  const std::map<std::string, Group*>& getGroupsById() const override { return m_registry.byId(); }
  IGroupNotifications* getGroupSubscriber() const override { return m_groupSubscriber; }
  void deliverTxEnded(Group& group) override;
  void updatePresenceForEveryGroup() override;
  void createGroupFromAsset(const std::string& text) override;
  bool deleteAssetGroup(const std::string& id) override;

 private:
  using PlainGroupEvent_t = void (IGroupNotifications::*)(const char*, const char*);

  // The task of createGroup; a group made from a discovered asset is marked
  // as such.
  void _internal_createGroup(const std::string& text, bool fromAsset);
  // rewire: the bridges are wired again over the groups left; a deletion of
  // every group unwires them all once instead (each rewiring costs as much
  // as the bridges are large, and the groups left go in the same task).
  void _internal_deleteGroup(const std::string& id, bool rewire = true);
  void _internal_leaveGroup(const std::string& id);
  void _internal_reconfigureGroup(const std::string& id, const std::string& text);
  // The service's own deliveries from a request task, when a subscriber is set.
  void deliver(PlainGroupEvent_t event, const std::string& id, const char* detailJson);

  IEngineQueue& m_queue;
  IGroupEngine& m_engine;
  IGroupServiceOwner& m_owner;
  IGroupNotifications* m_groupSubscriber = nullptr;  // borrowed; set by a task
  // References held; only the groups made from discovered assets go when
  // their asset does.
  GroupRegistry m_registry;

  std::unique_ptr<GroupBuilder> m_builder;
  std::unique_ptr<GroupEventReposter> m_events;
  std::unique_ptr<GroupRequests> m_requests;
  std::unique_ptr<BridgeRegistry> m_bridges;
};
