// The group request exports and the mission id: copy, log, post to
// "apiCallQ"; the task calls the engine operation with the copies.
#include "engine/api/HalvexGroups.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexRequests.h"
#include "engine/core/Engine.h"
#include "shared/log/ArgumentLogging.h"
#include "shared/log/Logger.h"

namespace {

// The engine's operations, each reached through the engine of this moment:
// nothing once a shutdown has released it.
class EngineGroupRequests : public IGroupRequests {
 public:
  // The engine gets pointers into strings that the running task owns, here and in the operations
  // below. They are valid until the task is destroyed, so an engine operation that needs the text
  // for longer has to copy it.
  void createGroup(const std::string& groupJson) override {
    withEngine([&](Engine& engine) { engine.createGroup(groupJson.c_str()); });
  }
  void deleteGroup(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.deleteGroup(id.c_str()); });
  }
  void joinGroup(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.joinGroup(id.c_str()); });
  }
  void leaveGroup(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.leaveGroup(id.c_str()); });
  }
  void reconfigureGroup(const std::string& id, const std::string& groupJson) override {
    withEngine([&](Engine& engine) { engine.reconfigureGroup(id.c_str(), groupJson.c_str()); });
  }
  void beginGroupTx(const std::string& id, int32_t priority, uint32_t flags) override {
    withEngine([&](Engine& engine) { engine.beginGroupTx(id.c_str(), priority, flags); });
  }
  void beginGroupTxAdvanced(const std::string& id, const std::string& advancedTxJson) override {
    withEngine([&](Engine& engine) { engine.beginGroupTxAdvanced(id.c_str(), advancedTxJson.c_str()); });
  }
  void endGroupTx(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.endGroupTx(id.c_str()); });
  }
  void muteGroupTx(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.muteGroupTx(id.c_str()); });
  }
  void unmuteGroupTx(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.unmuteGroupTx(id.c_str()); });
  }
  void setGroupRxTag(const std::string& id, uint16_t tag) override {
    withEngine([&](Engine& engine) { engine.setGroupRxTag(id.c_str(), tag); });
  }
  void muteGroupRx(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.muteGroupRx(id.c_str()); });
  }
  void unmuteGroupRx(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.unmuteGroupRx(id.c_str()); });
  }
  void setGroupRxVolume(const std::string& id, int32_t left, int32_t right) override {
    withEngine([&](Engine& engine) { engine.setGroupRxVolume(id.c_str(), left, right); });
  }
  void setGroupRules(const std::string& id, const std::string& rulesJson) override {
    withEngine([&](Engine& engine) { engine.setGroupRules(id.c_str(), rulesJson.c_str()); });
  }
  void registerGroupRtpHandler(const std::string& id, uint16_t payloadId) override {
    withEngine([&](Engine& engine) { engine.registerGroupRtpHandler(id.c_str(), payloadId); });
  }
  void unregisterGroupRtpHandler(const std::string& id, uint16_t payloadId) override {
    withEngine([&](Engine& engine) { engine.unregisterGroupRtpHandler(id.c_str(), payloadId); });
  }
  void updatePresenceDescriptor(const std::string& id, const std::string& descriptorJson, bool forceBeacon) override {
    withEngine(
        [&](Engine& engine) { engine.updatePresenceDescriptor(id.c_str(), descriptorJson.c_str(), forceBeacon); });
  }
  // The engine takes the array over from the call on, whatever happens to
  // its task; without an engine it goes with the unique_ptr.
  void sendGroupBlob(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                     const std::string& blobInfoJson) override {
    // release() sits inside the lambda, so the array leaves the unique_ptr only once an engine has
    // been loaded. Moved out in front of withEngine, it would leak whenever g_engine is null.
    withEngine([&](Engine& engine) { engine.sendGroupBlob(id.c_str(), data.release(), size, blobInfoJson.c_str()); });
  }
  void sendGroupRtp(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                    const std::string& rtpHeaderJson) override {
    withEngine([&](Engine& engine) { engine.sendGroupRtp(id.c_str(), data.release(), size, rtpHeaderJson.c_str()); });
  }
  void sendGroupRaw(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                    const std::string& json) override {
    withEngine([&](Engine& engine) { engine.sendGroupRaw(id.c_str(), data.release(), size, json.c_str()); });
  }
  void requestGroupHealthReport(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.requestGroupHealthReport(id.c_str()); });
  }
  void requestGroupStatsReport(const std::string& id) override {
    withEngine([&](Engine& engine) { engine.requestGroupStatsReport(id.c_str()); });
  }
  void setMissionId(const std::string& missionId) override {
    withEngine([&](Engine& engine) { engine.setMissionId(missionId.c_str()); });
  }

 private:
  // Runs the operation before returning, which is why the callers may capture their parameters by
  // reference. Without an engine the operation is skipped silently, with neither a log line nor an
  // error for the caller.
  template <class Operation>
  static void withEngine(Operation&& operation) {
    // One load serves both the test and the use. The pointer stays valid through the operation
    // because the engine is deleted on "apiCallQ", the same queue that runs these tasks.
    if (Engine* engine = g_engine.load()) {
      operation(*engine);
    }
  }
};

