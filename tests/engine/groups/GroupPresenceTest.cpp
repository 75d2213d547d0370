// Presence groups on a fixed clock: the announcement schedule and what an
// announcement carries, hastening, the descriptor's group entries and the
// application's descriptor, the trackers fed by received descriptors (and
// what a hostile peer cannot make them do), expiry and affinities.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;
using nlohmann::json;

// The same id registers the device with the engine and names it as the group's application
// transport, so both places have to keep using this constant.
constexpr const char* kDevice = "capture";

// A presence group on an application transport that keeps what it sends.
class PresenceRig {
 public:
  // The device is registered before the group is configured, since the document refers to it by
  // id. The edit runs last on the document, so a test can override whatever the rig has set, the
  // transport included.
  explicit PresenceRig(const std::function<void(Doc&)>& edit = nullptr) {
    engine.registerNetworkDevice(kDevice);
    Doc doc = GroupFixtures::read(GroupFixtures::presenceGroup("P1", "239.9.9.9", 5000));
    doc.appTransport.enabled = true;
    doc.appTransport.id = kDevice;
    if (edit) {
      edit(doc);
    }
    // Announcements carry wall-clock seconds, so this value shows up in them as ts 1700000000. It
    // is separate from the tick clock that the schedule and the expiry follow.
    engine.clock.setWallclockMs(1700000000000LL);
    group = engine.makeGroup(doc.id);
    Group::CreationStatus_t status;
    // The work captures locals by reference and its results are read right afterwards, here and
    // throughout the rig, so run() has to finish the work before it returns.
    engine.run([&] { EXPECT_TRUE(group->configure(&doc, &status)); });
  }
  // The group is left on the engine's queue first and only then released. Tests that never joined,
  // or have already left, come through here too, so leave() has to bear being called without a
  // join and twice.
  ~PresenceRig() {
    engine.run([this] { group->leave(false); });
    engine.releaseGroup(group);
  }
  // The rig holds its group by plain pointer and releases it in the destructor, so a copy would
  // release the same group twice.
  PresenceRig(const PresenceRig&) = delete;
  PresenceRig& operator=(const PresenceRig&) = delete;

