// The requests to one group and the presence updates: each copies its
// arguments and posts a task named after itself to "engineMainQ".
#include "engine/core/GroupRequests.h"

#include <memory>

#include "engine/groups/Group.h"
#include "engine/groups/GroupNotifications.h"
#include "shared/log/Logger.h"

using ConfigurationObjects::GroupTxDetail;

namespace {

// A null argument becomes an empty string, since building a std::string from a null pointer is
// undefined. Tasks therefore cannot tell a null id from an empty one, which matters in
// updatePresenceDescriptor, where empty selects every presence group.
std::string copyText(const char* text) { return text != nullptr ? text : ""; }

// The caller's send buffer, owned by the task (and its copies) until the
// group takes it; freed with the last copy when nobody did.
class OwnedBytes {
 public:
  // The post of the group set takes a std::function, which must be copyable, and a unique_ptr
  // captured directly would make the closure move-only. The shared_ptr around it lets copies of
  // the task share one owner, so the array is freed once however often the closure is copied.
  explicit OwnedBytes(uint8_t* data) : m_data(std::make_shared<std::unique_ptr<uint8_t[]>>(data)) {}
  // Const because the tasks are non-mutable lambdas, whose captures are const; the shared
  // unique_ptr can still be emptied through it. Releasing empties it for every copy, so a second
  // call returns null.
  uint8_t* release() const { return m_data->release(); }

 private:
  std::shared_ptr<std::unique_ptr<uint8_t[]>> m_data;
};

}  // namespace

// ---- transmit ----------------------------------------------------------------------

void GroupRequests::deliverNoSuchGroup(const std::string& id) {
  // Called from the two begin tasks only. The subscriber is read when the task runs, not when the
  // request was made, so one set or removed in between counts.
  IGroupNotifications* const subscriber = m_groups.getGroupSubscriber();
  if (subscriber == nullptr) {
    return;
  }
  GroupTxDetail detail;
  detail.id = id;
  detail.status = GroupTxDetail::tsNoSuchGroup;
  // Both strings are lent for the call only: the serialized detail is a temporary that dies at the
  // end of this statement, so a subscriber has to copy what it keeps.
  subscriber->onGroupTxFailed(id.c_str(), detail.serializeWrapped().c_str());
}

void GroupRequests::beginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags) {
  // The id is copied in the capture, on the caller's thread, because the caller's pointer may be
  // gone when the task runs. The group is looked up inside the task for the same reason: it may be
  // created or deleted between the request and its turn.
  m_groups.post("beginGroupTx", [this, id = copyText(id), txPriority, txFlags] {
    if (Group* const group = m_groups.findRequestedGroup("beginGroupTx", id)) {
      g_logger->d(kLogTag, "beginGroupTx/starting tx on group '%s' with priority %d", id.c_str(), txPriority);
      group->beginTx(txPriority, txFlags);
      return;
    }
    // Reached only without a group; findRequestedGroup has already logged the warning under the
    // operation's name. When the group exists, this task reports nothing itself.
    deliverNoSuchGroup(id);
  });
}

void GroupRequests::beginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson) {
  // The parameters travel as unparsed text, and null arrives at the group as an empty string. A
  // malformed text is therefore not noticed here, only a missing group is.
  m_groups.post("beginGroupTxAdvanced", [this, id = copyText(id), text = copyText(advancedTxParamsJson)] {
    if (Group* const group = m_groups.findRequestedGroup("beginGroupTxAdvanced", id)) {
      g_logger->d(kLogTag, "beginGroupTxAdvanced/starting tx on group '%s'", id.c_str());
      group->beginTxAdvanced(text.c_str());
      return;
    }
    deliverNoSuchGroup(id);
  });
}

void GroupRequests::endGroupTx(const char* id) {
  m_groups.post("endGroupTx", [this, id = copyText(id)] {
    // Unlike the two begin requests, a missing group yields only the warning and no event.
    if (Group* const group = m_groups.findRequestedGroup("endGroupTx", id)) {
      g_logger->d(kLogTag, "endGroupTx/ending tx on group '%s'", id.c_str());
      group->endTx(GroupTxDetail::tsEnded);
      // Must follow endTx, so that the subscriber hears of the end after the group was told to
      // stop. deliverTxEnded sends the event only if a start was delivered and not yet closed, so
      // ending twice, or ending without a start, reports nothing extra.
      m_groups.deliverTxEnded(*group);
    }
  });
}

