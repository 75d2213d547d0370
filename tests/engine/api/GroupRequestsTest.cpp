// The group request exports in this process: what each one logs and hands to
// the engine operation, the copies of byte arrays and who frees them, and the
// application timer's slot. A recorder stands in for the engine; the API
// queues are the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/ApplicationHighResTimerNotification.h"
#include "engine/api/HalvexDevices.h"
#include "engine/api/HalvexGroups.h"
#include "engine/api/HalvexInterface.h"
#include "engine/core/Engine.h"
#include "shared/runtime/HighResTimer.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/TaskGate.h"
#include "support/TestPolicy.h"

namespace {

// Each operation as one text, "op|arg|arg...", and the bytes handed over.
class RecordingRequests : public IGroupRequests {
 public:
  // The texts are compared literally, so a null argument that the export turned into an empty
  // string shows as an empty field, as in "joinGroup|".
  void createGroup(const std::string& json) override { add("createGroup|" + json); }
  void deleteGroup(const std::string& id) override { add("deleteGroup|" + id); }
  void joinGroup(const std::string& id) override { add("joinGroup|" + id); }
  void leaveGroup(const std::string& id) override { add("leaveGroup|" + id); }
  void reconfigureGroup(const std::string& id, const std::string& json) override {
    add("reconfigureGroup|" + id + "|" + json);
  }
  // The numbers are printed in their own types, so a lost sign or a narrowed value would change
  // the text: -3 and 0xFFFFFFFF must come out as "-3" and "4294967295".
  void beginGroupTx(const std::string& id, int32_t priority, uint32_t flags) override {
    add("beginGroupTx|" + id + "|" + std::to_string(priority) + "|" + std::to_string(flags));
  }
  void beginGroupTxAdvanced(const std::string& id, const std::string& json) override {
    add("beginGroupTxAdvanced|" + id + "|" + json);
  }
  void endGroupTx(const std::string& id) override { add("endGroupTx|" + id); }
  void muteGroupTx(const std::string& id) override { add("muteGroupTx|" + id); }
  void unmuteGroupTx(const std::string& id) override { add("unmuteGroupTx|" + id); }
  void setGroupRxTag(const std::string& id, uint16_t tag) override {
    add("setGroupRxTag|" + id + "|" + std::to_string(tag));
  }
  void muteGroupRx(const std::string& id) override { add("muteGroupRx|" + id); }
  void unmuteGroupRx(const std::string& id) override { add("unmuteGroupRx|" + id); }
  void setGroupRxVolume(const std::string& id, int32_t left, int32_t right) override {
    add("setGroupRxVolume|" + id + "|" + std::to_string(left) + "|" + std::to_string(right));
  }
  void setGroupRules(const std::string& id, const std::string& json) override {
    add("setGroupRules|" + id + "|" + json);
  }
  void registerGroupRtpHandler(const std::string& id, uint16_t payloadId) override {
    add("registerGroupRtpHandler|" + id + "|" + std::to_string(payloadId));
  }
  void unregisterGroupRtpHandler(const std::string& id, uint16_t payloadId) override {
    add("unregisterGroupRtpHandler|" + id + "|" + std::to_string(payloadId));
  }
  void updatePresenceDescriptor(const std::string& id, const std::string& json, bool forceBeacon) override {
    add("updatePresenceDescriptor|" + id + "|" + json + "|" + (forceBeacon ? "true" : "false"));
  }
  // Ownership of the bytes arrives with the call. The recorder passes it on to addSend, which
  // copies the bytes and frees the array when its parameter goes away.
  void sendGroupBlob(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                     const std::string& json) override {
    addSend("sendGroupBlob", id, std::move(data), size, json);
  }
  void sendGroupRtp(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                    const std::string& json) override {
    addSend("sendGroupRtp", id, std::move(data), size, json);
  }
  void sendGroupRaw(const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
                    const std::string& json) override {
    addSend("sendGroupRaw", id, std::move(data), size, json);
  }
  void requestGroupHealthReport(const std::string& id) override { add("requestGroupHealthReport|" + id); }
  void requestGroupStatsReport(const std::string& id) override { add("requestGroupStatsReport|" + id); }
  void setMissionId(const std::string& missionId) override { add("setMissionId|" + missionId); }

