// The time-line request exports: check, copy, log, post to "apiCallQ"; the
// task hands the copies to the engine of that moment.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexLogging.h"
#include "engine/api/HalvexRequests.h"
#include "engine/core/Engine.h"
#include "shared/log/Logger.h"

namespace {

// The engine is looked up when the task runs, not when it is posted. If it has been deleted by
// then the request is dropped silently, although the export has already returned HALVEX_RESULT_OK.
template <class Operation>
void postToEngine(const char* exportName, Operation operation) {
  HalvexApi::postRequest(exportName, [operation = std::move(operation)]() mutable {
    if (Engine* engine = g_engine.load()) {
      operation(*engine);
    }
  });
}

// The caller's bytes, copied for a posted request; shared so that the task
// stays copyable, and freed with it when it never runs. Without bytes the
// size is 0 too, so that nothing downstream reads from null.
class TimelineBytes {
 public:
  TimelineBytes(const uint8_t* data, size_t size) {
    // Either condition alone leaves the object empty: null data with a size of 5 gives size 0 and
    // no buffer.
    if (data != nullptr && size != 0) {
      m_bytes = std::make_shared<std::unique_ptr<uint8_t[]>>(new uint8_t[size]);
      std::memcpy(m_bytes->get(), data, size);
      m_size = size;
    }
  }
  // Moves the buffer out of the holder that all copies share, so only the first call on any of
  // them gets the bytes and later ones get null. It can be const because the shared pointer itself
  // does not change.
  std::unique_ptr<uint8_t[]> take() const { return m_bytes ? std::move(*m_bytes) : nullptr; }
  size_t size() const { return m_size; }

 private:
  std::shared_ptr<std::unique_ptr<uint8_t[]>> m_bytes;
  size_t m_size = 0;
};

using EventOperation = void (Engine::*)(const char*, const char*, std::unique_ptr<uint8_t[]>, size_t);

// The common path of adding and updating an event, which differ only in the Engine method passed
// as operation. The state is checked first, so a refused request copies and posts nothing.
int32_t requestEvent(const char* exportName, const char* id, const char* eventJson, const uint8_t* data,
                     size_t size, EventOperation operation) {
  return HalvexApi::guarded(exportName, HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard(exportName);
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    // The task may run after this call has returned, when the caller's pointers need no longer be
    // valid, so it must own all it uses.
    std::string idCopy = HalvexApi::orEmpty(id);
    std::string jsonCopy = HalvexApi::orEmpty(eventJson);
    const TimelineBytes bytes(data, size);
    g_logger->d(kApiTag, "%s()", exportName);
    // The arguments of the engine call may be evaluated in either order. That does no harm,
    // because take() leaves the stored size unchanged.
    postToEngine(exportName, [idCopy = std::move(idCopy), jsonCopy = std::move(jsonCopy), bytes,
                              operation](Engine& engine) {
      (engine.*operation)(idCopy.c_str(), jsonCopy.c_str(), bytes.take(), bytes.size());
    });
    // Says that the request was posted, not that the engine accepted the event.
    return HALVEX_RESULT_OK;
  });
}

}  // namespace

extern "C" {

HALVEX_API int32_t halvexQueryGroupTimeline(const char* id, const char* queryJson) {
  return HalvexApi::guarded("halvexQueryGroupTimeline", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexQueryGroupTimeline");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string idCopy = HalvexApi::orEmpty(id);
    std::string queryCopy = HalvexApi::orEmpty(queryJson);
    // Has to come before the post, which moves both strings into the task and leaves nothing
    // dependable to log.
    g_logger->d(kApiTag, "halvexQueryGroupTimeline(%s, %s)", idCopy.c_str(), queryCopy.c_str());
    postToEngine("halvexQueryGroupTimeline",
                 [idCopy = std::move(idCopy), queryCopy = std::move(queryCopy)](Engine& engine) {
                   engine.requestGroupTimelineReport(idCopy.c_str(), queryCopy.c_str());
                 });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexAddGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* data,
                                               size_t size) {
  return requestEvent("halvexAddGroupTimelineEvent", id, eventJson, data, size, &Engine::addGroupTimelineEvent);
}

HALVEX_API int32_t halvexUpdateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* data,
                                                  size_t size) {
  return requestEvent("halvexUpdateGroupTimelineEvent", id, eventJson, data, size,
                      &Engine::updateGroupTimelineEvent);
}

HALVEX_API int32_t halvexDeleteGroupTimelineEvent(const char* id, const char* eventId) {
  return HalvexApi::guarded("halvexDeleteGroupTimelineEvent", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexDeleteGroupTimelineEvent");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string idCopy = HalvexApi::orEmpty(id);
    std::string eventCopy = HalvexApi::orEmpty(eventId);
    g_logger->d(kApiTag, "halvexDeleteGroupTimelineEvent()");
    // Both ids travel by value in the task; the engine sees pointers into these copies, which are
    // valid only while its method runs.
    postToEngine("halvexDeleteGroupTimelineEvent",
                 [idCopy = std::move(idCopy), eventCopy = std::move(eventCopy)](Engine& engine) {
                   engine.deleteGroupTimelineEvent(idCopy.c_str(), eventCopy.c_str());
                 });
    return HALVEX_RESULT_OK;
  });
}

}  // extern "C"
