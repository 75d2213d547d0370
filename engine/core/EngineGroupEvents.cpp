// The re-posting of group, time-line and recording reports. A report may come
// from any thread, often from inside a group's own task: it is copied and
// posted as a task named after the event, so every event reaches the
// subscriber on "engineMainQ", in the order reported, after the operation
// that caused it has finished.
#include <vector>

#include "engine/core/Engine.h"
#include "engine/groups/Group.h"
#include "shared/config/BlobAndRtpHeader.h"
#include "shared/log/Logger.h"

namespace {

// Runs in the lambda captures, on the reporting thread, so no task keeps a pointer into the
// reporter's memory. Null becomes an empty text, which is why a subscriber is not handed a null
// detail.
std::string copyText(const char* text) { return text != nullptr ? text : ""; }

// A null pointer gives an empty vector whatever the size says; otherwise size bytes must be
// readable at data. For an empty vector data() may be null, so a receiver has to go by the size
// and not by the pointer.
std::vector<uint8_t> copyBytes(const uint8_t* data, size_t size) {
  return data != nullptr ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

}  // namespace

// Several threads report; a report without an id names no group and is
// dropped rather than copied from null.
bool Engine::acceptReport(const char* event, const char* id) {
  // Tested before posting because the captures build a std::string from the id, which is undefined
  // for null. Only null is refused: an empty id passes and is left to the group lookup in the
  // task.
  if (id == nullptr) {
    g_logger->e(kLogTag, "%s reported without a group id", event);
    return false;
  }
  return true;
}

// The common path of the plain events: check the id, copy the texts, post, then look up the group
// and call the subscriber's method given by deliverTo. The checks on group and subscriber wait for
// the task because both are read on the queue, not on the reporting thread.
void Engine::repost(const char* event, const char* id, const char* detailJson, PlainGroupEvent_t deliverTo,
                    bool signpost) {
  if (!acceptReport(event, id)) {
    return;
  }
  // The event name is captured as a bare pointer and used when the task runs, so it must be a
  // string literal or live as long as one. The id and detail are copied.
  post(event, [this, event, deliverTo, signpost, id = std::string(id), detail = copyText(detailJson)] {
    // The lookup is made at delivery, not at the report. If a task ahead in the queue deletes the
    // group, the event is dropped here without a log line.
    Group* const group = getGroup(id);
    if (group == nullptr) {
      return;
    }
    // Stands before the subscriber test, so the trace shows the event even when nobody is
    // subscribed.
    if (signpost) {
      g_logger->signpostEvent(group, kLogTag, "%s", event);
    }
    if (m_groupSubscriber != nullptr) {
      (m_groupSubscriber->*deliverTo)(id.c_str(), detail.c_str());
    }
  });
}

// Like repost, with one more text between id and detail and no signpost. The group must still
// exist when the task runs; repostReport is the variant without that condition.
void Engine::repostText(const char* event, const char* id, const char* text, const char* detailJson,
                        TextGroupEvent_t deliverTo) {
  if (!acceptReport(event, id)) {
    return;
  }
  post(event, [this, deliverTo, id = std::string(id), text = copyText(text), detail = copyText(detailJson)] {
    if (getGroup(id) != nullptr && m_groupSubscriber != nullptr) {
      (m_groupSubscriber->*deliverTo)(id.c_str(), text.c_str(), detail.c_str());
    }
  });
}

// Makes no group lookup, so a closing report, such as the end of a time-line event, still reaches
// the subscriber if its group was deleted while the task waited.
void Engine::repostReport(const char* event, const char* id, const char* text, const char* detailJson,
                          TextGroupEvent_t deliverTo) {
  if (!acceptReport(event, id)) {
    return;
  }
  // Written on the reporting thread before the post, so the log shows the report even if its task
  // is never run. A null text is replaced because %s must not be given a null pointer.
  g_logger->d(kLogTag, "{%p} %s %s, '%s'", static_cast<void*>(this), event, id, text != nullptr ? text : "");
  post(event, [this, deliverTo, id = std::string(id), text = copyText(text), detail = copyText(detailJson)] {
    if (m_groupSubscriber != nullptr) {
      (m_groupSubscriber->*deliverTo)(id.c_str(), text.c_str(), detail.c_str());
    }
  });
}

// ---- the plain events ------------------------------------------------------------

void Engine::onGroupCreated(const char* id, const char* detailJson) {
  // Each of these handlers names its event twice: as the text that names the task and as the
  // method that receives it. All methods passed to repost have the same signature, so the compiler
  // does not notice a mismatched pair; change both together.
  repost("onGroupCreated", id, detailJson, &IGroupNotifications::onGroupCreated);
}
void Engine::onGroupCreateFailed(const char* id, const char* detailJson) {
  repost("onGroupCreateFailed", id, detailJson, &IGroupNotifications::onGroupCreateFailed);
}
void Engine::onGroupDeleted(const char* id, const char* detailJson) {
  // Subject to the same lookup as the others: the subscriber hears of the deletion only if
  // getGroup still finds the id when this task runs. The order of removal and report therefore
  // matters to whoever deletes a group.
  repost("onGroupDeleted", id, detailJson, &IGroupNotifications::onGroupDeleted);
}
void Engine::onGroupConnectFailed(const char* id, const char* detailJson) {
  repost("onGroupConnectFailed", id, detailJson, &IGroupNotifications::onGroupConnectFailed);
}
void Engine::onGroupDisconnected(const char* id, const char* detailJson) {
  repost("onGroupDisconnected", id, detailJson, &IGroupNotifications::onGroupDisconnected);
}
void Engine::onGroupJoinFailed(const char* id, const char* detailJson) {
  repost("onGroupJoinFailed", id, detailJson, &IGroupNotifications::onGroupJoinFailed);
}
void Engine::onGroupTxFailed(const char* id, const char* detailJson) {
  repost("onGroupTxFailed", id, detailJson, &IGroupNotifications::onGroupTxFailed);
}
void Engine::onGroupTxUsurpedByPriority(const char* id, const char* detailJson) {
  repost("onGroupTxUsurpedByPriority", id, detailJson, &IGroupNotifications::onGroupTxUsurpedByPriority);
}
void Engine::onGroupMaxTxTimeExceeded(const char* id, const char* detailJson) {
  repost("onGroupMaxTxTimeExceeded", id, detailJson, &IGroupNotifications::onGroupMaxTxTimeExceeded);
}
void Engine::onGroupRxStarted(const char* id, const char* detailJson) {
  // The last argument asks for a signpost. It is set for receive start and end and for the four
  // mute events; transmit start and end place theirs in their own handlers below.
  repost("onGroupRxStarted", id, detailJson, &IGroupNotifications::onGroupRxStarted, true);
}
void Engine::onGroupRxEnded(const char* id, const char* detailJson) {
  repost("onGroupRxEnded", id, detailJson, &IGroupNotifications::onGroupRxEnded, true);
}
void Engine::onGroupRxMuted(const char* id, const char* detailJson) {
  repost("onGroupRxMuted", id, detailJson, &IGroupNotifications::onGroupRxMuted, true);
}
void Engine::onGroupRxUnmuted(const char* id, const char* detailJson) {
  repost("onGroupRxUnmuted", id, detailJson, &IGroupNotifications::onGroupRxUnmuted, true);
}
void Engine::onGroupTxMuted(const char* id, const char* detailJson) {
  repost("onGroupTxMuted", id, detailJson, &IGroupNotifications::onGroupTxMuted, true);
}
void Engine::onGroupTxUnmuted(const char* id, const char* detailJson) {
  repost("onGroupTxUnmuted", id, detailJson, &IGroupNotifications::onGroupTxUnmuted, true);
}
void Engine::onGroupBlobSent(const char* id, const char* detailJson) {
  repost("onGroupBlobSent", id, detailJson, &IGroupNotifications::onGroupBlobSent);
}
void Engine::onGroupBlobSendFailed(const char* id, const char* detailJson) {
  repost("onGroupBlobSendFailed", id, detailJson, &IGroupNotifications::onGroupBlobSendFailed);
}
void Engine::onGroupRtpSent(const char* id, const char* detailJson) {
  repost("onGroupRtpSent", id, detailJson, &IGroupNotifications::onGroupRtpSent);
}
void Engine::onGroupRtpSendFailed(const char* id, const char* detailJson) {
  repost("onGroupRtpSendFailed", id, detailJson, &IGroupNotifications::onGroupRtpSendFailed);
}
void Engine::onGroupRawSent(const char* id, const char* detailJson) {
  repost("onGroupRawSent", id, detailJson, &IGroupNotifications::onGroupRawSent);
}
void Engine::onGroupRawSendFailed(const char* id, const char* detailJson) {
  repost("onGroupRawSendFailed", id, detailJson, &IGroupNotifications::onGroupRawSendFailed);
}
void Engine::onGroupTimelineReportFailed(const char* id, const char* detailJson) {
  repost("onGroupTimelineReportFailed", id, detailJson, &IGroupNotifications::onGroupTimelineReportFailed);
}
void Engine::onGroupHealthReportFailed(const char* id, const char* detailJson) {
  repost("onGroupHealthReportFailed", id, detailJson, &IGroupNotifications::onGroupHealthReportFailed);
}
void Engine::onGroupStatsReportFailed(const char* id, const char* detailJson) {
  repost("onGroupStatsReportFailed", id, detailJson, &IGroupNotifications::onGroupStatsReportFailed);
}
void Engine::onGroupReconfigured(const char* id, const char* detailJson) {
  repost("onGroupReconfigured", id, detailJson, &IGroupNotifications::onGroupReconfigured);
}
void Engine::onGroupReconfigurationFailed(const char* id, const char* detailJson) {
  repost("onGroupReconfigurationFailed", id, detailJson, &IGroupNotifications::onGroupReconfigurationFailed);
}

void Engine::onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* detailJson) {
  // Two texts of the same type follow the id, so swapping them would compile: the event's own text
  // goes first and the detail second, as in the subscriber's method.
  repostText("onGroupRxSpeakersChanged", id, talkersJson, detailJson, &IGroupNotifications::onGroupRxSpeakersChanged);
}
void Engine::onGroupTimelineReport(const char* id, const char* reportJson, const char* detailJson) {
  repostText("onGroupTimelineReport", id, reportJson, detailJson, &IGroupNotifications::onGroupTimelineReport);
}
void Engine::onGroupRxDtmf(const char* id, const char* dtmfJson, const char* detailJson) {
  repostText("onGroupRxDtmf", id, dtmfJson, detailJson, &IGroupNotifications::onGroupRxDtmf);
}