  // Returns a copy made under the lock, because requests are recorded on the call queue's thread
  // while the test reads on its own. Drain the queue first, or the list may still be growing.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }
  std::vector<std::vector<uint8_t>> payloads() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_payloads;
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(call);
  }
  void addSend(const char* op, const std::string& id, std::unique_ptr<uint8_t[]> data, size_t size,
               const std::string& json) {
    // add() takes and releases m_lock itself, so it must run before the lock below: std::mutex is
    // not recursive, and calling add() with it held would deadlock. Between the two locks a reader
    // can see the call without its payload, which is one more reason to drain before reading.
    add(std::string(op) + "|" + id + "|" + std::to_string(size) + "|" + json);
    std::lock_guard<std::mutex> lock(m_lock);
    m_payloads.emplace_back(data.get(), data.get() + size);
  }

  // Guards both lists below.
  std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::vector<std::vector<uint8_t>> m_payloads;
};

// An initialised and started API with the test's queues and the recorder in
// place of the engine.
class GroupRequestsTest : public ::testing::Test {
 protected:
  // Sets up by hand the state that the exports look up in globals, without running the init or
  // start exports. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    g_globalVars = &m_vars;
    m_calls->name = "apiCallQ";
    m_calls->start();
    // The second executor becomes the notification queue; this fixture neither starts it nor keeps
    // a pointer to it.
    ASSERT_TRUE(HalvexApi::installQueues(m_calls, std::make_shared<TaskExecutor>()));
    g_libraryInitialized = true;
    HalvexApi::setRunState(rsStarted);
    HalvexApi::setGroupRequests(&m_requests);
    // Drops whatever the setup logged, so that the tests can compare the debug lines as a complete
    // list.
    m_log.clear();
  }
  // The order matters: the queues leave the API first, then the call queue stops, and only then is
  // the recorder detached, so no request can be running against it. g_globalVars points at a
  // member of this fixture and has to be cleared before the fixture is destroyed.
  void TearDown() override {
    HalvexApi::takeCallQueue();
    HalvexApi::takeNotificationQueue();
    m_calls->stop();
    HalvexApi::setGroupRequests(nullptr);
    // Gives back the reference of a registration that a test left in the slot, such as the 30 ms
    // one in the timer slot test. The exchange empties the slot and takes the pointer in one step.
    if (ApplicationHighResTimerNotification* timer = m_vars.applicationTimer.exchange(nullptr)) {
      timer->onReleaseHighResTimerReference();
    }
    g_libraryInitialized = false;
    g_globalVars = nullptr;
  }

  // Every request posted so far has run.
  void drain() {
    // An empty task is queued behind the earlier requests and waited for. The ASSERT leaves only
    // this helper, so a calling test carries on after a failure here.
    ASSERT_TRUE(m_calls->submitAndWait("drain", [] {}));
  }

  // Filters by level and tag, so that warnings and lines from other components do not disturb the
  // exact comparisons.
  std::vector<std::string> debugLines() {
    std::vector<std::string> lines;
    for (const CapturingLogger::Line& line : m_log.lines()) {
      if (line.level == ILogger::debug && line.tag == "====HalvexInterface====") {
        lines.push_back(line.message);
      }
    }
    return lines;
  }

  GlobalVars m_vars;
  CapturingLogger m_log;
  // Declared after m_log, so it is destroyed before the logger it points to.
  ScopedLogger m_scope{&m_log};
  std::shared_ptr<TaskExecutor> m_calls = std::make_shared<TaskExecutor>();
  RecordingRequests m_requests;
};

