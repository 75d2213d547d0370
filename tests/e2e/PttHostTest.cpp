// The push-to-talk host as the call tests drive it: processes that meet at
// named points, a partner that gives up releasing the other, and an engine
// life with the whole event table printing and application devices.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/PttNodes.h"
#include "support/TestPolicy.h"

namespace {

std::string policyCall(const TestPolicy::MinimalPolicy& fixture) { return "policy=" + fixture.text(); }

TEST(PttHost, TwoNodesMeetInOrderAroundAnEngineLife) {
  TestPolicy::MinimalPolicy policyA, policyB;
  PttNodes::Meeting meeting;
  const auto runs = PttNodes::runTogether({
      {meeting.call(), policyCall(policyA), "callbacks", "init", "mic=16000,1", "speaker=8000,2", "start",
       "wait-event=onEngineStarted", "signal=a-started", "await=b-started", "shutdown"},
      {meeting.call(), policyCall(policyB), "callbacks", "init", "await=a-started", "start",
       "wait-event=onEngineStarted", "signal=b-started", "shutdown"},
  });
  for (const ApiHost::Run& run : runs) {
    ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.result("init"), "0");
    EXPECT_EQ(run.result("start"), "0");
    EXPECT_EQ(run.result("await"), "found");
    EXPECT_EQ(run.result("wait-event"), "found");
    EXPECT_EQ(run.result("shutdown"), "0");
    EXPECT_EQ(PttNodes::sequence(run, {"onEngineStarted", "onEngineStopped"}),
              (std::vector<std::string>{"onEngineStarted", "onEngineStopped"}));
  }
  // A's application devices, registered before the start, got ids of their own.
  const int microphone = std::atoi(runs[0].result("mic").c_str());
  const int speaker = std::atoi(runs[0].result("speaker").c_str());
  EXPECT_GT(microphone, 0);
  EXPECT_GT(speaker, 0);
  EXPECT_NE(microphone, speaker);
  // B started only once A had: A's marker came before B's start.
  EXPECT_LT(runs[1].indexOf("= await found"), runs[1].indexOf("= start "));
}

TEST(PttHost, ANodeThatGivesUpReleasesItsPartner) {
  TestPolicy::MinimalPolicy policyA, policyB;
  PttNodes::Meeting meeting;
  const auto runs = PttNodes::runTogether({
      {meeting.call(), policyCall(policyA), "init", "start", "await=never-left,1", "signal=unreached"},
      // Without the partner's abort this would wait its whole minute.
      {meeting.call(), policyCall(policyB), "init", "start", "await=unreached", "signal=after"},
  });
  EXPECT_EQ(runs[0].result("await"), "timeout");
  EXPECT_EQ(runs[1].result("await"), "abort");
  for (const ApiHost::Run& run : runs) {
    EXPECT_EQ(run.exitCode, 1) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.count("= signal"), 0u);  // nothing after the failed wait
    EXPECT_EQ(run.result("shutdown"), "0");  // but the engine is shut down
    EXPECT_EQ(run.count("= unloaded"), 1u);
  }
}

}  // namespace
