// The group operations: each request copies its arguments and posts a task
// named after itself to "engineMainQ", where it drives the Group and, where
// the request has a result of its own, reports it to the group subscriber.
#include <exception>
#include <memory>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/groups/Group.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"
#include "shared/timeline/TimelineManager.h"

using ConfigurationObjects::GroupCreationDetail;
using ConfigurationObjects::GroupReconfigurationDetail;
using ConfigurationObjects::GroupTxDetail;

namespace {

std::string copyText(const char* text) { return text != nullptr ? text : ""; }

// The caller's send buffer, owned by the task (and its copies) until the
// group takes it; freed with the last copy when nobody did.
class OwnedBytes {
 public:
  explicit OwnedBytes(uint8_t* data) : m_data(std::make_shared<std::unique_ptr<uint8_t[]>>(data)) {}
  uint8_t* release() const { return m_data->release(); }

 private:
  std::shared_ptr<std::unique_ptr<uint8_t[]>> m_data;
};

}  // namespace

// ---- look-ups ------------------------------------------------------------------

Group* Engine::getGroup(const std::string& id) const {
  const auto found = m_groupsById.find(id);
  return found != m_groupsById.end() ? found->second : nullptr;
}

Group* Engine::getGroup(uint64_t sequence) const {
  const auto found = m_groupsBySequence.find(sequence);
  return found != m_groupsBySequence.end() ? found->second : nullptr;
}

Group* Engine::findRequestedGroup(const char* operation, const std::string& id) const {
  Group* const group = getGroup(id);
  if (group == nullptr) {
    g_logger->w(kLogTag, "%s/group '%s' not found", operation, id.c_str());
  }
  return group;
}

void Engine::deliver(PlainGroupEvent_t event, const std::string& id, const char* detailJson) {
  if (m_groupSubscriber != nullptr) {
    (m_groupSubscriber->*event)(id.c_str(), detailJson != nullptr ? detailJson : "");
  }
}

// The end of a delivered transmission start, from the engine itself.
void Engine::deliverTxEnded(Group& group) {
  if (m_groupSubscriber == nullptr || !group.clearTxStartNotified()) {
    return;
  }
  GroupTxDetail detail;
  detail.id = group.getId();
  detail.status = GroupTxDetail::tsEnded;
  deliver(&IGroupNotifications::onGroupTxEnded, group.getId(), detail.serializeWrapped().c_str());
}

// ---- create ----------------------------------------------------------------------

void Engine::createGroup(const char* groupJson) {
  logArguments("void Engine::createGroup(const char *)", "Group", groupJson);
  post("createGroup", [this, text = copyText(groupJson)] { _internal_createGroup(text, false); });
}

void Engine::createGroupFromAsset(const std::string& text) {
  logArguments("void Engine::createGroup(const char *)", "Group", text.c_str());
  post("createGroup", [this, text] { _internal_createGroup(text, true); });
}

void Engine::_internal_createGroup(const std::string& text, bool fromAsset) {
  GroupCreationDetail detail;
  Group* group = nullptr;
  try {
    group = buildGroup(text, detail);
  } catch (const std::exception& failure) {
    g_logger->e(kLogTag, "createGroup/exception: %s", failure.what());
    group = nullptr;
  }
  if (group == nullptr) {
    deliver(&IGroupNotifications::onGroupCreateFailed, detail.id, detail.serializeWrapped().c_str());
    return;
  }
  m_groupsById[detail.id] = group;
  m_groupsBySequence[group->getSequenceNumber()] = group;
  if (fromAsset) {
    m_assetGroupIds.insert(detail.id);
  }
  detail.status = GroupCreationDetail::csOk;
  g_logger->d(kLogTag, "createGroup/created group '%s'", detail.id.c_str());
  deliver(&IGroupNotifications::onGroupCreated, detail.id, detail.serializeWrapped().c_str());
  updatePresenceForGroup(detail.id);
  wireUpBridges();
}

