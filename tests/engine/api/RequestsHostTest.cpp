// The request, device, timer and platform exports as an application drives
// them through the loaded library, each scenario in a host process of its
// own (one engine per process).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "shared/net/UdpTestDoubles.h"
#include "support/ApiHost.h"
#include "support/AppAudioDeviceDouble.h"
#include "support/GroupFixtures.h"
#include "support/TestPolicy.h"
#include "support/crypto/TestPki.h"

namespace {

std::string policyCall(const TestPolicy::MinimalPolicy& fixture) { return "policy=" + fixture.text(); }

// The export's name: the call up to its arguments.
std::string exportOf(const std::string& call) { return call.substr(0, call.find('=')); }

// Log lines (through the override) that end with the text.
size_t linesEndingWith(const ApiHost::Run& run, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : run.lines) {
    if (line.rfind("HOOK|", 0) == 0 && line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0) {
      ++count;
    }
  }
  return count;
}

TEST(RequestsHost, EveryExportAnswersWithItsGuardInEachState) {
  struct Row {
    std::string call;
    std::string initialised;  // after halvexInitialize, before halvexStart
    std::string started;
  };
  const std::string audioDevice = AppAudioDeviceDouble::descriptor(1, 16000, 1);
  // clang-format off
  const std::vector<Row> rows = {
      {"halvexCreateGroup={}", "-5", "0"},
      {"halvexDeleteGroup={G}", "-5", "0"},
      {"halvexJoinGroup={G}", "-5", "0"},
      {"halvexLeaveGroup={G}", "-5", "0"},
      {"halvexReconfigureGroup={G}|{}", "-5", "0"},
      {"halvexBeginGroupTx={G}|1|0", "-5", "0"},
      {"halvexBeginGroupTxAdvanced={G}|{}", "-5", "0"},
      {"halvexEndGroupTx={G}", "-5", "0"},
      {"halvexMuteGroupTx={G}", "-5", "0"},
      {"halvexUnmuteGroupTx={G}", "-5", "0"},
      {"halvexSetGroupRxTag={G}|5", "-5", "0"},
      {"halvexMuteGroupRx={G}", "-5", "0"},
      {"halvexUnmuteGroupRx={G}", "-5", "0"},
      {"halvexSetGroupRxVolume={G}|50|50", "-5", "0"},
      {"halvexSetGroupRules={G}|{}", "-5", "0"},
      {"halvexRegisterGroupRtpHandler={G}|96", "-5", "0"},
      {"halvexUnregisterGroupRtpHandler={G}|96", "-5", "0"},
      {"halvexUpdatePresenceDescriptor={G}|{}|1", "-5", "0"},
      {"halvexSendGroupBlob={G}|hello|{}", "-5", "0"},
      {"halvexSendGroupRtp={G}|hello|{}", "-5", "0"},
      {"halvexSendGroupRaw={G}|hello|{}", "-5", "0"},
      {"halvexQueryGroupHealth={G}", "-5", "0"},
      {"halvexQueryGroupStats={G}", "-5", "0"},
      {"halvexQueryGroupTimeline={G}|{}", "-5", "0"},
      {"halvexAddGroupTimelineEvent={G}|{}|hello", "-5", "0"},
      {"halvexUpdateGroupTimelineEvent={G}|{}|hello", "-5", "0"},
      {"halvexDeleteGroupTimelineEvent={G}|{E}", "-5", "0"},
      {"halvexCreateBridge={}", "-5", "0"},
      {"halvexDeleteBridge={B}", "-5", "0"},
      {"halvexSetMissionId={M}", "0", "0"},
      {"halvexEnableWatchdog=1", "0", "0"},
      {"halvexPlatformNotifyChanges=[]", "0", "0"},
      {"halvexRefreshAudioDevices", "-5", "0"},
      {"halvexAudioDeviceRegister=" + audioDevice, "id", "id"},
      {"halvexAudioDeviceUnregister=last", "0", "0"},
      {"halvexAudioDeviceWriteBuffer=last|1|160", "0", "0"},   // no such microphone: the samples go nowhere
      {"halvexAudioDeviceReadBuffer=999|1|160", "-5", "-5"},  // no such speaker
      {"halvexNetworkDeviceRegister={\"name\":\"app net\"}", "id", "id"},
      {"halvexNetworkDeviceUnregister=last", "0", "0"},
      {"halvexRegisterForHighResolutionTimerNative=0", "-5", "0"},  // interval 0 unregisters
      {"halvexUnregisterFromHighResolutionTimerNative", "-5", "0"},
  };
  // clang-format on
  TestPolicy::MinimalPolicy fixture;
  std::vector<std::string> calls = {"override", "level=4"};
  for (const char* phase : {"", "init", "start"}) {
    if (std::string(phase) == "init") {
      calls.push_back(policyCall(fixture));
    }
    if (*phase != '\0') {
      calls.push_back(phase);
    }
    for (const Row& row : rows) {
      calls.push_back(row.call);
    }
    calls.push_back("halvexGetAudioDevices");
  }
  calls.push_back("halvexSendGroupBlob={G}||{}");  // nothing to send
  calls.push_back("shutdown");
  const ApiHost::Run run = ApiHost::run(calls);
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  ASSERT_EQ(run.result("init"), "0");
  ASSERT_EQ(run.result("start"), "0");

  for (const Row& row : rows) {
    const std::string name = exportOf(row.call);
    EXPECT_EQ(run.result(name, 0), "-2") << name << " before initialisation";
    EXPECT_EQ(run.result(name, 1), row.initialised) << name << " initialised";
    EXPECT_EQ(run.result(name, 2), row.started) << name << " started";
    EXPECT_EQ(linesEndingWith(run, "not initialized in " + name), 1u) << name;
    // The read's -5 is the engine's answer, not the started guard.
    const bool startedGuard = row.initialised == "-5" && name != "halvexAudioDeviceReadBuffer";
    EXPECT_EQ(linesEndingWith(run, "not started in " + name), startedGuard ? 1u : 0u) << name;
  }
  EXPECT_EQ(run.result("halvexSendGroupBlob", 3), "-1");
  EXPECT_EQ(linesEndingWith(run, "halvexSendGroupBlob({G}, 5 bytes)"), 1u) << "the refused send writes no line";

  // The list waits for the engine and is there before the start.
  EXPECT_EQ(run.result("halvexGetAudioDevices", 0), "[]");
  EXPECT_EQ(linesEndingWith(run, "====HalvexInterface====: not initialized"), 1u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(run.result("halvexGetAudioDevices", i).rfind("[{\"list\":[", 0), 0u)
        << run.result("halvexGetAudioDevices", i);
  }
}

