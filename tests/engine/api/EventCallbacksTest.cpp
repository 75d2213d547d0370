// The callback table and the four subscribers: which slot each event reaches,
// with what, on which thread, and what happens to events that cannot be
// delivered. The notification queue is the test's own; no engine is needed.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/api/HalvexEvents.h"
#include "engine/api/HalvexInterface.h"
#include "shared/runtime/Platform.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/TaskGate.h"

namespace {

using namespace std::chrono_literals;
using AnyFn = void (*)();

// The 62 events and the 6 reserved slots add up to this; at 8 bytes a pointer the table is 544
// bytes.
constexpr size_t kSlots = 68;
// No event row may use these slots, and the first test checks that every other slot has one.
const std::set<size_t> kReservedSlots = {35, 36, 37, 65, 66, 67};

// ---- what the application saw ----------------------------------------------

struct Call {
  // Filled from the recorder function's template argument, so it tells which table entry was
  // really called.
  size_t slot = 0;
  std::string id;
  std::string json;
  std::string detail;
  std::vector<int64_t> scalars;  // count; round trip and rating; left and right
  std::vector<uint8_t> data;
  // Tells a null payload pointer from a valid pointer with size 0, as data is empty in both cases.
  // It is also true for shapes that carry no payload, because their recorders pass null.
  bool payloadPointerNull = false;
  std::string thread;

  // The thread is left out, so expected calls need not name one; tests that care compare it
  // separately.
  bool operator==(const Call& other) const {
    return slot == other.slot && id == other.id && json == other.json && detail == other.detail &&
           scalars == other.scalars && data == other.data && payloadPointerNull == other.payloadPointerNull;
  }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a call when a comparison
// fails.
void PrintTo(const Call& call, std::ostream* out) {
  *out << "slot " << call.slot << " id '" << call.id << "' json '" << call.json << "' detail '" << call.detail
       << "' scalars " << ::testing::PrintToString(call.scalars) << " data "
       << ::testing::PrintToString(call.data) << (call.payloadPointerNull ? " null payload" : "");
}

// Written on the notification thread and read on the test's thread, so each access to the list
// goes through the mutex.
class Recorder {
 public:
  // Everything is copied before the callback returns, so a recorded call does not depend on how
  // long the library keeps its buffers. A null text is stored as an empty one, which is why
  // recordText reports nulls on its own.
  void record(size_t slot, const char* id, const char* json, const uint8_t* data, size_t size,
              std::vector<int64_t> scalars, const char* detail) {
    Call call;
    call.slot = slot;
    call.id = id ? id : "";
    call.json = json ? json : "";
    call.detail = detail ? detail : "";
    call.scalars = std::move(scalars);
    call.payloadPointerNull = data == nullptr;
    if (data != nullptr) {
      call.data.assign(data, data + size);
    }
    // Read on the calling thread, so it names the thread that the library used for the delivery.
    char thread[64];
    PlatformGetThreadName(thread, sizeof(thread));
    call.thread = thread;
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(std::move(call));
    m_changed.notify_all();
  }

