// What the posted request exports share: their guards as result codes and
// the posting of a request task to "apiCallQ".
#pragma once

#include <cstdint>
#include <functional>

#include "engine/api/HalvexInterface.h"
#include "shared/runtime/TaskExecutor.h"

namespace HalvexApi {

// 0 when initialised, else -2 with the guard's warning.
inline int32_t initializedGuard(const char* exportName) {
  return checkInitialized(exportName) ? HALVEX_RESULT_OK : HALVEX_RESULT_NOT_INITIALIZED;
}

// 0 when started; -2 before initialisation, else -5, each with its warning.
inline int32_t startedGuard(const char* exportName) {
  if (!checkInitialized(exportName)) {
    return HALVEX_RESULT_NOT_INITIALIZED;
  }
  return checkStarted(exportName) ? HALVEX_RESULT_OK : HALVEX_RESULT_NOT_STARTED;
}

// Submits to "apiCallQ" (default submission unless flags say otherwise). A
// task the queue refuses, or discards at shutdown, is destroyed unrun, and
// with it everything it holds.
inline void postRequest(const char* name, std::function<void()> task, int flags = 0) {
  if (const ApiQueue calls = callQueue()) {
    calls->submit(name, std::move(task), flags);
  }
}

}  // namespace HalvexApi