// ---- receive, mute, volume, rules --------------------------------------------------

void GroupRequests::setGroupRxTag(const char* id, uint16_t tag) {
  // This request and the mute, volume and rules requests below share one pattern: look the group
  // up in the task, hand the values on, and leave a missing group at the warning from
  // findRequestedGroup, without an event.
  m_groups.post("setGroupRxTag", [this, id = copyText(id), tag] {
    if (Group* const group = m_groups.findRequestedGroup("setGroupRxTag", id)) {
      g_logger->d(kLogTag, "setGroupRxTag/set rx tag on group '%s'", id.c_str());
      group->setRxTag(tag);
    }
  });
}

void GroupRequests::muteGroupRx(const char* id) {
  m_groups.post("muteGroupRx", [this, id = copyText(id)] {
    if (Group* const group = m_groups.findRequestedGroup("muteGroupRx", id)) {
      g_logger->d(kLogTag, "muteGroupRx/mute rx on group '%s'", id.c_str());
      group->muteRx();
    }
  });
}

void GroupRequests::unmuteGroupRx(const char* id) {
  m_groups.post("unmuteGroupRx", [this, id = copyText(id)] {
    if (Group* const group = m_groups.findRequestedGroup("unmuteGroupRx", id)) {
      g_logger->d(kLogTag, "unmuteGroupRx/unmute rx on group '%s'", id.c_str());
      group->unmuteRx();
    }
  });
}

void GroupRequests::muteGroupTx(const char* id) {
  m_groups.post("muteGroupTx", [this, id = copyText(id)] {
    if (Group* const group = m_groups.findRequestedGroup("muteGroupTx", id)) {
      g_logger->d(kLogTag, "muteGroupTx/mute tx on group '%s'", id.c_str());
      group->muteTx();
    }
  });
}

void GroupRequests::unmuteGroupTx(const char* id) {
  m_groups.post("unmuteGroupTx", [this, id = copyText(id)] {
    if (Group* const group = m_groups.findRequestedGroup("unmuteGroupTx", id)) {
      g_logger->d(kLogTag, "unmuteGroupTx/unmute tx on group '%s'", id.c_str());
      group->unmuteTx();
    }
  });
}

void GroupRequests::setGroupRxVolume(const char* id, int32_t left, int32_t right) {
  m_groups.post("setGroupRxVolume", [this, id = copyText(id), left, right] {
    if (Group* const group = m_groups.findRequestedGroup("setGroupRxVolume", id)) {
      g_logger->d(kLogTag, "setGroupRxVolume/set rx volume on group '%s' : %d,%d", id.c_str(), left, right);
      // Both values are handed on as given, with no range check on the way, so negative or very
      // large numbers reach the group.
      group->setRxVolume(left, right);
    }
  });
}

void GroupRequests::setGroupRules(const char* id, const char* rulesJson) {
  m_groups.post("setGroupRules", [this, id = copyText(id), rules = copyText(rulesJson)] {
    if (Group* const group = m_groups.findRequestedGroup("setGroupRules", id)) {
      g_logger->d(kLogTag, "setGroupRules setting rules on group '%s'", id.c_str());
      // The pointer comes from the closure's own copy and is valid for this call only.
      group->setRules(rules.c_str());
    }
  });
}

// ---- data out ----------------------------------------------------------------------

void GroupRequests::sendGroupBlob(const char* id, uint8_t* data, size_t size, const char* blobInfoJson) {
  // OwnedBytes takes the array while the closure is being built, before post is called. If the
  // queue refuses the task, destroying the closure frees the array, so the caller must not free it
  // in any case.
  m_groups.post("sendGroupBlob",
                [this, id = copyText(id), bytes = OwnedBytes(data), size, info = copyText(blobInfoJson)] {
                  if (Group* const group = m_groups.findRequestedGroup("sendGroupBlob", id)) {
                    g_logger->d(kLogTag, "sendGroupBlob/send blob of %zu bytes on group '%s'", size, id.c_str());
                    // release is called only here, after the group was found. Without a group the
                    // array stays with the closure and is freed along with it. From this call on
                    // the group owns the array, and this task must not touch it again.
                    group->sendBlob(bytes.release(), size, info.c_str(), true, false);
                  }
                });
}