TEST(RequestsHost, BridgesAreCreatedRefusedAndDeletedWithTheirEvents) {
  TestPolicy::MinimalPolicy fixture;
  const std::string a = R"({"id":"A","groups":["G1","G2"]})";
  const std::string loop = R"({"id":"L","groups":["G2","G1"]})";
  // clang-format off
  const ApiHost::Run run = ApiHost::run({
      "override", "level=4", "callbacks", policyCall(fixture), "init", "start",
      "halvexCreateBridge=" + a, "wait-event=onBridgeCreated",
      "halvexCreateBridge=" + loop, "wait-event=onBridgeCreateFailed",
      "halvexDeleteBridge=A", "wait-event=onBridgeDeleted",
      "shutdown"});
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(linesEndingWith(run, "halvexCreateBridge(-cfg-)"), 2u) << "the document is not logged";
  EXPECT_EQ(linesEndingWith(run, "halvexDeleteBridge(A)"), 1u);
  bool refusedAsLoop = false;
  for (const std::string& line : run.lines) {
    if (line.rfind("EVENT|onBridgeCreateFailed|", 0) == 0) {
      refusedAsLoop = line.find("\"status\":-9") != std::string::npos;
    }
  }
  EXPECT_TRUE(refusedAsLoop) << ::testing::PrintToString(run.lines);
}

