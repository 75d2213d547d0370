// The bridge request exports: check, copy, log, post to "apiCallQ"; the
// task hands the copy to the engine of that moment.
#include <string>
#include <utility>

#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexRequests.h"
#include "engine/core/Engine.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"

namespace {

// The engine is looked up when the task runs, not when it is posted. If it is gone by then, the
// operation is dropped without a word to the caller, who already has HALVEX_RESULT_OK.
template <class Operation>
void postToEngine(const char* exportName, Operation operation) {
  HalvexApi::postRequest(exportName, [operation = std::move(operation)] {
    if (Engine* engine = g_engine.load()) {
      operation(*engine);
    }
  });
}

}  // namespace

extern "C" {

HALVEX_API int32_t halvexCreateBridge(const char* bridgeJson) {
  return HalvexApi::guarded("halvexCreateBridge", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexCreateBridge");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    // The task may run after this export has returned, when the caller's buffer may no longer
    // exist, so the task owns its own string.
    std::string copy = HalvexApi::orEmpty(bridgeJson);
    // Logs a fixed text in place of the JSON, unlike halvexDeleteBridge, which logs its id.
    g_logger->d(kApiTag, "halvexCreateBridge(%s)", kMaskedConfiguration);
    postToEngine("halvexCreateBridge",
                 [copy = std::move(copy)](Engine& engine) { engine.createBridge(copy.c_str()); });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexDeleteBridge(const char* id) {
  return HalvexApi::guarded("halvexDeleteBridge", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexDeleteBridge");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string copy = HalvexApi::orEmpty(id);
    // Logged before the post, because the next statement moves the string into the task.
    g_logger->d(kApiTag, "halvexDeleteBridge(%s)", copy.c_str());
    postToEngine("halvexDeleteBridge", [copy = std::move(copy)](Engine& engine) { engine.deleteBridge(copy.c_str()); });
    return HALVEX_RESULT_OK;
  });
}

}  // extern "C"
