// The requests that drive one existing group (transmit, receive, mute,
// volume, rules, data out, RTP handlers, reports) and the presence updates
// across groups. Each request copies its arguments and posts a task named
// after itself to "engineMainQ", where it finds the group and hands the
// request on; a missing group gets a warning and, where the request has a
// failure event, that event.
//
// The requests are safe from any thread; the tasks run on "engineMainQ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/IGroupSet.h"

class GroupRequests {
 public:
  // The tag of the lines, the engine's.
  static constexpr const char* kLogTag = "Engine";

  // The service holding the groups; it outlives the requests.
  explicit GroupRequests(IGroupSet& groups) : m_groups(groups) {}
  GroupRequests(const GroupRequests&) = delete;
  GroupRequests& operator=(const GroupRequests&) = delete;

  void beginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags);
  void beginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson);
  // The end is delivered by the task; the group's own re-posted one is then
  // dropped.
  void endGroupTx(const char* id);
  void setGroupRxTag(const char* id, uint16_t tag);
  void muteGroupRx(const char* id);
  void unmuteGroupRx(const char* id);
  void muteGroupTx(const char* id);
  void unmuteGroupTx(const char* id);
  void setGroupRxVolume(const char* id, int32_t left, int32_t right);
  void setGroupRules(const char* id, const char* rulesJson);
  // The array (allocated with new[]) belongs to the task from the call on:
  // the group frees it after sending, the task when there is no such group,
  // the queue when it drops the task.
  void sendGroupBlob(const char* id, uint8_t* data, size_t size, const char* blobInfoJson);
  void sendGroupRtp(const char* id, uint8_t* payload, size_t size, const char* rtpHeaderJson);
  void sendGroupRaw(const char* id, uint8_t* data, size_t size, const char* rawJson);
  void registerGroupRtpHandler(const char* id, uint16_t payloadId);
  void unregisterGroupRtpHandler(const char* id, uint16_t payloadId);
  void onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc);
  // The group answers with its report; a missing group gets the failure
  // event, with no detail, straight from the task.
  void requestGroupHealthReport(const char* id);
  void requestGroupStatsReport(const char* id);

  // The group's joined, connected and muted state offered to every presence
  // group that tracks it.
  void updatePresenceForGroup(const std::string& id);
  // An empty id: every presence group.
  void updatePresenceDescriptor(const char* id, const char* descriptorJson, bool forceBeacon);

 private:
  // The failure of a transmit request for a group that is not there.
  void deliverNoSuchGroup(const std::string& id);
  void _internal_updatePresenceForGroup(const std::string& id);
  void _internal_updatePresenceDescriptor(const std::string& id, const std::string& text, bool forceBeacon);

  IGroupSet& m_groups;
};
