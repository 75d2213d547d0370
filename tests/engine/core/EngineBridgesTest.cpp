// The engine's bridges through a started engine: the creation statuses with
// their detail and error lines, replacement, deletion, the wiring of the
// groups' bridging targets as bridges and groups come and go, and the stop.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "support/EngineGroupHarness.h"
#include "support/GroupFixtures.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

using nlohmann::json;

// The tests create, replace and delete bridges by JSON document and compare two results: the
// events the engine reports and the targets it wired into each group. Engine calls are followed by
// a settle, so that queued work is done before a result is read. The recorder takes events in
// under a mutex and hands them over with take(), which empties it, so each check sees only what
// happened since the last one. Bridges refer to groups by id and may name groups that do not
// exist; the wiring is worked out again when either side changes.
class BridgeEventRecorder : public IBridgeNotifications {
 public:
  struct Event {
    std::string name;
    std::string id;
    std::string detail;
  };
  void onBridgeCreated(const char* id, const char* detail) override { keep("onBridgeCreated", id, detail); }
  void onBridgeCreateFailed(const char* id, const char* detail) override { keep("onBridgeCreateFailed", id, detail); }
  void onBridgeDeleted(const char* id, const char* detail) override { keep("onBridgeDeleted", id, detail); }
  std::vector<Event> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Event> taken;
    // Swapping under the lock hands over and empties in one step, so an event arriving meanwhile
    // lands in this result or the next, never in both.
    taken.swap(m_events);
    return taken;
  }

 private:
  void keep(const char* name, const char* id, const char* detail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The texts are copied, so nothing depends on the caller's pointers after the callback, and
    // null is kept as an empty string.
    m_events.push_back({name, id != nullptr ? id : "", detail != nullptr ? detail : ""});
  }
  std::mutex m_mutex;
  std::vector<Event> m_events;
};

std::string bridge(const std::string& id, const std::vector<std::string>& groups) {
  return json{{"id", id}, {"groups", groups}}.dump();
}

class EngineBridgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.engine.setBridgeNotificationSubscriber(&bridges);
    h.settle();
  }
  void createGroups(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      // Ids of equal length get the same testGroup value, 2 for "G1" to "G3", so the port is what
      // sets such groups apart.
      h.engine.createGroup(GroupFixtures::audioGroup(id, testGroup(static_cast<int>(id.size())), freeUdpPort()).c_str());
    }
    h.settle();
  }
  // Returns all events since the last take, not just those of this creation. Tests that expect
  // exactly one event must have taken the earlier ones.
  std::vector<BridgeEventRecorder::Event> create(const std::string& text) {
    h.engine.createBridge(text.c_str());
    h.settle();
    return bridges.take();
  }
  // Each group's targets by id, as the engine wired them.
  std::vector<std::string> targetsOf(const std::string& id) {
    // An unknown group gives the same empty list as a group without targets. Ids are copied out on
    // the engine queue, so no Group pointer leaves it.
    std::vector<std::string> ids;
    h.onEngine([&] {
      if (Group* group = h.engine.getGroup(id)) {
        for (Group* target : group->getBridgingTargets()) {
          ids.push_back(target->getId());
        }
      }
    });
    return ids;
  }

  BridgeEventRecorder bridges;  // outlives the engine, which reports to it as it stops
  EngineGroupHarness h;
};

// None of the named groups is ever created, so the statuses depend on the document alone: 128
// groups are accepted although not one of them exists, and 129 are too many.
TEST_F(EngineBridgesTest, CreationStatusesCarryTheDocumentIdAndTheirLine) {
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) {
    many.push_back("G" + std::to_string(i));
  }
  const std::vector<std::string> exactlyEnough(many.begin(), many.begin() + 128);
  struct Case {
    const char* name;
    std::string text;
    std::string id;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"empty", "", "", -1, "createBridge/empty configuration"},
      {"not JSON", "{not json", "", -5, "createBridge/invalid configuration"},
      {"one group", bridge("B1", {"G1"}), "B1", -6, "createBridge/insufficient groups"},
      {"129 groups", bridge("B2", many), "B2", -7, "createBridge/too many groups"},
      {"a group twice by case", bridge("B3", {"G1", "g1"}), "B3", -8, "createBridge/duplicate group"},
      {"128 groups", bridge("B4", exactlyEnough), "B4", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.log.clear();
    const auto events = create(c.text);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.status == 1 ? "onBridgeCreated" : "onBridgeCreateFailed");
    EXPECT_EQ(events[0].id, c.id);
    // The whole document is compared, so an additional field in the detail would fail as well.
    EXPECT_EQ(json::parse(events[0].detail), (json{{"bridgeCreationDetail", {{"id", c.id}, {"status", c.status}}}}));
    if (c.line != nullptr) {
      EXPECT_TRUE(h.log.contains(ILogger::error, c.line));
    }
  }
}

