// Relay streams and multicast failover against a fake relay link: the
// engine's clock passes the deadline, housekeeping fails over to a scripted
// direct connection, and the relay's reports move the group between paths.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/groups/Group.h"
#include "engine/groups/LeafRelayStreamLink.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/FakeRelayLink.h"
#include "support/GroupFixtures.h"
#include "support/TaskGate.h"

namespace {

using Doc = ConfigurationObjects::Group;

constexpr int64_t kFailoverMs = 10000;

// The engine hands groups real links through this adapter.
static_assert(std::is_base_of<IRelayStreamLink, LeafRelayStreamLink>::value, "the relay link behind the seam");

class GroupFailoverTest : public ::testing::Test {
 protected:
  ~GroupFailoverTest() override {
    if (group != nullptr) {
      engine.run([this] { group->leave(false); });
      engine.releaseGroup(group);
    }
  }

  // A relay group whose direct path is the scripted device "fallback".
  void configure(Doc::Type_t kind = Doc::gtAudio, bool failover = true) {
    Doc doc = GroupFixtures::read(GroupFixtures::relayGroup("G1", "relay.test", 7443));
    doc.type = kind;
    doc.rx.address = "239.7.7.7";
    doc.rx.port = 7000;
    doc.tx = doc.rx;
    doc.securityLevel = 3;
    doc.enableMulticastFailover = failover;
    doc.multicastFailoverSecs = static_cast<int32_t>(kFailoverMs / 1000);
    doc.appTransport.id = "fallback";
    engine.registerNetworkDevice("fallback");
    group = engine.makeGroup(doc.id);
    Group::CreationStatus_t status;
    engine.run([&] {
      ASSERT_TRUE(group->configure(&doc, &status));
      group->addLeaf(&link, "{MISSION}");
    });
  }

  void run(const std::function<void()>& work) { engine.run(work); }
  // Reports already made are taken in first, at the time they were made.
  void housekeepAfter(int64_t ms) {
    engine.drain();
    engine.clock.advanceMs(ms);
    run([this] { group->performHousekeeping(); });
  }
  std::vector<std::string> takeEvents() {
    engine.drain();
    std::vector<std::string> names = engine.recorder.names();
    engine.recorder.clear();
    return names;
  }
  nlohmann::json lastDetail(const std::string& name) {
    return nlohmann::json::parse(engine.recorder.last(name).detail)["groupConnectionDetail"];
  }

