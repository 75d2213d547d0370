// The engine's started and stopped events as an application sees them
// through the loaded library: gated by the notifications switch and by the
// table that is registered when each event is delivered.
#include <gtest/gtest.h>

#include "support/ApiHost.h"
#include "support/TestPolicy.h"

namespace {

TEST(EventHost, EngineEventsFollowTheSwitchAndTheTableInForceAtDelivery) {
  TestPolicy::MinimalPolicy fixture;
  const ApiHost::Run run = ApiHost::run({
      "override", "level=4", "policy=" + fixture.text(), "init",
      // Switched off: each event is queued and then refused with a warning.
      "notifications=0", "start", "wait-line=abort notifyConsumer(onEngineStarted)",
      "stop", "wait-line=abort notifyConsumer(onEngineStopped)",
      // Switched on, nothing registered yet: no callback to call.
      "notifications=1", "start", "wait-line=notifyConsumer(onEngineStarted) has no callback defined",
      // Registered while the engine runs: the next events arrive.
      "callbacks", "stop", "wait-event=onEngineStopped", "start", "wait-event=onEngineStarted",
      "shutdown",
  });
  ASSERT_EQ(run.exitCode, 0) << ::testing::PrintToString(run.lines);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.result("wait-line", i), "found") << i;
  }
  EXPECT_EQ(run.result("wait-event", 0), "found");
  EXPECT_EQ(run.result("wait-event", 1), "found");
  EXPECT_EQ(run.count("W/====HalvexInterface====: abort notifyConsumer(onEngineStarted)"), 1u);
  EXPECT_EQ(run.count("W/====HalvexInterface====: abort notifyConsumer(onEngineStopped)"), 1u);
  EXPECT_EQ(run.count("D/MyEngineNotifications: onEngineStarted"), 3u);

  // Only the events after registration reach the application, with the
  // empty detail, on the notification queue.
  const auto events = run.linesWith("EVENT|");
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "EVENT|onEngineStopped|apiNotification|");
  EXPECT_EQ(events[1], "EVENT|onEngineStarted|apiNotification|");
  EXPECT_EQ(events[2], "EVENT|onEngineStopped|apiNotification|");  // the shutdown's stop
}

}  // namespace
