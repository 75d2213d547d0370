// The group service made with doubles instead of an engine: the group
// engine's services from FakeGroupEngine, the relay links and time lines
// from a recording owner. What it must do at the seams: the owner's steps
// and the presence update at the right moments of a group's life, the
// stop's deletion closing every delivered pair, asset groups going with
// their asset, and the bridging targets following the groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/GroupService.h"
#include "engine/groups/Group.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

// The rest of the engine as the service sees it: each step recorded as
// "<step> <group id>", on "engineMainQ".
class RecordingServiceOwner : public IGroupServiceOwner {
 public:
  void attachRelayLinks(Group& group, const ConfigurationObjects::Group&) override {
    steps.push_back("attach " + group.getId());
  }
  void releaseRelayLinks(Group& group) override { steps.push_back("release " + group.getId()); }
  void unloadGroupTimeline(const std::string& groupId) override { steps.push_back("unload " + groupId); }

  std::vector<std::string> steps;
};

class GroupServiceTest : public ::testing::Test {
 protected:
  GroupServiceTest() {
    engine.run([&] { service.setGroupSubscriber(&delivered); });
  }
  ~GroupServiceTest() override {
    engine.run([&] { service.deleteAllGroupsOnStop(); });
    settle();
  }

  std::string raw(const std::string& id) {
    return GroupFixtures::rawGroup(id, testGroup(static_cast<int>(id.size())), freeUdpPort());
  }
  // The tasks posted so far and those they post in turn have run.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      engine.drain();
    }
  }
  Group* group(const std::string& id) {
    Group* found = nullptr;
    engine.run([&] { found = service.getGroup(id); });
    return found;
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  FakeGroupEngine engine;
  TaskExecutor* queue = engine.getTaskExecutor();
  EngineQueuePoster poster{queue};
  RecordingServiceOwner owner;
  GroupEventRecorder delivered;  // the subscriber
  GroupService service{poster, engine, owner};
};

TEST_F(GroupServiceTest, AGroupsLifeTakesTheOwnersStepsInOrder) {
  service.createGroup(raw("G1").c_str());
  service.createGroup(raw("G1").c_str());  // refused: there is one already
  settle();
  EXPECT_EQ(delivered.names(), (std::vector<std::string>{"onGroupCreated", "onGroupCreateFailed"}));
  EXPECT_NE(delivered.last("onGroupCreateFailed").detail.find("\"status\":-3"), std::string::npos);
  EXPECT_EQ(owner.steps, std::vector<std::string>{"attach G1"});
  EXPECT_EQ(engine.callsOf("updatePresenceForGroup"), 1u);  // through the group engine, as groups do
  Group* const made = group("G1");
  ASSERT_NE(made, nullptr);
  engine.run([&] { EXPECT_EQ(service.registry().find(made->getSequenceNumber()), made); });

  delivered.clear();
  service.deleteGroup("G1");
  service.deleteGroup("G1");  // gone: nothing more
  settle();
  EXPECT_EQ(delivered.names(), (std::vector<std::string>{"onGroupDisconnected", "onGroupDeleted"}));
  EXPECT_EQ(owner.steps, (std::vector<std::string>{"attach G1", "release G1", "unload G1"}));
  EXPECT_EQ(group("G1"), nullptr);
}

// Callbacks name a group by its id as C text: an id holding a NUL would be
// named by the text before it, by which it could never be joined or deleted.
TEST_F(GroupServiceTest, AnIdHoldingANulIsRefusedAsAnInvalidConfiguration) {
  service.createGroup(raw(std::string("BAD\0X", 5)).c_str());
  settle();
  EXPECT_EQ(delivered.names(), std::vector<std::string>{"onGroupCreateFailed"});
  EXPECT_NE(delivered.last("onGroupCreateFailed").detail.find("\"status\":-5"), std::string::npos);
  engine.run([&] { EXPECT_EQ(service.registry().count(), 0u); });
  EXPECT_TRUE(log.contains(ILogger::error, "a group id may not hold a NUL character"));
  EXPECT_TRUE(owner.steps.empty()) << "nothing was made for it";
}

// Reports reach the service from any thread; the stop's deletion ends what
// was delivered, and only groups made from an asset go with their asset.
TEST_F(GroupServiceTest, TheStopClosesDeliveredPairsAndAssetsTakeOnlyTheirOwnGroups) {
  service.createGroup(raw("APP").c_str());
  service.events().onGroupAssetDiscovered("AS", raw("AS").c_str(), nullptr);
  settle();
  ASSERT_NE(group("AS"), nullptr);
  engine.run([&] {
    EXPECT_FALSE(service.deleteAssetGroup("APP"));
    EXPECT_TRUE(service.deleteAssetGroup("AS"));
  });
  settle();
  EXPECT_EQ(group("AS"), nullptr);
  EXPECT_NE(group("APP"), nullptr);

  service.events().onGroupJoined("APP", nullptr);
  service.events().onGroupTxStarted("APP", nullptr);
  settle();
  delivered.clear();
  engine.run([&] { service.deleteAllGroupsOnStop(); });
  EXPECT_EQ(delivered.names(),
            (std::vector<std::string>{"onGroupTxEnded", "onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}));
  engine.run([&] { EXPECT_EQ(service.registry().count(), 0u); });
}

// The presence of every group is offered again when a presence group
// connects, with or without a subscriber; other groups' connections do not.
TEST_F(GroupServiceTest, AConnectedPresenceGroupUpdatesThePresenceOfEveryGroup) {
  engine.useBuiltInRtpMap();  // the audio group's encoder
  service.createGroup(GroupFixtures::audioGroup("A", testGroup(6), freeUdpPort()).c_str());
  service.createGroup(GroupFixtures::presenceGroup("P", testGroup(7), freeUdpPort()).c_str());
  service.createGroup(raw("R").c_str());
  settle();
  ASSERT_EQ(delivered.count("onGroupCreated"), 3u);
  engine.takePresenceUpdates();

  engine.run([&] { service.setGroupSubscriber(nullptr); });
  service.events().onGroupConnected("P", "{}");
  settle();
  EXPECT_EQ(engine.takePresenceUpdates(), (std::vector<std::string>{"A", "P", "R"}));

  service.events().onGroupConnected("A", "{}");
  service.events().onGroupConnected("R", "{}");
  settle();
  EXPECT_TRUE(engine.takePresenceUpdates().empty());
}

TEST_F(GroupServiceTest, BridgingTargetsFollowTheGroupsOfABridge) {
  service.createGroup(raw("B1").c_str());
  service.createGroup(raw("B2").c_str());
  service.bridges().createBridge(R"({"id":"BR","groups":["B1","B2","B3"]})");
  settle();
  auto targetsOf = [&](const std::string& id) {
    std::vector<std::string> ids;
    engine.run([&] {
      for (Group* target : service.getGroup(id)->getBridgingTargets()) {
        ids.push_back(target->getId());
      }
    });
    return ids;
  };
  EXPECT_EQ(targetsOf("B1"), std::vector<std::string>{"B2"});

  service.createGroup(raw("B3").c_str());  // a member made after the bridge is wired in
  settle();
  EXPECT_EQ(targetsOf("B1"), (std::vector<std::string>{"B2", "B3"}));

  service.deleteGroup("B2");
  settle();
  EXPECT_EQ(targetsOf("B1"), std::vector<std::string>{"B3"});
  EXPECT_EQ(targetsOf("B3"), std::vector<std::string>{"B1"});
}

}  // namespace
