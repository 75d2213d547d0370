// The engine's group operations through a started engine with real groups
// on loopback multicast: creation statuses, the order of the events of
// create, join, leave and delete, the stop's tasks, requests for groups that
// do not exist, and what a long run of cycles leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Picks the events of one group in the order they came. Tests that run several groups against one
// recorder need this to compare each group by itself.
std::vector<std::string> groupEventsOf(GroupEventRecorder& recorder, const std::string& id) {
  std::vector<std::string> names;
  for (const GroupEventRecorder::Event& event : recorder.events()) {
    if (event.id == id) {
      names.push_back(event.name);
    }
  }
  return names;
}

// The count includes the "." and ".." entries and, for /proc/self/fd, the descriptor that opendir
// itself holds. It is therefore only good for comparing two calls on the same directory. A
// directory that cannot be opened counts as 0.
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

// Requests to the engine only queue work, so the helpers here wait for the result before a test
// looks at it. What the engine thread owns is read through h.onEngine() or after a settle().
class EngineGroupsTest : public ::testing::Test {
 protected:
  // Different salts give different multicast addresses, and each call takes a free port, so groups
  // of one test do not share a socket address.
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
    // The count is taken before the request, and the wait is for one more. On a second join,
    // waiting for a fixed count of 1 would end at once on the old event.
    const size_t connected = h.recorder.count("onGroupConnected");
    h.engine.joinGroup(id.c_str());
    // A failed ASSERT leaves only this helper, not the test that called it. A caller that must not
    // go on after a failed join has to check for the failure itself.
    ASSERT_TRUE(h.recorder.waitFor("onGroupConnected", connected + 1)) << id;
    h.settle();
  }

  EngineGroupHarness h;
};

TEST_F(EngineGroupsTest, CreationStatusesCarryTheDocumentIdAndTheirLine) {
  // The group that the duplicate case collides with. It has to outlive every refused creation
  // below.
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
  // The id in the answer is the document's only once the document could be read as a group. "no
  // type" does name T1, yet it is answered with no id, like text that is not JSON. From "both
  // relay lists" on, the id comes back. A1 shows that an encoder is required even with
  // transmission disabled, and C1 gets past the encoder check and fails in its configuration.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.recorder.clear();
    // The log is cleared with the recorder, so an error line can only come from the case at hand.
    // Two cases expect nearly the same words about an unsupported encoder.
    h.log.clear();
    create(c.text);
    // A refused creation gives exactly one event, and no onGroupCreated before it.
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
  // Groups can also be looked up by sequence number, so the duplicate must not have taken over
  // that entry either.
  Group* bySequence = nullptr;
  h.onEngine([&] { bySequence = h.engine.getGroup(first->getSequenceNumber()); });
  EXPECT_EQ(bySequence, first);
  // The duplicate's document used testGroup(1). The address of testGroup(0) shows that it did not
  // overwrite the first group's configuration.
  EXPECT_EQ(first->getConfiguration().rx.address, testGroup(0));
}

TEST_F(EngineGroupsTest, CreatedGroupTakesThePolicyDefaultsAndExactIdLookUp) {
  const std::string id = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";
  json document = json::parse(audioGroup(id));
  // The interface is left out and the hang time set to 0, so both must be filled in from the
  // policy.
  document.erase("interfaceName");
  document["stickyTidHangSecs"] = 0;
  create(document.dump());
  ASSERT_EQ(h.recorder.names(), std::vector<std::string>{"onGroupCreated"});
  // A successful creation answers with status 1 and the id exactly as the document wrote it,
  // braces and capitals included.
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
  // The join must use the same exact comparison as the look-up, so an id without its braces and in
  // lower case finds no group.
  h.engine.joinGroup("abcdef01-2345-6789-abcd-ef0123456789");
  h.settle();
  EXPECT_EQ(h.recorder.count("onGroupJoinFailed"), 1u);

  // A new group after a deletion, even of the same id, takes a new number.
  h.engine.deleteGroup(id.c_str());
  create(audioGroup(id));
  ASSERT_NE(h.group(id), nullptr);
  // The number is 2, so numbers are not given out again when their group goes, and the failed join
  // did not use one up.
  EXPECT_EQ(h.group(id)->getSequenceNumber(), 2u);
}