// The checks of a new group in their order; a refused group is destroyed
// here, before anything else can have seen it.
Group* Engine::buildGroup(const std::string& text, GroupCreationDetail& detail) {
  if (text.empty()) {
    detail.status = GroupCreationDetail::csEmptyConfiguration;
    return nullptr;
  }
  ConfigurationObjects::Group document;
  if (!document.deserialize(text.c_str())) {
    detail.status = GroupCreationDetail::csInvalidConfiguration;
    return nullptr;
  }
  if (!document.rtpProfileWasRead) {
    document.rtpProfile = m_policy.networking.rtpProfile;
  }
  detail.id = document.id;
  if (!document.nexposts.empty() && !document.nexpostCluster.nexposts.empty()) {
    detail.status = GroupCreationDetail::csConflictingRelays;
    return nullptr;
  }
  if (document.stickyTidHangSecs < 1) {
    document.stickyTidHangSecs = m_policy.internals.stickyTidHangSecs;
  }
  if (getGroup(document.id) != nullptr) {
    g_logger->e(kLogTag, "createGroup/group '%s' already exists", document.id.c_str());
    detail.status = GroupCreationDetail::csAlreadyExists;
    return nullptr;
  }
  ReferenceHandle<Group> group(new Group());
  group->setEngine(this);
  group->setTaskExecutor(m_queue);
  group->setId(document.id);
  group->setSequenceNumber(++m_groupSequence);
  if (document.interfaceName.empty()) {
    document.interfaceName = m_policy.networking.defaultNic;
  }
  if (document.type == ConfigurationObjects::Group::gtAudio && !resolveEncoderKey(document, detail)) {
    return nullptr;
  }
  GroupCreationDetail::CreationStatus_t status = GroupCreationDetail::csUndefined;
  if (!group->configure(&document, &status)) {
    g_logger->e(kLogTag, "createGroup/failed configuration");
    detail.status = status;
    return nullptr;
  }
  attachRelayLinks(*group, document);
  return group.detach();
}

bool Engine::resolveEncoderKey(ConfigurationObjects::Group& document, GroupCreationDetail& detail) {
  ConfigurationObjects::TxAudio& tx = document.txAudio;
  if (tx.enabled && (m_payloadManager == nullptr || !m_payloadManager->isSupportedEncoder(tx.encoder))) {
    g_logger->e(kLogTag, "encoder %d is not supported on this platform", static_cast<int>(tx.encoder));
    detail.status = GroupCreationDetail::csUnsupportedEncoder;
    return false;
  }
  tx.encoderKey = 0;
  if ((tx.encoder != ConfigurationObjects::TxAudio::ctNone || !tx.encoderName.empty()) && m_payloadManager) {
    tx.encoderKey = m_payloadManager->determineKey(tx.encoder, tx.encoderName.c_str());
  }
  if (tx.encoderKey == 0) {
    g_logger->e(kLogTag, "unsupported audio encoder %d/%s", static_cast<int>(tx.encoder), tx.encoderName.c_str());
    detail.status = GroupCreationDetail::csUnsupportedEncoder;
    return false;
  }
  return true;
}

// ---- delete ----------------------------------------------------------------------

void Engine::deleteGroup(const char* id) {
  post("deleteGroup", [this, id = copyText(id)] { _internal_deleteGroup(id); });
}

// Every delivered start gets its end, and every delivered join its leave,
// before the group's disconnection and deletion are reported.
void Engine::_internal_deleteGroup(const std::string& id) {
  Group* const group = getGroup(id);
  if (group == nullptr) {
    g_logger->d(kLogTag, "deleteGroup/group '%s' not found", id.c_str());
    return;
  }
  g_logger->d(kLogTag, "deleteGroup/deleting group '%s'", id.c_str());
  group->leave(false);
  if (getGroup(id) == group && m_groupSubscriber != nullptr) {
    deliverTxEnded(*group);
    if (group->clearJoinNotified()) {
      deliver(&IGroupNotifications::onGroupLeft, id, nullptr);
    }
    deliver(&IGroupNotifications::onGroupDisconnected, id, nullptr);
  }
  m_groupsBySequence.erase(group->getSequenceNumber());
  m_groupsById.erase(id);
  m_assetGroupIds.erase(id);
  releaseRelayLinks(*group);
  unloadGroupTimeline(id);
  for (const auto& entry : m_groupsById) {
    Group* const presence = entry.second;
    if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
        group->hasPresenceGroupAffinity(entry.first.c_str())) {
      presence->removeGroupPresence(id.c_str());
    }
  }
  // Bridged groups must stop feeding and being fed by the deleted one.
  wireUpBridges();
  group->clearBridgingTargets();
  group->__release_a_reference();
  deliver(&IGroupNotifications::onGroupDeleted, id, nullptr);
}

