// Joining and leaving over real UDP connections on "lo" and over a scripted
// application transport, with the events each step raises.
#include <dirent.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/audio/AudioInput.h"
#include "engine/groups/Group.h"
#include "shared/net/UdpSocketConnection.h"
#include "support/AudioFakes.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/TaskGate.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

using Doc = ConfigurationObjects::Group;

// Drives groups through join and leave, over real sockets and over a fake connection the test
// scripts, and checks the events raised. The fixture's helpers run their work through the engine,
// and its destructor leaves each group before releasing it. Connection reports reach a group
// through the task executor, so tests drain it before reading results, and a TaskGate holds it
// where the order of queued work matters. The directory counts serve the search for leftover
// descriptors and threads; they include the dot entries, so only differences between counts mean
// something.
size_t entriesIn(const char* directory) {
  size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (readdir(dir) != nullptr) {
      ++count;
    }
    closedir(dir);
  }
  return count;
}

class GroupJoinTest : public ::testing::Test {
 protected:
  ~GroupJoinTest() override {
    for (Group* group : m_groups) {
      // Leaving comes before the release and must be harmless for groups a test has already left.
      // No events are wanted at this point.
      engine.run([group] { group->leave(false); });
      engine.releaseGroup(group);
    }
  }

  static Doc documentOfKind(Doc::Type_t kind, const std::string& id, const std::string& address, int port) {
    switch (kind) {
      case Doc::gtPresence:
        return GroupFixtures::read(GroupFixtures::presenceGroup(id, address, port));
      case Doc::gtRaw:
        return GroupFixtures::read(GroupFixtures::rawGroup(id, address, port));
      default:
        return GroupFixtures::read(GroupFixtures::audioGroup(id, address, port));
    }
  }

  Group* configure(const Doc& doc) {
    Group* group = engine.makeGroup(doc.id);
    m_groups.push_back(group);
    Group::CreationStatus_t status;
    engine.run([&] { EXPECT_TRUE(group->configure(&doc, &status)); });
    return group;
  }
  bool join(Group* group) {
    bool result = false;
    engine.run([&] { result = group->join(); });
    return result;
  }
  void leave(Group* group, bool events = true) {
    engine.run([&] { group->leave(events); });
  }

  // Works only for events that carry a connection detail, since parse throws on text that is not
  // JSON.
  static nlohmann::json detailOf(const GroupEventRecorder::Event& event) {
    return nlohmann::json::parse(event.detail)["groupConnectionDetail"];
  }

  FakeGroupEngine engine;

 private:
  std::vector<Group*> m_groups;
};

TEST_F(GroupJoinTest, JoinAndLeaveOverUdpReportInOrder) {
  struct Case {
    Doc::Type_t kind;
    bool multicast;
  };
  // Only multicast cases advance the salt, so the ids run G1m, G2m, G3m and then G3u for all three
  // unicast cases. Each group has left before the next one is configured.
  int salt = 0;
  for (const Case& c : {Case{Doc::gtAudio, true}, Case{Doc::gtPresence, true}, Case{Doc::gtRaw, true},
                        Case{Doc::gtAudio, false}, Case{Doc::gtPresence, false}, Case{Doc::gtRaw, false}}) {
    const std::string address = c.multicast ? testGroup(++salt) : "127.0.0.1";
    const int port = freeUdpPort();
    SCOPED_TRACE(std::to_string(c.kind) + " on " + address + ":" + std::to_string(port));
    // Earlier cases have left and been drained, so from here the recorder holds this case alone
    // and the list of names below can be exact.
    engine.recorder.clear();
    const std::string id = "G" + std::to_string(salt) + (c.multicast ? "m" : "u");
    Group* group = configure(documentOfKind(c.kind, id, address, port));

    ASSERT_TRUE(join(group));
    // A real socket connects in its own time, so the event is awaited first; draining alone could
    // finish before the report was made.
    ASSERT_TRUE(engine.recorder.waitFor("onGroupConnected"));
    engine.drain();
    EXPECT_TRUE(group->isConnected());
    const nlohmann::json detail = detailOf(engine.recorder.last("onGroupConnected"));
    EXPECT_EQ(detail["id"], id);
    EXPECT_EQ(detail["connectionType"], 1);
    EXPECT_EQ(detail["peer"], address + ":" + std::to_string(port) + "/" + address + ":" + std::to_string(port));
    EXPECT_EQ(detail["asFailover"], false);

    leave(group);
    engine.drain();
    // A presence group reports its own node when it announces on connecting
    // and on leaving, and undiscovers it when it has left.
    const std::vector<std::string> expected =
        c.kind == Doc::gtPresence
            ? std::vector<std::string>{"onGroupJoined", "onGroupConnected", "onGroupNodeDiscovered",
                                       "onGroupNodeRediscovered", "onGroupNodeUndiscovered", "onGroupLeft",
                                       "onGroupDisconnected"}
            : std::vector<std::string>{"onGroupJoined", "onGroupConnected", "onGroupLeft", "onGroupDisconnected"};
    EXPECT_EQ(engine.recorder.names(), expected);
    EXPECT_EQ(engine.recorder.last("onGroupLeft").detail, "");
    EXPECT_EQ(engine.recorder.last("onGroupDisconnected").detail, "");
    EXPECT_FALSE(group->isJoined());
    EXPECT_EQ(engine.liveConnections(), 0u);
  }
  // Each join refreshed presence and advertised; each leave unadvertised.
  EXPECT_EQ(engine.callsOf("advertiseGroup"), 6u);
  EXPECT_EQ(engine.callsOf("unadvertiseGroup"), 6u);
}

