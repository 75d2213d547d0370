// The event interfaces through which the engine reports to the subscribers
// that the API layer installs. Detail texts may be null; a subscriber copies
// what it keeps, since texts live only for the call.
#pragma once

#include <cstdint>

#include "shared/timeline/IGroupTimelineEventNotifier.h"

class IEngineNotifications {
 public:
  virtual ~IEngineNotifications() = default;
  virtual void onEngineStarted(const char* detailJson) = 0;
  virtual void onEngineStopped(const char* detailJson) = 0;
  virtual void onEngineAudioDevicesRefreshed(const char* detailJson) = 0;
};

class IBridgeNotifications {
 public:
  virtual ~IBridgeNotifications() = default;
  virtual void onBridgeCreated(const char* bridgeId, const char* detailJson) = 0;
  virtual void onBridgeCreateFailed(const char* bridgeId, const char* detailJson) = 0;
  virtual void onBridgeDeleted(const char* bridgeId, const char* detailJson) = 0;
};

// Relay-link events, keyed by the relay's host.
class INexpostNotifications {
 public:
  virtual ~INexpostNotifications() = default;
  virtual void onNpLeafConnecting(const char* host, const char* detailJson) = 0;
  virtual void onNpLeafPausingConnectionAttempt(const char* host, const char* detailJson) = 0;
  virtual void onNpLeafConnected(const char* host, const char* detailJson) = 0;
  virtual void onNpLeafDisconnected(const char* host, const char* detailJson) = 0;
  virtual void onNpLeafRoundtripReport(const char* host, uint32_t roundtripMs, uint32_t rating,
                                       const char* detailJson) = 0;
};

class IAudioRecordingNotifications {
 public:
  virtual ~IAudioRecordingNotifications() = default;
  virtual void onAudioRecordingStarted(const char* recordingId, const char* detailJson) = 0;
  virtual void onAudioRecordingFailed(const char* recordingId, const char* detailJson) = 0;
  virtual void onAudioRecordingEnded(const char* recordingId, const char* detailJson) = 0;
};

// The group events; declared in engine/groups/GroupNotifications.h.
class IGroupNotifications;