  // Joined and connected: the connection's report announces.
  void connect() {
    // The connection is looked up only after the join. The drain at the end lets the work set off
    // by the report finish, so that the first announcement is already there when connect()
    // returns.
    engine.run([this] { EXPECT_TRUE(group->join()); });
    engine.fakeConnection(Group::kMainContext)->reportConnected();
    engine.drain();
  }
  void run(const std::function<void(Group*)>& work) {
    engine.run([&] { work(group); });
  }
  // Hands the text straight to the group, past the connection. The extra byte is the string's
  // terminating zero, which announcements carry as well. The result says whether the descriptor
  // was accepted, not whether it changed a tracker.
  bool receive(const std::string& text) {
    bool result = false;
    engine.run([&] {
      result = group->processReceivedPresence(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
    });
    return result;
  }
  void housekeep() {
    run([](Group* g) { g->performHousekeeping(); });
  }
  // The announcements sent so far, as documents.
  std::vector<json> announcements() {
    // Each call parses the whole history again, so tests compare sizes before and after a step. A
    // datagram must hold at least its zero byte, which is checked and cut off before the rest is
    // parsed.
    std::vector<json> out;
    if (FakeDatagramConnection* connection = engine.fakeConnection(Group::kMainContext)) {
      for (const auto& datagram : connection->sentDatagrams()) {
        EXPECT_EQ(datagram.back(), 0);
        out.push_back(json::parse(std::string(datagram.begin(), datagram.end() - 1)));
      }
    }
    return out;
  }
  // Counts this node's own entry too: a connected rig that has heard no peer gives 1.
  size_t trackers() {
    size_t count = 0;
    run([&](Group* g) { count = g->getNodeTrackers().size(); });
    return count;
  }
  // Keeps the order of the events and drops the unrelated ones. Reading does not clear the
  // recorder, so a test clears it itself where it wants to start counting afresh.
  std::vector<std::string> nodeEvents() {
    std::vector<std::string> names;
    for (const std::string& name : engine.recorder.names()) {
      if (name.find("Node") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  FakeGroupEngine engine;
  Group* group = nullptr;
};

// The number is padded to the twelve digits of the last field, so 7 ends in 000000000007. The text
// has 38 characters, which with the terminating zero fits the 40 bytes.
std::string nodeId(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "{00000000-0000-0000-0000-%012d}", n);
  return text;
}

// Both times are in seconds, and their distance is what counts: a tracker is kept for half as long
// again. Equal values mean a departure. By default the peer does not ask for an answer, so feeding
// descriptors leaves the announcement schedule alone.
std::string descriptor(const std::string& id, uint32_t ts, uint32_t nextUpdate, bool announce = false,
                       const std::string& comment = "") {
  return json{{"identity", {{"nodeId", id}}},
              {"ts", ts},
              {"nextUpdate", nextUpdate},
              {"announceOnReceive", announce},
              {"comment", comment}}
      .dump();
}

TEST(GroupPresenceTest, AnnouncementsFollowTheSchedule) {
  PresenceRig rig;
  rig.connect();
  uint64_t now = static_cast<uint64_t>(rig.engine.clock.nowMs());
  uint64_t last = 0;
  uint64_t next = 0;
  rig.run([&](Group* g) {
    last = g->getLastPresenceAnnouncementTick();
    next = g->getNextPresenceAnnouncementTick();
  });
  EXPECT_EQ(last, now);
  // The interval is 30 s plus a spread of less than a second, so everything below works from the
  // tick that was read and not from a fixed one.
  EXPECT_GE(next - now, 30000u);
  EXPECT_LE(next - now, 30999u);

  auto sent = rig.announcements();
  ASSERT_EQ(sent.size(), 1u);
  const uint32_t ts = 1700000000u;
  EXPECT_EQ(sent[0]["ts"], ts);
  // Repeats the sender's integer arithmetic: a second on top of the interval, half as much again,
  // then a twentieth. For an interval of 30000 ms, d is 31000, x is 46500, and 48825 / 1000 gives
  // 48 s after ts; at 30999 ms it is 50 s.
  const uint64_t d = next - now + 1000;
  const uint64_t x = d + d / 2;
  EXPECT_EQ(sent[0]["nextUpdate"], ts + (x + x / 20) / 1000);
  EXPECT_EQ(sent[0]["announceOnReceive"], true);
  EXPECT_EQ(sent[0]["identity"]["nodeId"], rig.group->getOwnPresenceDescriptor().identity.nodeId);
  // The mark for the node's own entry is meant for the application and must not go out to peers,
  // where it would be wrong. The key is looked for first, because indexing a missing one would add
  // a null to the parsed copy.
  EXPECT_FALSE(sent[0].contains("self") && sent[0]["self"] == true);
  // The app saw its own node, with "self".
  EXPECT_EQ(rig.nodeEvents(), std::vector<std::string>{"onGroupNodeDiscovered"});
  EXPECT_EQ(json::parse(rig.engine.recorder.last("onGroupNodeDiscovered").text)["self"], true);

  // Housekeeping before the tick sends nothing; at it, the second one,
  // which no longer asks listeners to answer, with 119 nodes heard (120
  // trackers with this node's) two seconds later still.
  for (int n = 1; n < 120; ++n) {
    // A distance of 1000 s keeps each peer for 1500 s, far beyond the half minute this test moves
    // the clock, so none of them expires and changes the count.
    ASSERT_TRUE(rig.receive(descriptor(nodeId(n), 1000, 2000)));
  }
  // Stops one millisecond short of the tick, so that the two housekeeping runs show the exact
  // boundary: nothing before it, an announcement at it.
  rig.engine.clock.advanceMs(static_cast<int64_t>(next - now) - 1);
  rig.housekeep();
  EXPECT_EQ(rig.announcements().size(), 1u);
  rig.engine.clock.advanceMs(1);
  rig.housekeep();
  sent = rig.announcements();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["announceOnReceive"], false);
  now = static_cast<uint64_t>(rig.engine.clock.nowMs());
  rig.run([&](Group* g) { next = g->getNextPresenceAnnouncementTick(); });
  EXPECT_GE(next - now, 32000u);
  EXPECT_LE(next - now, 32999u);

  // Losing the path starts over: the next connection asks again.
  rig.engine.fakeConnection(Group::kMainContext)->reportDisconnected();
  // The loss is worked off before the next report comes in; otherwise the new connection might be
  // handled before the announcement state has been started over.
  rig.engine.drain();
  rig.engine.fakeConnection(Group::kMainContext)->reportConnected();
  rig.engine.drain();
  sent = rig.announcements();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["announceOnReceive"], true);

  // Leaving says so: nextUpdate 0, then every node is undiscovered.
  rig.engine.recorder.clear();
  rig.run([](Group* g) { g->leave(true); });
  // The 119 peers and this node's own entry, which leaves the trackers empty.
  EXPECT_EQ(rig.engine.recorder.count("onGroupNodeUndiscovered"), 120u);
  EXPECT_EQ(rig.trackers(), 0u);
}

TEST(GroupPresenceTest, ListenOnlyNeverAnnouncesButStillTracks) {
  PresenceRig rig([](Doc& doc) { doc.presence.listenOnly = true; });
  rig.connect();
  ConfigurationObjects::PresenceDescriptor mine;
  mine.comment = "changed";
  bool result = false;
  // A listen-only group answers true to the update but does not take it over: the own descriptor's
  // comment is still empty below, and the request to announce at once sends nothing.
  rig.run([&](Group* g) { result = g->updatePresenceDescriptor(&mine, true); });
  EXPECT_TRUE(result);
  // More than three intervals of 30 s, so a schedule that was running after all would show up in
  // the next housekeeping.
  rig.engine.clock.advanceMs(100000);
  rig.housekeep();
  EXPECT_TRUE(rig.announcements().empty());
  rig.run([](Group* g) { EXPECT_EQ(g->getOwnPresenceDescriptor().comment, ""); });
  EXPECT_TRUE(rig.receive(descriptor(nodeId(1), 1000, 1047)));
  // The one event is the peer's: without announcements this node does not report itself to the
  // application either.
  EXPECT_EQ(rig.nodeEvents(), std::vector<std::string>{"onGroupNodeDiscovered"});
}

TEST(GroupPresenceTest, ReceivedDescriptorsDriveTheTrackers) {
  PresenceRig rig;
  rig.connect();
  rig.engine.recorder.clear();
  const std::string peer = nodeId(7);

  const std::string first = descriptor(peer, 1000, 1047, false, "first");
  ASSERT_TRUE(rig.receive(first));
  const uint64_t now = static_cast<uint64_t>(rig.engine.clock.nowMs());
  rig.run([&](Group* g) {
    const auto& tracker = *g->getNodeTrackers().at(peer);
    // 47 s between ts and nextUpdate, half as much again, makes 70500 ms. It is counted from the
    // local clock at arrival; the peer's ts of 1000 is far from the wall clock here and plays no
    // part.
    EXPECT_EQ(tracker.expiryTick, now + 70500);
    EXPECT_EQ(tracker.exemptFromExpiry, 0);
    EXPECT_EQ(tracker.descriptorText, first);
  });
  EXPECT_EQ(rig.engine.recorder.last("onGroupNodeDiscovered").text, first);

  const std::string second = descriptor(peer, 1030, 1060, false, "second");
  ASSERT_TRUE(rig.receive(second));
  EXPECT_EQ(rig.engine.recorder.last("onGroupNodeRediscovered").text, second);

  // nextUpdate at ts: a departure, reported with the text kept before.
  ASSERT_TRUE(rig.receive(descriptor(peer, 1040, 1040)));
  EXPECT_EQ(rig.engine.recorder.last("onGroupNodeUndiscovered").text, second);
  // A departure of a node never heard changes nothing.
  ASSERT_TRUE(rig.receive(descriptor(nodeId(8), 1040, 1040)));
  EXPECT_EQ(rig.nodeEvents(),
            (std::vector<std::string>{"onGroupNodeDiscovered", "onGroupNodeRediscovered", "onGroupNodeUndiscovered"}));

  // A peer that claims this node's id changes nothing of this node's entry.
  ASSERT_TRUE(rig.receive(descriptor(rig.engine.identity.nodeId, 1040, 1040)));
  // One claims that this node leaves, the other offers new contents for it. Both are readable and
  // therefore accepted, yet neither raises an event nor touches the entry.
  ASSERT_TRUE(rig.receive(descriptor(rig.engine.identity.nodeId, 1040, 1100, false, "impostor")));
  EXPECT_EQ(rig.nodeEvents().size(), 3u);
  rig.run([&](Group* g) {
    // The peer that left is gone and the one never heard was not added, so only this node's entry
    // remains.
    ASSERT_EQ(g->getNodeTrackers().size(), 1u);
    const auto& own = *g->getNodeTrackers().at(g->getOwnPresenceDescriptor().identity.nodeId);
    EXPECT_EQ(own.exemptFromExpiry, 1);
    EXPECT_EQ(json::parse(own.descriptorText)["self"], true);
  });

  // Expiry: the silent node goes at its tick with a warning; this node never.
  CapturingLogger log;
  ScopedLogger scoped(&log);
  ASSERT_TRUE(rig.receive(descriptor(nodeId(9), 1000, 1010)));  // 15000 ms
  rig.engine.clock.advanceMs(14999);
  rig.run([](Group* g) { g->performHousekeeping(); });
  EXPECT_EQ(rig.trackers(), 2u);
  rig.engine.clock.advanceMs(1);
  rig.engine.recorder.clear();
  rig.housekeep();
  EXPECT_EQ(rig.nodeEvents(), std::vector<std::string>{"onGroupNodeUndiscovered"});
  // The difference is 0 because housekeeping ran at the very tick of expiry: a node goes when the
  // clock reaches its tick, not only once it has passed.
  EXPECT_TRUE(log.contains(ILogger::warning, "Group", "node '" + nodeId(9) + "' has disappeared (diff=0)"));
  // The first factor is 64 bits wide because a year in milliseconds, 31536000000, does not fit a
  // 32-bit int.
  rig.engine.clock.advanceMs(1000LL * 3600 * 24 * 365);
  rig.housekeep();
  EXPECT_EQ(rig.trackers(), 1u);
}

TEST(GroupPresenceTest, GarbageAndFloodsChangeNothingBeyondTheBound) {
  PresenceRig rig;
  rig.connect();
  rig.engine.recorder.clear();
  // Well-formed in every other way: the comment alone uses up the bound, so only the size can be
  // the reason for the refusal.
  const std::string oversize = descriptor(nodeId(1), 1000, 1047, false, std::string(Group::kMaxPresenceDescriptorBytes, 'x'));
  for (const std::string& garbage : {std::string("not json at all"), std::string(R"({"ts":1000,"nextUpdate":1047})"),
                                     std::string(R"({"identity":{"nodeId":""},"ts":1,"nextUpdate":5})"), oversize}) {
    // Cut short so that the oversize text does not fill the message of a failure.
    SCOPED_TRACE(garbage.substr(0, 60));
    EXPECT_FALSE(rig.receive(garbage));
  }
  EXPECT_EQ(rig.trackers(), 1u);
  EXPECT_TRUE(rig.nodeEvents().empty());

  CapturingLogger log;
  ScopedLogger scoped(&log);
  // This node's entry takes one place, so the cap leaves room for one peer less than its number
  // and the last 11 are turned away. They still count as read, and all 11 together get one
  // warning.
  for (size_t n = 1; n <= Group::kMaxTrackedNodes + 10; ++n) {
    ASSERT_TRUE(rig.receive(descriptor(nodeId(static_cast<int>(n)), 1000, 1047)));
  }
  EXPECT_EQ(rig.trackers(), Group::kMaxTrackedNodes);
  EXPECT_EQ(rig.engine.recorder.count("onGroupNodeDiscovered"), Group::kMaxTrackedNodes - 1);
  EXPECT_EQ(log.count(ILogger::warning, "Group", "ignoring new ones"), 1u);
  // Known nodes are still refreshed at the cap.
  ASSERT_TRUE(rig.receive(descriptor(nodeId(1), 1000, 1047)));
  EXPECT_EQ(rig.engine.recorder.count("onGroupNodeRediscovered"), 1u);
}

TEST(GroupPresenceTest, HasteningBringsTheNextAnnouncementForward) {
  {
    PresenceRig rig;
    rig.connect();
    uint64_t next = 0;
    rig.run([&](Group* g) { next = g->getNextPresenceAnnouncementTick(); });

    // Within minIntervalSecs (5, read as milliseconds) of the last: nothing.
    rig.engine.clock.advanceMs(5);
    // Exactly 5 ms after the last announcement still counts as within the interval; the one
    // further millisecond below is what lets the hastening through.
    rig.run([&](Group* g) {
      g->hastenPresenceAnnouncement();
      EXPECT_EQ(g->getNextPresenceAnnouncementTick(), next);
    });

    // Later, with housekeeping due first: moved into the next five seconds
    // and left to housekeeping.
    rig.engine.clock.advanceMs(1);
    const uint64_t t = static_cast<uint64_t>(rig.engine.clock.nowMs());
    rig.run([&](Group* g) {
      g->hastenPresenceAnnouncement();
      EXPECT_GE(g->getNextPresenceAnnouncementTick(), t);
      EXPECT_LT(g->getNextPresenceAnnouncementTick(), t + 5000);
    });
    EXPECT_EQ(rig.announcements().size(), 1u);

    // Once that tick has passed, a listener's request is not hastened.
    CapturingLogger log;
    ScopedLogger scoped(&log);
    // The hastened tick lies less than 5000 ms after the moment it was chosen, so this step passes
    // it whatever value was picked. Housekeeping is not run, so no announcement has gone out by
    // then.
    rig.engine.clock.advanceMs(5000);
    ASSERT_TRUE(rig.receive(descriptor(nodeId(3), 1000, 1047, true)));
    EXPECT_TRUE(log.contains(ILogger::debug, "Group", "node asked for us to announce ourselves, but we just sent one"));
    EXPECT_EQ(rig.announcements().size(), 1u);
  }
  {
    // A listener that asks, with housekeeping far off: sent at once.
    PresenceRig rig;
    rig.connect();
    // Past the 5 ms minimum, so that only the distance of the housekeeping decides what happens to
    // the request.
    rig.engine.clock.advanceMs(10);
    rig.engine.nextHouseKeeperTs = static_cast<uint64_t>(rig.engine.clock.nowMs()) + 1000000;
    ASSERT_TRUE(rig.receive(descriptor(nodeId(3), 1000, 1047, true)));
    EXPECT_EQ(rig.announcements().size(), 2u);
  }
}

TEST(GroupPresenceTest, GroupEntriesAndTheApplicationsDescriptor) {
  PresenceRig rig;
  rig.connect();
  rig.engine.recorder.clear();
  ConfigurationObjects::PresenceDescriptorGroupItem item;
  item.groupId = "G1";
  item.alias = "first";
  rig.run([&](Group* g) {
    g->addGroupPresence(&item);
    item.alias = "second";
    g->addGroupPresence(&item);
    item.groupId = "G2";
    g->addGroupPresence(&item);
    // Refers to the live descriptor, so it is read before the removals below change the list.
    // Adding G1 a second time has replaced its entry in place.
    const auto& entries = g->getOwnPresenceDescriptor().groupAliases;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].groupId, "G1");
    EXPECT_EQ(entries[0].alias, "second");
    g->removeGroupPresence("G1");
    // Removing a group that has no entry leaves the list alone but still reports the node, which
    // makes it the fifth of the five reports counted below.
    g->removeGroupPresence("none");
    ASSERT_EQ(g->getOwnPresenceDescriptor().groupAliases.size(), 1u);
    EXPECT_EQ(g->getOwnPresenceDescriptor().groupAliases[0].groupId, "G2");
  });
  // Every change reports this node again.
  EXPECT_EQ(rig.engine.recorder.count("onGroupNodeRediscovered"), 5u);

  ConfigurationObjects::PresenceDescriptor update;
  // A foreign id, set so that the announcement can show it was not taken over.
  update.identity.nodeId = nodeId(99);
  update.identity.displayName = "Alice";
  update.comment = "on duty";
  update.disposition = 3;
  update.custom = "x";
  update.ts = 5;
  const size_t before = rig.announcements().size();
  bool result = false;
  rig.run([&](Group* g) { result = g->updatePresenceDescriptor(&update, true); });
  EXPECT_TRUE(result);
  const auto sent = rig.announcements();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back()["identity"]["nodeId"], rig.group->getOwnPresenceDescriptor().identity.nodeId);  // the id stays
  EXPECT_EQ(sent.back()["identity"]["displayName"], "Alice");
  EXPECT_EQ(sent.back()["comment"], "on duty");
  EXPECT_EQ(sent.back()["disposition"], 3);
  // The update carries no group entries of its own, yet G2 is still announced: entries change
  // through adding and removing, not through the application's descriptor.
  EXPECT_EQ(sent.back()["groupAliases"].size(), 1u);

  // Not a presence group.
  FakeGroupEngine other;
  Group* audio = other.makeGroup("A1");
  Doc doc = GroupFixtures::read(GroupFixtures::audioGroup("A1", "239.9.9.9", 5000));
  Group::CreationStatus_t status;
  CapturingLogger log;
  ScopedLogger scoped(&log);
  other.run([&] {
    audio->configure(&doc, &status);
    EXPECT_FALSE(audio->updatePresenceDescriptor(&update, false));
  });
  EXPECT_TRUE(log.contains(ILogger::error, "Group", "failed to update presence descriptor - not a presence group"));
  // No rig looks after this group, so it is released by hand while its engine still exists.
  other.releaseGroup(audio);
}