TEST_F(GroupRequestsTest, EachExportLogsItsLineAndReachesItsOperationWithTheCopies) {
  // The call, the exact debug line it must write, and the text the recorder must hold once the
  // request has run.
  struct Case {
    std::function<int32_t()> call;
    const char* line;
    const char* operation;
  };
  // The password doubles as a marker: it must reach the engine operation unchanged but may not
  // appear in any log line. That is why the expected lines for create and reconfigure leave the
  // document out.
  const char* const secretGroup = R"({"id":"{G1}","cryptoPassword":"00112233"})";
  // clang-format off
  const Case cases[] = {
      {[&] { return halvexCreateGroup(secretGroup); }, "halvexCreateGroup(-cfg-)",
       R"(createGroup|{"id":"{G1}","cryptoPassword":"00112233"})"},
      {[] { return halvexDeleteGroup("{G1}"); }, "halvexDeleteGroup({G1})", "deleteGroup|{G1}"},
      {[] { return halvexJoinGroup(nullptr); }, "halvexJoinGroup()", "joinGroup|"},
      {[] { return halvexLeaveGroup("{G1}"); }, "halvexLeaveGroup({G1})", "leaveGroup|{G1}"},
      {[&] { return halvexReconfigureGroup("{G1}", secretGroup); }, "halvexReconfigureGroup()",
       R"(reconfigureGroup|{G1}|{"id":"{G1}","cryptoPassword":"00112233"})"},
      {[] { return halvexBeginGroupTx("{G1}", -3, 0xFFFFFFFFu); }, "halvexBeginGroupTx({G1}, -3, 4294967295)",
       "beginGroupTx|{G1}|-3|4294967295"},
      {[] { return halvexBeginGroupTxAdvanced("{G1}", R"({"priority":2})"); },
       R"(halvexBeginGroupTxAdvanced({G1}, {"priority":2}))", R"(beginGroupTxAdvanced|{G1}|{"priority":2})"},
      {[] { return halvexEndGroupTx("{G1}"); }, "halvexEndGroupTx({G1})", "endGroupTx|{G1}"},
      {[] { return halvexMuteGroupTx("{G1}"); }, "halvexMuteGroupTx({G1})", "muteGroupTx|{G1}"},
      {[] { return halvexUnmuteGroupTx("{G1}"); }, "halvexUnmuteGroupTx({G1})", "unmuteGroupTx|{G1}"},
      {[] { return halvexSetGroupRxTag("{G1}", 65535); }, "halvexSetGroupRxTag({G1}, 65535)",
       "setGroupRxTag|{G1}|65535"},
      {[] { return halvexMuteGroupRx("{G1}"); }, "halvexMuteGroupRx({G1})", "muteGroupRx|{G1}"},
      {[] { return halvexUnmuteGroupRx("{G1}"); }, "halvexUnmuteGroupRx({G1})", "unmuteGroupRx|{G1}"},
      {[] { return halvexSetGroupRxVolume("{G1}", -1, 70000); }, "halvexSetGroupRxVolume({G1}, -1, 70000)",
       "setGroupRxVolume|{G1}|-1|70000"},
      {[] { return halvexSetGroupRules("{G1}", nullptr); }, "halvexSetGroupRules({G1}, )", "setGroupRules|{G1}|"},
      {[] { return halvexRegisterGroupRtpHandler("{G1}", 96); }, "halvexRegisterGroupRtpHandler({G1}, 96)",
       "registerGroupRtpHandler|{G1}|96"},
      {[] { return halvexUnregisterGroupRtpHandler("{G1}", 65535); },
       "halvexUnregisterGroupRtpHandler({G1}, 65535)", "unregisterGroupRtpHandler|{G1}|65535"},
      // Only a switch of exactly 1 forces the beacon.
      {[] { return halvexUpdatePresenceDescriptor("{P}", "{}", 1); }, "halvexUpdatePresenceDescriptor()",
       "updatePresenceDescriptor|{P}|{}|true"},
      {[] { return halvexUpdatePresenceDescriptor("", "{}", 2); }, "halvexUpdatePresenceDescriptor()",
       "updatePresenceDescriptor||{}|false"},
      {[] { return halvexUpdatePresenceDescriptor("{P}", "{}", -1); }, "halvexUpdatePresenceDescriptor()",
       "updatePresenceDescriptor|{P}|{}|false"},
      {[] { return halvexQueryGroupHealth("{G1}"); }, "halvexQueryGroupHealth({G1})",
       "requestGroupHealthReport|{G1}"},
      {[] { return halvexQueryGroupStats("{G1}"); }, "halvexQueryGroupStats({G1})", "requestGroupStatsReport|{G1}"},
      {[] { return halvexSetMissionId("{M}"); }, "halvexSetMissionId({M})", "setMissionId|{M}"},
  };
  // clang-format on
  std::vector<std::string> lines;
  std::vector<std::string> operations;
  for (const Case& c : cases) {
    // The result is returned by the export itself, while the operation runs later on the call
    // queue. The recorder is therefore read only after the drain.
    EXPECT_EQ(c.call(), HALVEX_RESULT_OK) << c.line;
    lines.push_back(c.line);
    operations.push_back(c.operation);
  }
  drain();
  // In the order of the calls: one thread's requests reach the engine in order.
  EXPECT_EQ(debugLines(), lines);
  EXPECT_EQ(m_requests.calls(), operations);
  // Searches the lines of every level and tag, not just the debug lines compared above.
  for (const CapturingLogger::Line& line : m_log.lines()) {
    EXPECT_EQ(line.message.find("00112233"), std::string::npos)
        << "the group document reached the log: " << line.message;
  }
}

