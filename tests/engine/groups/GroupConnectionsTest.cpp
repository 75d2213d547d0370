// A group's connections driven through a double of their group: the moments
// of a session the other parts hang on come in their order around the
// connection events, a join without a transport fails with one line, the
// relay path fails over to multicast, and datagrams leave by the active
// path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/groups/GroupConnections.h"
#include "engine/rtp/BlobPacket.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/FakeRelayLink.h"
#include "support/GroupConnectionsOwnerDouble.h"
#include "support/GroupFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Names = std::vector<std::string>;

// An audio group on the test's network device "net".
Doc directDocument() {
  // The transport id has to match the device the test class registers; a join finds its connection
  // by that name.
  Doc doc = GroupFixtures::read(GroupFixtures::audioGroup("G1", "239.5.5.5", 5000));
  doc.appTransport.enabled = true;
  doc.appTransport.id = "net";
  return doc;
}

// Differs from the direct document only in the failover settings. What puts a group on the relay
// path is the link that a test adds to relays() before the join.
Doc relayDocument(bool failover) {
  Doc doc = directDocument();
  doc.enableMulticastFailover = failover;
  doc.multicastFailoverSecs = 4;
  return doc;
}

// Holds the engine as a member while the owner doubles are locals of each test, so the engine
// outlives every group that uses it.
class GroupConnectionsTest : public ::testing::Test {
 protected:
  GroupConnectionsTest() { engine.registerNetworkDevice("net"); }

  void run(const std::function<void()>& work) { engine.run(work); }
  // Drains first, so that moments still queued are included, and clears afterwards, so that each
  // call returns only what came since the one before.
  Names takeJournal(GroupConnectionsOwnerDouble& owner) {
    engine.drain();
    Names names = owner.journal();
    owner.clearJournal();
    return names;
  }

  FakeGroupEngine engine;
};

TEST_F(GroupConnectionsTest, JoinAndLeaveReachTheSessionMomentsInOrder) {
  GroupConnectionsOwnerDouble owner(engine, directDocument());
  GroupConnections& connections = owner.connections;
  bool joined = false;
  run([&] { joined = connections.join(); });
  EXPECT_TRUE(joined);
  EXPECT_EQ(takeJournal(owner), (Names{"onSessionStarting", "onGroupJoined", "onSessionJoined"}));
  EXPECT_EQ(engine.callsOf("advertiseGroup"), 1u);
  ASSERT_NE(engine.fakeConnection(0), nullptr);
  // Joined is not yet connected: the path comes up only when the connection reports it.
  EXPECT_FALSE(connections.paths().isConnected());

  engine.fakeConnection(0)->reportConnected();
  EXPECT_EQ(takeJournal(owner), (Names{"onGroupConnected", "onPathUp"}));
  EXPECT_TRUE(connections.paths().isConnected());

  // What each moment of the leave still has.
  std::vector<std::string> seen;
  // Runs at each moment and notes what still exists then, so the test pins not only the order but
  // also the state other parts can rely on.
  owner.atMoment = [&](const std::string& moment) {
    seen.push_back(moment + (connections.isJoined() ? " joined" : "") +
                   (engine.liveConnections() != 0 ? " with transport" : ""));
  };
  run([&] { connections.leave(true); });
  // The joined flag goes before the transport does. At onTransportClosing the group no longer
  // counts as joined but its connection still exists; from onTransportClosed on, both are gone.
  EXPECT_EQ(seen, (Names{"onLeaveStarting joined with transport", "onLeavingTransport joined with transport",
                         "onTransportClosing with transport", "onTransportClosed", "onGroupLeft",
                         "onGroupDisconnected", "onSessionLeft"}));
  EXPECT_EQ(engine.callsOf("unadvertiseGroup"), 1u);
  EXPECT_FALSE(connections.paths().isConnected());

  // A report of the connection that went finds nothing to change.
  owner.atMoment = nullptr;
  // The leave has filled the journal; it is emptied so that only the late report could add to it.
  owner.clearJournal();
  run([&] { connections.onPacketReceiverConnected(DirectConnections::kMainContext); });
  EXPECT_EQ(takeJournal(owner), Names{});
}

