// The engine's relay links with links the test makes: sharing between groups,
// the certificates a relay entry gets from the policy, the counters and the
// linger deadline as groups join and leave under a manual clock, what
// housekeeping does with each link, deletion with the last group, and (on
// the service alone, with a queue double) the five link events with their
// detail.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/EngineRelayLinks.h"
#include "npleaf/Leaf.h"
#include "support/CapturingLogger.h"
#include "support/EngineQueueDouble.h"
#include "support/FakeEngineRelayLink.h"
#include "support/FakeGroupEngine.h"
#include "support/LinkEventRecorder.h"
#include "support/TestPolicy.h"

namespace {

using nlohmann::json;
using Journal = FakeEngineRelayLink::Journal;
using Lines = std::vector<std::string>;

json relay(const std::string& host, int port) { return {{"host", {{"address", host}, {"port", port}}}}; }

// An audio group on the relays: a plain list, or a cluster when given one.
std::string relayGroup(const std::string& id, const json& relays, const json& cluster = nullptr) {
  json group = {{"type", 1}, {"id", id}, {"name", id}, {"txAudio", json::object()}};
  if (cluster.is_null()) {
    group["nexposts"] = relays;
  } else {
    json withRelays = cluster;
    withRelays["nexposts"] = relays;
    group["nexpostCluster"] = withRelays;
  }
  return group.dump();
}

class EngineRelayLinksTest : public ::testing::Test {
 protected:
  // What the engine keeps for one link.
  struct LinkState {
    int32_t useCount;
    int32_t connectCount;
    uint64_t deadline;
  };

  void SetUp() override {
    engine.setClock(clock);
    engine.setRelayLinkFactory([this] { return std::make_unique<FakeEngineRelayLink>(++made, journal); });
    ASSERT_TRUE(engine.performInitialization());
    ConfigurationObjects::EnginePolicy policy = fixture.document();
    policy.audio.enabled = false;
    policy.internals.watchdog.enabled = false;
    policy.internals.housekeeperIntervalMs = 3600000;  // housekeeping only when the test runs it
    policy.networking.nexpostRtTestIntervalMs = 5000;
    policy.internals.npClusterStrategy = ConfigurationObjects::ConnectionStrategy_t::stayOnCurrent;
    policy.internals.npClusterRolloverSecs = 7;
    policy.security.caCertificates = {"@file://" + fixture.certificatePath()};
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    engine.setGroupNotificationSubscriber(&recorder);
    engine.setNexpostNotificationSubscriber(&linkEvents);
    ASSERT_TRUE(engine.start());
  }
  void TearDown() override {
    engine.stop();
    engine.performCleanup();
  }