EngineGroupRequests& engineRequests() {
  // Built in static storage and never destroyed: the unload's shutdown runs
  // request tasks after static destruction, and nothing is left on the heap.
  alignas(EngineGroupRequests) static unsigned char storage[sizeof(EngineGroupRequests)];
  // The static's initialisation builds the object once even when several threads arrive together.
  // What is static here is a plain pointer, so no destructor is registered for exit; an ordinary
  // static object would be destroyed before the unload's shutdown tasks use it.
  static EngineGroupRequests* const built = new (storage) EngineGroupRequests;
  return *built;
}

// Null stands for the engine's own target, so nothing has to be installed at start-up. Atomic
// because the thread that sets it need not be the queue thread that reads it.
std::atomic<IGroupRequests*> g_requestTarget{nullptr};

// The caller's bytes, copied for a posted request. The task holds them until
// it hands them to the engine; a task destroyed unrun frees them with itself.
class RequestBytes {
 public:
  // The size is kept even when nothing is copied: null data with size 5 would give size() 5 and an
  // empty take(). requestSend turns such input away before it builds one of these.
  RequestBytes(const uint8_t* data, size_t size) : m_size(size) {
    if (data != nullptr && size != 0) {
      // The array starts uninitialised, which is fine because the memcpy fills all of it. If the
      // allocation throws, the exception reaches the export's guarded() and becomes the failure
      // code, with nothing posted.
      m_bytes.reset(new uint8_t[size]);
      std::memcpy(m_bytes.get(), data, size);
    }
  }
  // Works once: the array moves to the caller and a second take() gives null, while size() goes on
  // reporting the original length.
  std::unique_ptr<uint8_t[]> take() { return std::move(m_bytes); }
  size_t size() const { return m_size; }

 private:
  std::unique_ptr<uint8_t[]> m_bytes;
  // Set apart from the array so that it survives take(); requestSend calls both within one
  // argument list and relies on that.
  const size_t m_size;
};

using Request = std::function<void(IGroupRequests&)>;

// The target is looked up when the task runs, not when it is posted, so a request already queued
// goes to whichever target is set by then. Request is a std::function, so whatever a caller
// captures has to be copyable.
void post(const char* exportName, Request request) {
  HalvexApi::postRequest(exportName, [request = std::move(request)] { request(HalvexApi::groupRequests()); });
}

// The exports whose only argument is the id: "<export>(%s)".
int32_t requestForId(const char* exportName, const char* id, void (IGroupRequests::*operation)(const std::string&)) {
  // The whole body runs inside guarded(), so running out of memory while copying the text or
  // building the task comes back as HALVEX_RESULT_GENERAL_FAILURE instead of an exception in the
  // application.
  return HalvexApi::guarded(exportName, HALVEX_RESULT_GENERAL_FAILURE, [&] {
    // The guard comes before any copying or logging, so a call that is refused leaves no debug
    // line that looks like an accepted request.
    const int32_t guard = HalvexApi::startedGuard(exportName);
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    // The copy is needed because the task may run after the export has returned, when the caller
    // is free to release or overwrite its text. A null id travels on as "".
    std::string copy = HalvexApi::orEmpty(id);
    g_logger->d(kApiTag, "%s(%s)", exportName, copy.c_str());
    // The log line has to come before this move, which leaves the outer string without a
    // dependable value. Calling through the member pointer still dispatches virtually, so it
    // reaches the override of the target in use.
    post(exportName, [copy = std::move(copy), operation](IGroupRequests& target) { (target.*operation)(copy); });
    return HALVEX_RESULT_OK;
  });
}