TEST_F(GroupRequestsTest, SendsCopyTheCallersBytesAndRefuseNothingToSend) {
  using Send = int32_t (*)(const char*, const uint8_t*, size_t, const char*);
  // The three exports share one signature, so a single loop puts each of them through the same
  // cases.
  const std::pair<Send, const char*> sends[] = {{halvexSendGroupBlob, "sendGroupBlob"},
                                                {halvexSendGroupRtp, "sendGroupRtp"},
                                                {halvexSendGroupRaw, "sendGroupRaw"}};
  std::vector<uint8_t> buffer(100);
  std::vector<std::string> expected;
  for (const auto& send : sends) {
    // A different fill for each export, 1, 2 and 3, so that a payload delivered with the wrong
    // request is noticed.
    const uint8_t byte = static_cast<uint8_t>(expected.size() + 1);
    std::fill(buffer.begin(), buffer.end(), byte);
    // Either condition alone is enough for a refusal: a size of 0 with a valid pointer, or a null
    // pointer with a size of 10. Neither call may leave an entry in the recorder.
    EXPECT_EQ(send.first("{G1}", buffer.data(), 0, "{}"), HALVEX_RESULT_INVALID_PARAMETERS) << send.second;
    EXPECT_EQ(send.first("{G1}", nullptr, 10, "{}"), HALVEX_RESULT_INVALID_PARAMETERS) << send.second;
    // The null JSON must arrive as an empty string, which is why the expected text ends in a bare
    // separator: "sendGroupBlob|{G1}|100|".
    EXPECT_EQ(send.first("{G1}", buffer.data(), buffer.size(), nullptr), HALVEX_RESULT_OK) << send.second;
    std::fill(buffer.begin(), buffer.end(), 0xEE);  // the caller reuses its buffer at once
    expected.push_back(std::string(send.second) + "|{G1}|100|");
  }
  drain();
  EXPECT_EQ(m_requests.calls(), expected);
  const auto payloads = m_requests.payloads();
  // Must stop the test on a mismatch, since the loop below also indexes expected by the payload's
  // position.
  ASSERT_EQ(payloads.size(), 3u);
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(payloads[i], std::vector<uint8_t>(100, static_cast<uint8_t>(i + 1))) << expected[i];
  }
  // The refused calls write nothing; each accepted one its line.
  EXPECT_EQ(debugLines(),
            (std::vector<std::string>{"halvexSendGroupBlob({G1}, 100 bytes)", "halvexSendGroupRtp({G1}, 100 bytes)",
                                      "halvexSendGroupRaw({G1}, 100 bytes)"}));
}