  void onEngine(const std::function<void()>& work) { engine.getTaskExecutor()->submitAndWait("test", work); }
  void settle() {
    for (int round = 0; round < 4; ++round) {
      onEngine([] {});
    }
  }
  void create(const std::string& text) {
    engine.createGroup(text.c_str());
    settle();
  }
  size_t linkCount() {
    size_t count = 0;
    onEngine([&] { count = engine.getRelayLinks().size(); });
    return count;
  }
  LinkState link(size_t index) {
    LinkState state{-1, -1, 0};
    onEngine([&] {
      if (index < engine.getRelayLinks().size()) {
        IEngineRelayLink& held = *engine.getRelayLinks()[index];
        state = LinkState{held.useCount(), held.connectCount(), held.lingerDeadlineMs()};
      }
    });
    return state;
  }
  FakeEngineRelayLink* fake(size_t index) {
    FakeEngineRelayLink* found = nullptr;
    onEngine([&] { found = static_cast<FakeEngineRelayLink*>(engine.getRelayLinks().at(index).get()); });
    return found;
  }
  uint64_t now() const { return static_cast<uint64_t>(clock.nowMs()); }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
  ManualClock clock{100000LL * 1000000};  // old enough for a round trip at the first run
  GroupEventRecorder recorder;
  LinkEventRecorder linkEvents;
  int made = 0;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Engine engine;
};

// Two groups on one link, step by step: what the link was asked to do, and
// the counters and deadline the engine keeps for it.
TEST_F(EngineRelayLinksTest, JoinsAndLeavesDriveTheCountersAndHousekeepingStopsALingeringLink) {
  create(relayGroup("A", json::array({relay("127.0.0.1", 7443)})));
  create(relayGroup("B", json::array({relay("127.0.0.1", 7443)})));
  ASSERT_EQ(linkCount(), 1u);
  EXPECT_EQ(journal->take(), Lines{});  // made, not started

  struct Step {
    const char* action;  // join, leave, housekeep, disconnect (at count 0)
    const char* group;
    int64_t advanceMs;  // before the action
    Lines journal;
    int32_t connectCount;
    int64_t deadlineFromNow;  // -1: none
  };
  const Step steps[] = {
      {"join", "A", 0, {"1:start", "1:register"}, 1, -1},
      {"join", "B", 0, {"1:register"}, 2, -1},
      {"leave", "A", 0, {"1:unregister"}, 1, -1},
      {"housekeep", "", 0, {"1:housekeeping", "1:roundtrip"}, 1, -1},
      {"leave", "B", 0, {"1:unregister"}, 0, 5000},
      {"housekeep", "", 1000, {}, 0, 4000},  // lingering: no duties, no round trip
      // Back within the linger: the running link is asked to start, which the
      // real link ignores, and keeps its connection.
      {"join", "A", 1000, {"1:start", "1:register"}, 1, -1},
      {"leave", "A", 0, {"1:unregister"}, 0, 5000},
      {"housekeep", "", 4999, {}, 0, 1},
      {"housekeep", "", 1, {"1:stop"}, 0, -1},
      {"housekeep", "", 0, {"1:housekeeping"}, 0, -1},  // idle; the round trip went with the run before
      {"disconnect", "", 100, {}, 0, 5000},
      {"disconnect", "", 2000, {}, 0, 5000},  // moved on again
  };
  Leaf* leaf = nullptr;
  onEngine([&] { leaf = engine.getRelayLinks()[0]->getLeaf(); });
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.action) + " " + step.group + " after " + std::to_string(step.advanceMs) + " ms");
    clock.advanceMs(step.advanceMs);
    const std::string action = step.action;
    if (action == "join") {
      engine.joinGroup(step.group);
    } else if (action == "leave") {
      engine.leaveGroup(step.group);
    } else if (action == "housekeep") {
      onEngine([&] { engine._internal_performHousekeeping(now()); });
    } else {
      onEngine([&] { engine.disconnectLeaf(leaf); });
    }
    settle();
    EXPECT_EQ(journal->take(), step.journal);
    const LinkState state = link(0);
    EXPECT_EQ(state.useCount, 2);
    EXPECT_EQ(state.connectCount, step.connectCount);
    EXPECT_EQ(state.deadline, step.deadlineFromNow < 0 ? 0 : now() + static_cast<uint64_t>(step.deadlineFromNow));
  }
  EXPECT_TRUE(log.contains(ILogger::debug, "housekeeper stopping unicast link"));
}

// Which second group shares the first one's link.
TEST_F(EngineRelayLinksTest, GroupsWithTheSameRelaysShareOneLink) {
  const json two = json::array({relay("127.0.0.1", 7443), relay("127.0.0.2", 7444)});
  const json cluster = {{"connectionStrategy", 0}, {"rolloverSecs", 10}, {"connectionTimeoutSecs", 5}};
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool shared;
  };
  json reordered = json::array({two[1], two[0]});
  json otherRollover = cluster;
  otherRollover["rolloverSecs"] = 30;
  otherRollover["connectionTimeoutSecs"] = 9;
  json otherStrategy = cluster;
  otherStrategy["connectionStrategy"] = 1;
  json otherPort = json::array({relay("127.0.0.1", 7443), relay("127.0.0.2", 7445)});
  // The policy's strategy, certificate, key and CA list, written out in full.
  json spelledOut = json::array({relay("127.0.0.1", 7443)});
  spelledOut[0]["certificate"] = engine.getPolicy().security.certificate.certificate;
  spelledOut[0]["certificateKey"] = engine.getPolicy().security.certificate.key;
  spelledOut[0]["caCertificates"] = engine.getPolicy().security.caCertificates;
  json policyStrategy = cluster;
  policyStrategy["connectionStrategy"] = 1;
  json oneRelay = json::array({relay("127.0.0.1", 7443)});
  const Case cases[] = {
      {"relays in another order", relayGroup("A", two, cluster), relayGroup("B", reordered, cluster), true},
      {"only rollover and time-out differ", relayGroup("A", two, cluster), relayGroup("B", two, otherRollover), true},
      {"another strategy", relayGroup("A", two, cluster), relayGroup("B", two, otherStrategy), false},
      {"another port", relayGroup("A", two, cluster), relayGroup("B", otherPort, cluster), false},
      {"a plain list given the policy's defaults", relayGroup("A", oneRelay), relayGroup("B", spelledOut, policyStrategy),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create(c.first);
    create(c.second);
    ASSERT_EQ(recorder.count("onGroupCreated"), 2u);
    EXPECT_EQ(linkCount(), c.shared ? 1u : 2u);
    EXPECT_EQ(link(0).useCount, c.shared ? 2 : 1);
    engine.deleteGroup("A");
    engine.deleteGroup("B");
    settle();
    EXPECT_EQ(linkCount(), 0u);
    recorder.clear();
    journal->take();
  }
}