TEST_F(EngineGroupsTest, RequestsDeliverTheirEventsInOrder) {
  // The steps run one after the other, each settled before the next. "rejoin" is a join request
  // that does not wait for a connection.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> events;
  };
  // A deletion sends onGroupDisconnected even for a group that never joined or has already left.
  // That is why the long case has the event twice in a row before onGroupDeleted: once from the
  // second leave, once from the deletion. Leaving an unjoined group sends nothing, and joining
  // twice gives one set of events.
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
  // The salt names the groups too: seven cases from 10 on give E10 to E16. The log checks after
  // the loop name E16, the group of the last case, so adding or moving a case means changing them.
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
        // A second join, or one for a missing group, brings no new onGroupConnected, so join()
        // would wait here in vain.
        h.engine.joinGroup(id.c_str());
      } else if (step == "leave") {
        h.engine.leaveGroup(id.c_str());
      } else if (step == "delete") {
        h.engine.deleteGroup(id.c_str());
      }
      h.settle();
    }
    // The recorder keeps the events of all cases, and the filter by id separates them.
    EXPECT_EQ(groupEventsOf(h.recorder, id), c.events);
    // Removes the groups of the cases that do not delete theirs. It comes after the comparison, so
    // its events do not count.
    h.engine.deleteGroup(id.c_str());
    h.settle();
    ++salt;
  }
  EXPECT_EQ(h.recorder.last("onGroupJoinFailed").detail, "");
  // A missing group is a warning for a join, which also answers with an event. Leave and delete
  // ask for a state that is already reached, and log at debug level only.
  EXPECT_TRUE(h.log.contains(ILogger::warning, "joinGroup/group 'E16' not found"));
  EXPECT_TRUE(h.log.contains(ILogger::debug, "leaveGroup/group 'E16' not found"));
  EXPECT_TRUE(h.log.contains(ILogger::debug, "deleteGroup/group 'E16' not found"));
}

TEST_F(EngineGroupsTest, StopLeavesThenDeletesEveryGroup) {
  create(audioGroup("S1", 20));
  create(audioGroup("S2", 21));
  join("S1");
  join("S2");
  // From here on the recorder holds only what the stop itself causes.
  h.recorder.clear();
  // There is no settle() after this, so the events must all have been delivered when stop()
  // returns.
  h.engine.stop();
  // Every group leaves before any is deleted. A group's own connection may
  // report its disconnection once more while it goes, so that event is
  // counted as at least once.
  const std::vector<std::string> names = h.recorder.names();
  const auto lastLeft = std::find(names.rbegin(), names.rend(), "onGroupLeft");
  const auto firstDeleted = std::find(names.begin(), names.end(), "onGroupDeleted");
  ASSERT_NE(lastLeft, names.rend());
  // The base() of a reverse iterator points one past its element. For left, disconnected, left,
  // disconnected, deleted, deleted, the last left is at index 2, base() gives 3, and the first
  // deleted is at 4. If nothing were deleted, this check would still pass, but the lists per group
  // below would not.
  EXPECT_LT(lastLeft.base() - names.begin(), firstDeleted - names.begin()) << ::testing::PrintToString(names);
  for (const char* id : {"S1", "S2"}) {
    SCOPED_TRACE(id);
    std::vector<std::string> events = groupEventsOf(h.recorder, id);
    // Removes only repeats that stand next to each other, so a second onGroupDisconnected directly
    // after the first is forgiven. One that came after onGroupDeleted would still fail.
    events.erase(std::unique(events.begin(), events.end()), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}));
  }
  // The queue refuses work now; nothing else reads the maps.
  EXPECT_EQ(h.engine.getGroupCount(), 0u);
  EXPECT_FALSE(h.engine.isStarted());
}