TEST_F(GroupConnectionsTest, ALeaveOfAGroupNotJoinedOnlyStopsAndReports) {
  // The flag decides only about onGroupLeft. The stop is signalled either way, and as nothing was
  // joined there are no transport or session moments.
  for (const bool events : {true, false}) {
    SCOPED_TRACE(events ? "with events" : "without events");
    GroupConnectionsOwnerDouble owner(engine, directDocument());
    run([&] { owner.connections.leave(events); });
    EXPECT_EQ(takeJournal(owner), events ? (Names{"onLeaveStarting", "onGroupLeft"}) : Names{"onLeaveStarting"});
    EXPECT_TRUE(engine.connectionsMade().empty());
  }
}

TEST_F(GroupConnectionsTest, AJoinWithoutAMainConnectionFailsWithOneLineAndCanBeTriedAgain) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  Doc doc = directDocument();
  // No device of this name is registered yet, so the main connection cannot be made.
  doc.appTransport.id = "later";
  GroupConnectionsOwnerDouble owner(engine, doc);
  bool joined = true;
  run([&] { joined = owner.connections.join(); });
  EXPECT_FALSE(joined);
  EXPECT_FALSE(owner.connections.isJoined());
  EXPECT_EQ(takeJournal(owner), (Names{"onSessionStarting", "onGroupJoinFailed"}));
  std::vector<std::string> failures;
  for (const CapturingLogger::Line& line : logger.lines()) {
    // Collects error and the levels numbered below it, so the comparison also fails on a second
    // line about the same failure.
    if (line.level <= ILogger::error) {
      failures.push_back(line.tag + ": " + line.message);
    }
  }
  EXPECT_EQ(failures, Names{"Group: cannot create direct datagram socket connection for 'later'"});

  // The same owner joins again once the device exists, and the whole sequence starts from
  // onSessionStarting, so the failed attempt left nothing behind that blocks it.
  engine.registerNetworkDevice("later");
  run([&] { joined = owner.connections.join(); });
  EXPECT_TRUE(joined);
  EXPECT_EQ(takeJournal(owner), (Names{"onSessionStarting", "onGroupJoined", "onSessionJoined"}));
  run([&] { owner.connections.leave(false); });
}