// Has its own task because a number does not fit the signatures that repost and repostText deliver
// to. The count is captured by value: changes to 3 and then 4 arrive as two events carrying 3 and
// 4, not as the latest count twice.
void Engine::onGroupMembershipCountChanged(const char* id, size_t count, const char* detailJson) {
  if (!acceptReport("onGroupMembershipCountChanged", id)) {
    return;
  }
  post("onGroupMembershipCountChanged", [this, id = std::string(id), count, detail = copyText(detailJson)] {
    if (getGroup(id) != nullptr && m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupMembershipCountChanged(id.c_str(), count, detail.c_str());
    }
  });
}

void Engine::onGroupRxVolumeChanged(const char* id, int leftLevelPerc, int rightLevelPerc, const char* detailJson) {
  if (!acceptReport("onGroupRxVolumeChanged", id)) {
    return;
  }
  const int32_t left = leftLevelPerc;
  const int32_t right = rightLevelPerc;
  // Every report gets a task of its own with the levels it was made with; nothing merges quick
  // changes, so the subscriber sees each step in order.
  post("onGroupRxVolumeChanged", [this, id = std::string(id), left, right, detail = copyText(detailJson)] {
    if (getGroup(id) != nullptr && m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupRxVolumeChanged(id.c_str(), left, right, detail.c_str());
    }
  });
}

