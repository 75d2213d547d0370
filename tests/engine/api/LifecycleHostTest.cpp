// The lifecycle calls as an application drives them, each scenario in a host
// process of its own (one engine per process).
#include <gtest/gtest.h>

#include <regex>

#include "support/ApiHost.h"
#include "support/TestPolicy.h"

namespace {

std::string policyCall(const TestPolicy::MinimalPolicy& fixture) { return "policy=" + fixture.text(); }

// The run-state changes as written: "rsStopped to rsStarting;...".
std::string runStateSequence(const ApiHost::Run& run) {
  std::string sequence;
  for (const std::string& line : run.linesWith("run state transitioning from ")) {
    sequence += line.substr(line.find("from ") + 5) + ";";
  }
  return sequence;
}

TEST(LifecycleHost, GuardsAndTransitionsThroughAWholeLife) {
  TestPolicy::MinimalPolicy fixture;
  // Through the override the lines reach the host in order on the
  // notification queue, which shutdown drains; shutdown would discard those
  // still queued for standard output.
  // clang-format off
  const ApiHost::Run run = ApiHost::run({
      "override", "start", "stop", "shutdown",                       // before initialisation
      "callbacks", policyCall(fixture), "init", "init", "stop",      // initialised, stopped
      "start", "start",                                              // started
      "wait-threads=engineMainQ,apiCallQ,apiNotification,timerManager",
      "stop", "stop", "wait-event=onEngineStopped",                  // stopping, then stopped
      "start", "wait-event=onEngineStarted", "wait-event=onEngineStarted",
      "shutdown", "threads", "start", "stop", "shutdown",            // shut down
  });
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"start", {"-2", "0", "-6", "0", "-2"}},
      {"stop", {"-2", "-5", "0", "-5", "-2"}},
      {"shutdown", {"-2", "0", "-2"}},
      {"init", {"0", "-3"}},
      {"wait-event", {"found", "found", "found"}},
  };
  for (const auto& call : expected) {
    for (size_t i = 0; i < call.second.size(); ++i) {
      EXPECT_EQ(run.result(call.first, i), call.second[i]) << call.first << " #" << i;
    }
  }
  // Shutdown disables the logger until the next initialisation, so only the
  // warnings from before the first one are written.
  EXPECT_EQ(run.count("not initialized in halvexStart"), 1u);
  EXPECT_EQ(run.count("not initialized in halvexStop"), 1u);
  EXPECT_EQ(run.count("not initialized in halvexShutdown"), 0u);  // shutdown refuses silently
  EXPECT_EQ(run.count("already initialized"), 1u);
  EXPECT_EQ(run.count("already started or starting in halvexStart"), 1u);
  EXPECT_EQ(run.count("already stopped or stopping in halvexStop"), 2u);

  // Thread names as the kernel keeps them (15 characters). The override
  // leaves the "logger" queue unused.
  const std::string running = run.result("wait-threads");
  for (const char* name : {"engineMainQ", "apiCallQ", "apiNotification", "timerManager"}) {
    EXPECT_NE(running.find(name), std::string::npos) << name << " in " << running;
  }
  EXPECT_EQ(run.result("threads"), "halvex-api-host");  // every library thread has ended

  // Both engine events, with an empty detail, on the notification queue.
  const auto events = run.linesWith("EVENT|");
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "EVENT|onEngineStarted|apiNotification|");
  EXPECT_EQ(events[1], "EVENT|onEngineStopped|apiNotification|");
  EXPECT_EQ(events[2], "EVENT|onEngineStarted|apiNotification|");
  EXPECT_EQ(events[3], "EVENT|onEngineStopped|apiNotification|");  // the shutdown's stop

  // Each run-state change is written once, in order. The stopped event is
  // queued before the state reads stopped, so the second start may find the
  // stop still finishing: it then queues behind it, and the end of the stop
  // leaves its starting state alone.
  const std::regex expectedSequence(
      "rsStopped to rsStarting;rsStarting to rsStarted;rsStarted to rsStopping;"
      "(rsStopping to rsStopped;rsStopped to rsStarting;rsStarting to rsStarted;"
      "|rsStopping to rsStarting;rsStarting to rsStarted;)"
      "rsStarted to rsStopping;rsStopping to rsStopped;");
  const std::string sequence = runStateSequence(run);
  EXPECT_TRUE(std::regex_match(sequence, expectedSequence)) << sequence;
}

TEST(LifecycleHost, StartWhileStoppingQueuesBehindTheStopAndEndsStarted) {
  TestPolicy::MinimalPolicy fixture;
  const ApiHost::Run run = ApiHost::run({"override", "callbacks", policyCall(fixture), "init", "start", "stop",
                                         "start", "wait-event=onEngineStarted", "wait-event=onEngineStopped",
                                         "wait-event=onEngineStarted", "start", "shutdown"});
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("start", 0), "0");
  EXPECT_EQ(run.result("stop"), "0");
  EXPECT_EQ(run.result("start", 1), "0");
  EXPECT_EQ(run.result("start", 2), "-6");  // started again, not left stopped
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.result("wait-event", i), "found") << i;
  }
  // Whether the start found the stop finishing or finished, it is never
  // turned back to stopped by the end of that stop.
  const std::regex expectedSequence(
      "rsStopped to rsStarting;rsStarting to rsStarted;rsStarted to rsStopping;"
      "(rsStopping to rsStopped;rsStopped to rsStarting;|rsStopping to rsStarting;)"
      "rsStarting to rsStarted;rsStarted to rsStopping;rsStopping to rsStopped;");
  const std::string sequence = runStateSequence(run);
  EXPECT_TRUE(std::regex_match(sequence, expectedSequence)) << sequence;
}