// What a device call cannot take is refused at the call: a network device
// without its control function (a join through it would never be answered)
// and a microphone write larger than a second of any device's format (one
// engine task converts a write).
TEST(RequestsHost, DeviceCallsRefuseWhatTheEngineCouldNotServe) {
  TestPolicy::MinimalPolicy fixture;
  const ApiHost::Run run = ApiHost::run(
      {"override", "level=4", policyCall(fixture), "init", "start",
       "halvexNetworkDeviceRegister={\"name\":\"no control\"}|null",
       "halvexAudioDeviceRegister=" + AppAudioDeviceDouble::descriptor(1, 8000, 1),
       "halvexAudioDeviceWriteBuffer=last|1|5000000", "halvexAudioDeviceWriteBuffer=last|1|32001",
       "halvexAudioDeviceWriteBuffer=last|1|32000", "shutdown"});
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("halvexNetworkDeviceRegister"), "-1");
  EXPECT_EQ(run.count("halvexNetworkDeviceRegister refused: no control function"), 1u);
  EXPECT_EQ(run.result("halvexAudioDeviceRegister"), "id");
  EXPECT_EQ(run.result("halvexAudioDeviceWriteBuffer", 0), "-1");
  EXPECT_EQ(run.result("halvexAudioDeviceWriteBuffer", 1), "-1");
  EXPECT_EQ(run.result("halvexAudioDeviceWriteBuffer", 2), "0");
  EXPECT_EQ(run.result("shutdown"), "0");
}

// The timer function runs on the engine queue: a shutdown from there would
// wait for its own thread, so it is refused like one from any callback and
// the host's own shutdown afterwards still ends the engine.
TEST(RequestsHost, ShutdownFromTheTimerFunctionIsRefusedAsFromACallback) {
  TestPolicy::MinimalPolicy fixture;
  const ApiHost::Run run = ApiHost::run({"override", "level=4", policyCall(fixture), "init", "start",
                                         "shutdown-in-timer", "halvexRegisterForHighResolutionTimerNative=20",
                                         "wait-timer=3", "shutdown"});
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("shutdown-in-timer-result"), "-4");
  EXPECT_EQ(run.count("halvexShutdown cannot be called from a callback"), 1u);
  EXPECT_EQ(run.result("wait-timer"), "found") << "the engine went on ticking";
  EXPECT_EQ(run.result("shutdown"), "0");
}

TEST(RequestsHost, ApplicationTimerTicksOnTheEngineQueueAndHoldsItsSlot) {
  TestPolicy::MinimalPolicy fixture;
  // clang-format off
  const ApiHost::Run run = ApiHost::run({
      "override", "level=4", policyCall(fixture), "init", "start",
      "halvexRegisterForHighResolutionTimerNative=20", "wait-timer=3",
      "halvexRegisterForHighResolutionTimerNative=20",     // taken: -9
      "halvexRegisterForHighResolutionTimerNative=0",      // unregisters
      "halvexRegisterForHighResolutionTimerNative=20", "wait-timer=2",
      "stop", "start",
      "halvexRegisterForHighResolutionTimerNative=20",     // the slot outlived the restart: -9
      "halvexUnregisterFromHighResolutionTimerNative",
      "halvexUnregisterFromHighResolutionTimerNative",     // nothing left: 0
      "shutdown"});
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  const std::vector<std::string> results = {"0", "-9", "0", "0", "-9"};
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(run.result("halvexRegisterForHighResolutionTimerNative", i), results[i]) << i;
  }
  EXPECT_EQ(run.result("wait-timer", 0), "found");
  EXPECT_EQ(run.result("wait-timer", 1), "found") << "the new registration ticks from 1 again";
  EXPECT_EQ(run.result("halvexUnregisterFromHighResolutionTimerNative", 0), "0");
  EXPECT_EQ(run.result("halvexUnregisterFromHighResolutionTimerNative", 1), "0");

  // The first registration's first three ticks: pre-tick, tick, post-tick
  // with one count each, on the engine queue.
  const auto ticks = run.linesWith("TIMER|");
  ASSERT_GE(ticks.size(), 9u);
  std::vector<std::string> expected;
  for (int count = 1; count <= 3; ++count) {
    for (int phase = 1; phase <= 3; ++phase) {
      expected.push_back("TIMER|" + std::to_string(phase) + "|" + std::to_string(count) + "|engineMainQ");
    }
  }
  EXPECT_EQ(std::vector<std::string>(ticks.begin(), ticks.begin() + 9), expected);
  for (const std::string& tick : ticks) {
    EXPECT_NE(tick.find("|engineMainQ"), std::string::npos) << tick;
  }
  EXPECT_EQ(linesEndingWith(run, "halvexRegisterForHighResolutionTimerNative(20)"), 4u);
  EXPECT_EQ(linesEndingWith(run, "halvexUnregisterFromHighResolutionTimerNative()"), 3u);
}