void Engine::unloadGroupTimeline(const std::string& groupId) {
  if (m_timelineManager != nullptr) {
    m_timelineManager->unloadGroupTimeline(groupId);
  }
}

// ---- reconfigure -------------------------------------------------------------------

void Engine::reconfigureGroup(const char* id, const char* groupJson) {
  post("reconfigureGroup",
       [this, id = copyText(id), text = copyText(groupJson)] { _internal_reconfigureGroup(id, text); });
}

void Engine::_internal_reconfigureGroup(const std::string& id, const std::string& text) {
  GroupReconfigurationDetail detail;
  detail.id = id;
  bool reconfigured = false;
  ConfigurationObjects::Group document;
  if (!document.deserialize(text.c_str())) {
    detail.status = GroupReconfigurationDetail::rsInvalidConfiguration;
  } else if (Group* const group = findRequestedGroup("reconfigureGroup", id)) {
    g_logger->d(kLogTag, "reconfigureGroup group '%s'", id.c_str());
    try {
      reconfigured = group->reconfigure(&document, &detail.status);
    } catch (const std::exception& failure) {
      g_logger->e(kLogTag, "reconfigureGroup/exception: %s", failure.what());
      reconfigured = false;
    }
  } else {
    detail.status = GroupReconfigurationDetail::rsNoSuchGroup;
  }
  deliver(reconfigured ? &IGroupNotifications::onGroupReconfigured : &IGroupNotifications::onGroupReconfigurationFailed,
          id, detail.serializeWrapped().c_str());
}

// ---- join and leave ----------------------------------------------------------------

void Engine::joinGroup(const char* id) {
  post("joinGroup", [this, id = copyText(id)] {
    if (Group* const group = findRequestedGroup("joinGroup", id)) {
      g_logger->d(kLogTag, "joinGroup/joining group '%s'", id.c_str());
      group->join();
    } else {
      deliver(&IGroupNotifications::onGroupJoinFailed, id, nullptr);
    }
  });
}

void Engine::leaveGroup(const char* id) {
  post("leaveGroup", [this, id = copyText(id)] { _internal_leaveGroup(id); });
}

// The leave is delivered now; the group's own re-posted one then finds the
// pair closed and is dropped.
void Engine::_internal_leaveGroup(const std::string& id) {
  Group* const group = getGroup(id);
  if (group == nullptr) {
    g_logger->d(kLogTag, "leaveGroup/group '%s' not found", id.c_str());
    return;
  }
  g_logger->d(kLogTag, "leaveGroup/leaving group '%s'", id.c_str());
  group->leave(true);
  if (m_groupSubscriber != nullptr && group->clearJoinNotified()) {
    deliver(&IGroupNotifications::onGroupLeft, id, nullptr);
  }
}

// ---- every group (the stop's tasks) ------------------------------------------------

// The ids are copied first: leaving and deleting change the map.
void Engine::leaveEveryGroup() {
  std::vector<std::string> ids;
  for (const auto& entry : m_groupsById) {
    ids.push_back(entry.first);
  }
  for (const std::string& id : ids) {
    _internal_leaveGroup(id);
  }
}

void Engine::deleteEveryGroup() {
  std::vector<std::string> ids;
  for (const auto& entry : m_groupsById) {
    ids.push_back(entry.first);
  }
  for (const std::string& id : ids) {
    _internal_deleteGroup(id);
  }
}