TEST_F(EngineGroupsTest, RequestsForAMissingGroupWarnAndAnswerOnlyJoinAndTransmit) {
  struct Case {
    const char* operation;
    std::function<void(Engine&)> request;
  };
  // The operation is also the start of the expected log line, as in "muteGroupRx/group 'X' not
  // found". The arrays of the three sends pass to the engine with the call, so the test does not
  // free them.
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
    // Cleared for each request, so that the line found must be its own.
    h.log.clear();
    c.request(h.engine);
    h.settle();
    EXPECT_TRUE(h.log.contains(ILogger::warning, std::string(c.operation) + "/group 'X' not found"));
  }
  // Kept out of the table because its log line has another form and does not quite carry the
  // method's name.
  h.engine.onNotifyGroupInboundRtpProcessorDrained("X", 5);
  h.settle();
  EXPECT_TRUE(h.log.contains(ILogger::warning, "onNotifyInboundRtpProcessorDrained 'X' not found"));
  // None of the requests so far may answer with an event. Only the three that follow do.
  EXPECT_TRUE(h.recorder.names().empty());

  h.engine.beginGroupTx("X", 3, 0);
  h.engine.beginGroupTxAdvanced("X", "{}");
  h.engine.joinGroup("X");
  h.settle();
  // The answer does not repeat what was asked. The first request passes 3 and the second an empty
  // document, yet both get the same text, with status -9 and zeros for the priority and the
  // transmission id.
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
  // The rules take the node id as text and the look-up takes it as bytes. Making the bytes from
  // that same text guarantees that both mean one node.
  _HalvexNodeId_t nodeBytes{};
  Utils::nodeIdFromString(node.c_str(), &nodeBytes);

  h.engine.registerGroupRtpHandler("F1", 101);
  h.engine.setGroupRules("F1", (R"({"rxVolumePercs":[{"nodeId":")" + node + R"(","level":40}]})").c_str());
  h.settle();
  bool registered = false;
  int level = 0;
  // The group belongs to the engine thread, so its state is read there and copied into locals.
  h.onEngine([&] {
    registered = group->isRtpHandlerRegistered(101);
    level = group->getRxLevelFor(Group::aliasFromString(""), nodeBytes);
  });
  EXPECT_TRUE(registered);
  // The level of 40 that the rules gave to this node is what the look-up returns, so the rules
  // were parsed and applied, not just logged.
  EXPECT_EQ(level, 40);
  EXPECT_TRUE(h.log.contains(ILogger::debug, "registerGroupRtpHandler/register payload ID 101 on group 'F1'"));
  EXPECT_TRUE(h.log.contains(ILogger::debug, "setGroupRules setting rules on group 'F1'"));

  h.engine.unregisterGroupRtpHandler("F1", 101);
  h.engine.setGroupRxVolume("F1", 30, 70);
  h.engine.setGroupRxTag("F1", 9);
  h.settle();
  // The variable still holds true from the first read, so false can only come from this one.
  h.onEngine([&] { registered = group->isRtpHandlerRegistered(101); });
  EXPECT_FALSE(registered);
  EXPECT_EQ(h.recorder.last("onGroupRxVolumeChanged").text, "30,70");
  EXPECT_EQ(group->getConfiguration().audio.outputLevelLeft, 30);
  EXPECT_TRUE(h.log.contains(ILogger::debug, "setGroupRxTag/set rx tag on group 'F1'"));
  EXPECT_FALSE(h.log.contains(ILogger::warning, "cannot do this yet"));
}

// Sends reach the group, which answers through its own events.
TEST_F(EngineGroupsTest, SendsReachTheGroup) {
  create(GroupFixtures::rawGroup("W1", testGroup(61), freeUdpPort()));
  join("W1");
  h.recorder.clear();
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each send takes ownership of its array, so every call needs a new one. The local bytes could
  // not be handed over, as they are not from new[].
  const auto copy = [&] {
    uint8_t* data = new uint8_t[sizeof(bytes)];
    std::copy(bytes, bytes + sizeof(bytes), data);
    return data;
  };
  h.engine.sendGroupRaw("W1", copy(), sizeof(bytes), "");
  h.engine.sendGroupBlob("W1", copy(), sizeof(bytes), "{}");  // blobs go out of audio and presence groups only
  h.engine.sendGroupRtp("W1", copy(), sizeof(bytes), "{}");   // RTP only out of audio groups
  h.settle();
  // A refused send answers with an event of its own, so each of the three sends is accounted for,
  // in the order they were made.
  EXPECT_EQ(h.recorder.names(),
            (std::vector<std::string>{"onGroupRawSent", "onGroupBlobSendFailed", "onGroupRtpSendFailed"}));
  EXPECT_TRUE(h.log.contains(ILogger::debug, "sendGroupRaw/send raw payload of 8 bytes on group 'W1'"));
}

