// The platform-service exports: guarded, copied and posted to "apiCallQ",
// whose task hands them to the engine.
#include "engine/api/HalvexDiscovery.h"

#include <functional>
#include <string>

#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexLogging.h"
#include "engine/api/HalvexRequests.h"
#include "engine/core/Engine.h"
#include "shared/log/Logger.h"

// Passes type and flags straight to the platform hook; nothing comes back to the caller, so a
// failed start cannot be seen here.
void PlatformHookServiceBrowser::beginServiceDiscovery(const char* serviceType, int32_t flags) {
  PlatformRequestBeginServiceDiscovery(serviceType, flags);
}

// The counterpart of beginServiceDiscovery; this class keeps no record of open browses, so pairing
// the two calls is left to the caller.
void PlatformHookServiceBrowser::endServiceDiscovery(const char* serviceType, int32_t flags) {
  PlatformRequestEndServiceDiscovery(serviceType, flags);
}

// Built on the first call, which C++ makes safe even when several threads arrive together; later
// calls return the same object.
PlatformHookServiceBrowser& platformServiceBrowser() {
  static PlatformHookServiceBrowser browser;
  return browser;
}

namespace {

// The task finds the engine when it runs; none (shut down meanwhile): nothing.
void post(const char* exportName, std::function<void(Engine&)> call) {
  // The function is moved into the task, so what it captured lives as long as the task does.
  // std::function needs a copyable callable, so captures must be copyable too, as the strings
  // below are.
  HalvexApi::postRequest(exportName, [call = std::move(call)] {
    if (Engine* engine = g_engine.load()) {
      call(*engine);
    }
  });
}

}  // namespace

extern "C" {

// HALVEX_RESULT_OK means that the request was passed on for posting, not that the engine has seen
// the service.
HALVEX_API int32_t halvexPlatformServiceDiscovered(const char* serviceId, const char* serviceJson) {
  return HalvexApi::guarded("halvexPlatformServiceDiscovered", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    const int32_t guard = HalvexApi::startedGuard("halvexPlatformServiceDiscovered");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    // Both texts are copied before the post, since the caller may free its own as soon as the
    // export returns.
    std::string id = HalvexApi::orEmpty(serviceId);
    std::string json = HalvexApi::orEmpty(serviceJson);
    // Must stay ahead of the post, which moves both strings away.
    g_logger->d(kApiTag, "halvexPlatformServiceDiscovered(%s, %s)", id.c_str(), json.c_str());
    post("halvexPlatformServiceDiscovered", [id = std::move(id), json = std::move(json)](Engine& engine) {
      engine.platformServiceDiscovered(id.c_str(), json.c_str());
    });
    return HALVEX_RESULT_OK;
  });
}

// Same path as halvexPlatformServiceDiscovered, but ends in a different engine call; nothing here
// checks that the id was reported earlier.
HALVEX_API int32_t halvexPlatformServiceRediscovered(const char* serviceId, const char* serviceJson) {
  return HalvexApi::guarded("halvexPlatformServiceRediscovered", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    const int32_t guard = HalvexApi::startedGuard("halvexPlatformServiceRediscovered");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string id = HalvexApi::orEmpty(serviceId);
    std::string json = HalvexApi::orEmpty(serviceJson);
    g_logger->d(kApiTag, "halvexPlatformServiceRediscovered(%s, %s)", id.c_str(), json.c_str());
    post("halvexPlatformServiceRediscovered", [id = std::move(id), json = std::move(json)](Engine& engine) {
      engine.platformServiceRediscovered(id.c_str(), json.c_str());
    });
    return HALVEX_RESULT_OK;
  });
}

// Only the id travels, so the engine has to find the service by it alone.
HALVEX_API int32_t halvexPlatformServiceUndiscovered(const char* serviceId) {
  return HalvexApi::guarded("halvexPlatformServiceUndiscovered", HALVEX_RESULT_GENERAL_FAILURE, [&]() -> int32_t {
    const int32_t guard = HalvexApi::startedGuard("halvexPlatformServiceUndiscovered");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string id = HalvexApi::orEmpty(serviceId);
    g_logger->d(kApiTag, "halvexPlatformServiceUndiscovered(%s)", id.c_str());
    // The c_str() pointer is valid only during the engine call, as the string goes with the task.
    post("halvexPlatformServiceUndiscovered",
                [id = std::move(id)](Engine& engine) { engine.platformServiceUndiscovered(id.c_str()); });
    return HALVEX_RESULT_OK;
  });
}

}  // extern "C"