void GroupRequests::sendGroupRtp(const char* id, uint8_t* payload, size_t size, const char* rtpHeaderJson) {
  m_groups.post("sendGroupRtp",
                [this, id = copyText(id), bytes = OwnedBytes(payload), size, header = copyText(rtpHeaderJson)] {
                  if (Group* const group = m_groups.findRequestedGroup("sendGroupRtp", id)) {
                    g_logger->d(kLogTag, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'", size,
                                id.c_str());
                    group->sendRtp(bytes.release(), size, header.c_str(), true);
                  }
                });
}

void GroupRequests::sendGroupRaw(const char* id, uint8_t* data, size_t size, const char* rawJson) {
  // Only the array is taken over; id and rawJson are copied and stay the caller's.
  m_groups.post("sendGroupRaw", [this, id = copyText(id), bytes = OwnedBytes(data), size, text = copyText(rawJson)] {
    if (Group* const group = m_groups.findRequestedGroup("sendGroupRaw", id)) {
      g_logger->d(kLogTag, "sendGroupRaw/send raw payload of %zu bytes on group '%s'", size, id.c_str());
      group->sendRaw(bytes.release(), size, text.c_str(), true, false);
    }
  });
}

void GroupRequests::registerGroupRtpHandler(const char* id, uint16_t payloadId) {
  m_groups.post("registerGroupRtpHandler", [this, id = copyText(id), payloadId] {
    if (Group* const group = m_groups.findRequestedGroup("registerGroupRtpHandler", id)) {
      // The 16-bit id is widened to unsigned to match the %u of the format.
      g_logger->d(kLogTag, "registerGroupRtpHandler/register payload ID %u on group '%s'",
                  static_cast<unsigned>(payloadId), id.c_str());
      group->registerRtpHandler(payloadId);
    }
  });
}

void GroupRequests::unregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
  m_groups.post("unregisterGroupRtpHandler", [this, id = copyText(id), payloadId] {
    if (Group* const group = m_groups.findRequestedGroup("unregisterGroupRtpHandler", id)) {
      g_logger->d(kLogTag, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
                  static_cast<unsigned>(payloadId), id.c_str());
      group->unregisterRtpHandler(payloadId);
    }
  });
}

void GroupRequests::onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc) {
  m_groups.post("onNotifyGroupInboundRtpProcessorDrained", [this, id = copyText(id), ssrc] {
    // Uses getGroup rather than findRequestedGroup, so this task writes its own warning. The name
    // in these lines lacks the "Group" of the task's name, which matters when searching a log.
    Group* const group = m_groups.getGroup(id);
    if (group == nullptr) {
      g_logger->w(kLogTag, "onNotifyInboundRtpProcessorDrained '%s' not found", id.c_str());
      return;
    }
    g_logger->d(kLogTag, "onNotifyInboundRtpProcessorDrained on group '%s' for ssrc %u", id.c_str(),
                static_cast<unsigned>(ssrc));
    group->notifyInboundRtpProcessorDrained(ssrc);
  });
}

// ---- reports -----------------------------------------------------------------------

void GroupRequests::requestGroupHealthReport(const char* id) {
  std::string copy = copyText(id);
  // Logged on the caller's thread, before the task is queued, so the line shows when the report
  // was asked for. It has to come before the capture below, which moves the string away.
  g_logger->d(kLogTag, "{%p} requestGroupHealthReport %s", static_cast<void*>(this), copy.c_str());
  m_groups.post("requestGroupHealthReport", [this, copy = std::move(copy)] {
    if (Group* group = m_groups.getGroup(copy)) {
      group->generateHealthReport();
      return;
    }
    g_logger->w(kLogTag, "requestGroupHealthReport/group '%s' not found", copy.c_str());
    if (IGroupNotifications* const subscriber = m_groups.getGroupSubscriber()) {
      // Calls the subscriber directly with a null detail, whereas GroupService::deliver turns null
      // into an empty string. A subscriber must therefore accept a null detail for this event.
      subscriber->onGroupHealthReportFailed(copy.c_str(), nullptr);
    }
  });
}

