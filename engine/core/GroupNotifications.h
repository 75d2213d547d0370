// The group events, in the order the engine's subscribers implement them.
// Every operation takes the group id first and the detail JSON last (which
// may be null); texts and payload bytes live only for the call, so an
// implementation copies what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>

// Both ends of the re-posting share this interface: GroupEventReposter implements it to take
// reports, and calls it again on the subscriber from its task. Every operation is pure, so a new
// event must be added to each implementer. For an event generated from the table, the parameters
// must also fit a shape that has a copyOf and a deliver in the reposter.
class IGroupNotifications {
 public:
  // Lets an implementer be destroyed through this interface.
  virtual ~IGroupNotifications() = default;

  virtual void onGroupCreated(const char* id, const char* detailJson) = 0;
  virtual void onGroupCreateFailed(const char* id, const char* detailJson) = 0;
  virtual void onGroupDeleted(const char* id, const char* detailJson) = 0;
  // When a presence group connects, the reposter updates presence for every group after this call.
  virtual void onGroupConnected(const char* id, const char* detailJson) = 0;
  virtual void onGroupConnectFailed(const char* id, const char* detailJson) = 0;
  virtual void onGroupDisconnected(const char* id, const char* detailJson) = 0;
  // Through the reposter this alternates strictly with onGroupLeft: a second joined without a left
  // between them is not delivered.
  virtual void onGroupJoined(const char* id, const char* detailJson) = 0;
  virtual void onGroupJoinFailed(const char* id, const char* detailJson) = 0;
  // Delivered by the reposter only after a delivered joined.
  virtual void onGroupLeft(const char* id, const char* detailJson) = 0;
  // Paired with onGroupTxEnded in the same way, by a mark separate from the joined one.
  virtual void onGroupTxStarted(const char* id, const char* detailJson) = 0;
  virtual void onGroupTxEnded(const char* id, const char* detailJson) = 0;
  virtual void onGroupTxFailed(const char* id, const char* detailJson) = 0;
  virtual void onGroupTxUsurpedByPriority(const char* id, const char* detailJson) = 0;
  virtual void onGroupMaxTxTimeExceeded(const char* id, const char* detailJson) = 0;
  virtual void onGroupRxStarted(const char* id, const char* detailJson) = 0;
  virtual void onGroupRxEnded(const char* id, const char* detailJson) = 0;
  // The first of the events with a JSON text between the id and the detail; the reposter turns a
  // null text into an empty one.
  virtual void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* detailJson) = 0;
  virtual void onGroupRxMuted(const char* id, const char* detailJson) = 0;
  virtual void onGroupRxUnmuted(const char* id, const char* detailJson) = 0;
  virtual void onGroupTxMuted(const char* id, const char* detailJson) = 0;
  virtual void onGroupTxUnmuted(const char* id, const char* detailJson) = 0;
  // The only event that carries a count, passed on as reported.
  virtual void onGroupMembershipCountChanged(const char* id, size_t count, const char* detailJson) = 0;
  virtual void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
  virtual void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
  virtual void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* detailJson) = 0;
  // The reposter calls this before it makes the asset's group, and not at all when a group of that
  // id exists or the JSON cannot be read.
  virtual void onGroupAssetDiscovered(const char* id, const char* groupJson, const char* detailJson) = 0;
  // Re-posted only while a group of that id exists.
  virtual void onGroupAssetRediscovered(const char* id, const char* groupJson, const char* detailJson) = 0;
  // The group is still there during this call; afterwards the reposter deletes it if it was made
  // from the asset.
  virtual void onGroupAssetUndiscovered(const char* id, const char* groupJson, const char* detailJson) = 0;
  virtual void onGroupBlobSent(const char* id, const char* detailJson) = 0;
  virtual void onGroupBlobSendFailed(const char* id, const char* detailJson) = 0;
  // Re-posted only when the blob info can be read and does not name another node as its target.
  // With size 0 the data pointer may be null.
  virtual void onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* data, size_t size,
                                   const char* detailJson) = 0;
  virtual void onGroupRtpSent(const char* id, const char* detailJson) = 0;
  virtual void onGroupRtpSendFailed(const char* id, const char* detailJson) = 0;
  // A re-posted payload is a copy owned by the task and freed after the call; test size before
  // reading, as the pointer may be null when it is 0.
  virtual void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* payload, size_t size,
                                  const char* detailJson) = 0;
  virtual void onGroupRawSent(const char* id, const char* detailJson) = 0;
  virtual void onGroupRawSendFailed(const char* id, const char* detailJson) = 0;
  // The one event with bytes but no JSON text, so it needs its own shape in the reposter.
  virtual void onGroupRawReceived(const char* id, const uint8_t* data, size_t size, const char* detailJson) = 0;
  virtual void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detailJson) = 0;
  virtual void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detailJson) = 0;
  virtual void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detailJson) = 0;
  virtual void onGroupTimelineReport(const char* id, const char* reportJson, const char* detailJson) = 0;
  // A failed report has no report text, so it takes only the id and the detail, as do the other
  // two failed reports below.
  virtual void onGroupTimelineReportFailed(const char* id, const char* detailJson) = 0;
  virtual void onGroupTimelineGroomed(const char* id, const char* eventListJson, const char* detailJson) = 0;
  virtual void onGroupHealthReport(const char* id, const char* healthReportJson, const char* detailJson) = 0;
  virtual void onGroupHealthReportFailed(const char* id, const char* detailJson) = 0;
  virtual void onGroupStatsReport(const char* id, const char* statsJson, const char* detailJson) = 0;
  virtual void onGroupStatsReportFailed(const char* id, const char* detailJson) = 0;
  // Left comes before right; both are int, so the compiler will not notice a swap. The reposter
  // passes them on without a range check.
  virtual void onGroupRxVolumeChanged(const char* id, int leftLevelPerc, int rightLevelPerc,
                                      const char* detailJson) = 0;
  virtual void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* detailJson) = 0;
  virtual void onGroupReconfigured(const char* id, const char* detailJson) = 0;
  virtual void onGroupReconfigurationFailed(const char* id, const char* detailJson) = 0;
};
