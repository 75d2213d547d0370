// A group's path states against a double of its group (the document's
// failover setting and a clock moved by hand): whether the group counts as
// connected, and when a lost relay's failover to multicast is due.
#include "engine/groups/GroupPaths.h"

#include <gtest/gtest.h>

#include "engine/groups/IGroupPathsOwner.h"

namespace {

class PathsOwner : public IGroupPathsOwner {
 public:
  const ConfigurationObjects::Group& getConfiguration() const override { return document; }
  uint64_t nowMs() const override { return now; }

  ConfigurationObjects::Group document;
  uint64_t now = 1000;
};

constexpr int kDirect = GroupPaths::kPathDirect;
constexpr int kRelay = GroupPaths::kPathRelay;
constexpr int kUp = GroupPaths::kConnected;
constexpr int kDown = GroupPaths::kNotConnected;

// Only the active path's own state counts: a relay group whose multicast is
// up while the relay path is still the active one may not send.
TEST(GroupPathsTest, OnlyTheActivePathsStateMakesTheGroupConnected) {
  struct Case {
    const char* name;
    int active;
    int direct;
    int relay;
    bool connected;
  };
  const Case cases[] = {
      {"direct up", kDirect, kUp, kDown, true},
      {"direct down, relay up", kDirect, kDown, kUp, false},
      {"relay up", kRelay, kDown, kUp, true},
      {"relay down, direct up", kRelay, kUp, kDown, false},
      {"both down", kRelay, kDown, kDown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathsOwner owner;
    GroupPaths paths(owner);
    paths.setActivePath(c.active);
    paths.setDirectState(c.direct);
    paths.setRelayState(c.relay);
    EXPECT_EQ(paths.isConnected(), c.connected);
  }
}

TEST(GroupPathsTest, AFailoverIsDueOnceFromItsDeadlineOn) {
  struct Case {
    const char* name;
    int32_t secs;
    uint64_t delayMs;
  };
  const Case cases[] = {{"five seconds", 5, 5000}, {"none", 0, 0}, {"negative", -3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathsOwner owner;
    owner.document.multicastFailoverSecs = c.secs;
    GroupPaths paths(owner);
    EXPECT_FALSE(paths.takeDueFailover(owner.now + 100000));  // none scheduled
    paths.scheduleFailover();
    EXPECT_EQ(paths.failoverDelayMs(), c.delayMs);
    const uint64_t deadline = owner.now + c.delayMs;
    EXPECT_EQ(paths.getFailoverDeadline(), deadline);
    if (c.delayMs > 0) {
      EXPECT_FALSE(paths.takeDueFailover(deadline - 1));
      EXPECT_EQ(paths.getFailoverDeadline(), deadline);
    }
    EXPECT_TRUE(paths.takeDueFailover(deadline));
    EXPECT_EQ(paths.getFailoverDeadline(), 0u);
    EXPECT_FALSE(paths.takeDueFailover(deadline + 1));
  }
}

// A cancelled failover never comes; a reset (a new session, a leave) also
// drops both states, but keeps which path is configured and active.
TEST(GroupPathsTest, CancelAndResetDropTheFailoverAndResetTheStatesToo) {
  PathsOwner owner;
  owner.document.multicastFailoverSecs = 2;
  GroupPaths paths(owner);
  paths.scheduleFailover();
  paths.cancelFailover();
  EXPECT_FALSE(paths.takeDueFailover(owner.now + 10000));

  paths.setConfiguredPath(kRelay);
  paths.setActivePath(kRelay);
  paths.setDirectState(kUp);
  paths.setRelayState(kUp);
  paths.scheduleFailover();
  paths.reset();
  EXPECT_EQ(paths.getDirectState(), kDown);
  EXPECT_EQ(paths.getRelayState(), kDown);
  EXPECT_EQ(paths.getFailoverDeadline(), 0u);
  EXPECT_FALSE(paths.takeDueFailover(owner.now + 10000));
  EXPECT_EQ(paths.getConfiguredPath(), kRelay);
  EXPECT_EQ(paths.getActivePath(), kRelay);
  EXPECT_FALSE(paths.isConnected());
}

}  // namespace
