// The callback table, the four subscribers and the delivery of their events
// on "apiNotificationQ".
#include "engine/api/HalvexEvents.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/api/HalvexInterface.h"
#include "shared/log/Logger.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/ThreadAnnotations.h"

static_assert(sizeof(HalvexEvents_t) == 68 * sizeof(void*), "the callback table is 68 function pointers");

// Heap instances that are never deleted: the library's unload stops the
// engine after static destructors have run, and that stop still reports.
MyEngineNotifications& g_en = *new MyEngineNotifications();
MyGroupNotifications& g_gn = *new MyGroupNotifications();
MyBridgeNotifications& g_bn = *new MyBridgeNotifications();
MyNexpostNotifications& g_npn = *new MyNexpostNotifications();

namespace {

// Replaced whole by each registration, read one slot at a time by the
// deliveries. Trivially destructible, so usable until the library goes.
Mutex g_tableLock;
HalvexEvents_t g_table HALVEX_GUARDED_BY(g_tableLock) = {};

template <class Fn>
Fn readSlot(Fn HalvexEvents_t::*slot) {
  MutexLock lock(g_tableLock);
  return g_table.*slot;
}

// What a delivery owns: its texts, scalars and payload bytes, released with
// the task whether it ran or was discarded.
struct EventCopy {
  std::string id;
  std::string json;
  std::string detail;
  size_t count = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  int left = 0;
  int right = 0;
  std::vector<uint8_t> data;

  // Never null, also for an empty payload.
  const uint8_t* bytes() const {
    static const uint8_t kNothing = 0;
    return data.empty() ? &kNothing : data.data();
  }
};

// The table reports volumes as 16 bits: the low half of the value set, read
// as signed (70000 becomes 4464).
int16_t narrowVolume(int volume) { return static_cast<int16_t>(static_cast<uint16_t>(volume & 0xFFFF)); }

void invoke(HalvexEventDetailFn fn, const EventCopy& e) { fn(e.detail.c_str()); }
void invoke(HalvexEventIdFn fn, const EventCopy& e) { fn(e.id.c_str(), e.detail.c_str()); }
void invoke(HalvexEventIdJsonFn fn, const EventCopy& e) { fn(e.id.c_str(), e.json.c_str(), e.detail.c_str()); }
void invoke(HalvexEventIdCountFn fn, const EventCopy& e) { fn(e.id.c_str(), e.count, e.detail.c_str()); }
void invoke(HalvexEventIdJsonDataFn fn, const EventCopy& e) {
  fn(e.id.c_str(), e.json.c_str(), e.bytes(), e.data.size(), e.detail.c_str());
}
void invoke(HalvexEventIdDataFn fn, const EventCopy& e) {
  fn(e.id.c_str(), e.bytes(), e.data.size(), e.detail.c_str());
}
void invoke(HalvexEventIdPairFn fn, const EventCopy& e) { fn(e.id.c_str(), e.first, e.second, e.detail.c_str()); }
void invoke(HalvexEventIdVolumeFn fn, const EventCopy& e) {
  fn(e.id.c_str(), narrowVolume(e.left), narrowVolume(e.right), e.detail.c_str());
}

// The delivery, on "apiNotificationQ". The flags and the table are read now,
// not when the event was posted.
template <class Fn>
void notifyConsumer(const char* eventName, Fn HalvexEvents_t::*slot, const EventCopy& event) {
  if (!g_callbacksUsable || !g_notificationsEnabled) {
    g_logger->w(kApiTag, "abort notifyConsumer(%s)", eventName);
    return;
  }
  const Fn fn = readSlot(slot);
  if (fn == nullptr) {
    g_logger->d(kApiTag, "notifyConsumer(%s) has no callback defined", eventName);
    return;
  }
  invoke(fn, event);
}

// Never waits for the application: a refused task (no queue, or a stopped
// one) only releases the copies. The queue is held while posting.
template <class Fn>
void post(const char* eventName, Fn HalvexEvents_t::*slot, EventCopy&& event) {
  if (const ApiQueue queue = HalvexApi::notificationQueue()) {
    queue->submit(eventName, [eventName, slot, event = std::move(event)] { notifyConsumer(eventName, slot, event); });
  }
}

EventCopy copyTexts(const char* id, const char* json, const char* detail) {
  EventCopy copy;
  copy.id = HalvexApi::orEmpty(id);
  copy.json = HalvexApi::orEmpty(json);
  copy.detail = HalvexApi::orEmpty(detail);
  return copy;
}

// One postEvent per callback shape; `tag` is the subscriber's name.
void postEvent(const char* tag, const char* event, HalvexEventDetailFn HalvexEvents_t::*slot, const char* detail) {
  g_logger->d(tag, "%s", event);
  post(event, slot, copyTexts(nullptr, nullptr, detail));
}

void postEvent(const char* tag, const char* event, HalvexEventIdFn HalvexEvents_t::*slot, const char* id,
               const char* detail) {
  g_logger->d(tag, "%s '%s'", event, HalvexApi::orEmpty(id));
  post(event, slot, copyTexts(id, nullptr, detail));
}

void postEvent(const char* tag, const char* event, HalvexEventIdJsonFn HalvexEvents_t::*slot, const char* id,
               const char* json, const char* detail) {
  g_logger->d(tag, "%s '%s'", event, HalvexApi::orEmpty(id));
  post(event, slot, copyTexts(id, json, detail));
}

void postEvent(const char* tag, const char* event, HalvexEventIdCountFn HalvexEvents_t::*slot, const char* id,
               size_t count, const char* detail) {
  g_logger->d(tag, "%s '%s', count=%zu", event, HalvexApi::orEmpty(id), count);
  EventCopy copy = copyTexts(id, nullptr, detail);
  copy.count = count;
  post(event, slot, std::move(copy));
}

void copyPayload(EventCopy& copy, const uint8_t* data, size_t size) {
  if (data != nullptr && size > 0) {
    copy.data.assign(data, data + size);
  }
}

void postEvent(const char* tag, const char* event, HalvexEventIdJsonDataFn HalvexEvents_t::*slot, const char* id,
               const char* json, const uint8_t* data, size_t size, const char* detail) {
  g_logger->d(tag, "%s '%s', %zu bytes", event, HalvexApi::orEmpty(id), size);
  EventCopy copy = copyTexts(id, json, detail);
  copyPayload(copy, data, size);
  post(event, slot, std::move(copy));
}

void postEvent(const char* tag, const char* event, HalvexEventIdDataFn HalvexEvents_t::*slot, const char* id,
               const uint8_t* data, size_t size, const char* detail) {
  g_logger->d(tag, "%s '%s', %zu bytes", event, HalvexApi::orEmpty(id), size);
  EventCopy copy = copyTexts(id, nullptr, detail);
  copyPayload(copy, data, size);
  post(event, slot, std::move(copy));
}

void postEvent(const char* tag, const char* event, HalvexEventIdPairFn HalvexEvents_t::*slot, const char* id,
               uint32_t first, uint32_t second, const char* detail) {
  g_logger->d(tag, "%s '%s'", event, HalvexApi::orEmpty(id));
  EventCopy copy = copyTexts(id, nullptr, detail);
  copy.first = first;
  copy.second = second;
  post(event, slot, std::move(copy));
}

void postEvent(const char* tag, const char* event, HalvexEventIdVolumeFn HalvexEvents_t::*slot, const char* id,
               int left, int right, const char* detail) {
  g_logger->d(tag, "%s '%s'", event, HalvexApi::orEmpty(id));
  EventCopy copy = copyTexts(id, nullptr, detail);
  copy.left = left;
  copy.right = right;
  post(event, slot, std::move(copy));
}

}  // namespace

