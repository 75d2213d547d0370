// The application's callback table and the four subscribers through which
// the engine's events reach it. Each subscriber operation copies its
// arguments and posts one task, named after the event, to "apiNotificationQ";
// the task decides when it runs whether the application gets the event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/EngineNotifications.h"
#include "engine/groups/GroupNotifications.h"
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
  HALVEX_GROUP_EVENTS(HALVEX_GROUP_EVENT_OVERRIDE)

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