TEST_F(GroupJoinTest, JoinTwiceMakesOneSetOfConnections) {
  const int port = freeUdpPort();
  Doc doc = documentOfKind(Doc::gtRaw, "G1", testGroup(20), port);
  // The addresses for RTCP presence and for priority translation each add a connection to the main
  // one, which makes three, with contexts 0, 1 and 2.
  doc.rtcpPresenceRx.address = "127.0.0.1";
  doc.rtcpPresenceRx.port = freeUdpPort();
  doc.priorityTranslation.rx.address = testGroup(21);
  doc.priorityTranslation.rx.port = freeUdpPort();
  doc.priorityTranslation.tx = doc.priorityTranslation.rx;
  doc.blockAdvertising = true;
  Group* group = configure(doc);

  ASSERT_TRUE(join(group));
  // The second join succeeds and raises onGroupJoined again, but the list of connections made
  // stays at three.
  ASSERT_TRUE(join(group));
  const auto made = engine.connectionsMade();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].context, 0u);
  EXPECT_EQ(made[1].context, 1u);
  EXPECT_EQ(made[2].context, 2u);
  for (const auto& record : made) {
    EXPECT_EQ(record.name, "GRP:G1");
    EXPECT_EQ(record.deviceId, "");
  }
  EXPECT_EQ(engine.recorder.count("onGroupJoined"), 2u);
  EXPECT_EQ(engine.callsOf("advertiseGroup"), 0u);  // blocked

  // All three connections come up, and only the main one is heard.
  ASSERT_TRUE(engine.recorder.waitFor("onGroupConnected"));
  engine.drain();
  EXPECT_EQ(engine.recorder.count("onGroupConnected"), 1u);

  // Callbacks of contexts 1 and 2 raise nothing and change nothing.
  engine.recorder.clear();
  // The group is called directly here, in place of the two extra connections. Even the
  // disconnected and failed reports must leave isConnected true, because that state follows
  // context 0.
  for (uint64_t ctx : {1u, 2u}) {
    group->onPacketReceiverDisconnected(ctx);
    group->onPacketReceiverConnectFailed(ctx);
    group->onPacketReceiverConnected(ctx);
  }
  engine.drain();
  EXPECT_TRUE(engine.recorder.events().empty());
  EXPECT_TRUE(group->isConnected());

  leave(group);
  EXPECT_EQ(engine.liveConnections(), 0u);
}