TEST(LifecycleHost, FailedInitialisationLeavesNothingAndNeverLogsThePolicy) {
  TestPolicy::MinimalPolicy fixture;
  const std::string broken = R"({"security":{"certificate":{"key":"-----BEGIN PRIVATE KEY-----SECRETKEY"}})";
  const std::string withoutCertificate = R"({"networking":{"defaultNic":"lo"}})";
  // clang-format off
  const ApiHost::Run run = ApiHost::run({"override",
                                         "policy=" + broken, "init", "init-null", "start",  // -1: does not parse
                                         "policy=" + withoutCertificate, "init", "start",    // -4: refused
                                         policyCall(fixture), "init", "start", "shutdown"});
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("init", 0), "-1");
  EXPECT_EQ(run.result("init-null"), "-1");
  EXPECT_EQ(run.result("init", 1), "-4");
  EXPECT_EQ(run.result("init", 2), "0");  // not -3: the failures left no queue behind
  // Nothing stays initialised after a failure, so nothing can start.
  EXPECT_EQ(run.result("start", 0), "-2");
  EXPECT_EQ(run.result("start", 1), "-2");
  EXPECT_EQ(run.result("start", 2), "0");
  EXPECT_EQ(run.result("shutdown"), "0");
  EXPECT_EQ(run.count("cannot deserialize engine policy '-cfg-'"), 2u);
  EXPECT_EQ(run.count("SECRETKEY"), 0u);
}

TEST(LifecycleHost, OverrideReceivesEveryLineInOrderOnTheNotificationQueue) {
  TestPolicy::MinimalPolicy fixture;
  const ApiHost::Run run = ApiHost::run({"override", "level=4", "log=3,App,before", policyCall(fixture), "init",
                                         "log=3,App,100%s", "log=7,App,odd", "tagext=-A", "log=2,App,last",
                                         "wait-line=App-A: last", "shutdown"});
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("wait-line"), "found");
  const auto hooked = run.linesWith("HOOK|");
  // Nothing but the host's own lines reaches standard output.
  for (const std::string& line : run.lines) {
    EXPECT_TRUE(line.rfind("HOOK|", 0) == 0 || line.rfind("= ", 0) == 0 || line.rfind("EVENT|", 0) == 0) << line;
  }
  const std::regex shape(R"(HOOK\|(\d)\|([^|]*)\|apiNotification\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[.*)");
  for (const std::string& line : hooked) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  // Lines from before initialisation come first, in the order logged.
  const long before = run.indexOf("not initialized in halvexLogMsg");
  const long start = run.indexOf("/====HalvexInterface====: halvexInitialize");
  const long banner = run.indexOf("Halvex Engine version");
  const long verbatim = run.indexOf("I/App: 100%s");
  const long odd = run.indexOf("F/App: *UNSUPPORTED LOG LEVEL 7 FOR MESSAGE 'odd'");
  const long last = run.indexOf("HOOK|2|App|apiNotification|");
  EXPECT_GE(before, 0);
  EXPECT_LT(before, start);
  EXPECT_LT(start, banner);
  EXPECT_LT(banner, verbatim);
  EXPECT_LT(verbatim, odd);
  EXPECT_LT(odd, last);
  EXPECT_NE(run.lines[static_cast<size_t>(last)].find("W/App-A: last"), std::string::npos);  // tag without the extension
  EXPECT_EQ(run.result("log", 0), "-2");
  EXPECT_EQ(run.result("log", 2), "0");
}

}  // namespace

namespace {

// Threads that log all the time while the library is initialised and shut
// down again and again: lines posted to the notification queue while it goes
// away must neither crash nor leak (the sanitizers watch this run).
TEST(LifecycleHost, LoggingThreadsSurviveRepeatedShutdowns) {
  TestPolicy::MinimalPolicy fixture;
  std::vector<std::string> calls = {"override", "storm-start=4", policyCall(fixture)};
  for (int cycle = 0; cycle < 3; ++cycle) {
    calls.insert(calls.end(), {"init", "start", "stop", "shutdown"});
  }
  calls.push_back("storm-stop");
  const ApiHost::Run run = ApiHost::run(calls);
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.linesWith("ERROR"));
  for (size_t cycle = 0; cycle < 3; ++cycle) {
    for (const char* call : {"init", "start", "stop", "shutdown"}) {
      EXPECT_EQ(run.result(call, cycle), "0") << call << " in cycle " << cycle;
    }
  }
  EXPECT_GT(run.count("HOOK|3|Storm|apiNotification|"), 0u);
}

// The engine logs its policy for diagnosis when asked to; the key in it
// never shows.
TEST(LifecycleHost, ArgumentLoggingOfThePolicyMasksItsKey) {
  const std::string policy =
      R"({"networking":{"defaultNic":"lo"},"security":{"certificate":{"certificate":"@file:///nonexistent",)"
      R"("key":"-----BEGIN PRIVATE KEY-----SECRETKEY"}}})";
  const ApiHost::Run run =
      ApiHost::run({"level=4", "policy=" + policy, "init"}, {{"HALVEX_LOG_ARGS_CLASSES", "[enginepolicy]"}});
  const auto lines = run.linesWith("D/LogArg: func[");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(run.lines);
  EXPECT_NE(lines[0].find("cls[EnginePolicy], cfg[{"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"key\":\"-cfg-\""), std::string::npos) << lines[0];
  EXPECT_EQ(run.count("SECRETKEY"), 0u);
}

}  // namespace
