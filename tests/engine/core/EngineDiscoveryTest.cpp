// The engine's side of discovery through a started engine on "lo": discovery
// set up from the policy, talk-group assets becoming groups and going again
// (only the groups they made), adverts of existing groups, groups heard by
// SAP, platform services and fetched configurations reaching the manager.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/groups/Group.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/SapAdvert.h"
#include "shared/memory/ReferencedBuffer.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/TestPolicy.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

using ConfigurationObjects::EnginePolicy;
using PolicyChange = std::function<void(EnginePolicy&)>;

// A started engine with audio off, its housekeeping left to the test.
class DiscoveryEngine {
 public:
  // Everything up to the running engine happens here: initialization, then the policy, then the
  // subscriber, then the start. The checks are EXPECT and not ASSERT because a constructor cannot
  // use the returning ASSERT macros.
  explicit DiscoveryEngine(const PolicyChange& change = nullptr) {
    EXPECT_TRUE(engine.performInitialization());
    EnginePolicy policy = fixture.document();
    policy.audio.enabled = false;
    policy.internals.watchdog.enabled = false;
    // One hour, far longer than a test takes, so no housekeeper round falls between a test's
    // steps.
    policy.internals.housekeeperIntervalMs = 3600000;
    // Applied after the settings above, so a test can override them as well as add its own.
    if (change) {
      change(policy);
    }
    EXPECT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    // Subscribed before the start, so that events from the very first task on are recorded.
    engine.setGroupNotificationSubscriber(&recorder);
    EXPECT_TRUE(engine.start());
  }
  // The body runs before the members are destroyed, so the engine is stopped and cleaned up while
  // the recorder and the log still exist.
  ~DiscoveryEngine() {
    engine.stop();
    engine.performCleanup();
  }
  DiscoveryEngine(const DiscoveryEngine&) = delete;
  DiscoveryEngine& operator=(const DiscoveryEngine&) = delete;