void GroupRequests::requestGroupStatsReport(const char* id) {
  std::string copy = copyText(id);
  g_logger->d(kLogTag, "{%p} requestGroupStatsReport %s", static_cast<void*>(this), copy.c_str());
  // Same course as the health report: the copy is moved into the closure, an existing group
  // produces the report itself, and a missing one leads to a warning and a failure event with a
  // null detail.
  m_groups.post("requestGroupStatsReport", [this, copy = std::move(copy)] {
    if (Group* group = m_groups.getGroup(copy)) {
      group->generateStatsReport();
      return;
    }
    g_logger->w(kLogTag, "requestGroupStatsReport/group '%s' not found", copy.c_str());
    if (IGroupNotifications* const subscriber = m_groups.getGroupSubscriber()) {
      subscriber->onGroupStatsReportFailed(copy.c_str(), nullptr);
    }
  });
}

// ---- presence ----------------------------------------------------------------------

void GroupRequests::updatePresenceForGroup(const std::string& id) {
  // Capturing the reference by value copies the string, so the caller's id need not outlive the
  // call.
  m_groups.post("updatePresenceForGroup", [this, id] { _internal_updatePresenceForGroup(id); });
}

void GroupRequests::_internal_updatePresenceForGroup(const std::string& id) {
  Group* const group = m_groups.getGroup(id);
  // The group may have been deleted while the task waited; there is then no state to offer, and no
  // warning is due.
  if (group == nullptr) {
    return;
  }
  ConfigurationObjects::PresenceDescriptorGroupItem item;
  item.groupId = id;
  const ConfigurationObjects::Group& configuration = group->getConfiguration();
  // Muting and alias are filled in for audio groups only; other types keep the item's default
  // alias and never get the muted bit here.
  const bool audio = group->getType() == ConfigurationObjects::Group::gtAudio;
  // The states are independent bits joined by OR. An audio group that is joined and connected and
  // has outputMuted set in its configuration gets all three, even if isTxMuted is false.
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
  for (const auto& entry : m_groups.getGroupsById()) {
    Group* const presence = entry.second;
    // The question goes to the updated group, with the presence group's id as argument: it is the
    // group that knows which presence groups it belongs to.
    if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
        group->hasPresenceGroupAffinity(entry.first.c_str())) {
      // The item is a local shared by every matching presence group, so its address is valid only
      // during the call.
      presence->addGroupPresence(&item);
    }
  }
}

void GroupRequests::updatePresenceDescriptor(const char* id, const char* descriptorJson, bool forceBeacon) {
  m_groups.post("updatePresenceDescriptor", [this, id = copyText(id), text = copyText(descriptorJson), forceBeacon] {
    // A null id was turned into an empty one by copyText, so passing null also addresses every
    // presence group.
    _internal_updatePresenceDescriptor(id, text, forceBeacon);
  });
}

void GroupRequests::_internal_updatePresenceDescriptor(const std::string& id, const std::string& text,
                                                       bool forceBeacon) {
  ConfigurationObjects::PresenceDescriptor descriptor;
  // Parsed once before the walk, so a text that does not parse changes no group. The caller learns
  // of it only through the log.
  if (!descriptor.deserialize(text.c_str())) {
    g_logger->d(kLogTag, "updatePresenceDescriptor exception detected");
    return;
  }
  for (const auto& entry : m_groups.getGroupsById()) {
    // With id "p1" only the entry "p1" matches, and only if it is a presence group. An unknown id,
    // or that of another type, matches nothing and is passed over without warning or event.
    if (entry.second->getType() == ConfigurationObjects::Group::gtPresence && (id.empty() || entry.first == id)) {
      entry.second->updatePresenceDescriptor(&descriptor, forceBeacon);
    }
  }
}