// ---- the paired events -----------------------------------------------------------
// A flag changes only when the event is handed on, so reports made before
// the subscriber is installed leave the pair where it was.

void Engine::onGroupJoined(const char* id, const char* detailJson) {
  if (!acceptReport("onGroupJoined", id)) {
    return;
  }
  post("onGroupJoined", [this, id = std::string(id), detail = copyText(detailJson)] {
    Group* const group = getGroup(id);
    // markJoinNotified stands last so that && skips it when there is no group or no subscriber.
    // Moved forward, it would record a join that nobody was told of. When it returns false the
    // event is dropped.
    if (group != nullptr && m_groupSubscriber != nullptr && group->markJoinNotified()) {
      m_groupSubscriber->onGroupJoined(id.c_str(), detail.c_str());
    }
  });
}

void Engine::onGroupLeft(const char* id, const char* detailJson) {
  if (!acceptReport("onGroupLeft", id)) {
    return;
  }
  post("onGroupLeft", [this, id = std::string(id), detail = copyText(detailJson)] {
    Group* const group = getGroup(id);
    // Whether a leave is delivered depends on the group's own record, not on the report alone:
    // clearJoinNotified has to return true. It comes last for the same reason as the mark in
    // onGroupJoined.
    if (group != nullptr && m_groupSubscriber != nullptr && group->clearJoinNotified()) {
      m_groupSubscriber->onGroupLeft(id.c_str(), detail.c_str());
    }
  });
}