// A node in many groups: the announcement leaves out the group entries that
// do not fit what a listener reads, and says so once per such stretch.
TEST(GroupPresenceTest, AnAnnouncementOverTheBoundLeavesOutGroupEntriesAndSaysSoOnce) {
  PresenceRig rig;
  rig.connect();
  CapturingLogger log;
  ScopedLogger scoped(&log);
  const std::string over = "presence announcement over the limit";
  auto addEntries = [&](int count) {
    rig.run([&](Group* g) {
      for (int i = 0; i < count; ++i) {
        ConfigurationObjects::PresenceDescriptorGroupItem item;
        // Each id has 70 or 71 characters, so 60 of them come to 4250 before aliases and JSON are
        // added. They are the same on each call, so a second call adds entries only after the
        // first ones were removed.
        item.groupId = "{group-" + std::to_string(i) + "-" + std::string(60, 'g') + "}";
        item.alias = "alias-" + std::to_string(i);
        g->addGroupPresence(&item);
      }
    });
  };
  ConfigurationObjects::PresenceDescriptor update;
  update.identity.displayName = "Alice";
  // Tells whether a datagram really went out. It reads the update by reference, so later changes
  // to its fields go into the next call.
  auto forceBeacon = [&] {
    const size_t before = rig.announcements().size();
    rig.run([&](Group* g) { EXPECT_TRUE(g->updatePresenceDescriptor(&update, true)); });
    return rig.announcements().size() > before;
  };

  addEntries(60);
  // Guards the test itself: with a larger bound the entries would fit and nothing below would show
  // the trimming.
  ASSERT_GT(rig.group->getOwnPresenceDescriptor().serialize(-1).size(), Group::kMaxPresenceDescriptorBytes);
  for (int beacon = 0; beacon < 3; ++beacon) {
    ASSERT_TRUE(forceBeacon());
    // Taken raw and not through announcements(), because the bound also covers the zero byte at
    // the end.
    const std::vector<uint8_t> datagram = rig.engine.fakeConnection(Group::kMainContext)->sentDatagrams().back();
    EXPECT_LE(datagram.size(), Group::kMaxPresenceDescriptorBytes);
    const std::string text(datagram.begin(), datagram.end() - 1);
    const json sent = json::parse(text);
    // Some entries are left out, not the whole list.
    EXPECT_GT(sent["groupAliases"].size(), 0u);
    EXPECT_LT(sent["groupAliases"].size(), 60u);
    EXPECT_EQ(sent["identity"]["displayName"], "Alice");
    EXPECT_TRUE(rig.receive(text));  // within what a listener takes
  }
  EXPECT_EQ(rig.group->getOwnPresenceDescriptor().groupAliases.size(), 60u);  // the node's own entry keeps them
  EXPECT_EQ(log.count(ILogger::error, "Group", over), 1u);

  // Fitting again ends the stretch: the next one is reported again.
  rig.run([](Group* g) {
    while (!g->getOwnPresenceDescriptor().groupAliases.empty()) {
      g->removeGroupPresence(g->getOwnPresenceDescriptor().groupAliases.back().groupId.c_str());
    }
  });
  // An announcement that fits has to go out in between; without it the next overflow would belong
  // to the same stretch and stay unreported.
  ASSERT_TRUE(forceBeacon());
  addEntries(60);
  ASSERT_TRUE(forceBeacon());
  EXPECT_EQ(log.count(ILogger::error, "Group", over), 2u);

  // The application's own fields alone over the bound: nothing is sent.
  update.custom = std::string(Group::kMaxPresenceDescriptorBytes, 'c');
  // The custom text alone fills the bound, so leaving out entries cannot help. Both attempts send
  // nothing and share one error line.
  EXPECT_FALSE(forceBeacon());
  EXPECT_FALSE(forceBeacon());
  EXPECT_EQ(log.count(ILogger::error, "Group", "even without group entries - not sent"), 1u);
}

// An empty list accepts every id. Otherwise one entry has to match the whole id regardless of
// case, so ABC does not cover ABCD. The setting works from the configuration alone, which is why
// the rig is never connected.
TEST(GroupPresenceTest, AffinityIsAnyGroupOrACaseBlindMatch) {
  struct Case {
    std::vector<std::string> affinities;
    const char* id;
    bool expected;
  };
  for (const Case& c : {Case{{}, "anything", true}, Case{{"ABC"}, "abc", true}, Case{{"ABC"}, "abd", false},
                        Case{{"x", "Abc"}, "aBC", true}, Case{{"ABC"}, "ABCD", false}}) {
    SCOPED_TRACE(c.id);
    PresenceRig rig([&](Doc& doc) { doc.presenceGroupAffinities = c.affinities; });
    rig.run([&](Group* g) { EXPECT_EQ(g->hasPresenceGroupAffinity(c.id), c.expected); });
  }
}

}  // namespace