TEST_F(GroupJoinTest, AnApplicationTransportCarriesTheGroupsSettings) {
  engine.registerNetworkDevice("RadioNet");
  Doc doc = documentOfKind(Doc::gtAudio, "G1", "239.4.5.6", 4000);
  doc.appTransport.enabled = true;
  doc.appTransport.id = "radionet";  // names compare without regard to case
  doc.txOptions.ttl = 7;
  doc.rtcpPresenceRx.address = "127.0.0.1";  // not with an application transport
  Group* group = configure(doc);
  ASSERT_TRUE(join(group));

  FakeDatagramConnection* connection = engine.fakeConnection(0);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(engine.connectionsMade().size(), 1u);
  // The connection gets the id as the document spells it, not the RadioNet spelling of the
  // registration.
  EXPECT_EQ(connection->deviceId, "radionet");
  EXPECT_EQ(connection->rxAddress(), "239.4.5.6");
  EXPECT_EQ(connection->rxPort(), 4000);
  EXPECT_EQ(connection->txPort(), 4000);
  EXPECT_EQ(connection->interfaceName(), "lo");
  EXPECT_EQ(connection->txTtl(), 7);
  EXPECT_EQ(connection->multicastRejoinSecs(), engine.policy.networking.multicastRejoinSecs);
  EXPECT_EQ(connection->starts, 1);
  // A successful join only means the connection was started; the connected state waits for its
  // report.
  EXPECT_FALSE(group->isConnected());

  connection->reportConnected();
  engine.drain();
  EXPECT_TRUE(group->isConnected());
  connection->reportDisconnected();
  engine.drain();
  EXPECT_FALSE(group->isConnected());
  connection->reportConnectFailed();
  engine.drain();
  EXPECT_EQ(engine.recorder.names(), (std::vector<std::string>{"onGroupJoined", "onGroupConnected",
                                                                "onGroupDisconnected", "onGroupConnectFailed"}));
  EXPECT_EQ(detailOf(engine.recorder.last("onGroupConnectFailed"))["peer"], "239.4.5.6:4000/239.4.5.6:4000");
}

TEST_F(GroupJoinTest, AJoinWithoutTransportFailsAndALaterOneSucceeds) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  Doc doc = documentOfKind(Doc::gtAudio, "G1", "239.4.5.6", 4000);
  doc.appTransport.enabled = true;
  doc.appTransport.id = "later-device";
  // Configuring accepts an id no device is registered for; the device is first needed at the join.
  Group* group = configure(doc);

  EXPECT_FALSE(join(group));
  EXPECT_TRUE(logger.contains(ILogger::fatal, "Group", "cannot create direct datagram socket connection for 'later-device'"));
  EXPECT_EQ(engine.recorder.names(), std::vector<std::string>{"onGroupJoinFailed"});
  // A failed join leaves the group unjoined and unadvertised, and the same group can try again
  // below without being configured anew.
  EXPECT_FALSE(group->isJoined());
  EXPECT_EQ(engine.callsOf("advertiseGroup"), 0u);

  engine.registerNetworkDevice("later-device");
  engine.recorder.clear();
  EXPECT_TRUE(join(group));
  ASSERT_NE(engine.fakeConnection(0), nullptr);
  engine.fakeConnection(0)->reportConnected();
  engine.drain();
  EXPECT_EQ(engine.recorder.names(), (std::vector<std::string>{"onGroupJoined", "onGroupConnected"}));
}

TEST_F(GroupJoinTest, ABlackholeGroupJoinsWithoutAnyTransport) {
  Doc doc = documentOfKind(Doc::gtRaw, "G1", "239.4.5.6", 4000);
  doc.appTransport.enabled = true;
  // No device is registered under this id. Where later-device makes the join fail, this one lets
  // it succeed with no connection made, so the group is joined but not connected.
  doc.appTransport.id = "BlackHole";
  Group* group = configure(doc);
  EXPECT_TRUE(join(group));
  engine.drain();
  EXPECT_TRUE(group->isJoined());
  EXPECT_FALSE(group->isConnected());
  EXPECT_TRUE(engine.connectionsMade().empty());
  EXPECT_EQ(engine.recorder.names(), std::vector<std::string>{"onGroupJoined"});
}