void Engine::onGroupTxStarted(const char* id, const char* detailJson) {
  if (!acceptReport("onGroupTxStarted", id)) {
    return;
  }
  post("onGroupTxStarted", [this, id = std::string(id), detail = copyText(detailJson)] {
    Group* const group = getGroup(id);
    if (group == nullptr) {
      return;
    }
    // Placed outside the pair check, so a start that markTxStartNotified turns down, or that has
    // no subscriber, is still seen in the trace. The trace may therefore hold more starts than the
    // subscriber was given.
    g_logger->signpostEvent(group, kLogTag, "onGroupTxStarted");
    if (m_groupSubscriber != nullptr && group->markTxStartNotified()) {
      m_groupSubscriber->onGroupTxStarted(id.c_str(), detail.c_str());
    }
  });
}

void Engine::onGroupTxEnded(const char* id, const char* detailJson) {
  if (!acceptReport("onGroupTxEnded", id)) {
    return;
  }
  post("onGroupTxEnded", [this, id = std::string(id), detail = copyText(detailJson)] {
    Group* const group = getGroup(id);
    if (group == nullptr) {
      return;
    }
    g_logger->signpostEvent(group, kLogTag, "onGroupTxEnded");
    // The subscriber test must stay in front of clearTxStartNotified: the flag is then left alone
    // while nobody listens.
    if (m_groupSubscriber != nullptr && group->clearTxStartNotified()) {
      m_groupSubscriber->onGroupTxEnded(id.c_str(), detail.c_str());
    }
  });
}

// A presence group that connects announces every group it may track, its
// own included, whether or not anyone listens.
void Engine::onGroupConnected(const char* id, const char* detailJson) {
  if (!acceptReport("onGroupConnected", id)) {
    return;
  }
  post("onGroupConnected", [this, id = std::string(id), detail = copyText(detailJson)] {
    Group* const group = getGroup(id);
    if (group == nullptr) {
      return;
    }
    // The subscriber is told first, so it knows of the connection before the presence updates
    // below are made. A missing subscriber skips only this call, not the updates.
    if (m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupConnected(id.c_str(), detail.c_str());
    }
    if (group->getType() == ConfigurationObjects::Group::gtPresence) {
      // The loop walks m_groupsById itself and passes a key out of it, so updatePresenceForGroup
      // must not add or remove groups while it runs.
      for (const auto& entry : m_groupsById) {
        updatePresenceForGroup(entry.first);
      }
    }
  });
}

// ---- nodes and assets --------------------------------------------------------------

void Engine::onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* detailJson) {
  if (!acceptReport("onGroupNodeDiscovered", id)) {
    return;
  }
  post("onGroupNodeDiscovered", [this, id = std::string(id), node = copyText(nodeJson), detail = copyText(detailJson)] {
    // Logged before the lookup, so the log also shows node events that are then dropped because
    // the group is gone or nobody is subscribed. The other two node handlers do the same.
    g_logger->d(kLogTag, "onGroupNodeDiscovered: %s", id.c_str());
    if (getGroup(id) != nullptr && m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupNodeDiscovered(id.c_str(), node.c_str(), detail.c_str());
    }
  });
}

