// The platform exports that reach the engine: the queue watchdog, platform
// change notices and the audio device list.
#include <string>

#include "engine/api/EngineUse.h"
#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexRequests.h"
#include "engine/core/Engine.h"
#include "shared/log/Logger.h"
#include "shared/runtime/TaskExecutor.h"

extern "C" {

HALVEX_API int32_t halvexEnableWatchdog(int32_t enable) {
  return HalvexApi::guarded("halvexEnableWatchdog", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::initializedGuard("halvexEnableWatchdog");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    g_logger->d(kApiTag, "halvexEnableWatchdog(%d)", enable);
    // Ahead of the requests already waiting: a hang they cause is then watched.
    HalvexApi::postRequest(
        "halvexEnableWatchdog",
        [enabled = enable != 0] {
          if (Engine* engine = g_engine.load()) {
            engine->enableWatchdog(enabled);
          }
        },
        TaskExecutor::kFront);
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexPlatformNotifyChanges(const char* json) {
  return HalvexApi::guarded("halvexPlatformNotifyChanges", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::initializedGuard("halvexPlatformNotifyChanges");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string text = HalvexApi::orEmpty(json);
    g_logger->d(kApiTag, "halvexPlatformNotifyChanges()");
    HalvexApi::postRequest("halvexPlatformNotifyChanges", [text = std::move(text)] {
      if (Engine* engine = g_engine.load()) {
        engine->platformNotifyChanges(text.c_str());
      }
    });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexRefreshAudioDevices(void) {
  return HalvexApi::guarded("halvexRefreshAudioDevices", HALVEX_RESULT_GENERAL_FAILURE, [] {
    const int32_t guard = HalvexApi::startedGuard("halvexRefreshAudioDevices");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    g_logger->d(kApiTag, "halvexRefreshAudioDevices");
    HalvexApi::postRequest("halvexRefreshAudioDevices", [] {
      if (Engine* engine = g_engine.load()) {
        engine->refreshAudioDevices();
      }
    });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API const char* halvexGetAudioDevices(void) {
  return HalvexApi::guarded("halvexGetAudioDevices", "", [] {
    std::string& result = HalvexApi::clearedResultText();
    if (!HalvexApi::isInitialized()) {
      g_logger->w(kApiTag, "not initialized");
      return result.c_str();
    }
    // The list is made on the caller's thread while it waits: the hold keeps
    // a shutdown from deleting the engine meanwhile.
    const EngineUse engine("halvexGetAudioDevices");
    if (!engine) {
      return result.c_str();
    }
    // Waits for "engineMainQ"; the engine makes the list itself when it is
    // called on that queue (from a control callback), where it cannot wait.
    engine->getAudioDevicesJson(&result);
    return result.c_str();
  });
}

}  // extern "C"