  // Returns at once when enough calls are already there and false when the deadline passes. More
  // calls than asked for also satisfy it, so callers check the exact number afterwards.
  bool waitForCalls(size_t count, std::chrono::milliseconds deadline = 30s) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, deadline, [&] { return m_calls.size() >= count; });
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
};

// Global because the callbacks are plain function pointers with no context argument to carry a
// recorder.
Recorder g_recorder;

// The library never hands the application a null text.
void recordText(size_t slot, const char* id, const char* json, const uint8_t* data, size_t size,
                std::vector<int64_t> scalars, const char* detail, bool anyTextNull) {
  // The call is recorded before the failure is raised, so a test waiting for a number of calls
  // still gets it.
  g_recorder.record(slot, id, json, data, size, std::move(scalars), detail);
  if (anyTextNull) {
    ADD_FAILURE() << "slot " << slot << " was given a null text";
  }
}

// One function per slot and shape, so each call tells which slot it came in.
template <size_t Slot>
struct SlotRecorder {
  // The word "reserved" in the detail marks a call through a slot that should stay silent.
  static void reserved() { g_recorder.record(Slot, nullptr, nullptr, nullptr, 0, {}, "reserved"); }
  static void shape1(const char* detail) {
    recordText(Slot, nullptr, nullptr, nullptr, 0, {}, detail, detail == nullptr);
  }
  static void shape2(const char* id, const char* detail) {
    recordText(Slot, id, nullptr, nullptr, 0, {}, detail, !id || !detail);
  }
  static void shape3(const char* id, const char* json, const char* detail) {
    recordText(Slot, id, json, nullptr, 0, {}, detail, !id || !json || !detail);
  }
  static void shape4(const char* id, size_t count, const char* detail) {
    recordText(Slot, id, nullptr, nullptr, 0, {static_cast<int64_t>(count)}, detail, !id || !detail);
  }
  // A null payload is not reported as a failure here; it shows through payloadPointerNull when the
  // calls are compared.
  static void shape5(const char* id, const char* json, const uint8_t* data, size_t size, const char* detail) {
    recordText(Slot, id, json, data, size, {}, detail, !id || !json || !detail);
  }
  static void shape6(const char* id, const uint8_t* data, size_t size, const char* detail) {
    recordText(Slot, id, nullptr, data, size, {}, detail, !id || !detail);
  }
  // Widening to 64 bits keeps the unsigned value: 0xFFFFFFFF is recorded as 4294967295, not as -1.
  static void shape7(const char* id, uint32_t first, uint32_t second, const char* detail) {
    recordText(Slot, id, nullptr, nullptr, 0, {first, second}, detail, !id || !detail);
  }
  static void shape8(const char* id, int16_t left, int16_t right, const char* detail) {
    recordText(Slot, id, nullptr, nullptr, 0, {left, right}, detail, !id || !detail);
  }
};

// A function pointer may be stored as another function pointer type, but it must be called through
// its real one. The entry put into a slot therefore has to have the shape that the table declares
// for it.
template <class Fn>
AnyFn anyFn(Fn fn) {
  return reinterpret_cast<AnyFn>(fn);
}

// [slot][shape]: shape 0 is the reserved form.
template <size_t... Slot>
std::array<std::array<AnyFn, 9>, kSlots> makeRecorders(std::index_sequence<Slot...>) {
  // The inner list holds the nine forms of one slot and the outer expansion repeats it for each of
  // the 68 slots. The order within a row must match the shape numbers, because they are used as
  // the index.
  return {{{{anyFn(&SlotRecorder<Slot>::reserved), anyFn(&SlotRecorder<Slot>::shape1),
             anyFn(&SlotRecorder<Slot>::shape2), anyFn(&SlotRecorder<Slot>::shape3),
             anyFn(&SlotRecorder<Slot>::shape4), anyFn(&SlotRecorder<Slot>::shape5),
             anyFn(&SlotRecorder<Slot>::shape6), anyFn(&SlotRecorder<Slot>::shape7),
             anyFn(&SlotRecorder<Slot>::shape8)}}...}};
}

const std::array<std::array<AnyFn, 9>, kSlots> kRecorders = makeRecorders(std::make_index_sequence<kSlots>());

// Places the pointer by number and not by member name: slot 13 is written at byte 104 with 8-byte
// pointers. There is no bounds check, so slot must be below kSlots.
void setSlot(HalvexEvents_t& table, size_t slot, AnyFn fn) {
  std::memcpy(reinterpret_cast<unsigned char*>(&table) + slot * sizeof(AnyFn), &fn, sizeof(fn));
}

// ---- the events: name, slot, shape and the subscriber operation ------------

// The shapes spelled out here, not taken from the header, so that a changed
// callback type shows.
template <int Shape>
struct ShapeOf;
// The primary template has no definition, so a row with a shape number that is not listed here
// does not compile.
template <> struct ShapeOf<1> { using type = void (*)(const char*); };
template <> struct ShapeOf<2> { using type = void (*)(const char*, const char*); };
template <> struct ShapeOf<3> { using type = void (*)(const char*, const char*, const char*); };
template <> struct ShapeOf<4> { using type = void (*)(const char*, size_t, const char*); };
template <> struct ShapeOf<5> {
  using type = void (*)(const char*, const char*, const uint8_t*, size_t, const char*);
};
template <> struct ShapeOf<6> { using type = void (*)(const char*, const uint8_t*, size_t, const char*); };
template <> struct ShapeOf<7> { using type = void (*)(const char*, uint32_t, uint32_t, const char*); };
template <> struct ShapeOf<8> { using type = void (*)(const char*, int16_t, int16_t, const char*); };

// Distinct arguments per slot, so a value that reaches the wrong slot or
// argument shows.
struct Args {
  // Slot 7, for example, gives "id-7", count 1007, first 100007, second 3999999993, left 21 and
  // right -7. The second value lies above the signed 32-bit range, so a signed conversion on the
  // way would show.
  explicit Args(size_t slot)
      : idText("id-" + std::to_string(slot)),
        jsonText("{\"json\":" + std::to_string(slot) + "}"),
        detailText("{\"detail\":" + std::to_string(slot) + "}"),
        count(1000 + slot),
        first(static_cast<uint32_t>(100000 + slot)),
        second(static_cast<uint32_t>(4000000000u - slot)),
        left(static_cast<int>(slot) * 3),
        right(-static_cast<int>(slot)) {
    // Gives one to five bytes, never none. Slot 43 gets the four bytes 43 to 46, while slots 40
    // and 46 get one and two.
    for (size_t i = 0; i <= slot % 5; ++i) {
      data.push_back(static_cast<uint8_t>(slot + i));
    }
    id = idText.c_str();
    json = jsonText.c_str();
    detail = detailText.c_str();
  }
  // The three pointers refer to this object's own strings, so a copy would point into the
  // original.
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  std::string idText, jsonText, detailText;
  const char* id;
  const char* json;
  const char* detail;
  size_t count;
  uint32_t first;
  uint32_t second;
  int left;
  int right;
  std::vector<uint8_t> data;

