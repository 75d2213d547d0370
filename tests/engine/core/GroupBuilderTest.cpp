// The making of a group from its document against doubles: the group
// engine's services from FakeGroupEngine and a recording owner for the relay
// links. Each refusal has its status and nothing made is left attached; a
// group that is made takes the policy's defaults, its number and its links.
#include "engine/core/GroupBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/IGroupServiceOwner.h"
#include "engine/groups/Group.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"

namespace {

using ConfigurationObjects::GroupCreationDetail;
using nlohmann::json;

// Keeps the id of each group whose links it is asked to attach, in call order, so a test can tell
// both that a made group got this step and that a refused one did not. The other two steps are
// empty because no test here looks at them.
class RelayLinkOwner : public IGroupServiceOwner {
 public:
  void attachRelayLinks(Group& group, const ConfigurationObjects::Group&) override {
    attached.push_back(group.getId());
  }
  void releaseRelayLinks(Group&) override {}
  void unloadGroupTimeline(const std::string&) override {}

  std::vector<std::string> attached;
};

class GroupBuilderTest : public ::testing::Test {
 protected:
  // Reads and builds on "engineMainQ"; the group made (if any) is released
  // there too. The status is detail.status, csOk for a group made.
  GroupCreationDetail::CreationStatus_t make(const std::string& text, const std::function<void(Group&)>& check = {}) {
    // The detail lives outside the task so that its status outlasts it. The task holds it by
    // reference, as it does the arguments, so make relies on run coming back after the task has
    // ended.
    GroupCreationDetail detail;
    engine.run([&] {
      ConfigurationObjects::Group document;
      if (!builder.readDocument(text, document, detail)) {
        return;
      }
      Group* const group = builder.build(document, detail);
      if (group == nullptr) {
        return;
      }
      // Written here and not read from the builder: csOk from make means that both steps
      // succeeded, while after an early return the status is what the builder left in detail.
      detail.status = GroupCreationDetail::csOk;
      if (check) {
        check(*group);
      }
      // Gives up the reference that came with the built group, so check may use the group only
      // during its call and must not keep the pointer.
      group->__release_a_reference();
    });
    return detail.status;
  }

  // The order of these members matters: they are destroyed in reverse, so the builder goes before
  // the engine and the owner it was given, and the scoped logger before the log it points to.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  FakeGroupEngine engine;
  RelayLinkOwner owner;
  GroupBuilder builder{engine, owner};
};

TEST_F(GroupBuilderTest, EachRefusalHasItsStatusAndLeavesNothingAttached) {
  // Starts from a whole group document and applies one change, so that a refusal can be put down
  // to that change.
  const auto raw = [](const std::function<void(json&)>& change) {
    json document = json::parse(GroupFixtures::rawGroup("R", "127.0.0.1", 40000));
    change(document);
    return document.dump();
  };
  const json relay = {{"host", {{"address", "127.0.0.1"}, {"port", 7443}}}};
  struct Case {
    const char* name;
    std::string text;
    GroupCreationDetail::CreationStatus_t status;
    const char* line;  // an error line it writes, or null
  };
  // The id with the NUL is built with its length, 3, since a string made from the bare literal
  // would end at R and the case would try an ordinary id.
  const Case cases[] = {
      {"empty", "", GroupCreationDetail::csEmptyConfiguration, nullptr},
      {"not JSON", "{raw", GroupCreationDetail::csInvalidConfiguration, nullptr},
      {"NUL in the id", raw([](json& d) { d["id"] = std::string("R\0X", 3); }),
       GroupCreationDetail::csInvalidConfiguration, "a group id may not hold a NUL character"},
      {"both relay lists",
       raw([&](json& d) {
         d["nexposts"] = json::array({relay});
         d["nexpostCluster"] = {{"nexposts", json::array({relay})}};
       }),
       GroupCreationDetail::csConflictingRelays, nullptr},
      {"unknown encoder",
       [] {
         json d = json::parse(GroupFixtures::audioGroup("A", "127.0.0.1", 40002));
         d["txAudio"] = {{"encoder", 9999}};
         return d.dump();
       }(),
       GroupCreationDetail::csUnsupportedEncoder, "not supported on this platform"},
      {"bad password", raw([](json& d) { d["cryptoPassword"] = "not-hexadecimal"; }),
       GroupCreationDetail::csCryptoFailure, "createGroup/failed configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this an error line from an earlier case could satisfy the check of a later one.
    log.clear();
    EXPECT_EQ(make(c.text), c.status);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(ILogger::error, c.line));
    }
  }
  EXPECT_TRUE(owner.attached.empty());
}

TEST_F(GroupBuilderTest, AGroupMadeTakesThePolicysDefaultsItsNumberAndItsLinks) {
  engine.policy.networking.defaultNic = "lo";
  engine.policy.networking.rtpProfile.jitterMaxMs = 1234;
  engine.policy.internals.stickyTidHangSecs = 7;
  json document = json::parse(GroupFixtures::rawGroup("R1", "127.0.0.1", 40004));
  // With the name gone the group has to take the policy's "lo". The hang time stays in the
  // document as 0, which gives way to the policy's 7.
  document.erase("interfaceName");
  document["stickyTidHangSecs"] = 0;
  EXPECT_EQ(make(document.dump(),
                 [&](Group& group) {
                   EXPECT_EQ(group.getSequenceNumber(), 1u);
                   EXPECT_EQ(group.getEngine(), &engine);
                   EXPECT_EQ(group.getConfiguration().interfaceName, "lo");
                   EXPECT_EQ(group.getConfiguration().stickyTidHangSecs, 7);
                   EXPECT_EQ(group.getConfiguration().rtpProfile.jitterMaxMs, 1234);
                 }),
            GroupCreationDetail::csOk);
  // A refused build still takes its number; a reset starts again from 1.
  json noEncoder = json::parse(GroupFixtures::audioGroup("A", "127.0.0.1", 40010));
  // This build uses up number 2, which is why R2 gets 3 below.
  noEncoder["txAudio"] = {{"encoder", 9999}};
  EXPECT_EQ(make(noEncoder.dump()), GroupCreationDetail::csUnsupportedEncoder);
  EXPECT_EQ(make(GroupFixtures::rawGroup("R2", "127.0.0.1", 40006),
                 [](Group& group) { EXPECT_EQ(group.getSequenceNumber(), 3u); }),
            GroupCreationDetail::csOk);
  builder.resetSequence();
  EXPECT_EQ(make(GroupFixtures::rawGroup("R3", "127.0.0.1", 40008),
                 [](Group& group) { EXPECT_EQ(group.getSequenceNumber(), 1u); }),
            GroupCreationDetail::csOk);
  // A is absent because its build was refused before any links were attached; the other ids stand
  // in build order.
  EXPECT_EQ(owner.attached, (std::vector<std::string>{"R1", "R2", "R3"}));
}

}  // namespace