// A plain relay list becomes a cluster with the policy's strategy and
// rollover and a 5 s time-out; a relay without a certificate or key gets
// the engine's pair, one without CA certificates the engine's list; what a
// relay names itself stays.
TEST_F(EngineRelayLinksTest, RelaysGetTheEngineCertificatesTheyLack) {
  json own = relay("127.0.0.2", 7444);
  own["certificate"] = "OWN-CERT";
  own["certificateKey"] = "OWN-KEY";
  own["caCertificates"] = {"OWN-CA"};
  json keyless = relay("127.0.0.3", 7445);
  keyless["certificate"] = "LONE-CERT";
  create(relayGroup("A", json::array({relay("127.0.0.1", 7443), own, keyless})));
  ASSERT_EQ(linkCount(), 1u);
  const ConfigurationObjects::NexpostCluster cluster = fake(0)->configured;
  const ConfigurationObjects::EnginePolicy& policy = engine.getPolicy();
  EXPECT_EQ(cluster.connectionStrategy, ConfigurationObjects::ConnectionStrategy_t::stayOnCurrent);
  EXPECT_EQ(cluster.rolloverSecs, 7);
  EXPECT_EQ(cluster.connectionTimeoutSecs, 5);
  ASSERT_EQ(cluster.nexposts.size(), 3u);
  for (size_t index : {0u, 2u}) {
    EXPECT_EQ(cluster.nexposts[index].certificate, policy.security.certificate.certificate) << index;
    EXPECT_EQ(cluster.nexposts[index].certificateKey, policy.security.certificate.key) << index;
    EXPECT_EQ(cluster.nexposts[index].caCertificates, policy.security.caCertificates) << index;
  }
  EXPECT_EQ(cluster.nexposts[1].certificate, "OWN-CERT");
  EXPECT_EQ(cluster.nexposts[1].certificateKey, "OWN-KEY");
  EXPECT_EQ(cluster.nexposts[1].caCertificates, std::vector<std::string>{"OWN-CA"});
  EXPECT_TRUE(log.contains(ILogger::debug, "assigning default certificate for A nexpost connection to '127.0.0.3:7445'"));
  EXPECT_FALSE(log.contains(ILogger::debug, "assigning default CA certificates for A nexpost connection to '127.0.0.2"));

  // A cluster of the document's own is kept as it is, apart from the defaults.
  create(relayGroup("B", json::array({relay("127.0.0.9", 7443)}),
                    {{"connectionStrategy", 0}, {"rolloverSecs", 3}, {"connectionTimeoutSecs", 11}}));
  ASSERT_EQ(linkCount(), 2u);
  EXPECT_EQ(fake(1)->configured.rolloverSecs, 3);
  EXPECT_EQ(fake(1)->configured.connectionTimeoutSecs, 11);
  EXPECT_EQ(fake(1)->configured.connectionStrategy, ConfigurationObjects::ConnectionStrategy_t::nextEntry);
}

// Deleting the last group stops and deletes the link at once, lingering or
// running; deleting one of two only drops the count.
TEST_F(EngineRelayLinksTest, TheLastGroupTakesItsLinkWithIt) {
  create(relayGroup("A", json::array({relay("127.0.0.1", 7443)})));
  create(relayGroup("B", json::array({relay("127.0.0.1", 7443)})));
  create(relayGroup("C", json::array({relay("127.0.0.5", 7443)})));
  engine.joinGroup("A");
  engine.joinGroup("C");
  settle();
  engine.leaveGroup("A");  // link 1 lingers, link 2 runs
  settle();
  journal->take();

  engine.deleteGroup("A");
  settle();
  EXPECT_EQ(journal->take(), Lines{});
  EXPECT_EQ(link(0).useCount, 1);
  engine.deleteGroup("B");
  settle();
  EXPECT_EQ(journal->take(), (Lines{"1:stop", "1:deleted"}));
  engine.deleteGroup("C");  // still joined: it leaves, then its link goes
  settle();
  EXPECT_EQ(journal->take(), (Lines{"2:unregister", "2:stop", "2:deleted"}));
  EXPECT_EQ(linkCount(), 0u);

  // The engine's stop takes links with their groups, joined or not.
  create(relayGroup("D", json::array({relay("127.0.0.1", 7443)})));
  engine.joinGroup("D");
  settle();
  journal->take();
  engine.stop();
  EXPECT_EQ(journal->take(), (Lines{"3:unregister", "3:stop", "3:deleted"}));
}