TEST_F(GroupJoinTest, LeavingWithoutEventsAndLeavingALeftGroup) {
  engine.registerNetworkDevice("net");
  Doc doc = documentOfKind(Doc::gtRaw, "G1", "239.4.5.6", 4000);
  doc.appTransport.enabled = true;
  doc.appTransport.id = "net";
  Group* group = configure(doc);
  leave(group);  // not joined: the left event again
  EXPECT_EQ(engine.recorder.names(), std::vector<std::string>{"onGroupLeft"});

  engine.recorder.clear();
  ASSERT_TRUE(join(group));
  FakeDatagramConnection* connection = engine.fakeConnection(0);
  ASSERT_NE(connection, nullptr);
  connection->reportConnected();
  engine.drain();
  // A report made while the leave is queued runs after the connection went,
  // and must not surface.
  TaskGate gate;
  // The gate keeps the executor busy so that the leave and the report queue up behind it in this
  // order. Without it the leave could run at once and remove the connection before
  // reportDisconnected is called on it.
  engine.getTaskExecutor()->submit("gate", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  // Submitted rather than run through the leave helper, which waits for its work and would hang
  // while the gate is closed.
  engine.getTaskExecutor()->submit("leave", [group] { group->leave(false); });
  connection->reportDisconnected();
  gate.open();
  engine.drain();
  EXPECT_EQ(engine.recorder.names(), (std::vector<std::string>{"onGroupJoined", "onGroupConnected"}));
  EXPECT_EQ(engine.liveConnections(), 0u);
  EXPECT_FALSE(group->isJoined());
}

TEST_F(GroupJoinTest, WaitingForTheOutboundFlush) {
  engine.registerNetworkDevice("net");
  Doc doc = documentOfKind(Doc::gtRaw, "G1", "239.4.5.6", 4000);
  doc.appTransport.id = "net";  // taken even while the transport is not enabled
  Group* group = configure(doc);
  // Starts as true so that the false below has to come from the call. Before the join there is no
  // connection that could be flushed, and that counts as not flushed.
  bool flushed = true;
  engine.run([&] { flushed = group->waitForOutboundFlush(5); });
  EXPECT_FALSE(flushed);  // no main connection

  ASSERT_TRUE(join(group));
  FakeDatagramConnection* connection = engine.fakeConnection(0);
  ASSERT_NE(connection, nullptr);
  // The queue never empties during this wait, so the limit of 5 milliseconds ends it.
  connection->queueEmpty = false;
  engine.run([&] { flushed = group->waitForOutboundFlush(5); });
  EXPECT_FALSE(flushed);
  connection->queueEmpty = true;
  engine.run([&] { flushed = group->waitForOutboundFlush(5000); });
  EXPECT_TRUE(flushed);
}

TEST_F(GroupJoinTest, ManyJoinsAndLeavesLeaveNoDescriptorOrThread) {
  const int port = freeUdpPort();
  Group* group = configure(documentOfKind(Doc::gtAudio, "G1", testGroup(30), port));
  engine.drain();
  // Counted once the group is configured, so whatever engine and group hold for good is in both
  // counts. The descriptor that the directory scan itself opens is in both as well.
  const size_t descriptors = entriesIn("/proc/self/fd");
  const size_t threads = entriesIn("/proc/self/task");
  for (int cycle = 0; cycle < 50; ++cycle) {
    ASSERT_TRUE(join(group));
    // The recorder is not cleared between cycles, so the third one, cycle 2, has to wait for three
    // events; waiting for one would be satisfied by the first cycle's.
    ASSERT_TRUE(engine.recorder.waitFor("onGroupConnected", static_cast<size_t>(cycle + 1)));
    leave(group);
  }
  engine.drain();
  EXPECT_EQ(engine.recorder.count("onGroupLeft"), 50u);
  // The counts must match exactly, so a single descriptor lost per cycle would show as 50 too
  // many.
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

TEST_F(GroupJoinTest, AudioEntityNotificationsHoldTheEntityUntilTheirTaskRan) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  Group* group = configure(documentOfKind(Doc::gtAudio, "G1", "239.4.5.6", 4000));
  ReferenceHandle<AudioInput> input(new AudioFakes::TestInput());
  TaskGate gate;
  engine.getTaskExecutor()->submit("gate", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  for (auto event : {IAudioEntityNotification::neNone, IAudioEntityNotification::neStartFailed,
                     IAudioEntityNotification::neStarted, IAudioEntityNotification::neStopped,
                     IAudioEntityNotification::nePlaybackCompleted}) {
    group->onAudioEntityNotification(input.get(), event);
  }
  // One reference is the handle's and five belong to the queued notifications, which the closed
  // gate keeps from running. They keep the entity alive until the tasks have used it.
  EXPECT_EQ(input->getRefCount(), 6u);
  gate.open();
  engine.drain();
  // Each task has given its reference back, leaving the handle's.
  EXPECT_EQ(input->getRefCount(), 1u);
  EXPECT_TRUE(logger.contains(ILogger::error, "Group",
                              "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri"));
  // Of the five events only neStartFailed is expected as an error; these four go out at debug
  // level.
  for (const char* name : {"neNone", "neStarted", "neStopped", "nePlaybackCompleted"}) {
    EXPECT_TRUE(logger.contains(ILogger::debug, "Group", std::string("onAudioEntityNotification: ") + name)) << name;
  }
}

}  // namespace