void Engine::deleteAllGroupsOnStop() {
  // Each deletion takes its group out of the map, so the walk ends.
  while (!m_groupsById.empty()) {
    const std::string id = m_groupsById.begin()->first;
    _internal_deleteGroup(id);
  }
  m_groupsById.clear();
  m_groupsBySequence.clear();
  m_assetGroupIds.clear();
}

// ---- transmit ----------------------------------------------------------------------

void Engine::beginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags) {
  post("beginGroupTx", [this, id = copyText(id), txPriority, txFlags] {
    if (Group* const group = findRequestedGroup("beginGroupTx", id)) {
      g_logger->d(kLogTag, "beginGroupTx/starting tx on group '%s' with priority %d", id.c_str(), txPriority);
      group->beginTx(txPriority, txFlags);
      return;
    }
    GroupTxDetail detail;
    detail.id = id;
    detail.status = GroupTxDetail::tsNoSuchGroup;
    deliver(&IGroupNotifications::onGroupTxFailed, id, detail.serializeWrapped().c_str());
  });
}

void Engine::beginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson) {
  post("beginGroupTxAdvanced", [this, id = copyText(id), text = copyText(advancedTxParamsJson)] {
    if (Group* const group = findRequestedGroup("beginGroupTxAdvanced", id)) {
      g_logger->d(kLogTag, "beginGroupTxAdvanced/starting tx on group '%s'", id.c_str());
      group->beginTxAdvanced(text.c_str());
      return;
    }
    GroupTxDetail detail;
    detail.id = id;
    detail.status = GroupTxDetail::tsNoSuchGroup;
    deliver(&IGroupNotifications::onGroupTxFailed, id, detail.serializeWrapped().c_str());
  });
}

// The end is delivered now; the group's own re-posted one is then dropped.
void Engine::endGroupTx(const char* id) {
  post("endGroupTx", [this, id = copyText(id)] {
    if (Group* const group = findRequestedGroup("endGroupTx", id)) {
      g_logger->d(kLogTag, "endGroupTx/ending tx on group '%s'", id.c_str());
      group->endTx(GroupTxDetail::tsEnded);
      deliverTxEnded(*group);
    }
  });
}

// ---- receive, mute, volume, rules --------------------------------------------------

void Engine::setGroupRxTag(const char* id, uint16_t tag) {
  post("setGroupRxTag", [this, id = copyText(id), tag] {
    if (Group* const group = findRequestedGroup("setGroupRxTag", id)) {
      g_logger->d(kLogTag, "setGroupRxTag/set rx tag on group '%s'", id.c_str());
      group->setRxTag(tag);
    }
  });
}

void Engine::muteGroupRx(const char* id) {
  post("muteGroupRx", [this, id = copyText(id)] {
    if (Group* const group = findRequestedGroup("muteGroupRx", id)) {
      g_logger->d(kLogTag, "muteGroupRx/mute rx on group '%s'", id.c_str());
      group->muteRx();
    }
  });
}

void Engine::unmuteGroupRx(const char* id) {
  post("unmuteGroupRx", [this, id = copyText(id)] {
    if (Group* const group = findRequestedGroup("unmuteGroupRx", id)) {
      g_logger->d(kLogTag, "unmuteGroupRx/unmute rx on group '%s'", id.c_str());
      group->unmuteRx();
    }
  });
}

void Engine::muteGroupTx(const char* id) {
  post("muteGroupTx", [this, id = copyText(id)] {
    if (Group* const group = findRequestedGroup("muteGroupTx", id)) {
      g_logger->d(kLogTag, "muteGroupTx/mute tx on group '%s'", id.c_str());
      group->muteTx();
    }
  });
}

void Engine::unmuteGroupTx(const char* id) {
  post("unmuteGroupTx", [this, id = copyText(id)] {
    if (Group* const group = findRequestedGroup("unmuteGroupTx", id)) {
      g_logger->d(kLogTag, "unmuteGroupTx/unmute tx on group '%s'", id.c_str());
      group->unmuteTx();
    }
  });
}

