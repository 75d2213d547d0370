// The engine's group and bridge operations, each handed to the group service
// (GroupService.h), and the services the engine gives the groups.
#include "engine/core/GroupService.h"
#include "engine/core/Engine.h"
#include "engine/core/EngineHousekeeper.h"
#include "shared/timeline/TimelineManager.h"

// ---- groups ------------------------------------------------------------------------

void Engine::createGroup(const char* groupJson) { m_groups->createGroup(groupJson); }
// The id goes on as the bare pointer it came in as: nothing is copied, checked for null or posted
// at this level, so those matters belong to the service. m_groups is dereferenced unchecked here
// and in the other forwarders, so it must be set before any of them is called.
void Engine::deleteGroup(const char* id) { m_groups->deleteGroup(id); }
void Engine::reconfigureGroup(const char* id, const char* groupJson) { m_groups->reconfigureGroup(id, groupJson); }
void Engine::joinGroup(const char* id) { m_groups->joinGroup(id); }
void Engine::leaveGroup(const char* id) { m_groups->leaveGroup(id); }

void Engine::leaveEveryGroup() { m_groups->leaveEveryGroup(); }
void Engine::deleteEveryGroup() { m_groups->deleteEveryGroup(); }
void Engine::deleteAllGroupsOnStop() { m_groups->deleteAllGroupsOnStop(); }

// May return null, and callers test for it: the report requests take null to mean that the group
// does not exist. Look the group up again in each posted task rather than keeping the pointer
// across tasks, since a deletion may run in between.
Group* Engine::getGroup(const std::string& id) const { return m_groups->getGroup(id); }
// Lookup by sequence number goes straight to the registry, whereas lookup by id goes through the
// service.
Group* Engine::getGroup(uint64_t sequence) const { return m_groups->registry().find(sequence); }
size_t Engine::getGroupCount() const { return m_groups->registry().count(); }
Group* Engine::findRequestedGroup(const char* operation, const std::string& id) const {
  return m_groups->findRequestedGroup(operation, id);
}
IGroupNotifications* Engine::getGroupSubscriber() const { return m_groups->getGroupSubscriber(); }
// This is the address of the service's own events object, so it is never null, unlike the
// subscriber above, which users check before calling. The time-line notifications further down go
// to this same object.
IGroupNotifications* Engine::getGroupNotifications() { return &m_groups->events(); }

// ---- requests to one group ---------------------------------------------------------

void Engine::beginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags) {
  // Requests aimed at one group go through the service's requests object, not the service itself.
  // The arguments pass through unchanged, so range checks on priority or flags do not happen here.
  m_groups->requests().beginGroupTx(id, txPriority, txFlags);
}
void Engine::beginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson) {
  m_groups->requests().beginGroupTxAdvanced(id, advancedTxParamsJson);
}
void Engine::endGroupTx(const char* id) { m_groups->requests().endGroupTx(id); }
void Engine::setGroupRxTag(const char* id, uint16_t tag) { m_groups->requests().setGroupRxTag(id, tag); }
void Engine::muteGroupRx(const char* id) { m_groups->requests().muteGroupRx(id); }
void Engine::unmuteGroupRx(const char* id) { m_groups->requests().unmuteGroupRx(id); }
void Engine::muteGroupTx(const char* id) { m_groups->requests().muteGroupTx(id); }
void Engine::unmuteGroupTx(const char* id) { m_groups->requests().unmuteGroupTx(id); }
void Engine::setGroupRxVolume(const char* id, int32_t left, int32_t right) {
  m_groups->requests().setGroupRxVolume(id, left, right);
}
void Engine::setGroupRules(const char* id, const char* rulesJson) { m_groups->requests().setGroupRules(id, rulesJson); }
void Engine::sendGroupBlob(const char* id, uint8_t* data, size_t size, const char* blobInfoJson) {
  // Pointer and size are forwarded without a copy, so the buffer must stay valid at least until
  // this call returns. The same holds for the RTP and raw variants below.
  m_groups->requests().sendGroupBlob(id, data, size, blobInfoJson);
}
void Engine::sendGroupRtp(const char* id, uint8_t* payload, size_t size, const char* rtpHeaderJson) {
  m_groups->requests().sendGroupRtp(id, payload, size, rtpHeaderJson);
}
void Engine::sendGroupRaw(const char* id, uint8_t* data, size_t size, const char* rawJson) {
  m_groups->requests().sendGroupRaw(id, data, size, rawJson);
}
void Engine::registerGroupRtpHandler(const char* id, uint16_t payloadId) {
  m_groups->requests().registerGroupRtpHandler(id, payloadId);
}
void Engine::unregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
  m_groups->requests().unregisterGroupRtpHandler(id, payloadId);
}
void Engine::onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc) {
  m_groups->requests().onNotifyGroupInboundRtpProcessorDrained(id, ssrc);
}
void Engine::requestGroupHealthReport(const char* id) { m_groups->requests().requestGroupHealthReport(id); }
void Engine::requestGroupStatsReport(const char* id) { m_groups->requests().requestGroupStatsReport(id); }
void Engine::updatePresenceForGroup(const std::string& id) { m_groups->requests().updatePresenceForGroup(id); }
void Engine::updatePresenceDescriptor(const char* id, const char* descriptorJson, bool forceBeacon) {
  m_groups->requests().updatePresenceDescriptor(id, descriptorJson, forceBeacon);
}

