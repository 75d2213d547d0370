// The engine's group operations through a started engine with real groups
// on loopback multicast: creation statuses, the order of the events of
// create, join, leave and delete, the stop's tasks, requests for groups that
// do not exist, and what a long run of cycles leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "shared/utils/Text.h"
#include "support/EngineGroupHarness.h"
#include "support/GroupFixtures.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

using nlohmann::json;

std::vector<std::string> groupEventsOf(GroupEventRecorder& recorder, const std::string& id) {
  std::vector<std::string> names;
  for (const GroupEventRecorder::Event& event : recorder.events()) {
    if (event.id == id) {
      names.push_back(event.name);
    }
  }
  return names;
}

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

class EngineGroupsTest : public ::testing::Test {
 protected:
  std::string audioGroup(const std::string& id, int salt = 0) {
    return GroupFixtures::audioGroup(id, testGroup(salt), freeUdpPort());
  }
  // Creates, and waits for the creation's answer.
  void create(const std::string& text) {
    h.engine.createGroup(text.c_str());
    h.settle();
  }
  // Joins and waits until the group's connection reported itself.
  void join(const std::string& id) {
    const size_t connected = h.recorder.count("onGroupConnected");
    h.engine.joinGroup(id.c_str());
    ASSERT_TRUE(h.recorder.waitFor("onGroupConnected", connected + 1)) << id;
    h.settle();
  }

  EngineGroupHarness h;
};

TEST_F(EngineGroupsTest, CreationStatusesCarryTheDocumentIdAndTheirLine) {
  create(audioGroup("DUP"));
  Group* const first = h.group("DUP");
  ASSERT_NE(first, nullptr);

  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string id;
    std::string errorLine;  // "" when the status has none
  };
  const Case cases[] = {
      {"empty", "", -1, "", ""},
      {"not JSON", "{not json", -5, "", ""},
      {"no id", R"({"type":1})", -5, "", ""},
      {"no type", R"({"id":"T1"})", -5, "", ""},
      {"both relay lists",
       R"({"type":1,"id":"R2","txAudio":{},"nexposts":[{"host":{"address":"127.0.0.1","port":7443}}],)"
       R"("nexpostCluster":{"nexposts":[{"host":{"address":"127.0.0.1","port":7444}}]}})",
       -2, "R2", ""},
      {"duplicate", audioGroup("DUP", 1), -3, "DUP", "createGroup/group 'DUP' already exists"},
      {"audio without txAudio", R"({"type":1,"id":"A0","interfaceName":"lo"})", -9, "A0",
       "encoder 0 is not supported on this platform"},
      {"no encoder with tx off", R"({"type":1,"id":"A1","txAudio":{"enabled":false,"encoder":0}})", -9, "A1",
       "unsupported audio encoder 0/"},
      {"unknown encoder", R"({"type":1,"id":"A2","txAudio":{"encoder":999}})", -9, "A2",
       "encoder 999 is not supported on this platform"},
      {"failing configuration", R"({"type":3,"id":"C1","appTransport":{"enabled":true,"id":""}})", -11, "C1",
       "createGroup/failed configuration"},
      {"relay group", GroupFixtures::relayGroup("N1", "127.0.0.1", 7443), -5, "N1", "relay links are not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.recorder.clear();
    h.log.clear();
    create(c.text);
    ASSERT_EQ(h.recorder.names(), std::vector<std::string>{"onGroupCreateFailed"});
    const GroupEventRecorder::Event event = h.recorder.last("onGroupCreateFailed");
    EXPECT_EQ(event.id, c.id);
    const json detail = json::parse(event.detail)["groupCreationDetail"];
    EXPECT_EQ(detail["status"], c.status);
    EXPECT_EQ(detail["id"], c.id);
    if (!c.errorLine.empty()) {
      EXPECT_TRUE(h.log.contains(ILogger::error, c.errorLine)) << c.errorLine;
    }
  }
  // Nothing of a refused group remains; the first of the duplicates is as it was.
  EXPECT_EQ(h.groupCount(), 1u);
  EXPECT_EQ(h.group("DUP"), first);
  Group* bySequence = nullptr;
  h.onEngine([&] { bySequence = h.engine.getGroup(first->getSequenceNumber()); });
  EXPECT_EQ(bySequence, first);
  EXPECT_EQ(first->getConfiguration().rx.address, testGroup(0));
}

