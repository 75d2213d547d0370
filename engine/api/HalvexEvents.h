// The application's callback table and the four subscribers through which
// the engine's events reach it. Each subscriber operation copies its
// arguments and posts one task, named after the event, to "apiNotificationQ";
// the task decides when it runs whether the application gets the event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/EngineNotifications.h"
#include "engine/core/GroupNotifications.h"
#include "halvex/Halvex.h"

class MyEngineNotifications : public IEngineNotifications {
 public:
  void onEngineStarted(const char* detailJson) override;
  void onEngineStopped(const char* detailJson) override;
  void onEngineAudioDevicesRefreshed(const char* detailJson) override;

  // The tag of this subscriber's debug lines.
  const char* const name = "MyEngineNotifications";
};

class MyGroupNotifications : public IGroupNotifications {
 public:
  void onGroupCreated(const char* id, const char* detailJson) override;
  void onGroupCreateFailed(const char* id, const char* detailJson) override;
  void onGroupDeleted(const char* id, const char* detailJson) override;
  void onGroupConnected(const char* id, const char* detailJson) override;
  void onGroupConnectFailed(const char* id, const char* detailJson) override;
  void onGroupDisconnected(const char* id, const char* detailJson) override;
  void onGroupJoined(const char* id, const char* detailJson) override;
  void onGroupJoinFailed(const char* id, const char* detailJson) override;
  void onGroupLeft(const char* id, const char* detailJson) override;
  void onGroupTxStarted(const char* id, const char* detailJson) override;
  void onGroupTxEnded(const char* id, const char* detailJson) override;
  void onGroupTxFailed(const char* id, const char* detailJson) override;
  void onGroupTxUsurpedByPriority(const char* id, const char* detailJson) override;
  void onGroupMaxTxTimeExceeded(const char* id, const char* detailJson) override;
  void onGroupRxStarted(const char* id, const char* detailJson) override;
  void onGroupRxEnded(const char* id, const char* detailJson) override;
  void onGroupRxSpeakersChanged(const char* id, const char* talkersJson, const char* detailJson) override;
  void onGroupRxMuted(const char* id, const char* detailJson) override;
  void onGroupRxUnmuted(const char* id, const char* detailJson) override;
  void onGroupTxMuted(const char* id, const char* detailJson) override;
  void onGroupTxUnmuted(const char* id, const char* detailJson) override;
  void onGroupMembershipCountChanged(const char* id, size_t count, const char* detailJson) override;
  void onGroupNodeDiscovered(const char* id, const char* nodeJson, const char* detailJson) override;
  void onGroupNodeRediscovered(const char* id, const char* nodeJson, const char* detailJson) override;
  void onGroupNodeUndiscovered(const char* id, const char* nodeJson, const char* detailJson) override;
  void onGroupAssetDiscovered(const char* id, const char* groupJson, const char* detailJson) override;
  void onGroupAssetRediscovered(const char* id, const char* groupJson, const char* detailJson) override;
  void onGroupAssetUndiscovered(const char* id, const char* groupJson, const char* detailJson) override;
  void onGroupBlobSent(const char* id, const char* detailJson) override;
  void onGroupBlobSendFailed(const char* id, const char* detailJson) override;
  void onGroupBlobReceived(const char* id, const char* blobInfoJson, const uint8_t* data, size_t size,
                           const char* detailJson) override;
  void onGroupRtpSent(const char* id, const char* detailJson) override;
  void onGroupRtpSendFailed(const char* id, const char* detailJson) override;
  void onGroupRtpReceived(const char* id, const char* rtpHeaderJson, const uint8_t* payload, size_t size,
                          const char* detailJson) override;
  void onGroupRawSent(const char* id, const char* detailJson) override;
  void onGroupRawSendFailed(const char* id, const char* detailJson) override;
  void onGroupRawReceived(const char* id, const uint8_t* data, size_t size, const char* detailJson) override;
  void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detailJson) override;
  void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detailJson) override;
  void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detailJson) override;
  void onGroupTimelineReport(const char* id, const char* reportJson, const char* detailJson) override;
  void onGroupTimelineReportFailed(const char* id, const char* detailJson) override;
  void onGroupTimelineGroomed(const char* id, const char* eventListJson, const char* detailJson) override;
  void onGroupHealthReport(const char* id, const char* healthReportJson, const char* detailJson) override;
  void onGroupHealthReportFailed(const char* id, const char* detailJson) override;
  void onGroupStatsReport(const char* id, const char* statsJson, const char* detailJson) override;
  void onGroupStatsReportFailed(const char* id, const char* detailJson) override;
  void onGroupRxVolumeChanged(const char* id, int leftLevelPerc, int rightLevelPerc,
                              const char* detailJson) override;
  void onGroupRxDtmf(const char* id, const char* dtmfJson, const char* detailJson) override;
  void onGroupReconfigured(const char* id, const char* detailJson) override;
  void onGroupReconfigurationFailed(const char* id, const char* detailJson) override;

  const char* const name = "MyGroupNotifications";
};

class MyBridgeNotifications : public IBridgeNotifications {
 public:
  void onBridgeCreated(const char* bridgeId, const char* detailJson) override;
  void onBridgeCreateFailed(const char* bridgeId, const char* detailJson) override;
  void onBridgeDeleted(const char* bridgeId, const char* detailJson) override;

  const char* const name = "MyBridgeNotifications";
};

class MyNexpostNotifications : public INexpostNotifications {
 public:
  void onNpLeafConnecting(const char* host, const char* detailJson) override;
  void onNpLeafPausingConnectionAttempt(const char* host, const char* detailJson) override;
  void onNpLeafConnected(const char* host, const char* detailJson) override;
  void onNpLeafDisconnected(const char* host, const char* detailJson) override;
  void onNpLeafRoundtripReport(const char* host, uint32_t roundtripMs, uint32_t rating,
                               const char* detailJson) override;

  const char* const name = "MyNexpostNotifications";
};

// The one instance of each, alive as long as the library is loaded; the
// lifecycle hands them to the engine as its subscribers.
extern MyEngineNotifications& g_en;
extern MyGroupNotifications& g_gn;
extern MyBridgeNotifications& g_bn;
extern MyNexpostNotifications& g_npn;