void Engine::setGroupRxVolume(const char* id, int32_t left, int32_t right) {
  post("setGroupRxVolume", [this, id = copyText(id), left, right] {
    if (Group* const group = findRequestedGroup("setGroupRxVolume", id)) {
      g_logger->d(kLogTag, "setGroupRxVolume/set rx volume on group '%s' : %d,%d", id.c_str(), left, right);
      group->setRxVolume(left, right);
    }
  });
}

void Engine::setGroupRules(const char* id, const char* rulesJson) {
  post("setGroupRules", [this, id = copyText(id), rules = copyText(rulesJson)] {
    if (Group* const group = findRequestedGroup("setGroupRules", id)) {
      g_logger->d(kLogTag, "setGroupRules setting rules on group '%s'", id.c_str());
      group->setRules(rules.c_str());
    }
  });
}

// ---- data out ----------------------------------------------------------------------

void Engine::sendGroupBlob(const char* id, uint8_t* data, size_t size, const char* blobInfoJson) {
  post("sendGroupBlob", [this, id = copyText(id), bytes = OwnedBytes(data), size, info = copyText(blobInfoJson)] {
    if (Group* const group = findRequestedGroup("sendGroupBlob", id)) {
      g_logger->d(kLogTag, "sendGroupBlob/send blob of %zu bytes on group '%s'", size, id.c_str());
      group->sendBlob(bytes.release(), size, info.c_str(), true, false);
    }
  });
}

void Engine::sendGroupRtp(const char* id, uint8_t* payload, size_t size, const char* rtpHeaderJson) {
  post("sendGroupRtp",
       [this, id = copyText(id), bytes = OwnedBytes(payload), size, header = copyText(rtpHeaderJson)] {
         if (Group* const group = findRequestedGroup("sendGroupRtp", id)) {
           g_logger->d(kLogTag, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'", size, id.c_str());
           group->sendRtp(bytes.release(), size, header.c_str(), true);
         }
       });
}

void Engine::sendGroupRaw(const char* id, uint8_t* data, size_t size, const char* rawJson) {
  post("sendGroupRaw", [this, id = copyText(id), bytes = OwnedBytes(data), size, text = copyText(rawJson)] {
    if (Group* const group = findRequestedGroup("sendGroupRaw", id)) {
      g_logger->d(kLogTag, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", size, id.c_str());
      group->sendRaw(bytes.release(), size, text.c_str(), true, false);
    }
  });
}

void Engine::registerGroupRtpHandler(const char* id, uint16_t payloadId) {
  post("registerGroupRtpHandler", [this, id = copyText(id), payloadId] {
    if (Group* const group = findRequestedGroup("registerGroupRtpHandler", id)) {
      g_logger->d(kLogTag, "registerGroupRtpHandler/register payload ID %u on group '%s'",
                  static_cast<unsigned>(payloadId), id.c_str());
      group->registerRtpHandler(payloadId);
    }
  });
}

void Engine::unregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
  post("unregisterGroupRtpHandler", [this, id = copyText(id), payloadId] {
    if (Group* const group = findRequestedGroup("unregisterGroupRtpHandler", id)) {
      g_logger->d(kLogTag, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
                  static_cast<unsigned>(payloadId), id.c_str());
      group->unregisterRtpHandler(payloadId);
    }
  });
}

void Engine::onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc) {
  post("onNotifyGroupInboundRtpProcessorDrained", [this, id = copyText(id), ssrc] {
    if (getGroup(id) == nullptr) {
      g_logger->w(kLogTag, "onNotifyInboundRtpProcessorDrained '%s' not found", id.c_str());
      return;
    }
    g_logger->d(kLogTag, "onNotifyInboundRtpProcessorDrained on group '%s' for ssrc %u", id.c_str(),
                static_cast<unsigned>(ssrc));
    getGroup(id)->notifyInboundRtpProcessorDrained(ssrc);
  });
}

// ---- presence ----------------------------------------------------------------------

void Engine::updatePresenceForGroup(const std::string& id) {
  post("updatePresenceForGroup", [this, id] { _internal_updatePresenceForGroup(id); });
}