TEST_F(EngineGroupsTest, CreatedGroupTakesThePolicyDefaultsAndExactIdLookUp) {
  const std::string id = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";
  json document = json::parse(audioGroup(id));
  document.erase("interfaceName");
  document["stickyTidHangSecs"] = 0;
  create(document.dump());
  ASSERT_EQ(h.recorder.names(), std::vector<std::string>{"onGroupCreated"});
  EXPECT_EQ(h.recorder.last("onGroupCreated").detail,
            json({{"groupCreationDetail", {{"id", id}, {"status", 1}}}}).dump());
  Group* const group = h.group(id);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->getSequenceNumber(), 1u);
  EXPECT_EQ(group->getConfiguration().interfaceName, h.engine.getPolicy().networking.defaultNic);
  EXPECT_EQ(group->getConfiguration().stickyTidHangSecs, h.engine.getPolicy().internals.stickyTidHangSecs);
  EXPECT_NE(group->getConfiguration().txAudio.encoderKey, 0u);
  EXPECT_TRUE(h.log.contains(ILogger::debug, "createGroup/created group '" + id + "'"));
  // Ids are compared exactly: another case or no braces is another group.
  EXPECT_EQ(h.group("{abcdef01-2345-6789-abcd-ef0123456789}"), nullptr);
  EXPECT_EQ(h.group("ABCDEF01-2345-6789-ABCD-EF0123456789"), nullptr);
  h.engine.joinGroup("abcdef01-2345-6789-abcd-ef0123456789");
  h.settle();
  EXPECT_EQ(h.recorder.count("onGroupJoinFailed"), 1u);

  // A new group after a deletion, even of the same id, takes a new number.
  h.engine.deleteGroup(id.c_str());
  create(audioGroup(id));
  ASSERT_NE(h.group(id), nullptr);
  EXPECT_EQ(h.group(id)->getSequenceNumber(), 2u);
}

TEST_F(EngineGroupsTest, RequestsDeliverTheirEventsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"delete unjoined", {"create", "delete"}, {"onGroupCreated", "onGroupDisconnected", "onGroupDeleted"}},
      {"leave unjoined", {"create", "leave"}, {"onGroupCreated"}},
      {"join, leave",
       {"create", "join", "leave"},
       {"onGroupCreated", "onGroupJoined", "onGroupConnected", "onGroupLeft", "onGroupDisconnected"}},
      {"join, delete",
       {"create", "join", "delete"},
       {"onGroupCreated", "onGroupJoined", "onGroupConnected", "onGroupLeft", "onGroupDisconnected",
        "onGroupDeleted"}},
      {"join twice", {"create", "join", "rejoin"}, {"onGroupCreated", "onGroupJoined", "onGroupConnected"}},
      {"join, leave, join, leave, delete",
       {"create", "join", "leave", "join", "leave", "delete"},
       {"onGroupCreated", "onGroupJoined", "onGroupConnected", "onGroupLeft", "onGroupDisconnected", "onGroupJoined",
        "onGroupConnected", "onGroupLeft", "onGroupDisconnected", "onGroupDisconnected", "onGroupDeleted"}},
      {"missing group", {"rejoin", "leave", "delete"}, {"onGroupJoinFailed"}},
  };
  int salt = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("E") + std::to_string(salt);
    for (const std::string& step : c.steps) {
      if (step == "create") {
        create(audioGroup(id, salt));
      } else if (step == "join") {
        join(id);
      } else if (step == "rejoin") {
        h.engine.joinGroup(id.c_str());
      } else if (step == "leave") {
        h.engine.leaveGroup(id.c_str());
      } else if (step == "delete") {
        h.engine.deleteGroup(id.c_str());
      }
      h.settle();
    }
    EXPECT_EQ(groupEventsOf(h.recorder, id), c.events);
    h.engine.deleteGroup(id.c_str());
    h.settle();
    ++salt;
  }
  EXPECT_EQ(h.recorder.last("onGroupJoinFailed").detail, "");
  EXPECT_TRUE(h.log.contains(ILogger::warning, "joinGroup/group 'E16' not found"));
  EXPECT_TRUE(h.log.contains(ILogger::debug, "leaveGroup/group 'E16' not found"));
  EXPECT_TRUE(h.log.contains(ILogger::debug, "deleteGroup/group 'E16' not found"));
}