// A presence group keeps the state of every group that has affinity for it:
// joined, connected and muted bits and the alias, until the group goes.
TEST_F(EngineGroupsTest, PresenceGroupsTrackTheGroupsWithAffinity) {
  // The presence group exists before the others, so it sees them from their creation on.
  create(GroupFixtures::presenceGroup("PG", testGroup(62), freeUdpPort()));
  json tracked = json::parse(audioGroup("A1", 63));
  tracked["alias"] = "ALPHA";
  create(tracked.dump());
  json untracked = json::parse(audioGroup("A2", 64));
  // A2 names some other presence group, so PG must not list it.
  untracked["presenceGroupAffinities"] = json::array({"ELSEWHERE"});
  create(untracked.dump());
  join("A1");
  h.engine.muteGroupTx("A1");
  // Asks for the update outright. The absence of A2 below is then due to its affinity and not to
  // an update that never came.
  h.engine.updatePresenceForGroup("A2");
  h.settle();

  Group* const presence = h.group("PG");
  ASSERT_NE(presence, nullptr);
  std::vector<ConfigurationObjects::PresenceDescriptorGroupItem> items;
  // The list is copied on the engine thread, and the checks then work on the copy.
  h.onEngine([&] { items = presence->getOwnPresenceDescriptor().groupAliases; });
  // Returns a pointer into the local copy, or null when the group is not listed. The pointer is
  // good only until items is assigned again.
  const auto itemOf = [&](const std::string& id) -> const ConfigurationObjects::PresenceDescriptorGroupItem* {
    for (const auto& item : items) {
      if (item.groupId == id) {
        return &item;
      }
    }
    return nullptr;
  };
  const ConfigurationObjects::PresenceDescriptorGroupItem* const a1 = itemOf("A1");
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1->status, 7);  // joined, connected, transmission muted
  EXPECT_EQ(a1->alias, "ALPHA");
  EXPECT_EQ(itemOf("A2"), nullptr);

  h.engine.deleteGroup("A1");
  h.settle();
  // This replaces the contents of items, so a1 must not be used from here on.
  h.onEngine([&] { items = presence->getOwnPresenceDescriptor().groupAliases; });
  EXPECT_EQ(itemOf("A1"), nullptr);
}

TEST_F(EngineGroupsTest, PresenceDescriptorsGoToTheNamedPresenceGroupOrToAll) {
  create(GroupFixtures::presenceGroup("P1", testGroup(65), freeUdpPort()));
  create(GroupFixtures::presenceGroup("P2", testGroup(66), freeUdpPort()));
  create(audioGroup("AU", 67));
  // Reads both comments in a single engine task, so they belong to the same moment. The
  // std::string selects the look-up by id, as getGroup() also takes a sequence number.
  const auto comments = [this] {
    std::string text;
    h.onEngine([&] {
      text = h.engine.getGroup(std::string("P1"))->getOwnPresenceDescriptor().comment + "|" +
             h.engine.getGroup(std::string("P2"))->getOwnPresenceDescriptor().comment;
    });
    return text;
  };
  struct Step {
    const char* id;
    const char* descriptor;
    std::string comments;
  };
  // The steps build on each other. After "all|all", the second changes P2 alone, and the remaining
  // three must leave "all|two" as it is: AU is not a presence group, "p1" differs from P1 in case,
  // and the last descriptor cannot be parsed. The bad one is addressed to all, so it would show on
  // both if it got through.
  const Step steps[] = {
      {"", R"({"comment":"all"})", "all|all"},
      {"P2", R"({"comment":"two"})", "all|two"},
      {"AU", R"({"comment":"audio"})", "all|two"},
      {"p1", R"({"comment":"case"})", "all|two"},
      {"", "{not json", "all|two"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.id) + " " + step.descriptor);
    h.engine.updatePresenceDescriptor(step.id, step.descriptor, false);
    h.settle();
    EXPECT_EQ(comments(), step.comments);
  }
  EXPECT_TRUE(h.log.contains(ILogger::debug, "updatePresenceDescriptor exception detected"));
}