void Engine::onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* detailJson) {
  if (!acceptReport("onGroupNodeRediscovered", id)) {
    return;
  }
  post("onGroupNodeRediscovered",
       [this, id = std::string(id), node = copyText(nodeJson), detail = copyText(detailJson)] {
         g_logger->d(kLogTag, "onGroupNodeRediscovered: %s", id.c_str());
         if (getGroup(id) != nullptr && m_groupSubscriber != nullptr) {
           m_groupSubscriber->onGroupNodeRediscovered(id.c_str(), node.c_str(), detail.c_str());
         }
       });
}

void Engine::onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* detailJson) {
  if (!acceptReport("onGroupNodeUndiscovered", id)) {
    return;
  }
  post("onGroupNodeUndiscovered",
       [this, id = std::string(id), node = copyText(nodeJson), detail = copyText(detailJson)] {
         g_logger->d(kLogTag, "onGroupNodeUndiscovered: %s", id.c_str());
         if (getGroup(id) != nullptr && m_groupSubscriber != nullptr) {
           m_groupSubscriber->onGroupNodeUndiscovered(id.c_str(), node.c_str(), detail.c_str());
         }
       });
}

// A new asset becomes a group, unless a group of its id is there already.
void Engine::onGroupAssetDiscovered(const char* id, const char* groupJson, const char* detailJson) {
  if (!acceptReport("onGroupAssetDiscovered", id)) {
    return;
  }
  post("onGroupAssetDiscovered", [this, id = std::string(id), text = copyText(groupJson)] {
    g_logger->d(kLogTag, "onGroupAssetDiscovered: %s", id.c_str());
    // Parsed only to check the text: the document is not used further, and the original text goes
    // to the subscriber and to createGroupFromAsset. The check comes before the lookup, so a
    // broken configuration is logged as an error even when the group exists.
    ConfigurationObjects::Group document;
    if (!document.deserialize(text.c_str())) {
      g_logger->e(kLogTag, "onGroupAssetDiscovered: %s cannot deserialize the group configuration", id.c_str());
      return;
    }
    // A repeated discovery ends here: the subscriber is not told again and the existing group is
    // left as it is, even if the new text differs.
    if (getGroup(id) != nullptr) {
      g_logger->w(kLogTag, "onGroupAssetDiscovered: %s already exists", id.c_str());
      return;
    }
    // The subscriber hears of the asset before the group is made. Reports that the creation sends
    // through the handlers above become later tasks, so they follow this call. The incoming detail
    // is not used; an empty text takes its place.
    if (m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupAssetDiscovered(id.c_str(), text.c_str(), "");
    }
    // Gets the configuration text and not the reported id. The id inside the text has to equal the
    // reported one, or later rediscovered and undiscovered reports will not find the group.
    createGroupFromAsset(text);
  });
}

void Engine::onGroupAssetRediscovered(const char* id, const char* groupJson, const char* detailJson) {
  if (!acceptReport("onGroupAssetRediscovered", id)) {
    return;
  }
  post("onGroupAssetRediscovered", [this, id = std::string(id), text = copyText(groupJson)] {
    g_logger->d(kLogTag, "onGroupAssetRediscovered: %s", id.c_str());
    // A rediscovery does not create anything: an unknown id is logged and dropped, and the text is
    // passed on without being parsed or applied to the existing group.
    if (getGroup(id) == nullptr) {
      g_logger->w(kLogTag, "onGroupAssetRediscovered: %s for an unknown group!", id.c_str());
      return;
    }
    if (m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupAssetRediscovered(id.c_str(), text.c_str(), "");
    }
  });
}