  // Builds the call that the recorder should see when this object's values are reported. Slot 46
  // with shape 6, for example, expects "id-46", its detail, no JSON and the bytes 46 and 47.
  Call expected(size_t slot, int shape) const {
    Call call;
    call.slot = slot;
    call.detail = detailText;
    if (shape >= 2) {
      call.id = idText;
    }
    if (shape == 3 || shape == 5) {
      call.json = jsonText;
    }
    // Shapes without a payload expect true, since their recorders pass a null pointer.
    call.payloadPointerNull = !(shape == 5 || shape == 6);
    if (!call.payloadPointerNull) {
      call.data = data;
    }
    if (shape == 4) {
      call.scalars = {static_cast<int64_t>(count)};
    } else if (shape == 7) {
      call.scalars = {first, second};
    } else if (shape == 8) {
      call.scalars = {left, right};
    }
    return call;
  }
};

// Slot and shape are written out by hand in each row, while headerSlot and headerShapeMatches are
// worked out from the public header. A member that moves or changes its type there makes the two
// disagree.
struct EventRow {
  const char* name;
  size_t slot;
  int shape;
  size_t headerSlot;      // where the public header puts the member of that name
  bool headerShapeMatches;
  // A lambda converts to this type only when it captures nothing, so all values reach it through
  // Args.
  void (*report)(const Args&);
};

// One event token supplies the printed name, the table member and the subscriber operation, so the
// three cannot drift apart. For onGroupJoined the member's offset of 104 divided by 8 gives header
// slot 13.
#define EVENT_ROW(subscriber, event, slot, shape, ...)                                                 \
  EventRow {                                                                                            \
    #event, slot, shape, offsetof(HalvexEvents_t, event) / sizeof(AnyFn),                               \
        std::is_same<decltype(HalvexEvents_t::event), ShapeOf<shape>::type>::value,                    \
        [](const Args& a) { subscriber.event(__VA_ARGS__); }                                            \
  }
// The name a in these argument lists is the parameter of the lambda inside EVENT_ROW, so the
// macros make sense only through it.
#define SHAPE1(s, e, n) EVENT_ROW(s, e, n, 1, a.detail)
#define SHAPE2(s, e, n) EVENT_ROW(s, e, n, 2, a.id, a.detail)
#define SHAPE3(s, e, n) EVENT_ROW(s, e, n, 3, a.id, a.json, a.detail)
#define SHAPE4(s, e, n) EVENT_ROW(s, e, n, 4, a.id, a.count, a.detail)
#define SHAPE5(s, e, n) EVENT_ROW(s, e, n, 5, a.id, a.json, a.data.data(), a.data.size(), a.detail)
#define SHAPE6(s, e, n) EVENT_ROW(s, e, n, 6, a.id, a.data.data(), a.data.size(), a.detail)
#define SHAPE7(s, e, n) EVENT_ROW(s, e, n, 7, a.id, a.first, a.second, a.detail)
#define SHAPE8(s, e, n) EVENT_ROW(s, e, n, 8, a.id, a.left, a.right, a.detail)

// The application's view of the table: the slot numbers are the interface.
// Rows follow the subscribers' own declaration order, not the slots.
const std::vector<EventRow> kEvents = {
    SHAPE1(g_en, onEngineStarted, 0),
    SHAPE1(g_en, onEngineStopped, 1),
    SHAPE1(g_en, onEngineAudioDevicesRefreshed, 62),

    SHAPE2(g_npn, onNpLeafConnecting, 3),
    SHAPE2(g_npn, onNpLeafPausingConnectionAttempt, 2),
    SHAPE2(g_npn, onNpLeafConnected, 4),
    SHAPE2(g_npn, onNpLeafDisconnected, 5),
    SHAPE7(g_npn, onNpLeafRoundtripReport, 6),

    SHAPE2(g_bn, onBridgeCreated, 55),
    SHAPE2(g_bn, onBridgeCreateFailed, 56),
    SHAPE2(g_bn, onBridgeDeleted, 57),

    SHAPE2(g_gn, onGroupCreated, 7),
    SHAPE2(g_gn, onGroupCreateFailed, 8),
    SHAPE2(g_gn, onGroupDeleted, 9),
    SHAPE2(g_gn, onGroupConnected, 10),
    SHAPE2(g_gn, onGroupConnectFailed, 11),
    SHAPE2(g_gn, onGroupDisconnected, 12),
    SHAPE2(g_gn, onGroupJoined, 13),
    SHAPE2(g_gn, onGroupJoinFailed, 14),
    SHAPE2(g_gn, onGroupLeft, 15),
    SHAPE2(g_gn, onGroupTxStarted, 25),
    SHAPE2(g_gn, onGroupTxEnded, 26),
    SHAPE2(g_gn, onGroupTxFailed, 27),
    SHAPE2(g_gn, onGroupTxUsurpedByPriority, 28),
    SHAPE2(g_gn, onGroupMaxTxTimeExceeded, 29),
    SHAPE2(g_gn, onGroupRxStarted, 20),
    SHAPE2(g_gn, onGroupRxEnded, 21),
    SHAPE3(g_gn, onGroupRxSpeakersChanged, 22),
    SHAPE2(g_gn, onGroupRxMuted, 23),
    SHAPE2(g_gn, onGroupRxUnmuted, 24),
    SHAPE2(g_gn, onGroupTxMuted, 30),
    SHAPE2(g_gn, onGroupTxUnmuted, 31),
    SHAPE4(g_gn, onGroupMembershipCountChanged, 16),
    SHAPE3(g_gn, onGroupNodeDiscovered, 17),
    SHAPE3(g_gn, onGroupNodeRediscovered, 18),
    SHAPE3(g_gn, onGroupNodeUndiscovered, 19),
    SHAPE3(g_gn, onGroupAssetDiscovered, 32),
    SHAPE3(g_gn, onGroupAssetRediscovered, 33),
    SHAPE3(g_gn, onGroupAssetUndiscovered, 34),
    SHAPE2(g_gn, onGroupBlobSent, 38),
    SHAPE2(g_gn, onGroupBlobSendFailed, 39),
    SHAPE5(g_gn, onGroupBlobReceived, 40),
    SHAPE2(g_gn, onGroupRtpSent, 41),
    SHAPE2(g_gn, onGroupRtpSendFailed, 42),
    SHAPE5(g_gn, onGroupRtpReceived, 43),
    SHAPE2(g_gn, onGroupRawSent, 44),
    SHAPE2(g_gn, onGroupRawSendFailed, 45),
    SHAPE6(g_gn, onGroupRawReceived, 46),
    SHAPE3(g_gn, onGroupTimelineEventStarted, 47),
    SHAPE3(g_gn, onGroupTimelineEventUpdated, 48),
    SHAPE3(g_gn, onGroupTimelineEventEnded, 49),
    SHAPE3(g_gn, onGroupTimelineReport, 50),
    SHAPE2(g_gn, onGroupTimelineReportFailed, 51),
    SHAPE3(g_gn, onGroupTimelineGroomed, 52),
    SHAPE3(g_gn, onGroupHealthReport, 53),
    SHAPE2(g_gn, onGroupHealthReportFailed, 54),
    SHAPE3(g_gn, onGroupStatsReport, 58),
    SHAPE2(g_gn, onGroupStatsReportFailed, 59),
    SHAPE8(g_gn, onGroupRxVolumeChanged, 60),
    SHAPE3(g_gn, onGroupRxDtmf, 61),
    SHAPE2(g_gn, onGroupReconfigured, 63),
    SHAPE2(g_gn, onGroupReconfigurationFailed, 64),
};

// Every slot recorded with the shape the table gives it; reserved slots
// get recorders too, so that a call to one shows.
HalvexEvents_t recordingTable() {
  // Each slot first gets its reserved recorder, then the event rows overwrite theirs. A slot left
  // out of kEvents would therefore record "reserved" when called.
  HalvexEvents_t table{};
  for (size_t slot = 0; slot < kSlots; ++slot) {
    setSlot(table, slot, kRecorders[slot][0]);
  }
  for (const EventRow& row : kEvents) {
    setSlot(table, row.slot, kRecorders[row.slot][row.shape]);
  }
  return table;
}

// ---- the notification queue of the test ------------------------------------

class EventDelivery : public ::testing::Test {
 protected:
  // No engine runs here, so the fixture itself installs the queue and sets the two flags that a
  // delivery needs. The queue is named before it starts, and the tests later expect that name on
  // the delivering thread. A failed assertion here keeps the test body from running.
  void SetUp() override {
    m_queue->name = "apiNotificationQ";
    m_queue->start();
    ASSERT_TRUE(HalvexApi::installQueues(nullptr, m_queue));
    g_callbacksUsable = true;
    g_notificationsEnabled = true;
    g_recorder.clear();
    const HalvexEvents_t table = recordingTable();
    ASSERT_EQ(halvexRegisterEventCallbacks(&table), HALVEX_RESULT_OK);
  }