TEST_F(GroupConnectionsTest, ALostRelayFailsOverToMulticastAndTheRelayTakesOverAgain) {
  FakeRelayLink link;
  GroupConnectionsOwnerDouble owner(engine, relayDocument(true));
  GroupConnections& connections = owner.connections;
  // The relay must be known before the join, which registers the group's stream with it.
  connections.relays().add(&link, "{MISSION}");
  run([&] { ASSERT_TRUE(connections.join()); });
  ASSERT_EQ(link.registrations.size(), 1u);
  // The cast gives the address of the interface part of the owner, the pointer type that the link
  // was handed.
  EXPECT_EQ(link.registrations[0].receiver, static_cast<IStreamNotifications*>(&owner));
  EXPECT_EQ(connections.paths().getConfiguredPath(), GroupPaths::kPathRelay);
  // The same token is used for the loss and for the return of the relay: losing the connection
  // does not end the registration.
  const uint16_t token = link.lastToken();
  owner.clearJournal();

  link.connectStream(token);
  EXPECT_EQ(takeJournal(owner), (Names{"onGroupConnected", "onPathUp"}));
  EXPECT_EQ(connections.paths().getActivePath(), GroupPaths::kPathRelay);
  // 0 means that no failover is pending.
  EXPECT_EQ(connections.paths().getFailoverDeadline(), 0u);

  link.disconnectStream(token, IStreamNotifications::drConnectionLost);
  EXPECT_EQ(takeJournal(owner), (Names{"onGroupDisconnected", "onPathLost"}));
  const uint64_t deadline = connections.paths().getFailoverDeadline();
  // The document's 4 seconds, counted from the moment of the loss, in milliseconds.
  EXPECT_EQ(deadline, static_cast<uint64_t>(engine.clock.nowMs()) + 4000u);
  EXPECT_FALSE(connections.paths().isConnected());  // the relay's path until multicast is up

  // The time is passed in, so the clock need not move. One millisecond early nothing is made; at
  // the deadline itself the multicast connection is.
  run([&] { connections.housekeepFailover(deadline - 1); });
  EXPECT_TRUE(engine.connectionsMade().empty());
  run([&] { connections.housekeepFailover(deadline); });
  ASSERT_NE(engine.fakeConnection(0), nullptr);
  engine.fakeConnection(0)->reportConnected();
  EXPECT_EQ(takeJournal(owner), (Names{"onGroupConnected", "onPathUp"}));
  const nlohmann::json detail =
      nlohmann::json::parse(engine.recorder.last("onGroupConnected").detail)["groupConnectionDetail"];
  // The connected event is the same as for the relay; only this field tells that the group came up
  // by failover.
  EXPECT_EQ(detail["asFailover"], true);
  EXPECT_EQ(connections.paths().getActivePath(), GroupPaths::kPathDirect);

  // The relay back: multicast goes.
  link.connectStream(token);
  // The change back comes without a disconnected event in between, although the multicast
  // connection is dropped.
  EXPECT_EQ(takeJournal(owner), (Names{"onGroupConnected", "onPathUp"}));
  EXPECT_EQ(engine.liveConnections(), 0u);
  EXPECT_EQ(connections.paths().getActivePath(), GroupPaths::kPathRelay);
  run([&] { connections.leave(false); });
  // The leave must give back the registration's hold on the relay link.
  EXPECT_EQ(engine.leafUses(link.getLeaf()), 0);
}

TEST_F(GroupConnectionsTest, DatagramsLeaveByTheActivePath) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  // Each send gets a packet of its own, which the test does not give back itself; the count at the
  // end shows that sending did.
  const auto packet = [&] {
    BlobPacket* made = engine.allocateBlobPacket();
    made->assignBuffer(bytes, sizeof(bytes));
    return made;
  };

  GroupConnectionsOwnerDouble direct(engine, directDocument());
  run([&] {
    ASSERT_TRUE(direct.connections.join());
    direct.connections.send(packet(), false);
  });
  ASSERT_NE(engine.fakeConnection(0), nullptr);
  EXPECT_EQ(engine.fakeConnection(0)->sentDatagrams().size(), 1u);
  run([&] { direct.connections.leave(false); });

  // Over relays: a copy to each registered stream, a warning for a link
  // that refused the stream.
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  FakeRelayLink accepting("accepting");
  FakeRelayLink refusing("refusing");
  refusing.refuseRegistrations = true;
  GroupConnectionsOwnerDouble relayed(engine, relayDocument(false));
  relayed.connections.relays().add(&accepting, "{MISSION}");
  relayed.connections.relays().add(&refusing, "{MISSION}");
  run([&] {
    ASSERT_TRUE(relayed.connections.join());
    relayed.connections.send(packet(), true);
  });
  // The refusing link does not keep the accepting one from getting its copy.
  ASSERT_EQ(accepting.framesSent().size(), 1u);
  EXPECT_EQ(accepting.framesSent()[0].bytes, std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
  EXPECT_TRUE(accepting.framesSent()[0].allowUdp);
  EXPECT_TRUE(refusing.framesSent().empty());
  // A refused registration leaves the token at 0, which is how the warning names that link's
  // stream.
  EXPECT_EQ(logger.count(ILogger::warning, "Group", "cannot send media, stream token = 0"), 1u);
  run([&] { relayed.connections.leave(false); });
  // Covers the refused stream too: the packet has to return to the engine even when one of its
  // copies could not be sent.
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

}  // namespace
