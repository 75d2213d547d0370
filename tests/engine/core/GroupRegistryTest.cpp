// The group registry over groups of a FakeGroupEngine: a group is found by id
// and by number until it is removed from both, the asset mark goes with it,
// and the id list is a copy that a walk may delete under.
#include "engine/core/GroupRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "support/FakeGroupEngine.h"

namespace {

TEST(GroupRegistryTest, AGroupLeavesEveryIndexAtOnceAndTheIdsAreACopy) {
  FakeGroupEngine engine;
  Group* const app = engine.makeGroup("APP");
  Group* const asset = engine.makeGroup("AS");
  app->setSequenceNumber(1);
  asset->setSequenceNumber(2);
  GroupRegistry registry;
  engine.run([&] {
    registry.add(app, false);
    registry.add(asset, true);
    EXPECT_EQ(registry.count(), 2u);
    EXPECT_EQ(registry.find("AS"), asset);
    EXPECT_EQ(registry.find(uint64_t{2}), asset);
    EXPECT_EQ(registry.find("as"), nullptr);  // ids compare exactly
    EXPECT_TRUE(registry.isFromAsset("AS"));
    EXPECT_FALSE(registry.isFromAsset("APP"));

    const std::vector<std::string> ids = registry.ids();
    for (const std::string& id : ids) {
      registry.remove(id, registry.find(id)->getSequenceNumber());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"APP", "AS"}));
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(registry.find(uint64_t{1}), nullptr);
    EXPECT_EQ(registry.find(uint64_t{2}), nullptr);
    EXPECT_FALSE(registry.isFromAsset("AS"));

    registry.add(asset, false);  // back, no longer from an asset
    EXPECT_FALSE(registry.isFromAsset("AS"));
    registry.clear();
    EXPECT_EQ(registry.find("AS"), nullptr);
  });
  engine.releaseGroup(app);
  engine.releaseGroup(asset);
}

}  // namespace