// Only a group made from the asset goes with it; an application's group of
// the same id stays.
void Engine::onGroupAssetUndiscovered(const char* id, const char* groupJson, const char* detailJson) {
  if (!acceptReport("onGroupAssetUndiscovered", id)) {
    return;
  }
  post("onGroupAssetUndiscovered", [this, id = std::string(id), text = copyText(groupJson)] {
    g_logger->d(kLogTag, "onGroupAssetUndiscovered: %s", id.c_str());
    if (getGroup(id) == nullptr) {
      g_logger->d(kLogTag, "onGroupAssetUndiscovered: %s for an unknown group!", id.c_str());
      return;
    }
    // Told before the deletion, while the group can still be found by its id. An application's
    // group of the same id is reported too, although it is not deleted.
    if (m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupAssetUndiscovered(id.c_str(), text.c_str(), "");
    }
    // m_assetGroupIds decides whose group it is. The id handed to deleteGroup is the task's own
    // copy, so it stays valid while the group and its entries are being removed.
    if (m_assetGroupIds.count(id) != 0) {
      deleteGroup(id.c_str());
    } else {
      g_logger->d(kLogTag, "onGroupAssetUndiscovered: %s was not made from the asset and stays", id.c_str());
    }
  });
}

// ---- received payloads -----------------------------------------------------------
// The payload copy lives in the task: freed after delivery, when the event is
// dropped, and when the queue drops the task.

void Engine::onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* data, size_t size,
                                 const char* detailJson) {
  if (!acceptReport("onGroupBlobReceived", id)) {
    return;
  }
  // The bytes are copied before the post because the reporter's buffer need only last for the
  // call. The task owns the copy and lends it by reference to _internal_onGroupBlobReceived.
  post("onGroupBlobReceived", [this, id = std::string(id), info = copyText(blobInfoJson),
                               bytes = copyBytes(data, size), detail = copyText(detailJson)] {
    _internal_onGroupBlobReceived(id, info, bytes, detail);
  });
}

// A blob addressed to another node (a valid, non-zero node id not ours) is
// not this node's to deliver.
void Engine::_internal_onGroupBlobReceived(const std::string& id, const std::string& info,
                                           const std::vector<uint8_t>& data, const std::string& detail) {
  // Runs on the queue and drops the blob at the first test that fails: group known, info readable,
  // target acceptable. Only then is the subscriber looked at.
  g_logger->d(kLogTag, "onGroupBlobReceived: %s", id.c_str());
  if (getGroup(id) == nullptr) {
    g_logger->e(kLogTag, "onGroupBlobReceived: %s for an unknown group!", id.c_str());
    return;
  }
  ConfigurationObjects::BlobInfo blobInfo;
  if (!blobInfo.deserialize(info.c_str())) {
    g_logger->w(kLogTag, "onGroupBlobReceived: %s cannot deserialize blob info", id.c_str());
    return;
  }
  // Only a target that parses, is not the null id and differs from m_nodeId stops the delivery,
  // and it does so without a log line. An empty target, one that does not parse, a null id and our
  // own id all go on to the subscriber.
  if (!blobInfo.target.empty()) {
    _HalvexNodeId_t target{};
    if (Utils::nodeIdFromString(blobInfo.target.c_str(), &target) && !Utils::isNullNodeId(&target) &&
        Utils::compareNodeId(&target, &m_nodeId) != 0) {
      return;
    }
  }
  if (m_groupSubscriber != nullptr) {
    // The texts and bytes belong to the task and are freed when it ends, so a subscriber that
    // needs them later has to copy them during the call. The info is passed as it arrived, not
    // rebuilt from the parsed object.
    m_groupSubscriber->onGroupBlobReceived(id.c_str(), info.c_str(), data.data(), data.size(), detail.c_str());
  }
}

void Engine::onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* payload, size_t size,
                                const char* detailJson) {
  if (!acceptReport("onGroupRtpReceived", id)) {
    return;
  }
  // Unlike the blob's info, the header text is not parsed here: it reaches the subscriber unread,
  // and no target is checked.
  post("onGroupRtpReceived", [this, id = std::string(id), header = copyText(rtpHeaderJson),
                              bytes = copyBytes(payload, size), detail = copyText(detailJson)] {
    g_logger->d(kLogTag, "onGroupRtpReceived: %s", id.c_str());
    if (getGroup(id) == nullptr) {
      g_logger->e(kLogTag, "onGroupRtpReceived: %s for an unknown group!", id.c_str());
      return;
    }
    if (m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupRtpReceived(id.c_str(), header.c_str(), bytes.data(), bytes.size(), detail.c_str());
    }
  });
}