TEST_F(EngineGroupsTest, StopLeavesThenDeletesEveryGroup) {
  create(audioGroup("S1", 20));
  create(audioGroup("S2", 21));
  join("S1");
  join("S2");
  h.recorder.clear();
  h.engine.stop();
  EXPECT_EQ(h.recorder.names(), (std::vector<std::string>{"onGroupLeft", "onGroupLeft", "onGroupDisconnected",
                                                           "onGroupDeleted", "onGroupDisconnected", "onGroupDeleted"}));
  EXPECT_EQ(groupEventsOf(h.recorder, "S1"),
            (std::vector<std::string>{"onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}));
  // The queue refuses work now; nothing else reads the maps.
  EXPECT_EQ(h.engine.getGroupCount(), 0u);
  EXPECT_FALSE(h.engine.isStarted());
}

TEST_F(EngineGroupsTest, RequestsForAMissingGroupWarnAndAnswerOnlyJoinAndTransmit) {
  struct Case {
    const char* operation;
    std::function<void(Engine&)> request;
  };
  const Case cases[] = {
      {"endGroupTx", [](Engine& e) { e.endGroupTx("X"); }},
      {"setGroupRxTag", [](Engine& e) { e.setGroupRxTag("X", 7); }},
      {"muteGroupRx", [](Engine& e) { e.muteGroupRx("X"); }},
      {"unmuteGroupRx", [](Engine& e) { e.unmuteGroupRx("X"); }},
      {"muteGroupTx", [](Engine& e) { e.muteGroupTx("X"); }},
      {"unmuteGroupTx", [](Engine& e) { e.unmuteGroupTx("X"); }},
      {"setGroupRxVolume", [](Engine& e) { e.setGroupRxVolume("X", 50, 60); }},
      {"setGroupRules", [](Engine& e) { e.setGroupRules("X", "{}"); }},
      {"sendGroupBlob", [](Engine& e) { e.sendGroupBlob("X", new uint8_t[16](), 16, "{}"); }},
      {"sendGroupRtp", [](Engine& e) { e.sendGroupRtp("X", new uint8_t[16](), 16, "{}"); }},
      {"sendGroupRaw", [](Engine& e) { e.sendGroupRaw("X", new uint8_t[16](), 16, "{}"); }},
      {"registerGroupRtpHandler", [](Engine& e) { e.registerGroupRtpHandler("X", 100); }},
      {"unregisterGroupRtpHandler", [](Engine& e) { e.unregisterGroupRtpHandler("X", 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    h.log.clear();
    c.request(h.engine);
    h.settle();
    EXPECT_TRUE(h.log.contains(ILogger::warning, std::string(c.operation) + "/group 'X' not found"));
  }
  h.engine.onNotifyGroupInboundRtpProcessorDrained("X", 5);
  h.settle();
  EXPECT_TRUE(h.log.contains(ILogger::warning, "onNotifyInboundRtpProcessorDrained 'X' not found"));
  EXPECT_TRUE(h.recorder.names().empty());

  h.engine.beginGroupTx("X", 3, 0);
  h.engine.beginGroupTxAdvanced("X", "{}");
  h.engine.joinGroup("X");
  h.settle();
  const std::string txFailed = json({{"groupTxDetail", {{"id", "X"}, {"status", -9}, {"localPriority", 0}, {"txId", 0}}}}).dump();
  const std::vector<GroupEventRecorder::Event> events = h.recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "onGroupTxFailed");
  EXPECT_EQ(events[0].detail, txFailed);
  EXPECT_EQ(events[1].name, "onGroupTxFailed");
  EXPECT_EQ(events[1].detail, txFailed);
  EXPECT_EQ(events[2].name, "onGroupJoinFailed");
  EXPECT_EQ(events[2].detail, "");
}

// Requests for a group that exists reach it, each after its debug line.
TEST_F(EngineGroupsTest, RequestsReachTheGroup) {
  create(audioGroup("F1", 60));
  Group* const group = h.group("F1");
  ASSERT_NE(group, nullptr);
  std::string node;
  Utils::stringFromNodeId(&h.engine.getNodeId(), &node);
  _HalvexNodeId_t nodeBytes{};
  Utils::nodeIdFromString(node.c_str(), &nodeBytes);

  h.engine.registerGroupRtpHandler("F1", 101);
  h.engine.setGroupRules("F1", (R"({"rxVolumePercs":[{"nodeId":")" + node + R"(","level":40}]})").c_str());
  h.settle();
  bool registered = false;
  int level = 0;
  h.onEngine([&] {
    registered = group->isRtpHandlerRegistered(101);
    level = group->getRxLevelFor(Group::aliasFromString(""), nodeBytes);
  });
  EXPECT_TRUE(registered);
  EXPECT_EQ(level, 40);
  EXPECT_TRUE(h.log.contains(ILogger::debug, "registerGroupRtpHandler/register payload ID 101 on group 'F1'"));
  EXPECT_TRUE(h.log.contains(ILogger::debug, "setGroupRules setting rules on group 'F1'"));

  h.engine.unregisterGroupRtpHandler("F1", 101);
  h.engine.setGroupRxVolume("F1", 30, 70);
  h.engine.setGroupRxTag("F1", 9);
  h.settle();
  h.onEngine([&] { registered = group->isRtpHandlerRegistered(101); });
  EXPECT_FALSE(registered);
  EXPECT_EQ(h.recorder.last("onGroupRxVolumeChanged").text, "30,70");
  EXPECT_EQ(group->getConfiguration().audio.outputLevelLeft, 30);
  EXPECT_TRUE(h.log.contains(ILogger::debug, "setGroupRxTag/set rx tag on group 'F1'"));
  EXPECT_FALSE(h.log.contains(ILogger::warning, "cannot do this yet"));
}

// The arrays of sends belong to their tasks: freed for a missing group, for a
// group, and when a stopped engine drops the task (LeakSanitizer checks).
TEST_F(EngineGroupsTest, SendArraysAreFreedOnEveryPath) {
  create(GroupFixtures::rawGroup("D1", testGroup(30), freeUdpPort()));
  h.engine.sendGroupBlob("D1", new uint8_t[32](), 32, "{}");
  h.engine.sendGroupRtp("missing", new uint8_t[32](), 32, "{}");
  h.settle();
  h.engine.stop();
  h.engine.sendGroupRaw("D1", new uint8_t[32](), 32, "{}");
  h.engine.sendGroupBlob("D1", new uint8_t[32](), 32, "{}");
}

TEST_F(EngineGroupsTest, ReconfigurationAnswersWithTheRequestId) {
  create(GroupFixtures::rawGroup("Q1", testGroup(40), freeUdpPort()));
  struct Case {
    const char* name;
    const char* id;
    std::string text;
    const char* event;
    int status;
  };
  const Case cases[] = {
      {"not JSON", "Q1", "{nope", "onGroupReconfigurationFailed", -3},
      {"missing group", "Q9", GroupFixtures::rawGroup("Q1", testGroup(40), 5000), "onGroupReconfigurationFailed", -6},
      // Only audio groups change devices: the group's own status comes back.
      {"not an audio group", "Q1", GroupFixtures::rawGroup("other", testGroup(40), 5000), "onGroupReconfigurationFailed",
       -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.recorder.clear();
    h.engine.reconfigureGroup(c.id, c.text.c_str());
    h.settle();
    ASSERT_EQ(h.recorder.names(), std::vector<std::string>{c.event});
    const GroupEventRecorder::Event event = h.recorder.last(c.event);
    EXPECT_EQ(event.id, c.id);
    EXPECT_EQ(event.detail, json({{"groupReconfigurationDetail", {{"id", c.id}, {"status", c.status}}}}).dump());
  }
}

// Joining, leaving and deleting give back every socket and thread they took.
TEST_F(EngineGroupsTest, ManyCyclesLeaveDescriptorsAndThreadsAsTheyWere) {
  const auto cycle = [this](int n) {
    const std::string id = "CY" + std::to_string(n);
    create(audioGroup(id, 50 + n % 5));
    join(id);
    h.engine.leaveGroup(id.c_str());
    h.engine.deleteGroup(id.c_str());
    h.settle();
  };
  cycle(0);
  ASSERT_EQ(h.groupCount(), 0u);
  const size_t descriptors = entriesIn("/proc/self/fd");
  const size_t threads = entriesIn("/proc/self/task");
  for (int n = 1; n <= 50; ++n) {
    cycle(n);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  EXPECT_EQ(h.groupCount(), 0u);
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
  EXPECT_EQ(h.recorder.count("onGroupDeleted"), 51u);
  EXPECT_EQ(h.recorder.count("onGroupLeft"), 51u);
}

}  // namespace
