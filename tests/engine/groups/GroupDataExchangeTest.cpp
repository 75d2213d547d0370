// Application data and presence between groups over real UDP multicast on
// "lo": what one group sends, its peer on the same address receives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

using Doc = ConfigurationObjects::Group;
using nlohmann::json;

// Groups that join and have connected, released at the end.
class Joined {
 public:
  // Keeps a reference to the engine, which therefore has to outlive this object; the users below
  // declare the engine first.
  explicit Joined(FakeGroupEngine& engine) : m_engine(engine) {}
  // Each group leaves through the engine's run() before it is released. A group that a test has
  // already taken out with leave(true) gets a second leave here, so leaving twice has to stay
  // harmless.
  ~Joined() {
    for (Group* group : m_groups) {
      m_engine.run([group] { group->leave(false); });
      m_engine.releaseGroup(group);
    }
  }
  // A copy would hold the same group pointers, and its destructor would release them a second
  // time.
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

  // Returns once the engine has reported the new group as connected, so a test can send right away
  // without losing its first datagram to a join still in progress. The pointer stays valid until
  // this object is destroyed.
  Group* add(const Doc& doc) {
    Group* group = m_engine.makeGroup(doc.id);
    m_groups.push_back(group);
    Group::CreationStatus_t status;
    // The recorder is shared by the groups of one engine, so earlier connections are counted
    // before joining. For the second group the count is 1 and the wait below is for 2; waiting for
    // 1 would return at once.
    const size_t connected = m_engine.recorder.count("onGroupConnected");
    m_engine.run([&] {
      EXPECT_TRUE(group->configure(&doc, &status));
      EXPECT_TRUE(group->join());
    });
    EXPECT_TRUE(m_engine.recorder.waitFor("onGroupConnected", connected + 1));
    m_engine.drain();
    return group;
  }

 private:
  FakeGroupEngine& m_engine;
  std::vector<Group*> m_groups;
};

// Kinds other than presence and raw fall to the default and get an audio document.
Doc documentOf(Doc::Type_t kind, const std::string& id, const std::string& address, int port) {
  switch (kind) {
    case Doc::gtPresence:
      return GroupFixtures::read(GroupFixtures::presenceGroup(id, address, port));
    case Doc::gtRaw:
      return GroupFixtures::read(GroupFixtures::rawGroup(id, address, port));
    default:
      return GroupFixtures::read(GroupFixtures::audioGroup(id, address, port));
  }
}

std::string nodeIdText(const _HalvexNodeId_t& id) {
  std::string text;
  Utils::stringFromNodeId(&id, &text);
  return text;
}

TEST(GroupDataExchangeTest, BlobsRtpAndRawReachThePeerGroup) {
  const std::string data = "application bytes";
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  struct Case {
    Doc::Type_t kind;
    const char* received;
    const char* sentEvent;
    std::function<bool(Group*)> send;
  };
  // The lambdas capture data and bytes by reference, so both must outlive this table. An audio
  // blob needs an rtpHeader with a pt, while a presence blob does without. The pt of 101 in the
  // RTP case has to match the handler the peer registers below.
  const std::vector<Case> cases = {
      {Doc::gtAudio, "onGroupBlobReceived", "onGroupBlobSent",
       [&](Group* g) {
         return g->sendBlob(bytes, data.size(), R"({"payloadType":9,"rtpHeader":{"pt":66,"ssrc":4321}})", false,
                            false);
       }},
      {Doc::gtPresence, "onGroupBlobReceived", "onGroupBlobSent",
       [&](Group* g) { return g->sendBlob(bytes, data.size(), R"({"payloadType":9})", false, false); }},
      {Doc::gtAudio, "onGroupRtpReceived", "onGroupRtpSent",
       [&](Group* g) { return g->sendRtp(bytes, data.size(), R"({"pt":101,"seq":5,"ssrc":4321,"ts":77})", false); }},
      {Doc::gtRaw, "onGroupRawReceived", "onGroupRawSent",
       [&](Group* g) { return g->sendRaw(bytes, data.size(), nullptr, false, false); }},
  };
  // Incremented before use, so the four cases take 41 to 44. With its own address for each case, a
  // late datagram of one cannot be taken for that of the next.
  int salt = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received + std::string(" on kind ") + std::to_string(c.kind));
    FakeGroupEngine engine;
    Joined groups(engine);
    const std::string address = testGroup(++salt);
    const int port = freeUdpPort();
    Group* sender = groups.add(documentOf(c.kind, "S", address, port));
    Group* peer = groups.add(documentOf(c.kind, "P", address, port));
    // Matters to the RTP case. Presence and raw groups refuse the registration, so its result is
    // not checked.
    engine.run([&] { peer->registerRtpHandler(101); });

    bool result = false;
    engine.run([&] { result = c.send(sender); });
    EXPECT_TRUE(result);
    // Fatal on a timeout, because last() below needs a recorded event to return.
    ASSERT_TRUE(engine.recorder.waitFor(c.received));
    const GroupEventRecorder::Event event = engine.recorder.last(c.received);
    // Both groups report to the same recorder, so the id tells the receiving peer from the sender.
    EXPECT_EQ(event.id, "P");
    EXPECT_EQ(engine.recorder.last(c.sentEvent).id, "S");
    // Converting one side to std::string compares the text; two const char pointers would be
    // compared by address.
    if (c.received == std::string("onGroupBlobReceived")) {
      const json info = json::parse(event.text);
      EXPECT_EQ(info["size"], data.size());
      EXPECT_EQ(info["payloadType"], 9);
      // Sender and peer belong to one engine, so the source is that engine's own node id.
      EXPECT_EQ(info["source"], nodeIdText(engine.nodeId));
    } else if (c.received == std::string("onGroupRtpReceived")) {
      const json header = json::parse(event.text);
      EXPECT_EQ(header["pt"], 101);
      EXPECT_EQ(header["seq"], 5);
      EXPECT_EQ(header["ssrc"], 4321u);
    }
  }
}