// Transmit and mute requests reach the group, which answers through its own
// events.
TEST_F(EngineGroupsTest, TransmitAndMuteRequestsReachTheGroup) {
  create(GroupFixtures::rawGroup("X1", testGroup(68), freeUdpPort()));
  create(audioGroup("X2", 69));
  h.recorder.clear();
  h.engine.beginGroupTx("X1", 1, 0);  // only audio groups transmit
  h.engine.beginGroupTxAdvanced("X1", "{}");
  h.engine.muteGroupTx("X2");
  h.engine.unmuteGroupTx("X2");
  h.engine.muteGroupRx("X2");
  h.engine.unmuteGroupRx("X2");
  h.settle();
  // Six requests, six events, in the order of the requests. The two for X1 are refused by the
  // group, the four for X2 succeed.
  EXPECT_EQ(h.recorder.names(), (std::vector<std::string>{"onGroupTxFailed", "onGroupTxFailed", "onGroupTxMuted",
                                                           "onGroupTxUnmuted", "onGroupRxMuted", "onGroupRxUnmuted"}));
  // A group that exists but cannot transmit answers -1, while a missing group gets -9 from the
  // engine. The status therefore shows that the request reached the group.
  EXPECT_EQ(json::parse(h.recorder.last("onGroupTxFailed").detail)["groupTxDetail"]["status"], -1);
  EXPECT_FALSE(h.log.contains(ILogger::warning, "cannot do this yet"));

  // A muted transmission shows in the group's presence state.
  h.engine.muteGroupTx("X2");
  h.settle();
  bool muted = false;
  h.onEngine([&] { muted = h.engine.getGroup(std::string("X2"))->isTxMuted(); });
  EXPECT_TRUE(muted);
}

// The arrays of sends belong to their tasks: freed for a missing group, for a
// group, and when a stopped engine drops the task (LeakSanitizer checks).
TEST_F(EngineGroupsTest, SendArraysAreFreedOnEveryPath) {
  create(GroupFixtures::rawGroup("D1", testGroup(30), freeUdpPort()));
  // The group refuses the blob, being a raw group, and the array must be freed all the same.
  h.engine.sendGroupBlob("D1", new uint8_t[32](), 32, "{}");
  h.engine.sendGroupRtp("missing", new uint8_t[32](), 32, "{}");
  h.settle();
  h.engine.stop();
  // The engine is stopped, so this task never runs. Its array has to be freed with the task, not
  // by the code inside it. There is nothing to EXPECT here: a leak shows when the process ends.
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
  // The answer carries the id of the request, not that of the document. Q9 is sent a document for
  // Q1, and Q1 one for "other", and each time the id asked for comes back. Text that cannot be
  // read gives -3, a missing group -6.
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
    // Comparing the whole text also makes sure that the detail has no further fields.
    EXPECT_EQ(event.detail, json({{"groupReconfigurationDetail", {{"id", c.id}, {"status", c.status}}}}).dump());
  }
}

// Joining, leaving and deleting give back every socket and thread they took.
TEST_F(EngineGroupsTest, ManyCyclesLeaveDescriptorsAndThreadsAsTheyWere) {
  // Ids are new in every cycle, but the addresses repeat after five, so a group also joins
  // addresses that earlier ones have left. The leave and the deletion are queued together, without
  // a wait between them.
  const auto cycle = [this](int n) {
    const std::string id = "CY" + std::to_string(n);
    create(audioGroup(id, 50 + n % 5));
    join(id);
    h.engine.leaveGroup(id.c_str());
    h.engine.deleteGroup(id.c_str());
    h.settle();
  };
  // The first cycle is not measured. Whatever the process sets up once and keeps is then already
  // part of the counts taken below.
  cycle(0);
  ASSERT_EQ(h.groupCount(), 0u);
  const size_t descriptors = entriesIn("/proc/self/fd");
  const size_t threads = entriesIn("/proc/self/task");
  for (int n = 1; n <= 50; ++n) {
    cycle(n);
    // An ASSERT that fails in join() returns only from there, and the cycle goes on. Without this
    // check, up to fifty cycles could each wait for a connection in vain.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  EXPECT_EQ(h.groupCount(), 0u);
  // The counts must match exactly. One descriptor lost per cycle would show as 50 more, and a
  // single one lost anywhere fails the test too.
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
  // The unmeasured cycle and the fifty measured ones make 51. The recorder is not cleared in this
  // test, so every deletion and every leave is in the count.
  EXPECT_EQ(h.recorder.count("onGroupDeleted"), 51u);
  EXPECT_EQ(h.recorder.count("onGroupLeft"), 51u);
}

}  // namespace