  void TearDown() override {
    // Stopping comes first, so no delivery is running while the queue is taken away and the table
    // is emptied. One test has already stopped and taken the queue itself, so both calls have to
    // bear being repeated.
    m_queue->stop();
    HalvexApi::takeNotificationQueue();
    // An empty table leaves no pointer to this file's recorders registered after the test.
    const HalvexEvents_t none{};
    halvexRegisterEventCallbacks(&none);
    g_callbacksUsable = false;
    g_notificationsEnabled = false;
  }

  // Every task posted so far has run.
  void drain() { ASSERT_TRUE(m_queue->submitAndWait("drain", [] {})); }

  // Members are destroyed in reverse order, so the fixture lets go of the queue first, then of the
  // scoped logger, and the log that the logger points to goes last.
  CapturingLogger m_log;
  ScopedLogger m_scopedLogger{&m_log};
  const ApiQueue m_queue = std::make_shared<TaskExecutor>();
};

TEST_F(EventDelivery, EverySubscriberOperationReachesItsOwnSlotInOrderOnTheNotificationQueue) {
  static_assert(sizeof(HalvexEvents_t) == 544, "68 pointers on a 64-bit host");
  std::set<size_t> slots;
  std::set<std::string> names;
  for (const EventRow& row : kEvents) {
    EXPECT_EQ(row.headerSlot, row.slot) << row.name << " sits elsewhere in the public table";
    EXPECT_TRUE(row.headerShapeMatches) << row.name << " has another callback shape in the public table";
    slots.insert(row.slot);
    names.insert(row.name);
  }
  EXPECT_EQ(kEvents.size(), 62u);
  EXPECT_EQ(names.size(), kEvents.size());
  for (size_t slot = 0; slot < kSlots; ++slot) {
    // A slot must be either in the rows or reserved, never both and never neither. With 62 rows
    // for 62 slots, this also rules out two rows sharing one.
    EXPECT_EQ(slots.count(slot) == 1, kReservedSlots.count(slot) == 0) << "slot " << slot;
  }

  std::vector<Call> expected;
  for (const EventRow& row : kEvents) {
    // These arguments die at the end of each pass, possibly before their delivery runs. Matching
    // values below therefore show that texts and payloads were copied when reported.
    const Args args(row.slot);
    row.report(args);
    expected.push_back(args.expected(row.slot, row.shape));
  }
  // The wait ends as soon as enough calls are in; the drain then lets any surplus delivery run, so
  // that the exact count below can catch it.
  ASSERT_TRUE(g_recorder.waitForCalls(expected.size()));
  drain();
  const std::vector<Call> calls = g_recorder.calls();
  ASSERT_EQ(calls.size(), expected.size());
  // Comparing by position works because one thread reports in row order and the queue keeps that
  // order.
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], expected[i]) << kEvents[i].name;
    EXPECT_EQ(calls[i].thread, "apiNotificationQ") << kEvents[i].name;
  }
}

