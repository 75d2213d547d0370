// Calls of every family from several threads while another initialises,
// starts, stops and shuts the engine down again and again, in a host process
// loading libhalvex.so. Under AddressSanitizer a call that reaches a queue or
// engine that a shutdown freed ends the host with a report.
#include <gtest/gtest.h>

#include <string>

#include "support/ApiHost.h"
#include "support/TestPolicy.h"
#include "support/crypto/TestPki.h"

namespace {

// Long enough for dozens of lives here; on the code that let calls use a
// freed queue, four threads per family hit it within this time in most runs.
constexpr int kRaceMs = 3000;
constexpr int kThreadsPerFamily = 4;

TEST(ShutdownRaceHost, CallsOfEveryFamilyNeverTouchWhatAShutdownReleased) {
  TestPolicy::MinimalPolicy fixture;
  TestPki::TempDir dir;
  const std::string policy = dir.write("policy.json", fixture.text());
  const ApiHost::Run run =
      ApiHost::runHost("halvex-race-host", {policy, fixture.certificatePath(), fixture.keyPath(),
                                            dir.path() + "/race.store", std::to_string(kRaceMs),
                                            std::to_string(kThreadsPerFamily)},
                       {}, 120000);
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("all-succeeded"), "1");
  EXPECT_GE(std::stoi(run.result("cycles")), 2) << "the lives overlapped the calls";
  EXPECT_GT(std::stoull(run.result("calls")), 0u);
}

}  // namespace