void Engine::_internal_updatePresenceForGroup(const std::string& id) {
  Group* const group = getGroup(id);
  if (group == nullptr) {
    return;
  }
  ConfigurationObjects::PresenceDescriptorGroupItem item;
  item.groupId = id;
  const ConfigurationObjects::Group& configuration = group->getConfiguration();
  const bool audio = group->getType() == ConfigurationObjects::Group::gtAudio;
  if (group->isJoined()) {
    item.status |= ConfigurationObjects::PresenceDescriptorGroupItem::STATUS_JOINED;
  }
  if (group->isConnected()) {
    item.status |= ConfigurationObjects::PresenceDescriptorGroupItem::STATUS_CONNECTED;
  }
  if (audio && (group->isTxMuted() || configuration.audio.outputMuted)) {
    item.status |= ConfigurationObjects::PresenceDescriptorGroupItem::STATUS_MUTED;
  }
  if (audio) {
    item.alias = configuration.alias;
  }
  for (const auto& entry : m_groupsById) {
    Group* const presence = entry.second;
    if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
        group->hasPresenceGroupAffinity(entry.first.c_str())) {
      presence->addGroupPresence(&item);
    }
  }
}

void Engine::updatePresenceDescriptor(const char* id, const char* descriptorJson, bool forceBeacon) {
  post("updatePresenceDescriptor", [this, id = copyText(id), text = copyText(descriptorJson), forceBeacon] {
    _internal_updatePresenceDescriptor(id, text, forceBeacon);
  });
}

void Engine::_internal_updatePresenceDescriptor(const std::string& id, const std::string& text, bool forceBeacon) {
  ConfigurationObjects::PresenceDescriptor descriptor;
  if (!descriptor.deserialize(text.c_str())) {
    g_logger->d(kLogTag, "updatePresenceDescriptor exception detected");
    return;
  }
  for (const auto& entry : m_groupsById) {
    if (entry.second->getType() == ConfigurationObjects::Group::gtPresence && (id.empty() || entry.first == id)) {
      entry.second->updatePresenceDescriptor(&descriptor, forceBeacon);
    }
  }
}

// ---- the re-posted events' steps ---------------------------------------------------

void Engine::updatePresenceForEveryGroup() {
  for (const auto& entry : m_groupsById) {
    updatePresenceForGroup(entry.first);
  }
}

bool Engine::deleteAssetGroup(const std::string& id) {
  if (m_assetGroupIds.count(id) == 0) {
    return false;
  }
  deleteGroup(id.c_str());
  return true;
}

void Engine::onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detailJson) {
  m_groupEvents->onGroupTimelineEventStarted(id, eventJson, detailJson);
}
void Engine::onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detailJson) {
  m_groupEvents->onGroupTimelineEventUpdated(id, eventJson, detailJson);
}
void Engine::onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detailJson) {
  m_groupEvents->onGroupTimelineEventEnded(id, eventJson, detailJson);
}
void Engine::onGroupTimelineGroomed(const char* id, const char* eventListJson, const char* detailJson) {
  m_groupEvents->onGroupTimelineGroomed(id, eventListJson, detailJson);
}

// ---- the group engine's services ------------------------------------------------------

ReferenceHandle<Timeline> Engine::allocateTimeline(const std::string& groupId, const std::string& groupName) {
  if (m_timelineManager == nullptr) {
    return nullptr;
  }
  return m_timelineManager->allocateTimeline(groupId, groupName);
}

uint64_t Engine::setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs, bool recurring) {
  return m_timerManager.setTimer(callback, context, static_cast<unsigned long long>(intervalMs), recurring);
}

void Engine::cancelTimer(uint64_t id) { m_timerManager.cancelTimer(static_cast<unsigned long long>(id)); }

void Engine::advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                            const std::string& txAddress, int txPort) {
  post("advertiseGroup", [this, id, type, rxAddress, rxPort, txAddress, txPort] {
    _internal_advertiseGroup(id, type, rxAddress, rxPort, txAddress, txPort);
  });
}

void Engine::unadvertiseGroup(const std::string& id) {
  post("unadvertiseGroup", [this, id] { _internal_unadvertiseGroup(id); });
}