// The detail of each event names the link and its relay; only a pause
// carries msToNextConnectionAttempt. Each event is a task of its name on the
// engine queue; without a subscriber nothing arrives.
TEST(EngineRelayLinksServiceTest, LinkEventsReachTheSubscriberWithTheirDetail) {
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  EngineQueueDouble queue;
  ManualClock clock;
  const ConfigurationObjects::EnginePolicy policy;
  const ConfigurationObjects::Identity identity;
  EngineRelayLinks links(queue, clock, policy, identity, [] { return std::string("device"); }, &queue);
  LinkEventRecorder linkEvents;
  links.setSubscriber(&linkEvents);

  Leaf leaf(&links, nullptr, "device", "node");
  ConfigurationObjects::NexpostCluster cluster;
  ConfigurationObjects::Nexpost entry;
  entry.host.address = "127.0.0.1";
  entry.host.port = 7443;
  cluster.nexposts.push_back(entry);
  ASSERT_TRUE(leaf.configure(&cluster));

  links.onLeafConnecting(&leaf, nullptr);
  links.onLeafPausingConnectionAttempt(&leaf, nullptr, 2500);
  links.onLeafConnected(&leaf, nullptr);
  links.onLeafDisconnected(&leaf, nullptr);
  links.onLeafRoundtripReport(&leaf, nullptr, 42, 3);
  EXPECT_TRUE(linkEvents.events().empty()) << "only posted";
  EXPECT_EQ(queue.runAll(), (Lines{"onLeafConnecting", "onLeafPausingConnectionAttempt", "onLeafConnected",
                                   "onLeafDisconnected", "onLeafRoundtripReport"}));

  const std::string plain = R"({"nexpostConnectionDetail":{"host":"127.0.0.1","internalId":")" + leaf.getLeafId() +
                            R"(","port":7443}})";
  const std::string paused = R"({"nexpostConnectionDetail":{"host":"127.0.0.1","internalId":")" + leaf.getLeafId() +
                             R"(","msToNextConnectionAttempt":2500,"port":7443}})";
  const std::vector<LinkEventRecorder::Event> events = linkEvents.events();
  ASSERT_EQ(events.size(), 5u);
  const char* const names[] = {"connecting", "pausing", "connected", "disconnected", "roundtrip"};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(events[i].name, names[i]);
    EXPECT_EQ(events[i].host, "127.0.0.1");
    EXPECT_EQ(events[i].detail, i == 1 ? paused : plain);
  }
  EXPECT_EQ(events[4].roundtripMs, 42u);
  EXPECT_EQ(events[4].rating, 3u);
  EXPECT_TRUE(log.contains(ILogger::debug, "onLeafPausingConnectionAttempt"));

  links.setSubscriber(nullptr);
  links.onLeafConnected(&leaf, nullptr);
  links.onLeafRoundtripReport(&leaf, nullptr, 1, 1);
  queue.runAll();
  EXPECT_EQ(linkEvents.events().size(), 5u);
}

// One id per installation: a GUID, the same for every link, and kept by a
// database file across engines.
TEST_F(EngineRelayLinksTest, TheDeviceIdentifierIsKeptInTheDatabase) {
  engine.stop();
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.audio.enabled = false;
  policy.internals.watchdog.enabled = false;
  policy.database.type = ConfigurationObjects::dbtFile;
  policy.database.fixedFileName = "relay-device.db";
  std::string ids[2];
  for (std::string& id : ids) {
    Engine other;
    ASSERT_TRUE(other.performInitialization());
    ASSERT_TRUE(other.setPolicy(policy.serialize(-1).c_str()));
    ASSERT_TRUE(other.start());
    other.getTaskExecutor()->submitAndWait("test", [&] {
      id = other.getDeviceIdentifier();
      EXPECT_EQ(other.getDeviceIdentifier(), id);
    });
    other.stop();
    other.performCleanup();
  }
  _HalvexNodeId_t parsed;
  EXPECT_TRUE(Utils::nodeIdFromString(ids[0].c_str(), &parsed)) << ids[0];
  EXPECT_EQ(ids[1], ids[0]);
}

}  // namespace