TEST_F(EngineBridgesTest, LoopsAreRefusedAndARefusedReplacementKeepsTheOldBridge) {
  createGroups({"G1", "G2", "G3"});
  ASSERT_EQ(create(bridge("A", {"G1", "G2"}))[0].name, "onBridgeCreated");
  ASSERT_EQ(create(bridge("B", {"G2", "G3"}))[0].name, "onBridgeCreated");
  // Targets reach across bridges: A leads from G1 to G2, and B from there to G3. The order is
  // compared too, with the nearer group first.
  EXPECT_EQ(targetsOf("G1"), (std::vector<std::string>{"G2", "G3"}));
  EXPECT_EQ(targetsOf("G3"), (std::vector<std::string>{"G2", "G1"}));

  struct Case {
    const char* name;
    std::string text;
  };
  // In each row two groups would be joined twice. C over G3 and G1 adds a second way beside the
  // one through G2, and the new B repeats A's pair even with the old B left out.
  const Case loops[] = {
      {"closing the triangle", bridge("C", {"G3", "G1"})},
      {"the same pair reversed", bridge("C", {"G2", "G1"})},
      {"a wider bridge over a pair", bridge("C", {"G1", "G2", "G3"})},
      {"replacing B with a loop", bridge("B", {"G2", "G1"})},
  };
  for (const Case& c : loops) {
    SCOPED_TRACE(c.name);
    h.log.clear();
    const auto events = create(c.text);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "onBridgeCreateFailed");
    EXPECT_EQ(json::parse(events[0].detail)["bridgeCreationDetail"]["status"], -9);
    EXPECT_TRUE(h.log.contains(ILogger::error, "createBridge/local loop detected"));
  }
  EXPECT_EQ(targetsOf("G3"), (std::vector<std::string>{"G2", "G1"})) << "B kept its groups and its wiring";

  // Replacing B with a list that does not loop: created, nothing deleted.
  const auto replaced = create(bridge("B", {"G1", "G3"}));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].name, "onBridgeCreated");
  // G1 is now the middle of the chain, so G2 reaches G3 through it, and G3 reaches G2 the same
  // way.
  EXPECT_EQ(targetsOf("G2"), (std::vector<std::string>{"G1", "G3"}));
  EXPECT_EQ(targetsOf("G3"), (std::vector<std::string>{"G1", "G2"}));
}

TEST_F(EngineBridgesTest, WiringFollowsBridgesAndGroupsAsTheyComeAndGo) {
  createGroups({"G1", "G2"});
  ASSERT_EQ(create(bridge("A", {"G1", "G2"}))[0].name, "onBridgeCreated");
  ASSERT_EQ(create(bridge("B", {"G2", "G3"}))[0].name, "onBridgeCreated");
  // The bridge already stands, but its missing member is left out of the targets.
  EXPECT_EQ(targetsOf("G1"), (std::vector<std::string>{"G2"})) << "G3 does not exist yet";

  createGroups({"G3"});
  EXPECT_EQ(targetsOf("G1"), (std::vector<std::string>{"G2", "G3"})) << "a group made after its bridge is wired in";

  h.engine.deleteGroup("G2");
  h.settle();
  // G2 was the link between the two bridges, so G1 and G3 lose each other along with it. Both
  // bridges remain, and making G2 again restores the wiring without a new createBridge.
  EXPECT_TRUE(targetsOf("G1").empty()) << "no target may point at a deleted group";
  EXPECT_TRUE(targetsOf("G3").empty());
  createGroups({"G2"});
  EXPECT_EQ(targetsOf("G3"), (std::vector<std::string>{"G2", "G1"}));

  h.engine.deleteBridge("nobody");
  h.settle();
  EXPECT_TRUE(bridges.take().empty()) << "an unknown id deletes nothing and reports nothing";

  h.engine.deleteBridge("A");
  h.settle();
  EXPECT_EQ(targetsOf("G3"), (std::vector<std::string>{"G2"}));
  h.engine.deleteBridge("B");
  h.settle();
  for (const char* id : {"G1", "G2", "G3"}) {
    EXPECT_TRUE(targetsOf(id).empty()) << id;
  }
  const auto events = bridges.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "onBridgeDeleted");
  EXPECT_EQ(events[0].id, "A");
  EXPECT_EQ(events[1].id, "B");

  // Checks ignore case, wiring does not.
  ASSERT_EQ(create(bridge("C", {"g1", "G2"}))[0].name, "onBridgeCreated");
  // "g1" names no existing group, which leaves G2 alone in the bridge with nothing to be wired to.
  EXPECT_TRUE(targetsOf("G1").empty());
  EXPECT_TRUE(targetsOf("G2").empty());
}

// Two groups are joined and G3 is only created, so the stop has to clear away groups in both
// states.
TEST_F(EngineBridgesTest, StopDeletesEveryBridgeWithItsEventAndLeavesNoGroup) {
  createGroups({"G1", "G2", "G3"});
  for (const char* id : {"G1", "G2"}) {
    // Counted before the join, so the wait is for this group's own event and not an earlier one.
    const size_t connected = h.recorder.count("onGroupConnected");
    h.engine.joinGroup(id);
    ASSERT_TRUE(h.recorder.waitFor("onGroupConnected", connected + 1));
  }
  ASSERT_EQ(create(bridge("A", {"G1", "G2"}))[0].name, "onBridgeCreated");
  ASSERT_EQ(create(bridge("B", {"G2", "G3"}))[0].name, "onBridgeCreated");
  h.engine.stop();
  // Read without a settle: the deletion events must have been delivered by the time stop returns.
  // Their order is not checked.
  const auto events = bridges.take();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "onBridgeDeleted");
  }
  EXPECT_EQ(h.engine.getBridgeCount(), 0u);
  EXPECT_EQ(h.engine.getGroupCount(), 0u);
}

}  // namespace