TEST(RequestsHost, ReportsForAnUnknownGroupAnswerWithTheirFailureEvents) {
  TestPolicy::MinimalPolicy fixture;
  const ApiHost::Run run =
      ApiHost::run({"override", "level=4", "callbacks", policyCall(fixture), "init", "start",
                    "halvexQueryGroupHealth={NOPE}", "halvexQueryGroupStats=", "wait-event=onGroupHealthReportFailed",
                    "wait-event=onGroupStatsReportFailed", "shutdown"});
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("wait-event", 0), "found");
  EXPECT_EQ(run.result("wait-event", 1), "found");
  EXPECT_EQ(run.count("EVENT|onGroupHealthReportFailed|apiNotification|{NOPE}|"), 1u);
  EXPECT_EQ(run.count("EVENT|onGroupStatsReportFailed|apiNotification||"), 1u) << "a null id is the empty id";
  EXPECT_EQ(linesEndingWith(run, "requestGroupHealthReport/group '{NOPE}' not found"), 1u);
  EXPECT_EQ(linesEndingWith(run, "requestGroupStatsReport/group '' not found"), 1u);
  EXPECT_EQ(linesEndingWith(run, "halvexQueryGroupHealth({NOPE})"), 1u);
}

TEST(RequestsHost, RefusedDeviceDescriptorsGiveMinusTwoWithTheEngineReason) {
  TestPolicy::MinimalPolicy fixture;
  const ApiHost::Run run =
      ApiHost::run({"override", policyCall(fixture), "init",
                    "halvexAudioDeviceRegister=" + AppAudioDeviceDouble::descriptor(1, 44100, 1),
                    "halvexAudioDeviceRegister=" + AppAudioDeviceDouble::descriptor(0, 16000, 1),
                    "halvexAudioDeviceRegister=not json", "halvexNetworkDeviceRegister=not json", "shutdown"});
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.result("halvexAudioDeviceRegister", i), "-2") << i;
  }
  EXPECT_EQ(run.result("halvexNetworkDeviceRegister"), "-2");
  EXPECT_EQ(linesEndingWith(run, "audio device descriptor has an invalid sampling rate"), 1u);
  EXPECT_EQ(linesEndingWith(run, "audio device descriptor has an invalid direction"), 1u);
  EXPECT_EQ(linesEndingWith(run, "cannot parse network device descriptor JSON configuration"), 1u);
  EXPECT_EQ(run.count("AUDIOCTL|"), 0u) << "a refused device's callback is never called";
}

// A policy without audio: no sound hardware is needed.
std::string silentPolicyCall(const TestPolicy::MinimalPolicy& fixture) {
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.audio.enabled = false;
  return "policy=" + policy.serialize(-1);
}