// The sanitizer's leak check at exit fails the program when a discarded
// request keeps its bytes.
TEST_F(GroupRequestsTest, RequestsDiscardedByAStoppingCallQueueFreeTheirBytes) {
  // Holds the queue's thread inside one task, so that the requests posted next stay queued.
  TaskGate gate;
  ASSERT_TRUE(m_calls->submit("gate", gate.task()));
  // Without this wait the gate task could itself still be queued when the stop comes, and be
  // discarded with the others.
  ASSERT_TRUE(gate.waitUntilEntered());
  const std::vector<uint8_t> bytes(4096, 0x5A);
  // Eight rounds of two sends leave 16 requests holding 4096 bytes each. They are accepted
  // although none of them will run.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(halvexSendGroupBlob("{G1}", bytes.data(), bytes.size(), "{}"), HALVEX_RESULT_OK);
    ASSERT_EQ(halvexSendGroupRaw("{G1}", bytes.data(), bytes.size(), "{}"), HALVEX_RESULT_OK);
  }
  // Stops from another thread, so that this one stays free to open the gate while the queue's
  // thread is still held in it.
  std::thread stopper([this] { m_calls->stop(); });
  // The gate may open only once the queue has left its running state; opened earlier, the queue
  // could start running the requests that this test wants discarded.
  ASSERT_TRUE(waitUntil([this] { return !m_calls->isRunning(); }));
  gate.open();
  stopper.join();
  EXPECT_TRUE(m_requests.calls().empty()) << "discarded, not run";
}

// Only its address matters here: the tests that register it produce no ticks.
void countingTimer(uint32_t, uint64_t) {}

TEST_F(GroupRequestsTest, TimerSlotTakesOneRegistrationAtATime) {
  EXPECT_EQ(halvexUnregisterFromHighResolutionTimerNative(), HALVEX_RESULT_OK) << "nothing registered";
  EXPECT_EQ(halvexRegisterForHighResolutionTimerNative(20, countingTimer), HALVEX_RESULT_OK);
  // A borrowed pointer, used to check the slot's identity. It is not dereferenced after the
  // registration ends, because the object may be gone by then.
  ApplicationHighResTimerNotification* const first = m_vars.applicationTimer.load();
  ASSERT_NE(first, nullptr);
  // 20 ms * 1,000,000 = 20,000,000 ns.
  EXPECT_EQ(first->intervalNs, 20000000u);
  // A taken slot refuses even a different interval. Changing the interval means unregistering
  // first.
  EXPECT_EQ(halvexRegisterForHighResolutionTimerNative(5, countingTimer), HALVEX_RESULT_ALREADY_REGISTERED);
  EXPECT_EQ(m_vars.applicationTimer.load(), first) << "the registration in force stays";
  // An interval of 0 ends the registration in force, and so does a null function with a valid
  // interval. Both go through the unregister export, so each leaves two lines in the log.
  EXPECT_EQ(halvexRegisterForHighResolutionTimerNative(0, countingTimer), HALVEX_RESULT_OK) << "unregisters";
  EXPECT_EQ(m_vars.applicationTimer.load(), nullptr);
  EXPECT_EQ(halvexRegisterForHighResolutionTimerNative(7, nullptr), HALVEX_RESULT_OK) << "unregisters too";
  EXPECT_EQ(halvexRegisterForHighResolutionTimerNative(30, countingTimer), HALVEX_RESULT_OK);
  drain();  // the unregistration's task has dropped the first one (leak check at exit)
  const std::vector<std::string> expected = {
      "halvexUnregisterFromHighResolutionTimerNative()", "halvexRegisterForHighResolutionTimerNative(20)",
      "halvexRegisterForHighResolutionTimerNative(5)",   "halvexRegisterForHighResolutionTimerNative(0)",
      "halvexUnregisterFromHighResolutionTimerNative()", "halvexRegisterForHighResolutionTimerNative(7)",
      "halvexUnregisterFromHighResolutionTimerNative()", "halvexRegisterForHighResolutionTimerNative(30)"};
  // Six calls give eight lines, because the two registrations that unregister log twice. The
  // refused one with 5 ms still logs its line.
  EXPECT_EQ(debugLines(), expected);
}

TEST_F(GroupRequestsTest, RacingRegistrationsFillTheSlotOnce) {
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // The join below makes the results visible to this thread.
  std::vector<int32_t> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = halvexRegisterForHighResolutionTimerNative(10, countingTimer); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Testing the slot and filling it must be one atomic step; otherwise two threads could both find
  // it empty and both report success. One success and seven refusals account for all eight
  // threads.
  EXPECT_EQ(std::count(results.begin(), results.end(), HALVEX_RESULT_OK), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), HALVEX_RESULT_ALREADY_REGISTERED), 7);
}

