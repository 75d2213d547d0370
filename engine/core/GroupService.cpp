// The groups' registry and lifecycle: each request copies its arguments and
// posts a task named after itself to "engineMainQ", where it drives the Group
// and reports its own result to the group subscriber.
#include "engine/core/GroupService.h"

#include <exception>
#include <vector>

#include "engine/groups/Group.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"

using ConfigurationObjects::GroupCreationDetail;
using ConfigurationObjects::GroupReconfigurationDetail;
using ConfigurationObjects::GroupTxDetail;

namespace {

// Null becomes an empty string, so a task always holds a valid string of its own after the
// caller's buffer is gone.
std::string copyText(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// Events, requests and bridges are given the service itself while it is still being constructed.
// The subscriber pointer and the registry are declared before these parts, so they exist before
// them and are destroyed after them.
GroupService::GroupService(IEngineQueue& queue, IGroupEngine& engine, IGroupServiceOwner& owner)
    : m_queue(queue),
      m_engine(engine),
      m_owner(owner),
      m_builder(std::make_unique<GroupBuilder>(engine, owner)),
      m_events(std::make_unique<GroupEventReposter>(engine, *this)),
      m_requests(std::make_unique<GroupRequests>(*this)),
      m_bridges(std::make_unique<BridgeRegistry>(*this)) {}

GroupService::~GroupService() = default;

// False means the queue dropped the task. The request operations ignore this result, so a request
// made after the queue is gone produces no event at all.
bool GroupService::post(const char* name, std::function<void()> task) { return m_queue.post(name, std::move(task)); }

void GroupService::resetForInitialization() {
  // Only subscribers and numbering are reset; the registry of groups is not touched.
  m_groupSubscriber = nullptr;
  m_bridges->setBridgeSubscriber(nullptr);
  m_builder->resetSequence();
}

// ---- look-ups ------------------------------------------------------------------

Group* GroupService::getGroup(const std::string& id) const { return m_registry.find(id); }

Group* GroupService::findRequestedGroup(const char* operation, const std::string& id) const {
  // The pointer is borrowed and may be null. Only the warning is written here; whether a failure
  // event follows is up to each caller.
  Group* const group = getGroup(id);
  if (group == nullptr) {
    g_logger->w(kLogTag, "%s/group '%s' not found", operation, id.c_str());
  }
  return group;
}

void GroupService::deliver(PlainGroupEvent_t event, const std::string& id, const char* detailJson) {
  // Without a subscriber the event is dropped, not kept for later. A null detail is passed on as
  // an empty string, so onGroupLeft, for example, arrives with "".
  if (m_groupSubscriber != nullptr) {
    (m_groupSubscriber->*event)(id.c_str(), detailJson != nullptr ? detailJson : "");
  }
}

// The end of a delivered transmission start, from the engine itself.
void GroupService::deliverTxEnded(Group& group) {
  // The order of the two tests matters: without a subscriber the group's mark is not cleared.
  // Clearing it is what limits one start to one end, whether the end comes from endGroupTx or from
  // a deletion.
  if (m_groupSubscriber == nullptr || !group.clearTxStartNotified()) {
    return;
  }
  GroupTxDetail detail;
  detail.id = group.getId();
  detail.status = GroupTxDetail::tsEnded;
  deliver(&IGroupNotifications::onGroupTxEnded, group.getId(), detail.serializeWrapped().c_str());
}

// ---- create ----------------------------------------------------------------------

void GroupService::createGroup(const char* groupJson) {
  logArguments("void Engine::createGroup(const char *)", "Group", groupJson);
  post("createGroup", [this, text = copyText(groupJson)] { _internal_createGroup(text, false); });
}

void GroupService::createGroupFromAsset(const std::string& text) {
  logArguments("void Engine::createGroup(const char *)", "Group", text.c_str());
  // Logs and posts under the same names as createGroup; only the flag tells the two apart, and it
  // later decides whether deleteAssetGroup may remove the group.
  post("createGroup", [this, text] { _internal_createGroup(text, true); });
}

void GroupService::_internal_createGroup(const std::string& text, bool fromAsset) {
  GroupCreationDetail detail;
  // Stays null on every failing path, so the single test after the try block covers a bad
  // document, a duplicate id, a failed build and an exception alike.
  Group* group = nullptr;
  try {
    // The checks of a new group in their order.
    ConfigurationObjects::Group document;
    if (m_builder->readDocument(text, document, detail)) {
      if (getGroup(document.id) != nullptr) {
        g_logger->e(kLogTag, "createGroup/group '%s' already exists", document.id.c_str());
        // The existing group is left as it is; only the new request fails.
        detail.status = GroupCreationDetail::csAlreadyExists;
      } else {
        group = m_builder->build(document, detail);
      }
    }
  } catch (const std::exception& failure) {
    g_logger->e(kLogTag, "createGroup/exception: %s", failure.what());
    group = nullptr;
  }
  if (group == nullptr) {
    deliver(&IGroupNotifications::onGroupCreateFailed, detail.id, detail.serializeWrapped().c_str());
    return;
  }
  // Registered before onGroupCreated goes out, so the group can already be looked up when the
  // subscriber hears of it. The presence update and the wiring also need it in the registry.
  m_registry.add(group, fromAsset);
  detail.status = GroupCreationDetail::csOk;
  g_logger->d(kLogTag, "createGroup/created group '%s'", detail.id.c_str());
  deliver(&IGroupNotifications::onGroupCreated, detail.id, detail.serializeWrapped().c_str());
  m_engine.updatePresenceForGroup(detail.id);
  m_bridges->wireUpBridges();
}

// ---- delete ----------------------------------------------------------------------

void GroupService::deleteGroup(const char* id) {
  post("deleteGroup", [this, id = copyText(id)] { _internal_deleteGroup(id); });
}

bool GroupService::deleteAssetGroup(const std::string& id) {
  // The registry is read at once, so this must run on "engineMainQ", while the deletion itself is
  // posted. True means the deletion was requested, not that it is done; a group made through
  // createGroup is refused.
  if (!m_registry.isFromAsset(id)) {
    return false;
  }
  deleteGroup(id.c_str());
  return true;
}

// Every delivered start gets its end, and every delivered join its leave,
// before the group's disconnection and deletion are reported.
void GroupService::_internal_deleteGroup(const std::string& id, bool rewire) {
  Group* const group = getGroup(id);
  if (group == nullptr) {
    g_logger->d(kLogTag, "deleteGroup/group '%s' not found", id.c_str());
    return;
  }
  g_logger->d(kLogTag, "deleteGroup/deleting group '%s'", id.c_str());
  group->leave(false);
  // The registry is asked again because the group was just told to leave: the closing events are
  // sent only if the id still leads to this same group.
  if (getGroup(id) == group && m_groupSubscriber != nullptr) {
    deliverTxEnded(*group);
    if (group->clearJoinNotified()) {
      deliver(&IGroupNotifications::onGroupLeft, id, nullptr);
    }
    // Unlike the end and the leave, this event has no pairing test: it is sent even for a group
    // that never joined.
    deliver(&IGroupNotifications::onGroupDisconnected, id, nullptr);
  }
  // Taken out before the presence walk and the rewiring, so neither meets the group being deleted.
  // The local pointer remains in use until the reference is released below.
  m_registry.remove(id, group->getSequenceNumber());
  m_owner.releaseRelayLinks(*group);
  m_owner.unloadGroupTimeline(id);
  for (const auto& entry : m_registry.byId()) {
    Group* const presence = entry.second;
    if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
        group->hasPresenceGroupAffinity(entry.first.c_str())) {
      presence->removeGroupPresence(id.c_str());
    }
  }
  // Bridged groups must stop feeding and being fed by the deleted one.
  if (rewire) {
    m_bridges->wireUpBridges();
  }
  group->clearBridgingTargets();
  // Gives up the registry's reference, which may destroy the group. Nothing may use the pointer
  // afterwards; the last event needs only the id.
  group->__release_a_reference();
  deliver(&IGroupNotifications::onGroupDeleted, id, nullptr);
}

// ---- reconfigure -------------------------------------------------------------------

void GroupService::reconfigureGroup(const char* id, const char* groupJson) {
  post("reconfigureGroup",
       [this, id = copyText(id), text = copyText(groupJson)] { _internal_reconfigureGroup(id, text); });
}

void GroupService::_internal_reconfigureGroup(const std::string& id, const std::string& text) {
  GroupReconfigurationDetail detail;
  detail.id = id;
  bool reconfigured = false;
  ConfigurationObjects::Group document;
  // The document is checked before the group is looked up, so an invalid document for an unknown
  // id reports rsInvalidConfiguration, not rsNoSuchGroup.
  if (!document.deserialize(text.c_str())) {
    detail.status = GroupReconfigurationDetail::rsInvalidConfiguration;
  } else if (Group* const group = findRequestedGroup("reconfigureGroup", id)) {
    g_logger->d(kLogTag, "reconfigureGroup group '%s'", id.c_str());
    try {
      // The group writes the status through the pointer. If it throws, the detail keeps whatever
      // status it had by then, and the failure event is sent.
      reconfigured = group->reconfigure(&document, &detail.status);
    } catch (const std::exception& failure) {
      g_logger->e(kLogTag, "reconfigureGroup/exception: %s", failure.what());
      reconfigured = false;
    }
  } else {
    detail.status = GroupReconfigurationDetail::rsNoSuchGroup;
  }
  // Exactly one of the two events is chosen on every path, always under the requested id, not the
  // one in the document.
  deliver(reconfigured ? &IGroupNotifications::onGroupReconfigured : &IGroupNotifications::onGroupReconfigurationFailed,
          id, detail.serializeWrapped().c_str());
}

// ---- join and leave ----------------------------------------------------------------

void GroupService::joinGroup(const char* id) {
  post("joinGroup", [this, id = copyText(id)] {
    if (Group* const group = findRequestedGroup("joinGroup", id)) {
      g_logger->d(kLogTag, "joinGroup/joining group '%s'", id.c_str());
      group->join();
    } else {
      // Covers only the missing group; the outcome of a join that was started is not reported by
      // this task.
      deliver(&IGroupNotifications::onGroupJoinFailed, id, nullptr);
    }
  });
}

void GroupService::leaveGroup(const char* id) {
  post("leaveGroup", [this, id = copyText(id)] { _internal_leaveGroup(id); });
}

// The leave is delivered now; the group's own re-posted one then finds the
// pair closed and is dropped.
void GroupService::_internal_leaveGroup(const std::string& id) {
  Group* const group = getGroup(id);
  if (group == nullptr) {
    g_logger->d(kLogTag, "leaveGroup/group '%s' not found", id.c_str());
    return;
  }
  g_logger->d(kLogTag, "leaveGroup/leaving group '%s'", id.c_str());
  // The mark is tested after leave, and only with a subscriber present, so a group whose join was
  // never delivered gets no onGroupLeft.
  group->leave(true);
  if (m_groupSubscriber != nullptr && group->clearJoinNotified()) {
    deliver(&IGroupNotifications::onGroupLeft, id, nullptr);
  }
}

// ---- every group -------------------------------------------------------------------

// The ids are copied first: leaving and deleting change the registry.
void GroupService::leaveEveryGroup() {
  // Runs the leaves directly instead of posting them, so all are done when this returns. The
  // groups stay registered.
  for (const std::string& id : m_registry.ids()) {
    _internal_leaveGroup(id);
  }
}

void GroupService::deleteEveryGroup() {
  const std::vector<std::string> ids = m_registry.ids();
  // Has to come before the deletions, which pass false and skip the rewiring; otherwise remaining
  // groups could still feed one already deleted.
  m_registry.unwireEveryGroup();
  for (const std::string& id : ids) {
    _internal_deleteGroup(id, false);
  }
}

void GroupService::deleteAllGroupsOnStop() {
  m_registry.unwireEveryGroup();
  // Each deletion takes its group out of the registry, so the walk ends.
  while (m_registry.count() != 0) {
    // Copied because the deletion removes the map entry that owns the key, while the id is still
    // needed afterwards for onGroupDeleted.
    const std::string id = m_registry.byId().begin()->first;
    _internal_deleteGroup(id, false);
  }
  m_registry.clear();
}

void GroupService::updatePresenceForEveryGroup() {
  // Walks the live map, not a copy of the ids, so the call inside must not add or remove groups.
  for (const auto& entry : m_registry.byId()) {
    m_engine.updatePresenceForGroup(entry.first);
  }
}