  FakeGroupEngine engine;
  FakeRelayLink link;
  Group* group = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(GroupFailoverTest, JoinRegistersTheStreamAndSchedulesTheFailover) {
  configure();
  run([this] { ASSERT_TRUE(group->join()); });
  ASSERT_EQ(link.registrations.size(), 1u);
  const FakeRelayLink::Registration& registration = link.registrations[0];
  EXPECT_EQ(registration.receiver, static_cast<IStreamNotifications*>(group));
  EXPECT_EQ(registration.missionId, "{MISSION}");
  EXPECT_EQ(registration.streamId, "G1");
  EXPECT_EQ(registration.rxAddress, "239.7.7.7");
  EXPECT_EQ(registration.rxPort, 7000);
  EXPECT_EQ(registration.txAddress, "239.7.7.7");
  EXPECT_EQ(registration.txPort, 7000);
  EXPECT_TRUE(registration.forwardToUnicastMesh);
  EXPECT_EQ(registration.securityLevel, 3u);
  EXPECT_EQ(engine.leafUses(link.getLeaf()), 1);
  EXPECT_EQ(group->getFailoverDeadline(), static_cast<uint64_t>(engine.clock.nowMs() + kFailoverMs));
  EXPECT_EQ(group->getConfiguredPath(), 2);
  EXPECT_EQ(group->getActivePath(), 1);
  EXPECT_TRUE(engine.connectionsMade().empty());
  EXPECT_EQ(takeEvents(), Names{"onGroupJoined"});

  run([this] { group->leave(true); });
  EXPECT_EQ(link.unregistered, std::vector<uint16_t>{registration.token});
  EXPECT_EQ(engine.leafUses(link.getLeaf()), 0);
  // The link's reason-2 report of the unregistration adds nothing.
  EXPECT_EQ(takeEvents(), (Names{"onGroupLeft", "onGroupDisconnected"}));
  EXPECT_EQ(group->getFailoverDeadline(), 0u);
  housekeepAfter(2 * kFailoverMs);
  EXPECT_TRUE(engine.connectionsMade().empty());
}

TEST_F(GroupFailoverTest, TheFailoverTable) {
  configure();
  run([this] { group->join(); });
  const uint16_t token = link.lastToken();
  EXPECT_EQ(takeEvents(), Names{"onGroupJoined"});

  // waiting for relay: nothing before the deadline, the direct connection at it.
  housekeepAfter(kFailoverMs - 1);
  EXPECT_TRUE(engine.connectionsMade().empty());
  housekeepAfter(1);
  ASSERT_NE(engine.fakeConnection(0), nullptr);
  EXPECT_EQ(group->getFailoverDeadline(), 0u);
  EXPECT_EQ(takeEvents(), Names{});

  // failing over -> on multicast.
  engine.fakeConnection(0)->reportConnected();
  engine.drain();
  nlohmann::json detail = lastDetail("onGroupConnected");
  EXPECT_EQ(takeEvents(), Names{"onGroupConnected"});
  EXPECT_EQ(detail["connectionType"], 1);
  EXPECT_EQ(detail["asFailover"], true);
  EXPECT_TRUE(group->isConnected());
  EXPECT_EQ(group->getActivePath(), 1);

  // on multicast -> on relay: the direct connection goes without an event.
  link.connectStream(token);
  engine.drain();
  detail = lastDetail("onGroupConnected");
  EXPECT_EQ(takeEvents(), Names{"onGroupConnected"});
  EXPECT_EQ(detail["connectionType"], 2);
  EXPECT_EQ(detail["peer"], link.descriptor);
  EXPECT_EQ(detail["asFailover"], false);
  EXPECT_EQ(engine.liveConnections(), 0u);
  EXPECT_EQ(group->getActivePath(), 2);
  EXPECT_TRUE(group->isConnected());

  // on relay -> relay down: a deadline, the disconnection, the relay path kept.
  link.disconnectStream(token, IStreamNotifications::drNotAllowed);
  engine.drain();
  EXPECT_EQ(lastDetail("onGroupDisconnected")["reason"], "NotAllowed");
  EXPECT_EQ(takeEvents(), Names{"onGroupDisconnected"});
  EXPECT_EQ(group->getFailoverDeadline(), static_cast<uint64_t>(engine.clock.nowMs() + kFailoverMs));
  EXPECT_EQ(group->getActivePath(), 2);
  EXPECT_FALSE(group->isConnected());

  // relay down -> on relay before the deadline.
  link.connectStream(token);
  EXPECT_EQ(takeEvents(), Names{"onGroupConnected"});
  EXPECT_EQ(group->getFailoverDeadline(), 0u);
  housekeepAfter(2 * kFailoverMs);
  EXPECT_EQ(engine.connectionsMade().size(), 1u);

  // relay down -> failing over -> the relay returns before the direct
  // connection reports: its late report is dropped with it.
  link.disconnectStream(token, IStreamNotifications::drConnectionLost);
  housekeepAfter(kFailoverMs);
  ASSERT_NE(engine.fakeConnection(0), nullptr);
  FakeDatagramConnection* late = engine.fakeConnection(0);
  TaskGate gate;
  engine.getTaskExecutor()->submit("gate", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  link.connectStream(token);
  late->reportConnected();
  gate.open();
  engine.drain();
  EXPECT_EQ(lastDetail("onGroupConnected")["connectionType"], 2);
  EXPECT_EQ(takeEvents(), (Names{"onGroupDisconnected", "onGroupConnected"}));
  EXPECT_EQ(engine.liveConnections(), 0u);
  EXPECT_EQ(group->getActivePath(), 2);
}

TEST_F(GroupFailoverTest, ARelayThatConnectsRightAfterTheFailoverTakesOverFromIt) {
  configure();
  run([this] { group->join(); });
  const uint16_t token = link.lastToken();
  housekeepAfter(kFailoverMs);
  FakeDatagramConnection* connection = engine.fakeConnection(0);
  ASSERT_NE(connection, nullptr);
  // The relay's report is queued right behind the connection's: the group
  // is on multicast for a moment, then on the relay with no direct
  // connection left.
  TaskGate gate;
  engine.getTaskExecutor()->submit("gate", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  connection->reportConnected();
  link.connectStream(token);
  gate.open();
  engine.drain();
  EXPECT_EQ(takeEvents(), (Names{"onGroupJoined", "onGroupConnected", "onGroupConnected"}));
  EXPECT_EQ(engine.liveConnections(), 0u);
  EXPECT_EQ(group->getActivePath(), 2);
}

TEST_F(GroupFailoverTest, DisconnectReasonsAreNamed) {
  configure(Doc::gtAudio, false);
  run([this] { group->join(); });
  const uint16_t token = link.lastToken();
  struct Case {
    int reason;
    const char* name;
  };
  for (const Case& c : {Case{0, "NoReason"}, Case{1, "NoLink"}, Case{2, "Unregistered"}, Case{3, "NotAllowed"},
                        Case{4, "GeneralDenial"}, Case{7, ""}}) {
    SCOPED_TRACE(c.reason);
    link.connectStream(token);
    link.disconnectStream(token, c.reason);
    engine.drain();
    const nlohmann::json detail = lastDetail("onGroupDisconnected");
    EXPECT_EQ(detail["connectionType"], 2);
    EXPECT_EQ(detail["peer"], link.descriptor);
    EXPECT_EQ(detail.value("reason", std::string("<absent>")), c.name);
    EXPECT_EQ(group->getFailoverDeadline(), 0u);  // failover is off
  }
}

TEST_F(GroupFailoverTest, ReportsForStreamsTheGroupDoesNotHaveChangeNothing) {
  configure();
  run([this] { group->join(); });
  const uint16_t token = link.lastToken();
  link.connectStream(token);
  engine.drain();
  engine.recorder.clear();

  // Another token, the right token from another link, token 0.
  FakeRelayLink other;
  group->onStreamDisconnected(link.getLeaf(), static_cast<uint16_t>(token + 1), IStreamNotifications::drConnectionLost);
  group->onStreamDisconnected(other.getLeaf(), token, IStreamNotifications::drConnectionLost);
  group->onStreamDisconnected(link.getLeaf(), 0, IStreamNotifications::drConnectionLost);
  group->onStreamConnected(other.getLeaf(), token);
  EXPECT_EQ(takeEvents(), Names{});
  EXPECT_TRUE(group->isConnected());
  EXPECT_EQ(group->getFailoverDeadline(), 0u);

  // After leave, the stream's own token is stale too.
  run([this] { group->leave(true); });
  takeEvents();
  link.disconnectStream(token, IStreamNotifications::drConnectionLost);
  link.connectStream(token);
  EXPECT_EQ(takeEvents(), Names{});
  EXPECT_EQ(group->getFailoverDeadline(), 0u);
  EXPECT_FALSE(group->isConnected());
}

TEST_F(GroupFailoverTest, APresenceLeaveOverTheRelayOnlyWaitsForTheFlush) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  configure(Doc::gtPresence);
  run([this] { group->join(); });
  link.connectStream(link.lastToken());
  engine.drain();
  const auto start = std::chrono::steady_clock::now();
  run([this] { group->leave(true); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_TRUE(logger.contains(ILogger::warning, "Group",
                              "leave exceeded wait time of 50 milliseconds waiting for outbound flush"));
}

}  // namespace