// Global because the timer callback is a plain function that carries no context. It has no lock,
// since the test delivers the ticks on its own thread.
std::vector<std::pair<uint32_t, uint64_t>> g_ticks;
void recordingTimer(uint32_t phase, uint64_t count) { g_ticks.emplace_back(phase, count); }

TEST_F(GroupRequestsTest, TicksCallTheFunctionInTheSlotNow) {
  // The list outlives a single test run, so it is emptied first in case the test is repeated in
  // the same process.
  g_ticks.clear();
  // The first and last arguments are what the registered function receives as phase and count; the
  // middle one is not passed on.
  HalvexApi::onHighResolutionTimerTick(2, 1000000, 1);  // empty slot: nothing
  ASSERT_EQ(halvexRegisterForHighResolutionTimerNative(1, recordingTimer), HALVEX_RESULT_OK);
  HalvexApi::onHighResolutionTimerTick(1, 1000000, 4);
  HalvexApi::onHighResolutionTimerTick(3, 1000000, 4);
  // Takes effect for the next tick at once, without a drain: the slot is already empty when the
  // export returns, even if the old registration is dropped later.
  ASSERT_EQ(halvexUnregisterFromHighResolutionTimerNative(), HALVEX_RESULT_OK);
  HalvexApi::onHighResolutionTimerTick(2, 1000000, 5);  // a tick of the old registration after it left
  // Only the two ticks between registering and unregistering were delivered, with their phases 1
  // and 3 and their shared count 4.
  EXPECT_EQ(g_ticks, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 4}, {3, 4}}));
}

// 4295 is the first whole number of milliseconds whose product exceeds 32 bits: 4295 * 1,000,000 =
// 4,295,000,000, which a 32-bit multiplication would wrap to 32,704. The largest input,
// 4294967295, still fits easily in 64 bits.
TEST(TimerInterval, MillisecondsBecomeNanosecondsWithoutOverflow) {
  const std::pair<uint32_t, uint64_t> cases[] = {
      {1, 1000000u}, {20, 20000000u}, {4295, 4295000000u}, {4294967295u, 4294967295000000u}};
  for (const auto& c : cases) {
    EXPECT_EQ(HalvexApi::timerIntervalNs(c.first), c.second) << c.first;
  }
}


// The mission id through a real engine: in force when set before the start,
// dropped while the engine is stopped, and later requests wait behind it.
TEST_F(GroupRequestsTest, MissionIdSetBeforeTheStartHoldsAndOneSetWhileStoppedIsDropped) {
  HalvexApi::setGroupRequests(nullptr);  // the engine's operations
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
  ASSERT_TRUE(engine.performInitialization());
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.audio.enabled = false;
  ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
  // The exports find the engine through this global. It refers to a local object, so it has to be
  // cleared before the test returns.
  g_engine = &engine;
  // Reads the id on the engine's own executor, where it cannot race with the engine's tasks.
  // Capturing the local string by reference works because the call waits for the task.
  auto missionId = [&engine] {
    std::string id;
    engine.getTaskExecutor()->submitAndWait("read", [&] { id = engine.getMissionId(); });
    return id;
  };

  // Sets only the API's own run state. The engine is started and stopped directly below, so this
  // state stays stopped for the rest of the test and the mission id calls must succeed in it.
  HalvexApi::setRunState(rsStopped);
  EXPECT_EQ(halvexSetMissionId("{MISSION-1}"), HALVEX_RESULT_OK);
  drain();  // the task returned only once the engine had stored it
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(missionId(), "{MISSION-1}");

  engine.stop();
  // Still reports success: the result does not tell the caller that the id will be dropped.
  EXPECT_EQ(halvexSetMissionId("{MISSION-2}"), HALVEX_RESULT_OK);
  drain();
  ASSERT_TRUE(engine.start());
  // The restart keeps the id stored before the first start, so a stop does not clear it.
  EXPECT_EQ(missionId(), "{MISSION-1}") << "dropped while stopped";

  engine.stop();
  // The last drain left no mission request pending, so nothing on the call queue still needs the
  // engine when the pointer is cleared and the engine is cleaned up.
  g_engine = nullptr;
  engine.performCleanup();
}

}  // namespace