TEST(RequestsHost, AGroupLivesThroughTheRequestsAndAnswersWithItsEvents) {
  TestPolicy::MinimalPolicy fixture;
  const std::string group = GroupFixtures::audioGroup("{G1}", "239.42.48.1", freeUdpPort());
  // clang-format off
  const ApiHost::Run run = ApiHost::run({
      "override", "level=4", "callbacks", silentPolicyCall(fixture), "init", "start",
      "halvexCreateGroup=" + group, "halvexJoinGroup={G1}", "wait-event=onGroupJoined",
      "halvexQueryGroupHealth={G1}", "halvexQueryGroupStats={G1}",
      "wait-event=onGroupHealthReport", "wait-event=onGroupStatsReport",
      "halvexLeaveGroup={G1}", "wait-event=onGroupLeft",
      "halvexDeleteGroup={G1}", "wait-event=onGroupDeleted",
      "halvexJoinGroup={G1}", "wait-event=onGroupJoinFailed",               // gone
      "shutdown"});
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(run.result("wait-event", i), "found") << i << ::testing::PrintToString(run.lines);
  }
  // In the order the requests were made, each on the notification queue.
  const char* const order[] = {
      "EVENT|onGroupCreated|apiNotification|{G1}|",      "EVENT|onGroupJoined|apiNotification|{G1}|",
      "EVENT|onGroupHealthReport|apiNotification|{G1}|", "EVENT|onGroupStatsReport|apiNotification|{G1}|",
      "EVENT|onGroupLeft|apiNotification|{G1}|",         "EVENT|onGroupDisconnected|apiNotification|{G1}|",
      "EVENT|onGroupDeleted|apiNotification|{G1}|",      "EVENT|onGroupJoinFailed|apiNotification|{G1}|"};
  long previous = -1;
  for (const char* event : order) {
    const long at = run.indexOf(event);
    EXPECT_GT(at, previous) << event;
    previous = at;
  }
  EXPECT_NE(run.indexOf("EVENT|onGroupHealthReport|apiNotification|{G1}|{\"groupHealthReport\":"), -1);
  EXPECT_NE(run.indexOf("EVENT|onGroupStatsReport|apiNotification|{G1}|{\"groupStats\":"), -1);
  EXPECT_EQ(run.count("EVENT|onGroupHealthReportFailed"), 0u);
  EXPECT_EQ(linesEndingWith(run, "halvexCreateGroup(-cfg-)"), 1u);
  for (const std::string& line : run.linesWith("239.42.48.1")) {
    EXPECT_EQ(line.find("====HalvexInterface===="), std::string::npos) << "the API logged the group document: " << line;
  }
}

TEST(RequestsHost, ABlobReachesThePeerAsItWasWhenTheSenderCalled) {
  TestPolicy::MinimalPolicy fixture;
  TestPki::TempDir meeting;
  const std::string ready = meeting.path() + "/receiver-ready";
  const std::string done = meeting.path() + "/received";
  const std::string group = GroupFixtures::audioGroup("{G2}", "239.42.48.2", freeUdpPort());
  const std::vector<std::string> start = {"override",
                                          "level=4",
                                          "callbacks",
                                          silentPolicyCall(fixture),
                                          "init",
                                          "start",
                                          "halvexCreateGroup=" + group,
                                          "halvexJoinGroup={G2}",
                                          "wait-event=onGroupConnected"};
  std::vector<std::string> receiver = start;
  receiver.insert(receiver.end(), {"signal=" + ready, "wait-event=onGroupBlobReceived", "signal=" + done, "shutdown"});
  std::vector<std::string> sender = start;
  // The host overwrites its buffer with 'X' right after the call returns.
  sender.insert(sender.end(),
                {"await=" + ready, "halvexSendGroupBlob={G2}|hello|{\"payloadType\":7,\"rtpHeader\":{\"pt\":105}}",
                 "halvexSendGroupBlob={G2}||{}", "wait-event=onGroupBlobSent", "await=" + done, "shutdown"});
  auto receiving = std::async(std::launch::async, [&receiver] { return ApiHost::run(receiver); });
  const ApiHost::Run sent = ApiHost::run(sender);
  const ApiHost::Run received = receiving.get();
  ASSERT_EQ(sent.exitCode, 0) << ::testing::PrintToString(sent.lines);
  ASSERT_EQ(received.exitCode, 0) << ::testing::PrintToString(received.lines);
  EXPECT_EQ(sent.result("halvexSendGroupBlob", 0), "0");
  EXPECT_EQ(sent.result("halvexSendGroupBlob", 1), "-1") << "size 0 posts nothing";
  EXPECT_EQ(sent.result("wait-event", 1), "found");
  EXPECT_EQ(received.result("wait-event", 1), "found") << ::testing::PrintToString(received.lines);
  const auto blobs = received.linesWith("EVENT|onGroupBlobReceived|");
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_NE(blobs[0].find("|68656C6C6F|"), std::string::npos) << "\"hello\", not the overwritten buffer: " << blobs[0];
  EXPECT_EQ(sent.count("EVENT|onGroupBlobSent|"), 1u);
}

