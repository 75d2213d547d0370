// The bridges: requests posted to "engineMainQ", the loop test, and the
// wiring of every group's bridging targets after each change to the bridges
// or the groups.
#include "engine/core/BridgeRegistry.h"

#include <cctype>
#include <exception>
#include <set>

#include "engine/bridges/BridgingTargets.h"
#include "engine/groups/Group.h"
#include "shared/config/EventDetails.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"

using ConfigurationObjects::BridgeCreationDetail;

namespace {
// The limit is inclusive: a bridge of 128 groups is accepted and one of 129 is refused.
constexpr size_t kMaxBridgedGroups = 128;

// Building a std::string from null is undefined, so null becomes empty text. Creation then refuses
// it as an empty configuration, and deletion looks for a bridge with an empty id.
std::string copyText(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

void BridgeRegistry::createBridge(const char* bridgeJson) {
  logArguments("void Engine::createBridge(const char *)", "Bridge", bridgeJson);
  // The text is copied into the task before post is called, so the caller may free its buffer as
  // soon as createBridge returns.
  m_groups.post("createBridge", [this, text = copyText(bridgeJson)] { _internal_createBridge(text); });
}

void BridgeRegistry::deleteBridge(const char* id) {
  m_groups.post("deleteBridge", [this, id = copyText(id)] { _internal_deleteBridge(id, true); });
}

void BridgeRegistry::deleteAllBridges() {
  m_groups.post("deleteAllBridges", [this] {
    // Each deletion erases the first entry, so begin() is read afresh every time round; an
    // iterator kept across the call would be invalid.
    while (!m_bridges.empty()) {
      _internal_deleteBridge(m_bridges.begin()->first, true);
    }
  });
}

Bridge* BridgeRegistry::getBridge(const std::string& id) const {
  const auto found = m_bridges.find(id);
  return found != m_bridges.end() ? found->second.get() : nullptr;
}

// One path for all three events, the caller choosing which by member pointer. Without a subscriber
// the event is dropped, not kept for a later one. The two texts belong to the caller's strings, so
// a subscriber that needs them after its call has to copy them.
void BridgeRegistry::deliverBridgeEvent(void (IBridgeNotifications::*event)(const char*, const char*), const std::string& id,
                                const std::string& detailJson) {
  if (m_subscriber != nullptr) {
    (m_subscriber->*event)(id.c_str(), detailJson.c_str());
  }
}

void BridgeRegistry::_internal_createBridge(const std::string& text) {
  BridgeCreationDetail detail;
  ConfigurationObjects::Bridge document;
  // Captures detail by reference, so a refusal made before the document is read carries no id from
  // it, while later ones name the bridge asked for.
  auto refuse = [&](BridgeCreationDetail::CreationStatus_t status, const char* line) {
    detail.status = status;
    g_logger->e(kLogTag, "%s", line);
    deliverBridgeEvent(&IBridgeNotifications::onBridgeCreateFailed, detail.id, detail.serializeWrapped());
  };
  if (text.empty()) {
    refuse(BridgeCreationDetail::csEmptyConfiguration, "createBridge/empty configuration");
    return;
  }
  bool parsed = false;
  try {
    // A parser that throws and one that returns false end in the same refusal, and the exception
    // does not leave the queue's task.
    parsed = document.deserialize(text.c_str());
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    refuse(BridgeCreationDetail::csInvalidConfiguration, "createBridge/invalid configuration");
    return;
  }
  detail.id = document.id;
  if (document.groups.size() < 2) {
    refuse(BridgeCreationDetail::csTooFewGroups, "createBridge/insufficient groups");
    return;
  }
  if (document.groups.size() > kMaxBridgedGroups) {
    refuse(BridgeCreationDetail::csTooManyGroups, "createBridge/too many groups");
    return;
  }
  // Ids that differ only in case count as one group here: "Ops" and "OPS" both fold to "OPS", and
  // the second insert fails. The cast to unsigned char is needed because toupper is undefined for
  // negative char values.
  std::set<std::string> seen;
  for (const std::string& group : document.groups) {
    std::string folded = group;
    for (char& c : folded) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!seen.insert(folded).second) {
      refuse(BridgeCreationDetail::csDuplicateGroup, "createBridge/duplicate group");
      return;
    }
  }
  BridgingTargets::MemberLists others;
  for (const auto& entry : m_bridges) {
    if (entry.first != document.id) {  // the one being replaced does not count
      others.push_back(entry.second->getGroups());
    }
  }
  if (BridgingTargets::wouldLoop(others, document.groups)) {
    refuse(BridgeCreationDetail::csLoop, "createBridge/local loop detected");
    return;
  }
  // The map is touched only after every test has passed, so a refused request leaves an existing
  // bridge of that id, and the wiring, as they were.
  auto bridge = std::make_unique<Bridge>();
  bridge->configure(document);
  m_bridges[document.id] = std::move(bridge);  // a bridge of the same id is replaced, without its deletion event
  detail.status = BridgeCreationDetail::csOk;
  g_logger->d(kLogTag, "createBridge/created bridge '%s'", document.id.c_str());
  deliverBridgeEvent(&IBridgeNotifications::onBridgeCreated, detail.id, detail.serializeWrapped());
  // Comes after the event, so the subscriber hears of the new bridge before the groups' targets
  // change. Deletion has it the other way round.
  wireUpBridges();
}

void BridgeRegistry::_internal_deleteBridge(const std::string& requestedId, bool notify) {
  const std::string id = requestedId;  // the caller's may be the map's own key
  const auto found = m_bridges.find(id);
  if (found == m_bridges.end()) {
    g_logger->d(kLogTag, "deleteBridge/bridge '%s' not found", id.c_str());
    return;
  }
  g_logger->d(kLogTag, "deleteBridge/deleting bridge '%s'", id.c_str());
  // Taken out of the map so that the rewiring no longer counts this bridge, but kept alive until
  // the groups' targets have been rebuilt without it.
  std::unique_ptr<Bridge> bridge = std::move(found->second);
  m_bridges.erase(found);
  wireUpBridges();
  bridge.reset();
  if (notify) {
    deliverBridgeEvent(&IBridgeNotifications::onBridgeDeleted, id, "");
  }
}

void BridgeRegistry::deleteAllBridgesWithNotification() {
  while (!m_bridges.empty()) {
    _internal_deleteBridge(m_bridges.begin()->first, true);
  }
}

// Rebuilds from nothing instead of applying a difference: all targets are cleared, then computed
// again from the bridges and groups that exist now. Calling it twice therefore gives the same
// result as calling it once.
void BridgeRegistry::wireUpBridges() {
  const std::map<std::string, Group*>& groups = m_groups.getGroupsById();
  for (const auto& entry : groups) {
    entry.second->clearBridgingTargets();
  }
  // Tested after the clearing, so that deleting the last bridge still removes the old targets.
  if (m_bridges.empty()) {
    return;
  }
  BridgingTargets::MemberLists bridges;
  for (const auto& entry : m_bridges) {  // in id order
    bridges.push_back(entry.second->getGroups());
  }
  // Creation does not check that a bridge's groups exist, so compute is also given the ids that
  // do. The loop below uses each source without a null test and so relies on compute naming
  // existing groups as sources.
  std::set<std::string> groupIds;
  for (const auto& entry : groups) {
    groupIds.insert(entry.first);
  }
  for (const auto& entry : BridgingTargets::compute(bridges, groupIds)) {
    Group* const source = m_groups.getGroup(entry.first);
    for (const std::string& targetId : entry.second) {
      source->addBridgingTarget(m_groups.getGroup(targetId));
    }
  }
}
