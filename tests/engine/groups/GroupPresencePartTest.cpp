// A group's presence driven through a double of its group: announcements go
// out only on a connected path and not listen-only, say when the node
// leaves and ask listeners to answer only the first time; the trackers
// follow what peers say and expire the nodes not heard in time.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/groups/GroupPresence.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/GroupPresenceOwnerDouble.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Names = std::vector<std::string>;
using nlohmann::json;

const char* const kOwnNode = "{00000000-0000-0000-0000-00000000000a}";

Doc presenceDocument(bool listenOnly = false) {
  Doc doc = GroupFixtures::read(GroupFixtures::presenceGroup("P1", "239.9.9.9", 5000));
  doc.presence.listenOnly = listenOnly;
  return doc;
}

std::string nodeId(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "{00000000-0000-0000-0000-%012d}", n);
  return text;
}

std::string descriptor(const std::string& id, uint32_t ts, uint32_t nextUpdate) {
  return json{{"identity", {{"nodeId", id}}}, {"ts", ts}, {"nextUpdate", nextUpdate}}.dump();
}

// The announcement's descriptor: the datagram's text up to its zero byte.
json announced(const std::string& datagram) { return json::parse(datagram.c_str()); }

TEST(GroupPresencePart, AnnouncementsFollowThePathListenOnlyAndLeaving) {
  struct Case {
    const char* name;
    bool connected;
    bool listenOnly;
    bool leaving;
    bool sent;
  };
  const Case cases[] = {
      {"connected", true, false, false, true},
      {"not connected", false, false, false, false},
      {"listen only", true, true, false, false},
      {"leaving", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGroupEngine engine;
    engine.clock.setWallclockMs(1700000000000LL);
    GroupPresenceOwnerDouble owner(engine, presenceDocument(c.listenOnly));
    owner.connected = c.connected;
    owner.leaving = c.leaving;
    owner.presence.ownDescriptor().identity.nodeId = kOwnNode;
    engine.run([&] {
      owner.presence.sendAnnouncement();
      owner.presence.sendAnnouncement();
    });
    if (!c.sent) {
      EXPECT_TRUE(owner.sent.empty());
      EXPECT_EQ(owner.presence.lastAnnouncementTick(), 0u);
      EXPECT_EQ(engine.recorder.count("onGroupNodeDiscovered"), 0u);
      continue;
    }
    ASSERT_EQ(owner.sent.size(), 2u);
    const json first = announced(owner.sent[0]);
    EXPECT_EQ(first["identity"]["nodeId"], kOwnNode);
    EXPECT_EQ(first["ts"], 1700000000u);
    EXPECT_EQ(first["announceOnReceive"], true);
    EXPECT_EQ(announced(owner.sent[1])["announceOnReceive"], false);
    if (c.leaving) {
      EXPECT_EQ(first["nextUpdate"], 0u);  // listeners take it as a departure
    } else {
      EXPECT_GT(first["nextUpdate"].get<uint32_t>(), 1700000000u);
    }
    // The application hears of its own node each time.
    EXPECT_EQ(engine.recorder.count("onGroupNodeDiscovered"), 1u);
    EXPECT_EQ(engine.recorder.count("onGroupNodeRediscovered"), 1u);

    // A lost path starts over: the next one asks listeners again.
    engine.run([&] {
      owner.presence.resetAnnouncementState();
      owner.presence.sendAnnouncement();
    });
    ASSERT_EQ(owner.sent.size(), 3u);
    EXPECT_EQ(announced(owner.sent[2])["announceOnReceive"], true);
  }
}

TEST(GroupPresencePart, TrackersFollowWhatPeersSayAndExpireTheNodesNotHeard) {
  FakeGroupEngine engine;
  GroupPresenceOwnerDouble owner(engine, presenceDocument());
  owner.joined = false;  // housekeeping only expires
  GroupPresence& presence = owner.presence;
  presence.ownDescriptor().identity.nodeId = kOwnNode;
  const auto receive = [&](const std::string& text) {
    bool read = false;
    engine.run(
        [&] { read = presence.processReceived(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1); });
    return read;
  };
  const auto nodeEvents = [&] {
    Names names;
    for (const GroupEventRecorder::Event& event : engine.recorder.events()) {
      if (event.name.find("Node") != std::string::npos) {
        names.push_back(event.name + " " + json::parse(event.text)["identity"]["nodeId"].get<std::string>());
      }
    }
    engine.recorder.clear();
    return names;
  };

  engine.run([&] { presence.notifyAppOfPresenceChange(); });
  EXPECT_EQ(nodeEvents(), Names{std::string("onGroupNodeDiscovered ") + kOwnNode});

  // A heard for 10 s (kept 15 s), B for 40 s (kept 60 s).
  EXPECT_TRUE(receive(descriptor(nodeId(1), 1000, 1010)));
  EXPECT_TRUE(receive(descriptor(nodeId(2), 1000, 1040)));
  EXPECT_TRUE(receive(descriptor(nodeId(1), 1000, 1010)));
  EXPECT_TRUE(receive(descriptor(kOwnNode, 1000, 1010)));  // this node's id is its own to keep
  EXPECT_FALSE(receive("not a descriptor"));
  EXPECT_EQ(nodeEvents(), (Names{"onGroupNodeDiscovered " + nodeId(1), "onGroupNodeDiscovered " + nodeId(2),
                                 "onGroupNodeRediscovered " + nodeId(1)}));
  EXPECT_EQ(presence.nodeTrackers().size(), 3u);

  engine.clock.advanceMs(15000);
  engine.run([&] { presence.housekeep(static_cast<uint64_t>(engine.clock.nowMs()) - 1); });
  EXPECT_EQ(nodeEvents(), Names{});
  engine.run([&] { presence.housekeep(static_cast<uint64_t>(engine.clock.nowMs())); });
  EXPECT_EQ(nodeEvents(), Names{"onGroupNodeUndiscovered " + nodeId(1)});

  // B says it leaves; this node's own entry never expires, and goes only
  // with the rest at a leave.
  EXPECT_TRUE(receive(descriptor(nodeId(2), 1000, 1000)));
  EXPECT_EQ(nodeEvents(), Names{"onGroupNodeUndiscovered " + nodeId(2)});
  engine.clock.advanceMs(1000000);
  engine.run([&] { presence.housekeep(static_cast<uint64_t>(engine.clock.nowMs())); });
  EXPECT_EQ(nodeEvents(), Names{});
  engine.run([&] { presence.undiscoverAll(); });
  EXPECT_EQ(nodeEvents(), Names{std::string("onGroupNodeUndiscovered ") + kOwnNode});
  EXPECT_TRUE(presence.nodeTrackers().empty());
}

}  // namespace