TEST(RequestsHost, TimelineRequestsReachTheGroupsTimeLine) {
  TestPolicy::MinimalPolicy fixture;
  const std::string group = GroupFixtures::audioGroup("{T1}", "239.42.48.3", freeUdpPort());
  // clang-format off
  const ApiHost::Run run = ApiHost::run({
      "override", "level=4", "callbacks", silentPolicyCall(fixture), "init", "start",
      "halvexCreateGroup=" + group, "wait-event=onGroupCreated",
      "halvexAddGroupTimelineEvent={T1}|{\"note\":1}|hello",
      "halvexAddGroupTimelineEvent={T1}|{}|null|10",       // a size without bytes
      "halvexAddGroupTimelineEvent={T1}|{}|hello|0",       // bytes without a size
      "wait-event=onGroupTimelineEventEnded", "wait-event=onGroupTimelineEventEnded",
      "wait-event=onGroupTimelineEventEnded",
      "halvexUpdateGroupTimelineEvent={T1}|{}|null|10",
      "halvexDeleteGroupTimelineEvent={T1}|{E}",
      "halvexQueryGroupTimeline={T1}|{}", "wait-event=onGroupTimelineReport",
      "halvexQueryGroupTimeline={NOPE}|{}", "wait-event=onGroupTimelineReportFailed",
      "shutdown"});
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(run.result("wait-event", i), "found") << i << ::testing::PrintToString(run.lines);
  }
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.result("halvexAddGroupTimelineEvent", i), "0") << i;
  }
  EXPECT_EQ(linesEndingWith(run, "halvexAddGroupTimelineEvent()"), 3u);
  EXPECT_EQ(linesEndingWith(run, "halvexUpdateGroupTimelineEvent()"), 1u);
  EXPECT_EQ(linesEndingWith(run, "halvexDeleteGroupTimelineEvent()"), 1u);
  EXPECT_EQ(linesEndingWith(run, "halvexQueryGroupTimeline({T1}, {})"), 1u);
  EXPECT_EQ(run.count("EVENT|onGroupTimelineEventEnded|apiNotification|{T1}|"), 3u);
  // The report holds the application's events; the newest may still be on
  // its way to the store (its file is written off the engine queue), so the
  // count is not pinned.
  const std::vector<std::string> reports = run.linesWith("EVENT|onGroupTimelineReport|apiNotification|{T1}|");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].find("\"count\":0"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("\"success\":true"), std::string::npos) << reports[0];
  // What the application gave is kept, and returned by the query.
  EXPECT_NE(reports[0].find("\"application\":{\"note\":1}"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("\"applicationData\":\"68656C6C6F\""), std::string::npos) << reports[0];
  EXPECT_EQ(reports[0].find("\"applicationData\":\"58"), std::string::npos) << "the caller's later bytes";
  EXPECT_EQ(run.count("EVENT|onGroupTimelineReportFailed|apiNotification|{NOPE}|"), 1u);
  EXPECT_EQ(linesEndingWith(run, "requestGroupTimelineReport/group '{NOPE}' not found"), 1u);
}

}  // namespace