  // Blocks until the work has run on the engine queue, which is why callers can capture their
  // locals by reference and read the results afterwards.
  bool onEngine(const std::function<void()>& work) { return engine.getTaskExecutor()->submitAndWait("test", work); }
  // The tasks queued so far and the chains they start have run.
  void settle() {
    // One empty task waits for what was queued before it. Tasks queued by those land behind it and
    // are covered by the next round, so six rounds cover a chain six links deep.
    for (int round = 0; round < 6; ++round) {
      onEngine([] {});
    }
  }
  // Runs with the manager on the engine queue.
  void withManager(const std::function<void(DiscoveryManager&)>& work) {
    onEngine([&] {
      DiscoveryManager* manager = engine.getDiscoveryManager();
      // ASSERT leaves just this lambda: without a manager the work is skipped and the failure
      // recorded, but the calling test goes on.
      ASSERT_NE(manager, nullptr);
      work(*manager);
    });
  }
  // The answer holds for the moment the task runs, so call settle() first when a creation or
  // deletion may still be queued.
  bool groupExists(const std::string& id) {
    bool exists = false;
    onEngine([&] { exists = engine.getGroup(id) != nullptr; });
    return exists;
  }
  // Names come in the order recorded, repeats included. Nothing here waits for the engine, so
  // settle() has to come first.
  std::vector<std::string> eventsOf(const std::string& id) {
    std::vector<std::string> names;
    for (const GroupEventRecorder::Event& event : recorder.events()) {
      if (event.id == id) {
        names.push_back(event.name);
      }
    }
    return names;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // engine goes before the recorder and the logger it reports to.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
  GroupEventRecorder recorder;
  Engine engine;
};

void sapOnLoopback(EnginePolicy& policy) {
  policy.discovery.sap.enabled = true;
  policy.discovery.sap.interfaceName.clear();  // takes the policy's default interface
  policy.discovery.sap.address.address = "127.0.0.1";
  policy.discovery.sap.address.port = freeUdpPort();
  policy.discovery.sap.advertising.enabled = true;
  policy.discovery.sap.advertising.intervalMs = 20000;
}

// The asset and its group share the id, which lets the tests look up the group by the asset's id.
// The name is set after the parsing, which would otherwise replace it.
ConfigurationObjects::TalkgroupAsset assetOf(const std::string& id, const std::string& name, int salt) {
  ConfigurationObjects::TalkgroupAsset asset;
  asset.id = id;
  EXPECT_TRUE(asset.group.deserialize(GroupFixtures::audioGroup(id, testGroup(salt), freeUdpPort()).c_str()));
  asset.group.name = name;
  return asset;
}

// Each block has its own engine, and its scope ends that engine before the next one starts.
TEST(EngineDiscovery, StartsDiscoveryFromThePolicyAfterFillingItsGaps) {
  {
    DiscoveryEngine h;  // every method disabled by default
    // The constructor has already started the engine, so the line must be in the log by now.
    EXPECT_TRUE(h.log.contains(ILogger::info, "Engine", "discovery has been disabled"));
    h.withManager([](DiscoveryManager& m) {
      EXPECT_FALSE(m.isRunning());
      EXPECT_EQ(m.getSocket(DiscoveryManager::sockSap), nullptr);
    });
  }
  {
    DiscoveryEngine h(sapOnLoopback);
    h.withManager([](DiscoveryManager& m) {
      EXPECT_TRUE(m.isRunning());
      // sapOnLoopback cleared this name, so "lo" can only have been filled in from the policy.
      EXPECT_EQ(m.getConfiguration().sap.interfaceName, "lo");
      EXPECT_NE(m.getSocket(DiscoveryManager::sockSap), nullptr);
    });
  }
  {
    // A Corsano certificate without its key: both become the engine's own.
    // TrellisWare without certificate then fails the configuration, so that
    // nothing opens the fixed Corsano port.
    DiscoveryEngine h([](EnginePolicy& policy) {
      policy.discovery.corsano.enabled = true;
      policy.discovery.corsano.security.certificate = "a certificate without key";
      policy.discovery.trellisware.enabled = true;
    });
    EXPECT_TRUE(h.log.contains(ILogger::info, "Engine", "assigned engine default certificate and key for corsano"));
    EXPECT_TRUE(h.log.contains(ILogger::error, "DiscoveryManager", "no X.509 certificate provided for trellisware"));
    const EnginePolicy& policy = h.engine.getPolicy();
    h.withManager([&policy](DiscoveryManager& m) {
      // The manager keeps the configuration it was given even though it does not run with it, so
      // the filled gaps can still be read below.
      EXPECT_FALSE(m.isRunning());
      // The text given above has been replaced too, not just the missing key: a certificate and a
      // key from different pairs would not work together.
      EXPECT_EQ(m.getConfiguration().corsano.security.certificate, policy.security.certificate.certificate);
      EXPECT_EQ(m.getConfiguration().corsano.security.key, policy.security.certificate.key);
      EXPECT_EQ(m.getConfiguration().corsano.interfaceName, "lo");
    });
  }
}

// All cases run on one engine, each as a list of steps whose recorded events and final group are
// compared with the table.
TEST(EngineDiscovery, AssetsBecomeGroupsAndTakeOnlyTheirOwnGroupsAlong) {
  DiscoveryEngine h;
  enum Step_t { appCreates, discover, rediscover, undiscover, appDeletes };
  struct Case {
    const char* name;
    std::vector<Step_t> steps;
    std::vector<std::string> events;
    bool groupRemains;
  };
  // Asset events depend on a group of that id. With the application's group in place, discover
  // reports nothing, while rediscover and undiscover are reported and leave the group alone. Once
  // the asset's own group is deleted, neither reports anything, and seeing the asset again does
  // not bring the group back.
  const Case cases[] = {
      {"a new asset", {discover}, {"onGroupAssetDiscovered", "onGroupCreated"}, true},
      {"rediscovered with another name",
       {discover, rediscover},
       {"onGroupAssetDiscovered", "onGroupCreated", "onGroupAssetRediscovered"},
       true},
      {"undiscovered",
       {discover, undiscover},
       {"onGroupAssetDiscovered", "onGroupCreated", "onGroupAssetUndiscovered", "onGroupDeleted"},
       false},
      // The application's group keeps its id against the asset, also when
      // the asset goes.
      {"the application's group of that id",
       {appCreates, discover, rediscover, undiscover},
       {"onGroupCreated", "onGroupAssetRediscovered", "onGroupAssetUndiscovered"},
       true},
      {"its group deleted first",
       {discover, appDeletes, undiscover},
       {"onGroupAssetDiscovered", "onGroupCreated", "onGroupDeleted"},
       false},
      {"its group deleted, then seen again",
       {discover, appDeletes, rediscover},
       {"onGroupAssetDiscovered", "onGroupCreated", "onGroupDeleted"},
       false},
  };
  int salt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is not cleared between cases, so a fresh id per case, "asset-1" to "asset-6",
    // keeps their events apart.
    const std::string id = "asset-" + std::to_string(++salt);
    const ConfigurationObjects::TalkgroupAsset first = assetOf(id, "first", salt);
    // Same id, other name: the manager takes this as the known asset with changed content, not as
    // a new one.
    const ConfigurationObjects::TalkgroupAsset second = assetOf(id, "second", salt);
    for (const Step_t step : c.steps) {
      switch (step) {
        case appCreates:
          h.engine.createGroup(GroupFixtures::audioGroup(id, testGroup(salt), freeUdpPort()).c_str());
          break;
        case discover:
          h.withManager([&](DiscoveryManager& m) {
            EXPECT_TRUE(m.trackAsset(DiscoveryManager::amCistech, first, "", DiscoveryManager::kNever));
          });
          break;
        case rediscover:
          h.withManager([&](DiscoveryManager& m) {
            EXPECT_TRUE(m.trackAsset(DiscoveryManager::amCistech, second, "", DiscoveryManager::kNever));
          });
          break;
        case undiscover:
          h.withManager([&](DiscoveryManager& m) { EXPECT_TRUE(m.removeAsset(id)); });
          break;
        case appDeletes:
          h.engine.deleteGroup(id.c_str());
          break;
      }
      // Each step has to finish before the next one, or the order of the recorded events would
      // depend on timing.
      h.settle();
    }
    std::vector<std::string> seen;
    for (const std::string& name : h.eventsOf(id)) {
      // These two can accompany a deletion but are not what the table is about, so they are left
      // out of the comparison.
      if (name != "onGroupLeft" && name != "onGroupDisconnected") {
        seen.push_back(name);
      }
    }
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(h.groupExists(id), c.groupRemains);
    if (c.groupRemains) {
      std::string name;
      h.onEngine([&] { name = h.engine.getGroup(id)->getConfiguration().name; });
      EXPECT_NE(name, "second");  // a rediscovery changes nothing
    }
  }
}