void Engine::onGroupRawReceived(const char* id, const uint8_t* data, size_t size, const char* detailJson) {
  if (!acceptReport("onGroupRawReceived", id)) {
    return;
  }
  post("onGroupRawReceived", [this, id = std::string(id), bytes = copyBytes(data, size), detail = copyText(detailJson)] {
    g_logger->d(kLogTag, "onGroupRawReceived: %s", id.c_str());
    // An unknown group is logged as an error for received payloads, while repost drops its events
    // silently.
    if (getGroup(id) == nullptr) {
      g_logger->e(kLogTag, "onGroupRawReceived: %s for an unknown group!", id.c_str());
      return;
    }
    if (m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupRawReceived(id.c_str(), bytes.data(), bytes.size(), detail.c_str());
    }
  });
}

// ---- reports delivered whether or not the group is still there -------------------------

void Engine::onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detailJson) {
  // The handlers from here to onGroupStatsReport use repostReport, so moving one to repostText
  // would lose the reports whose group is deleted before the task runs. The failure counterparts
  // above go through repost and do need the group.
  repostReport("onGroupTimelineEventStarted", id, eventJson, detailJson,
               &IGroupNotifications::onGroupTimelineEventStarted);
}
void Engine::onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detailJson) {
  repostReport("onGroupTimelineEventUpdated", id, eventJson, detailJson,
               &IGroupNotifications::onGroupTimelineEventUpdated);
}
void Engine::onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detailJson) {
  repostReport("onGroupTimelineEventEnded", id, eventJson, detailJson, &IGroupNotifications::onGroupTimelineEventEnded);
}
void Engine::onGroupTimelineGroomed(const char* id, const char* eventListJson, const char* detailJson) {
  repostReport("onGroupTimelineGroomed", id, eventListJson, detailJson, &IGroupNotifications::onGroupTimelineGroomed);
}
void Engine::onGroupHealthReport(const char* id, const char* healthReportJson, const char* detailJson) {
  repostReport("onGroupHealthReport", id, healthReportJson, detailJson, &IGroupNotifications::onGroupHealthReport);
}
void Engine::onGroupStatsReport(const char* id, const char* statsJson, const char* detailJson) {
  repostReport("onGroupStatsReport", id, statsJson, detailJson, &IGroupNotifications::onGroupStatsReport);
}

// ---- recordings ----------------------------------------------------------------------

void Engine::onAudioRecordingStarted(const char* recordingId, const char* detailJson) {
  // Recordings have no group, so neither acceptReport nor getGroup is asked, and a null id arrives
  // as an empty text. A begin request waits only for its own task, and this one is posted from
  // within it, so the request may return before the subscriber is told.
  post("onAudioRecordingStarted", [this, id = copyText(recordingId), detail = copyText(detailJson)] {
    if (m_recordingSubscriber != nullptr) {
      m_recordingSubscriber->onAudioRecordingStarted(id.c_str(), detail.c_str());
    }
  });
}

void Engine::onAudioRecordingFailed(const char* recordingId, const char* detailJson) {
  // A file recording that fails to start stays open until its end request, so this event can be
  // followed by onAudioRecordingEnded with the same id.
  post("onAudioRecordingFailed", [this, id = copyText(recordingId), detail = copyText(detailJson)] {
    if (m_recordingSubscriber != nullptr) {
      m_recordingSubscriber->onAudioRecordingFailed(id.c_str(), detail.c_str());
    }
  });
}

void Engine::onAudioRecordingEnded(const char* recordingId, const char* detailJson) {
  // The file recording code reports this after removing its entry and giving back the microphone,
  // so by the time the subscriber hears it the id is free for a new recording. Ending all open
  // recordings posts one such task for each.
  post("onAudioRecordingEnded", [this, id = copyText(recordingId), detail = copyText(detailJson)] {
    if (m_recordingSubscriber != nullptr) {
      m_recordingSubscriber->onAudioRecordingEnded(id.c_str(), detail.c_str());
    }
  });
}
