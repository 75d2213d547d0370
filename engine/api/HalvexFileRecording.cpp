// The file-recording exports: each checks that the engine is started, copies
// its text, writes its debug line and posts one task named after itself to
// "apiCallQ", where the engine carries the request out on its own queue.
#include <string>
#include <utility>

#include "engine/api/HalvexInterface.h"
#include "engine/core/Engine.h"
#include "halvex/Halvex.h"
#include "shared/log/Logger.h"
#include "shared/runtime/TaskExecutor.h"

namespace {

// 0 when the call may go on, else -2 or -5 with the guard's warning.
int32_t refusal(const char* exportName) {
  if (!HalvexApi::checkInitialized(exportName)) {
    return HALVEX_RESULT_NOT_INITIALIZED;
  }
  if (!HalvexApi::checkStarted(exportName)) {
    return HALVEX_RESULT_NOT_STARTED;
  }
  return HALVEX_RESULT_OK;
}

// -2 when the call queue went meanwhile (a shutdown on another thread).
template <typename Work>
int32_t postToEngine(const char* exportName, Work work) {
  const ApiQueue calls = HalvexApi::callQueue();
  if (!calls) {
    return HALVEX_RESULT_NOT_INITIALIZED;
  }
  calls->submit(exportName, [work = std::move(work)] {
    if (Engine* engine = g_engine.load()) {
      work(*engine);
    }
  });
  return HALVEX_RESULT_OK;
}

}  // namespace

HALVEX_API int32_t halvexBeginFileRecording(const char* fileRecordingRequestJson) {
  return HalvexApi::guarded("halvexBeginFileRecording", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t refused = refusal("halvexBeginFileRecording");
    if (refused != HALVEX_RESULT_OK) {
      return refused;
    }
    std::string request = HalvexApi::orEmpty(fileRecordingRequestJson);
    g_logger->d(kApiTag, "halvexBeginFileRecording(%s)", request.c_str());
    return postToEngine("halvexBeginFileRecording", [request = std::move(request)](Engine& engine) {
      engine.beginFileRecording(request.c_str());
    });
  });
}

HALVEX_API int32_t halvexEndFileRecording(const char* recordingId) {
  return HalvexApi::guarded("halvexEndFileRecording", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t refused = refusal("halvexEndFileRecording");
    if (refused != HALVEX_RESULT_OK) {
      return refused;
    }
    std::string id = HalvexApi::orEmpty(recordingId);
    g_logger->d(kApiTag, "halvexEndFileRecording(%s)", id.c_str());
    return postToEngine("halvexEndFileRecording",
                        [id = std::move(id)](Engine& engine) { engine.endFileRecording(id.c_str()); });
  });
}
