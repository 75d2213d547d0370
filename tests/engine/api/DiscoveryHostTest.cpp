// The platform-service exports as an application calls them, in a host
// process of its own: their guards, their debug lines, and that they reach
// the running discovery manager.
#include <gtest/gtest.h>

#include <string>

#include "support/ApiHost.h"
#include "support/TestPolicy.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

TEST(DiscoveryHost, PlatformServiceExportsAreGuardedAndReachTheManager) {
  TestPolicy::MinimalPolicy fixture;
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.audio.enabled = false;
  policy.discovery.sap.enabled = true;
  policy.discovery.sap.address.address = "127.0.0.1";
  policy.discovery.sap.address.port = freeUdpPort();
  const std::string service = R"(s1|{"id":"s1","type":"_other._tcp"})";
  // clang-format off
  const ApiHost::Run run = ApiHost::run({
      "override", "level=4",
      "halvexPlatformServiceDiscovered=" + service, "halvexPlatformServiceRediscovered=" + service,
      "halvexPlatformServiceUndiscovered=s1",                                        // not initialised
      "policy=" + policy.serialize(-1), "init",
      "halvexPlatformServiceDiscovered=" + service, "halvexPlatformServiceRediscovered=" + service,
      "halvexPlatformServiceUndiscovered=s1",                                        // not started
      "start",
      "halvexPlatformServiceDiscovered=" + service,
      "wait-line=platformServiceRediscovered does not support '_other._tcp'",
      "halvexPlatformServiceRediscovered=" + service, "halvexPlatformServiceUndiscovered=s1",
      "wait-line=platformServiceUndiscovered s1",
      "shutdown",
  });
  // clang-format on
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  for (const char* name : {"halvexPlatformServiceDiscovered", "halvexPlatformServiceRediscovered",
                           "halvexPlatformServiceUndiscovered"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run.result(name, 0), "-2");
    EXPECT_EQ(run.result(name, 1), "-5");
    EXPECT_EQ(run.result(name, 2), "0");
    EXPECT_EQ(run.count(std::string("not started in ") + name), 1u);
  }
  EXPECT_EQ(run.result("wait-line", 0), "found");
  EXPECT_EQ(run.result("wait-line", 1), "found");
  EXPECT_EQ(run.count(R"(halvexPlatformServiceDiscovered(s1, {"id":"s1","type":"_other._tcp"}))"), 1u);
  EXPECT_EQ(run.count(R"(halvexPlatformServiceRediscovered(s1, {"id":"s1","type":"_other._tcp"}))"), 1u);
  EXPECT_EQ(run.count("halvexPlatformServiceUndiscovered(s1)"), 1u);
  // Both reports of the service reached the manager.
  EXPECT_EQ(run.count("platformServiceRediscovered does not support '_other._tcp'"), 2u);
}

}  // namespace