TEST_F(EventDelivery, SubscribersLogEachEventUnderTheirOwnNameAndNeverLogScalarsOrPayloads) {
  const uint8_t bytes[] = {1, 2, 3};
  struct Case {
    // Some of these lambdas capture the byte array, so a plain function pointer would not do.
    std::function<void()> report;
    const char* tag;
    const char* line;
  };
  // The messages are compared whole. The membership count and the payload sizes belong to them,
  // whereas the volumes 70 and 80, the round trip of 42 and the JSON texts must not appear.
  const std::vector<Case> cases = {
      {[] { g_en.onEngineStarted(nullptr); }, "MyEngineNotifications", "onEngineStarted"},
      {[] { g_en.onEngineAudioDevicesRefreshed("{}"); }, "MyEngineNotifications", "onEngineAudioDevicesRefreshed"},
      {[] { g_gn.onGroupJoined("g1", "{}"); }, "MyGroupNotifications", "onGroupJoined 'g1'"},
      {[] { g_gn.onGroupNodeDiscovered("g1", "{\"secret\":1}", "{}"); }, "MyGroupNotifications",
       "onGroupNodeDiscovered 'g1'"},
      {[] { g_gn.onGroupMembershipCountChanged("g1", 5, nullptr); }, "MyGroupNotifications",
       "onGroupMembershipCountChanged 'g1', count=5"},
      {[&] { g_gn.onGroupBlobReceived("g1", "{}", bytes, 3, nullptr); }, "MyGroupNotifications",
       "onGroupBlobReceived 'g1', 3 bytes"},
      {[&] { g_gn.onGroupRtpReceived("g1", "{}", bytes, 2, nullptr); }, "MyGroupNotifications",
       "onGroupRtpReceived 'g1', 2 bytes"},
      {[&] { g_gn.onGroupRawReceived("g1", bytes, 1, nullptr); }, "MyGroupNotifications",
       "onGroupRawReceived 'g1', 1 bytes"},
      {[] { g_gn.onGroupRxVolumeChanged("g1", 70, 80, nullptr); }, "MyGroupNotifications",
       "onGroupRxVolumeChanged 'g1'"},
      {[] { g_bn.onBridgeCreated("b1", nullptr); }, "MyBridgeNotifications", "onBridgeCreated 'b1'"},
      {[] { g_npn.onNpLeafRoundtripReport("relay.test", 42, 3, nullptr); }, "MyNexpostNotifications",
       "onNpLeafRoundtripReport 'relay.test'"},
  };
  for (const Case& c : cases) {
    m_log.clear();
    c.report();
    // Nothing is drained before this, so the line has to be logged by the time the reporting call
    // returns.
    const auto lines = m_log.lines();
    ASSERT_FALSE(lines.empty()) << c.line;
    EXPECT_EQ(lines[0].level, ILogger::debug) << c.line;
    EXPECT_EQ(lines[0].tag, c.tag) << c.line;
    EXPECT_EQ(lines[0].message, c.line);
  }
}