// The exports of an id and a 16-bit value: "<export>(%s, %u)".
int32_t requestForIdAndWord(const char* exportName, const char* id, uint16_t value,
                            void (IGroupRequests::*operation)(const std::string&, uint16_t)) {
  return HalvexApi::guarded(exportName, HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard(exportName);
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string copy = HalvexApi::orEmpty(id);
    // The cast makes the argument match %u exactly; a tag of 65535 is printed as 65535, never as a
    // negative number.
    g_logger->d(kApiTag, "%s(%s, %u)", exportName, copy.c_str(), static_cast<unsigned>(value));
    post(exportName,
         [copy = std::move(copy), value, operation](IGroupRequests& target) { (target.*operation)(copy, value); });
    return HALVEX_RESULT_OK;
  });
}

// The exports of an id and a document logged as given: "<export>(%s, %s)".
int32_t requestForIdAndText(const char* exportName, const char* id, const char* text,
                            void (IGroupRequests::*operation)(const std::string&, const std::string&)) {
  return HalvexApi::guarded(exportName, HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard(exportName);
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string idCopy = HalvexApi::orEmpty(id);
    std::string textCopy = HalvexApi::orEmpty(text);
    // The document goes into the log in full. Exports whose document must stay out of it, such as
    // halvexCreateGroup, therefore have bodies of their own instead of using this helper.
    g_logger->d(kApiTag, "%s(%s, %s)", exportName, idCopy.c_str(), textCopy.c_str());
    post(exportName, [idCopy = std::move(idCopy), textCopy = std::move(textCopy), operation](IGroupRequests& target) {
      (target.*operation)(idCopy, textCopy);
    });
    return HALVEX_RESULT_OK;
  });
}

using SendOperation = void (IGroupRequests::*)(const std::string&, std::unique_ptr<uint8_t[]>, size_t,
                                               const std::string&);

// The three sends: "<export>(%s, %zu bytes)". Nothing to send, or nothing to
// copy it from, is refused without a line.
int32_t requestSend(const char* exportName, const char* id, const uint8_t* data, size_t size, const char* json,
                    SendOperation operation) {
  return HalvexApi::guarded(exportName, HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard(exportName);
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    // Tested after the guard, so an empty send before the start reports the state and not the
    // parameters. Once started, size 0 or null data gives HALVEX_RESULT_INVALID_PARAMETERS and no
    // task is posted.
    if (size == 0 || data == nullptr) {
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    std::string idCopy = HalvexApi::orEmpty(id);
    std::string jsonCopy = HalvexApi::orEmpty(json);
    // Shared because std::function needs a copyable callable, and a captured unique_ptr would make
    // the lambda move-only. Copies of the task all refer to this one buffer, so the payload itself
    // is copied once.
    auto bytes = std::make_shared<RequestBytes>(data, size);
    g_logger->d(kApiTag, "%s(%s, %zu bytes)", exportName, idCopy.c_str(), size);
    // Arguments may be evaluated in any order, so size() can run after take(); it still gives the
    // full length because take() leaves m_size alone. The bytes leave the shared holder here, and
    // the target owns them from this call on.
    post(exportName,
         [idCopy = std::move(idCopy), jsonCopy = std::move(jsonCopy), bytes, operation](IGroupRequests& target) {
           (target.*operation)(idCopy, bytes->take(), bytes->size(), jsonCopy);
         });
    return HALVEX_RESULT_OK;
  });
}

}  // namespace

namespace HalvexApi {

IGroupRequests& groupRequests() {
  // Loaded once, so the pointer that is tested is also the one dereferenced, even if another
  // thread changes the target in between.
  IGroupRequests* const target = g_requestTarget.load();
  return target != nullptr ? *target : engineRequests();
}

// Stores the pointer without taking ownership or waiting for queued tasks. The target has to
// outlive the tasks that may still reach it.
void setGroupRequests(IGroupRequests* target) { g_requestTarget = target; }

}  // namespace HalvexApi