// The task name and the slot come from the one event name, so an operation
// can only reach the slot of its own name.
#define HALVEX_EVENT_SLOT(event) #event, &HalvexEvents_t::event

// ---- engine ----------------------------------------------------------------

void MyEngineNotifications::onEngineStarted(const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onEngineStarted), detailJson);
}
void MyEngineNotifications::onEngineStopped(const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onEngineStopped), detailJson);
}
void MyEngineNotifications::onEngineAudioDevicesRefreshed(const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onEngineAudioDevicesRefreshed), detailJson);
}

// ---- groups ----------------------------------------------------------------

// Each event of the table to the callback slot of its name, with the
// postEvent of its shape.
#define HALVEX_GROUP_EVENT_DELIVERY(event, shape, repost)                      \
  void MyGroupNotifications::event(HALVEX_GROUP_EVENT_PARAMS(shape)) {         \
    postEvent(name, HALVEX_EVENT_SLOT(event), HALVEX_GROUP_EVENT_ARGS(shape)); \
  }
HALVEX_GROUP_EVENTS(HALVEX_GROUP_EVENT_DELIVERY)
#undef HALVEX_GROUP_EVENT_DELIVERY

// ---- bridges ---------------------------------------------------------------

void MyBridgeNotifications::onBridgeCreated(const char* bridgeId, const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onBridgeCreated), bridgeId, detailJson);
}
void MyBridgeNotifications::onBridgeCreateFailed(const char* bridgeId, const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onBridgeCreateFailed), bridgeId, detailJson);
}
void MyBridgeNotifications::onBridgeDeleted(const char* bridgeId, const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onBridgeDeleted), bridgeId, detailJson);
}

// ---- relay links -----------------------------------------------------------

void MyNexpostNotifications::onNpLeafConnecting(const char* host, const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onNpLeafConnecting), host, detailJson);
}
void MyNexpostNotifications::onNpLeafPausingConnectionAttempt(const char* host, const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onNpLeafPausingConnectionAttempt), host, detailJson);
}
void MyNexpostNotifications::onNpLeafConnected(const char* host, const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onNpLeafConnected), host, detailJson);
}
void MyNexpostNotifications::onNpLeafDisconnected(const char* host, const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onNpLeafDisconnected), host, detailJson);
}
void MyNexpostNotifications::onNpLeafRoundtripReport(const char* host, uint32_t roundtripMs, uint32_t rating,
                                                     const char* detailJson) {
  postEvent(name, HALVEX_EVENT_SLOT(onNpLeafRoundtripReport), host, roundtripMs, rating, detailJson);
}

#undef HALVEX_EVENT_SLOT

// ---- registration ----------------------------------------------------------

extern "C" {

HALVEX_API int32_t halvexRegisterEventCallbacks(const HalvexEvents_t* table) {
  return HalvexApi::guarded("halvexRegisterEventCallbacks", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    if (table == nullptr) {
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    MutexLock lock(g_tableLock);
    g_table = *table;
    return HALVEX_RESULT_OK;
  });
}

}  // extern "C"