TEST_F(EventDelivery, FlagsAndSlotsAreReadWhenTheDeliveryRunsNotWhenPosted) {
  const uint8_t blob[] = {9, 8, 7};
  struct Case {
    const char* name;
    bool usableAtPost, enabledAtPost;  // both true once posted, or false, flipped before the run
    bool usableAtRun, enabledAtRun;
    bool delivered;
  };
  // The last row is posted while notifications are off and still arrives, so posting must not look
  // at the flag. The two rows before it turn one flag off each and lose their events.
  const std::vector<Case> cases = {
      {"both set throughout", true, true, true, true, true},
      {"disabled after posting", true, true, true, false, false},
      {"unusable after posting", true, true, false, true, false},
      {"enabled after posting", true, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_recorder.clear();
    m_log.clear();
    TaskGate gate;
    // The gate task occupies the queue's thread, so both events stay queued until the flags have
    // been switched to their values for the run.
    ASSERT_TRUE(m_queue->submit("gate", gate.task()));
    ASSERT_TRUE(gate.waitUntilEntered());
    g_callbacksUsable = c.usableAtPost;
    g_notificationsEnabled = c.enabledAtPost;
    g_gn.onGroupJoined("g1", nullptr);
    g_gn.onGroupBlobReceived("g1", "{}", blob, sizeof(blob), nullptr);
    g_callbacksUsable = c.usableAtRun;
    g_notificationsEnabled = c.enabledAtRun;
    gate.open();
    drain();
    // One event carries only texts and the other a payload, so both kinds of delivery are checked;
    // either both arrive or neither does.
    EXPECT_EQ(g_recorder.calls().size(), c.delivered ? 2u : 0u);
    const size_t aborted = c.delivered ? 0 : 1;
    EXPECT_EQ(m_log.find(ILogger::warning, "abort notifyConsumer(onGroupJoined)").size(), aborted);
    EXPECT_EQ(m_log.find(ILogger::warning, "abort notifyConsumer(onGroupBlobReceived)").size(), aborted);
  }
  // Both flags are on for the next part, which leaves the empty slot as the only reason to drop
  // the event.
  g_callbacksUsable = true;
  g_notificationsEnabled = true;

  // A slot emptied between posting and delivery drops the event.
  g_recorder.clear();
  m_log.clear();
  TaskGate gate;
  ASSERT_TRUE(m_queue->submit("gate", gate.task()));
  ASSERT_TRUE(gate.waitUntilEntered());
  g_gn.onGroupCreated("g1", nullptr);
  const HalvexEvents_t none{};
  ASSERT_EQ(halvexRegisterEventCallbacks(&none), HALVEX_RESULT_OK);
  gate.open();
  drain();
  EXPECT_TRUE(g_recorder.calls().empty());
  const auto lines = m_log.find(ILogger::debug, "notifyConsumer(onGroupCreated) has no callback defined");
  ASSERT_EQ(lines.size(), 1u);
}

TEST_F(EventDelivery, EachRegistrationReplacesTheWholeTableAndANullTableChangesNothing) {
  HalvexEvents_t onlyJoined{};
  // Entry [13][2] was made by shape2, so the cast goes back to its real type and the later call is
  // valid.
  onlyJoined.onGroupJoined = reinterpret_cast<HalvexEventIdFn>(kRecorders[13][2]);
  ASSERT_EQ(halvexRegisterEventCallbacks(&onlyJoined), HALVEX_RESULT_OK);
  // Changing the application's copy afterwards has no effect: the library
  // took its own.
  onlyJoined.onGroupLeft = reinterpret_cast<HalvexEventIdFn>(kRecorders[15][2]);
  // The table registered before must stay in force, which the delivery of onGroupJoined below
  // confirms.
  EXPECT_EQ(halvexRegisterEventCallbacks(nullptr), HALVEX_RESULT_INVALID_PARAMETERS);

  g_gn.onGroupJoined("g1", nullptr);
  g_gn.onGroupLeft("g1", nullptr);
  g_en.onEngineStarted(nullptr);
  drain();
  const auto calls = g_recorder.calls();
  // onEngineStarted had a recorder in the table from SetUp. Its absence here shows that
  // registration replaces the table and does not merge into it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, 13u);
  EXPECT_EQ(m_log.find(ILogger::debug, "notifyConsumer(onGroupLeft) has no callback defined").size(), 1u);
  EXPECT_EQ(m_log.find(ILogger::debug, "notifyConsumer(onEngineStarted) has no callback defined").size(), 1u);
}

TEST_F(EventDelivery, TextsArriveNeverNullPayloadsNeverNullAndVolumesAsSixteenBits) {
  struct Case {
    const char* name;
    std::function<void()> report;
    Call expected;
  };
  // The detail stays empty because every case reports a null one, which has to arrive as an empty
  // text.
  auto call = [](size_t slot, std::string id, std::string json, std::vector<int64_t> scalars, bool payload) {
    Call c;
    c.slot = slot;
    c.id = std::move(id);
    c.json = std::move(json);
    c.scalars = std::move(scalars);
    // A case with a payload shape expects a pointer that is not null even though its size is 0,
    // including the blob reported with a null pointer.
    c.payloadPointerNull = !payload;
    return c;
  };
  const uint8_t one = 1;
  // Volumes keep their low 16 bits, read as signed: 70000 - 65536 = 4464, -70000 + 65536 = -4464,
  // and 32768 becomes -32768, while 32767 and -1 pass unchanged.
  const std::vector<Case> cases = {
      {"engine started", [] { g_en.onEngineStarted(nullptr); }, call(0, "", "", {}, false)},
      {"engine stopped", [] { g_en.onEngineStopped(nullptr); }, call(1, "", "", {}, false)},
      {"group event without detail", [] { g_gn.onGroupRxMuted("g1", nullptr); }, call(23, "g1", "", {}, false)},
      {"null id and JSON", [] { g_gn.onGroupRxSpeakersChanged(nullptr, nullptr, nullptr); },
       call(22, "", "", {}, false)},
      {"empty blob", [] { g_gn.onGroupBlobReceived("g1", "{}", nullptr, 0, nullptr); }, call(40, "g1", "{}", {}, true)},
      {"empty raw datagram", [&] { g_gn.onGroupRawReceived("g1", &one, 0, nullptr); }, call(46, "g1", "", {}, true)},
      {"volume 70000", [] { g_gn.onGroupRxVolumeChanged("g1", 70000, -70000, nullptr); },
       call(60, "g1", "", {4464, -4464}, false)},
      {"volume -1", [] { g_gn.onGroupRxVolumeChanged("g1", -1, 0, nullptr); }, call(60, "g1", "", {-1, 0}, false)},
      {"volume 32768", [] { g_gn.onGroupRxVolumeChanged("g1", 32768, 32767, nullptr); },
       call(60, "g1", "", {-32768, 32767}, false)},
      {"round trip at the top of its range", [] { g_npn.onNpLeafRoundtripReport("r", 0xFFFFFFFFu, 0, nullptr); },
       call(6, "r", "", {0xFFFFFFFFll, 0}, false)},
  };
  for (const Case& c : cases) {
    g_recorder.clear();
    c.report();
    // Draining after each case ensures that its call is in before the count and that none spills
    // over into the next case.
    drain();
    const auto calls = g_recorder.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0], c.expected) << c.name;
  }
}