// One node per engine: its identity and its own clock.
struct Node {
  // n must be a single digit: 1 completes the last group of the id to 000000000001, while 10 would
  // make it one character too long. The text and binary forms are set together so that they name
  // the same node.
  explicit Node(int n) {
    engine.identity.nodeId = "{00000000-0000-4000-8000-00000000000" + std::to_string(n) + "}";
    Utils::nodeIdFromString(engine.identity.nodeId.c_str(), &engine.nodeId);
    // The largest 64-bit value puts the engine's next housekeeping time out of reach, which leaves
    // housekeep() to decide when this node's group does its timed work.
    engine.nextHouseKeeperTs = ~0ull;
  }
  // Advances this node's clock and runs its housekeeping.
  void housekeep(int64_t ms) {
    // The clock moves first, so that the housekeeping sees the new time. The group member has to
    // be set before this is called.
    engine.clock.advanceMs(ms);
    engine.run([this] { group->performHousekeeping(); });
  }
  // Node events whose text names the node id.
  size_t eventsAbout(const std::string& name, const std::string& id) {
    size_t count = 0;
    for (const auto& event : engine.recorder.events()) {
      if (event.name == name && event.text.find(id) != std::string::npos) ++count;
    }
    return count;
  }
  FakeGroupEngine engine;
  // Declared after the engine and so destroyed before it, which lets the groups leave while their
  // engine still exists.
  std::unique_ptr<Joined> joined = std::make_unique<Joined>(engine);
  Group* group = nullptr;
};

// Waits (with a generous deadline) until the node has reported the event for
// the other node count times.
bool waitForNodeEvent(Node& node, const std::string& name, const std::string& id, size_t count) {
  // The recorder counts events by name alone, so each wake-up may concern another node. With one
  // unrelated event recorded, seen is 1 and the wait is for a second. Since seen is read before
  // the check, an event arriving in between makes waitFor return at once instead of being missed.
  // After a timeout one last look decides.
  for (size_t seen = node.engine.recorder.count(name);; ++seen) {
    if (node.eventsAbout(name, id) >= count) return true;
    if (!node.engine.recorder.waitFor(name, seen + 1)) return node.eventsAbout(name, id) >= count;
  }
}

TEST(GroupDataExchangeTest, PresenceGroupsDiscoverEachOtherAndNoticeDepartures) {
  Node a(1);
  Node b(2);
  const std::string address = testGroup(60);
  const int port = freeUdpPort();
  Doc doc = documentOf(Doc::gtPresence, "P", address, port);
  // An interval of one second lies within the two seconds that the first housekeeping advances.
  doc.presence.intervalSecs = 1;
  a.group = a.joined->add(doc);
  b.group = b.joined->add(doc);
  const std::string idA = a.engine.identity.nodeId;
  const std::string idB = b.engine.identity.nodeId;
  auto upper = [](std::string s) {
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };

  // Each announces when its interval is up and hears the other.
  a.housekeep(2000);
  b.housekeep(2000);
  ASSERT_TRUE(waitForNodeEvent(a, "onGroupNodeDiscovered", upper(idB), 1));
  ASSERT_TRUE(waitForNodeEvent(b, "onGroupNodeDiscovered", upper(idA), 1));

  // A descriptor the host changes is heard again.
  ConfigurationObjects::PresenceDescriptor update;
  update.comment = "back in five";
  b.engine.run([&] { EXPECT_TRUE(b.group->updatePresenceDescriptor(&update, true)); });
  // Matched by the new comment rather than the id, which shows that the changed descriptor itself
  // arrived.
  ASSERT_TRUE(waitForNodeEvent(a, "onGroupNodeRediscovered", "back in five", 1));

  // B falls silent: A drops it at its expiry, never itself.
  a.housekeep(60000);
  EXPECT_EQ(a.eventsAbout("onGroupNodeUndiscovered", upper(idB)), 1u);
  a.engine.run([&] {
    EXPECT_EQ(a.group->getNodeTrackers().size(), 1u);
    // The one tracker left is keyed by A's own node id: a group tracks itself too, and expiry must
    // spare that entry.
    EXPECT_EQ(a.group->getNodeTrackers().count(a.group->getOwnPresenceDescriptor().identity.nodeId), 1u);
  });

  // Heard again, then B leaves: undiscovered at once.
  b.housekeep(5000);
  ASSERT_TRUE(waitForNodeEvent(a, "onGroupNodeDiscovered", upper(idB), 2));
  b.engine.run([&] { b.group->leave(true); });
  // A's clock has not moved since B was heard again, so this second event comes from B's departure
  // and not from expiry.
  ASSERT_TRUE(waitForNodeEvent(a, "onGroupNodeUndiscovered", upper(idB), 2));
}

}  // namespace