extern "C" {

// Written out instead of going through a helper because its log line must not show the argument.
// HALVEX_RESULT_OK means the request was accepted; the engine has not necessarily created the
// group by then.
HALVEX_API int32_t halvexCreateGroup(const char* groupJson) {
  return HalvexApi::guarded("halvexCreateGroup", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexCreateGroup");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string copy = HalvexApi::orEmpty(groupJson);
    // The document may hold the group's password and relay keys.
    g_logger->d(kApiTag, "halvexCreateGroup(%s)", kMaskedConfiguration);
    // Masking affects the log line alone: the task carries the complete document to the engine.
    post("halvexCreateGroup", [copy = std::move(copy)](IGroupRequests& target) { target.createGroup(copy); });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexDeleteGroup(const char* id) {
  return requestForId("halvexDeleteGroup", id, &IGroupRequests::deleteGroup);
}

// The id is not looked up here. An id that matches no group still returns HALVEX_RESULT_OK once
// the API is started, because the engine sees it later, on the queue.
HALVEX_API int32_t halvexJoinGroup(const char* id) {
  return requestForId("halvexJoinGroup", id, &IGroupRequests::joinGroup);
}

HALVEX_API int32_t halvexLeaveGroup(const char* id) {
  return requestForId("halvexLeaveGroup", id, &IGroupRequests::leaveGroup);
}

HALVEX_API int32_t halvexReconfigureGroup(const char* id, const char* groupJson) {
  return HalvexApi::guarded("halvexReconfigureGroup", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexReconfigureGroup");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string idCopy = HalvexApi::orEmpty(id);
    std::string jsonCopy = HalvexApi::orEmpty(groupJson);
    // Neither the id nor the document appears in this line, unlike the helpers, which print what
    // they are given.
    g_logger->d(kApiTag, "halvexReconfigureGroup()");
    post("halvexReconfigureGroup", [idCopy = std::move(idCopy), jsonCopy = std::move(jsonCopy)](
                                       IGroupRequests& target) { target.reconfigureGroup(idCopy, jsonCopy); });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexBeginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags) {
  return HalvexApi::guarded("halvexBeginGroupTx", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexBeginGroupTx");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string copy = HalvexApi::orEmpty(id);
    // Priority is signed and the flags are unsigned, hence %d and %u: a priority of -1 prints as
    // -1, while flags with the top bit set print as a large positive number.
    g_logger->d(kApiTag, "halvexBeginGroupTx(%s, %d, %u)", copy.c_str(), txPriority, txFlags);
    post("halvexBeginGroupTx", [copy = std::move(copy), txPriority, txFlags](IGroupRequests& target) {
      target.beginGroupTx(copy, txPriority, txFlags);
    });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexBeginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson) {
  return requestForIdAndText("halvexBeginGroupTxAdvanced", id, advancedTxParamsJson,
                             &IGroupRequests::beginGroupTxAdvanced);
}

HALVEX_API int32_t halvexEndGroupTx(const char* id) {
  return requestForId("halvexEndGroupTx", id, &IGroupRequests::endGroupTx);
}

HALVEX_API int32_t halvexSetGroupRxTag(const char* id, uint16_t tag) {
  return requestForIdAndWord("halvexSetGroupRxTag", id, tag, &IGroupRequests::setGroupRxTag);
}

HALVEX_API int32_t halvexMuteGroupRx(const char* id) {
  return requestForId("halvexMuteGroupRx", id, &IGroupRequests::muteGroupRx);
}

HALVEX_API int32_t halvexUnmuteGroupRx(const char* id) {
  return requestForId("halvexUnmuteGroupRx", id, &IGroupRequests::unmuteGroupRx);
}

HALVEX_API int32_t halvexMuteGroupTx(const char* id) {
  return requestForId("halvexMuteGroupTx", id, &IGroupRequests::muteGroupTx);
}

HALVEX_API int32_t halvexUnmuteGroupTx(const char* id) {
  return requestForId("halvexUnmuteGroupTx", id, &IGroupRequests::unmuteGroupTx);
}

HALVEX_API int32_t halvexSetGroupRxVolume(const char* id, int32_t left, int32_t right) {
  return HalvexApi::guarded("halvexSetGroupRxVolume", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexSetGroupRxVolume");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string copy = HalvexApi::orEmpty(id);
    g_logger->d(kApiTag, "halvexSetGroupRxVolume(%s, %d, %d)", copy.c_str(), left, right);
    // Both levels are captured by value and passed on as given; no range is applied on this side
    // of the queue.
    post("halvexSetGroupRxVolume",
         [copy = std::move(copy), left, right](IGroupRequests& target) { target.setGroupRxVolume(copy, left, right); });
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexSetGroupRules(const char* id, const char* rulesJson) {
  return requestForIdAndText("halvexSetGroupRules", id, rulesJson, &IGroupRequests::setGroupRules);
}

HALVEX_API int32_t halvexUpdatePresenceDescriptor(const char* id, const char* presenceDescriptorJson,
                                                  int32_t forceBeacon) {
  return HalvexApi::guarded("halvexUpdatePresenceDescriptor", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    const int32_t guard = HalvexApi::startedGuard("halvexUpdatePresenceDescriptor");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string idCopy = HalvexApi::orEmpty(id);
    std::string jsonCopy = HalvexApi::orEmpty(presenceDescriptorJson);
    // Decided before posting, so the task carries a plain bool. The value 1 gives true, while 0, 2
    // and -1 all give false, unlike halvexEnableNotifications, where any non-zero value counts.
    const bool forced = HalvexApi::presenceBeaconForced(forceBeacon);
    g_logger->d(kApiTag, "halvexUpdatePresenceDescriptor()");
    post("halvexUpdatePresenceDescriptor",
         [idCopy = std::move(idCopy), jsonCopy = std::move(jsonCopy), forced](IGroupRequests& target) {
           target.updatePresenceDescriptor(idCopy, jsonCopy, forced);
         });
    return HALVEX_RESULT_OK;
  });
}

// The payload is copied before the export returns, so the caller may reuse its buffer at once,
// even though the send itself happens later on the queue.
HALVEX_API int32_t halvexSendGroupBlob(const char* id, const uint8_t* data, size_t size, const char* blobInfoJson) {
  return requestSend("halvexSendGroupBlob", id, data, size, blobInfoJson, &IGroupRequests::sendGroupBlob);
}

HALVEX_API int32_t halvexSendGroupRtp(const char* id, const uint8_t* payload, size_t size, const char* rtpHeaderJson) {
  return requestSend("halvexSendGroupRtp", id, payload, size, rtpHeaderJson, &IGroupRequests::sendGroupRtp);
}

HALVEX_API int32_t halvexSendGroupRaw(const char* id, const uint8_t* data, size_t size, const char* json) {
  return requestSend("halvexSendGroupRaw", id, data, size, json, &IGroupRequests::sendGroupRaw);
}

HALVEX_API int32_t halvexRegisterGroupRtpHandler(const char* id, uint16_t payloadId) {
  return requestForIdAndWord("halvexRegisterGroupRtpHandler", id, payloadId, &IGroupRequests::registerGroupRtpHandler);
}

HALVEX_API int32_t halvexUnregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
  return requestForIdAndWord("halvexUnregisterGroupRtpHandler", id, payloadId,
                             &IGroupRequests::unregisterGroupRtpHandler);
}

// The return value tells whether the request was accepted, not how the group is doing; the report
// is asked for later, when the task runs.
HALVEX_API int32_t halvexQueryGroupHealth(const char* id) {
  return requestForId("halvexQueryGroupHealth", id, &IGroupRequests::requestGroupHealthReport);
}

HALVEX_API int32_t halvexQueryGroupStats(const char* id) {
  return requestForId("halvexQueryGroupStats", id, &IGroupRequests::requestGroupStatsReport);
}

HALVEX_API int32_t halvexSetMissionId(const char* missionId) {
  return HalvexApi::guarded("halvexSetMissionId", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    // Asks for an initialised API, not a started one, so the mission id can be set before the
    // start. The group exports above use startedGuard instead and would refuse at that point.
    const int32_t guard = HalvexApi::initializedGuard("halvexSetMissionId");
    if (guard != HALVEX_RESULT_OK) {
      return guard;
    }
    std::string copy = HalvexApi::orEmpty(missionId);
    g_logger->d(kApiTag, "halvexSetMissionId(%s)", copy.c_str());
    post("halvexSetMissionId", [copy = std::move(copy)](IGroupRequests& target) { target.setMissionId(copy); });
    return HALVEX_RESULT_OK;
  });
}

}  // extern "C"