TEST(EngineDiscovery, AdvertsAreMadeForExistingGroupsAndWithdrawnAlways) {
  DiscoveryEngine h(sapOnLoopback);
  const std::string text = GroupFixtures::audioGroup("adv", testGroup(40), freeUdpPort());
  h.engine.createGroup(text.c_str());
  h.settle();
  h.engine.advertiseGroup("adv", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
  // No group "gone" was created. The request is still logged, as checked below, but makes no
  // advert.
  h.engine.advertiseGroup("gone", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
  h.settle();
  h.withManager([](DiscoveryManager& m) {
    // Zero means that no advert is scheduled for the id, any other value that one is.
    EXPECT_NE(m.nextSapAdvertMs("adv"), 0u);
    EXPECT_EQ(m.nextSapAdvertMs("gone"), 0u);
  });
  EXPECT_TRUE(h.log.contains(ILogger::debug, "Engine", "advertiseGroup gone"));

  // The group goes first on purpose: the withdrawal must work by the id alone, unlike
  // advertiseGroup, which needs the group.
  h.engine.deleteGroup("adv");
  h.settle();
  h.engine.unadvertiseGroup("adv");
  h.settle();
  h.withManager([](DiscoveryManager& m) { EXPECT_EQ(m.nextSapAdvertMs("adv"), 0u); });
  EXPECT_TRUE(h.log.contains(ILogger::debug, "Engine", "unadvertiseGroup adv"));
}

TEST(EngineDiscovery, GroupsHeardBySapAreOnlyLogged) {
  DiscoveryEngine h(sapOnLoopback);
  const std::vector<uint8_t> advert = SapAdvert::buildDatagram(
      SapAdvert::buildText({"a=halvexgroup:heard-1 1 239.1.1.1 5000"}, "OTHER", "tool"), "127.0.0.1");
  // The datagram is handed to the manager directly, on the engine queue and in a buffer the
  // manager allocates, so the test does not depend on network delivery.
  h.withManager([&](DiscoveryManager& m) {
    m.onPacketReceived(DiscoveryManager::ctxSap,
                       m.onPacketReceiverAllocateReferencedBuffer(DiscoveryManager::ctxSap, advert.data(),
                                                                  advert.size()));
  });
  h.settle();
  // The advert says "heard-1", but the id arrives in upper case, and the lookup below has to use
  // that form.
  EXPECT_TRUE(h.log.contains(ILogger::debug, "Engine",
                             R"(onGroupDiscovered HEARD-1 = [{"id":"HEARD-1","rx":{"address":"239.1.1.1")"));
  EXPECT_FALSE(h.groupExists("HEARD-1"));
  // This test creates no group itself, so any recorded event could only have come from the advert.
  EXPECT_TRUE(h.recorder.events().empty());
}

TEST(EngineDiscovery, PlatformServicesAndFetchedConfigurationsReachTheManager) {
  DiscoveryEngine h(sapOnLoopback);
  // A fetched Corsano configuration, as a fetch thread hands it over.
  const std::string group = GroupFixtures::audioGroup("corsano-1", testGroup(50), freeUdpPort());
  // The entry in talkGroups becomes an asset and then a group under the entry's own id,
  // "corsano-1". The id in thingInfo ties it to the device.
  const std::string configuration = R"({"thingInfo":{"id":"dev9"},"talkGroups":[)" + group + "]}";
  h.engine.forwardCorsanoConfiguration(configuration.c_str());
  h.settle();
  EXPECT_EQ(h.eventsOf("corsano-1"), (std::vector<std::string>{"onGroupAssetDiscovered", "onGroupCreated"}));

  // The device's service is lost: its assets, and the groups they made, go.
  h.engine.platformServiceUndiscovered("DEV9");
  h.settle();
  EXPECT_FALSE(h.groupExists("corsano-1"));
  EXPECT_TRUE(h.log.contains(ILogger::warning, "DiscoveryManager", "asset 'corsano-1' has removed"));

  // Two notifications the manager cannot use: a service type it does not support gives a warning,
  // and broken JSON gives an error. Both lines show that the calls got through to it.
  h.engine.platformServiceDiscovered("svc", R"({"id":"svc","type":"_other._tcp"})");
  h.engine.platformServiceRediscovered("svc", "{");
  h.settle();
  EXPECT_TRUE(h.log.contains(ILogger::warning, "DiscoveryManager", "does not support '_other._tcp'"));
  EXPECT_TRUE(h.log.contains(ILogger::error, "DiscoveryManager", "failed to parse notification information"));
}

}  // namespace