// Blocks the first delivery of onGroupJoined whose id is "block" until opened.
struct BlockingCallback {
  // Static because the callback has no context argument. It must point to a live gate before an
  // event with the id "block" is delivered.
  static TaskGate* gate;
  static void onGroupJoined(const char* id, const char* detail) {
    if (std::string(id) == "block") {
      gate->task()();
    }
    // Recording comes after the gate, so a blocked delivery is not yet visible to the recorder.
    SlotRecorder<13>::shape2(id, detail);
  }
};
TaskGate* BlockingCallback::gate = nullptr;

TEST_F(EventDelivery, ABlockedCallbackHoldsLaterEventsButNeverTheReporter) {
  TaskGate gate;
  BlockingCallback::gate = &gate;
  HalvexEvents_t table = recordingTable();
  table.onGroupJoined = &BlockingCallback::onGroupJoined;
  ASSERT_EQ(halvexRegisterEventCallbacks(&table), HALVEX_RESULT_OK);

  g_gn.onGroupJoined("block", nullptr);
  // The reporter may start only once the queue's thread is inside the callback; otherwise early
  // events could be delivered before the block.
  ASSERT_TRUE(gate.waitUntilEntered());
  // Hides the event table of the same name within this test. As a constant expression it can be
  // used in the lambda without being captured.
  constexpr int kEvents = 1000;
  // The reporter is another thread, as the engine's queue would be; it must
  // finish while the application's callback is still blocked.
  auto reporter = std::async(std::launch::async, [] {
    for (int i = 0; i < kEvents; ++i) {
      // The text is a temporary that is gone when the call returns, although its delivery comes
      // much later.
      g_gn.onGroupJoined(std::to_string(i).c_str(), nullptr);
    }
  });
  // A reporting call that waited for the application would run into this limit, because the gate
  // is still closed.
  ASSERT_EQ(reporter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(g_recorder.calls().size(), 0u);
  gate.open();

  ASSERT_TRUE(g_recorder.waitForCalls(kEvents + 1));
  const auto calls = g_recorder.calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kEvents + 1));
  EXPECT_EQ(calls[0].id, "block");
  for (int i = 0; i < kEvents; ++i) {
    // The blocked event takes index 0, so the reporter's event i is found at i + 1.
    ASSERT_EQ(calls[i + 1].id, std::to_string(i));
    ASSERT_EQ(calls[i + 1].thread, "apiNotificationQ");
  }
  // The gate is about to go out of scope, so the pointer to it is cleared.
  BlockingCallback::gate = nullptr;
}