// ---- bridges -----------------------------------------------------------------------

void Engine::createBridge(const char* bridgeJson) { m_groups->bridges().createBridge(bridgeJson); }
void Engine::deleteBridge(const char* id) { m_groups->bridges().deleteBridge(id); }
void Engine::deleteAllBridges() { m_groups->bridges().deleteAllBridges(); }
void Engine::deleteAllBridgesWithNotification() { m_groups->bridges().deleteAllBridgesWithNotification(); }
// Bridges are looked up in the service's bridges object, separate from the group registry, so a
// group id is not searched for here and getGroupCount does not include bridges.
Bridge* Engine::getBridge(const std::string& id) const { return m_groups->bridges().getBridge(id); }
size_t Engine::getBridgeCount() const { return m_groups->bridges().getBridgeCount(); }

// ---- the time-line notifier: the same-named group events ----------------------------

void Engine::onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detailJson) {
  // The engine is only a relay for the time line: the call reaches the events object
  // synchronously, on the thread that raised it, with the JSON pointers untouched.
  m_groups->events().onGroupTimelineEventStarted(id, eventJson, detailJson);
}
void Engine::onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detailJson) {
  m_groups->events().onGroupTimelineEventUpdated(id, eventJson, detailJson);
}
void Engine::onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detailJson) {
  m_groups->events().onGroupTimelineEventEnded(id, eventJson, detailJson);
}
void Engine::onGroupTimelineGroomed(const char* id, const char* eventListJson, const char* detailJson) {
  m_groups->events().onGroupTimelineGroomed(id, eventListJson, detailJson);
}

// ---- the group service's steps in other areas ----------------------------------------

void Engine::unloadGroupTimeline(const std::string& groupId) {
  // Without a time-line manager there is nothing to unload, so the call does nothing.
  if (TimelineManager* const timelines = getTimelineManager()) {
    timelines->unloadGroupTimeline(groupId);
  }
}

// ---- the group engine's services ------------------------------------------------------

ReferenceHandle<Timeline> Engine::allocateTimeline(const std::string& groupId, const std::string& groupName) {
  TimelineManager* const timelines = getTimelineManager();
  if (timelines == nullptr) {
    // A null handle means that the engine has no time-line manager; the caller has to be able to
    // work without a time line.
    return nullptr;
  }
  return timelines->allocateTimeline(groupId, groupName);
}

// A recurring timer rides the housekeeping's wake-up where its interval fits.
uint64_t Engine::setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs, bool recurring) {
  if (recurring) {
    // A result of 0 means that the housekeeper declined, and the request falls through to a timer
    // of its own. By the rule in the housekeeper's header, with housekeeping every 1000 ms a check
    // of 250 ms can ride along, while one of 300 ms does not divide 1000 and is declined.
    if (const uint64_t check = m_housekeeper->setRecurringCheck(callback, context, intervalMs)) {
      return check;
    }
  }
  // One-shot timers always come here, as do declined recurring ones. The choice is made once, when
  // the timer is set: a timer placed here while the housekeeper is stopped does not move over when
  // it starts.
  return m_timerManager.setTimer(callback, context, static_cast<unsigned long long>(intervalMs), recurring);
}

void Engine::cancelTimer(uint64_t id) {
  // The id does not say who issued it, so the housekeeper is asked first and the timer manager
  // only gets ids the housekeeper does not know. This relies on the two handing out distinct ids;
  // with a shared number, the housekeeper's check would be cancelled in place of the timer.
  if (!m_housekeeper->cancelRecurringCheck(id)) {
    m_timerManager.cancelTimer(static_cast<unsigned long long>(id));
  }
}

void Engine::advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                            const std::string& txAddress, int txPort) {
  // The strings are captured by value because the task may run after the caller's references have
  // ended. The engine itself is captured as a bare pointer, so it must outlive its posted tasks.
  post("advertiseGroup", [this, id, type, rxAddress, rxPort, txAddress, txPort] {
    _internal_advertiseGroup(id, type, rxAddress, rxPort, txAddress, txPort);
  });
}

void Engine::unadvertiseGroup(const std::string& id) {
  post("unadvertiseGroup", [this, id] { _internal_unadvertiseGroup(id); });
}