TEST_F(EventDelivery, EventsThatCannotBeDeliveredAreReleasedUndelivered) {
  // Leaks of the copies show under the leak checker.
  const std::vector<uint8_t> payload(4096, 0x5A);
  // Reports all 62 events plus three with a payload of 4096 bytes, so that every shape has copies
  // to be released.
  auto reportOneOfEach = [&payload] {
    for (const EventRow& row : kEvents) {
      const Args args(row.slot);
      row.report(args);
    }
    g_gn.onGroupBlobReceived("g1", "{}", payload.data(), payload.size(), "{}");
    g_gn.onGroupRtpReceived("g1", "{}", payload.data(), payload.size(), "{}");
    g_gn.onGroupRawReceived("g1", payload.data(), payload.size(), "{}");
  };

  // Queued behind a delivery that has not finished when the queue stops.
  TaskGate gate;
  ASSERT_TRUE(m_queue->submit("gate", gate.task()));
  ASSERT_TRUE(gate.waitUntilEntered());
  reportOneOfEach();
  // stop() can wait for the running gate task, so it is called on another thread to let this one
  // go on and open the gate.
  auto stopping = std::async(std::launch::async, [this] { m_queue->stop(); });
  // A refused probe shows that stopping has begun. Opening the gate any earlier could let the
  // queued events be delivered. Probes accepted until then do nothing.
  ASSERT_TRUE(waitUntil([this] { return !m_queue->submit("probe", [] {}); }));
  gate.open();
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);

  // Refused by the stopped queue, and with no queue at all.
  reportOneOfEach();
  // The fixture still holds the queue object; from here on the library has none to post to.
  HalvexApi::takeNotificationQueue();
  reportOneOfEach();
  // No drain is possible or needed, since the queue has stopped and nothing can arrive later.
  EXPECT_TRUE(g_recorder.calls().empty());
}

}  // namespace
