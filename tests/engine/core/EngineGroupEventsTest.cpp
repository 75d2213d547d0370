// The re-posting of group reports through a started engine: the joined and
// transmitting pairs, reports for groups that are gone, the blob target
// filter, the presence updates of a connected presence group, and payload
// copies of reports that never run.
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

// Each test creates a group, clears the recorder so that the creation's events do not count, makes
// its reports through h.reports(), settles, and compares what reached the recorder. The reports
// are posted again as engine tasks, so nothing can be expected of the recorder or the log before
// settle() has returned.
class EngineGroupEventsTest : public ::testing::Test {
 protected:
  // The harness is a parameter because one test runs a second engine beside the fixture's own.
  void create(EngineGroupHarness& harness, const std::string& text) {
    harness.engine.createGroup(text.c_str());
    harness.settle();
  }
  // The salt picks the multicast address, so groups of one test that use different salts do not
  // hear each other.
  void createRaw(const std::string& id, int salt = 0) {
    create(h, GroupFixtures::rawGroup(id, testGroup(salt), freeUdpPort()));
  }

  EngineGroupHarness h;
};

// Reports of the paired events, made from this thread as a group's socket
// or timer thread would, and what reaches the subscriber.
TEST_F(EngineGroupEventsTest, JoinedAndTransmitPairsAlternateHoweverOftenReported) {
  // A case lists its reports as letters, J and L for joined and left, S and E for transmit started
  // and ended, and the full names of the events that must come out.
  struct Case {
    const char* name;
    std::vector<std::string> reports;
    std::vector<std::string> delivered;
  };
  // A report gets through only when it changes the state of its pair. In "joined, left, left,
  // joined" the first J opens the pair, the first L closes it, the second L finds it closed and is
  // dropped, and the last J opens it again, which makes three events out of four reports. The
  // interleaved case shows that the two pairs are kept apart: the second J is dropped although an
  // S came between.
  const Case cases[] = {
      {"joined twice", {"J", "J"}, {"onGroupJoined"}},
      {"left without a joined", {"L"}, {}},
      {"joined, left, left, joined", {"J", "L", "L", "J"}, {"onGroupJoined", "onGroupLeft", "onGroupJoined"}},
      {"tx started twice, ended twice", {"S", "S", "E", "E"}, {"onGroupTxStarted", "onGroupTxEnded"}},
      {"tx ended without a start", {"E"}, {}},
      {"pairs interleaved", {"J", "S", "J", "E", "L", "E"},
       {"onGroupJoined", "onGroupTxStarted", "onGroupTxEnded", "onGroupLeft"}},
  };
  // Every case gets a group of its own, P0, P1 and so on, because the pair state lives in the
  // group. "joined twice" leaves its pair open, and a following case on the same group would lose
  // its first J.
  int salt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "P" + std::to_string(salt);
    createRaw(id, salt++);
    h.recorder.clear();
    // All reports of a case are made before the one settle(), so repeats must be filtered even
    // when they wait in the queue together.
    for (const std::string& report : c.reports) {
      if (report == "J") {
        h.reports().onGroupJoined(id.c_str(), nullptr);
      } else if (report == "L") {
        h.reports().onGroupLeft(id.c_str(), nullptr);
      } else if (report == "S") {
        h.reports().onGroupTxStarted(id.c_str(), "{}");
      } else {
        h.reports().onGroupTxEnded(id.c_str(), "{}");
      }
    }
    h.settle();
    // The whole list is compared, which checks the order and the absence of extra events as well
    // as the expected names.
    EXPECT_EQ(h.recorder.names(), c.delivered);
  }
}

// A report that nobody received must not open its pair. If it did, a subscriber set later would
// never learn of the join, since the next report would look like a repeat.
TEST_F(EngineGroupEventsTest, ReportsBeforeTheSubscriberLeaveThePairsClosed) {
  // This harness starts without its recorder as subscriber; the test sets it further down.
  EngineGroupHarness quiet(false);
  create(quiet, GroupFixtures::rawGroup("Q", testGroup(5), freeUdpPort()));
  quiet.reports().onGroupJoined("Q", nullptr);
  quiet.reports().onGroupTxStarted("Q", nullptr);
  quiet.settle();
  Group* const group = quiet.group("Q");
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->isJoinNotified());
  EXPECT_FALSE(group->isTxStartNotified());

  // The same two reports are made again on the same group. They are delivered only because the
  // first two left both flags false.
  quiet.engine.setGroupNotificationSubscriber(&quiet.recorder);
  quiet.reports().onGroupJoined("Q", nullptr);
  quiet.reports().onGroupTxStarted("Q", nullptr);
  quiet.settle();
  EXPECT_EQ(quiet.recorder.names(), (std::vector<std::string>{"onGroupJoined", "onGroupTxStarted"}));
}

// The engine's own end of a transmission closes the pair, so the group's
// later report of it is dropped; one that was never started has no end.
TEST_F(EngineGroupEventsTest, EndOfTransmitAndDeleteCloseTheDeliveredPairs) {
  // The detail is compared as text. The json type sorts its object keys, so the order in which
  // they are written here does not matter.
  const std::string ended =
      json({{"groupTxDetail", {{"id", "T1"}, {"status", 2}, {"localPriority", 0}, {"txId", 0}}}}).dump();
  createRaw("T1", 1);
  h.recorder.clear();
  // No start was delivered, so the pair is closed and the engine's end stays silent.
  h.engine.endGroupTx("T1");
  h.settle();
  EXPECT_TRUE(h.recorder.names().empty());

  h.reports().onGroupTxStarted("T1", nullptr);
  // The start has to be delivered before the end is requested; otherwise this would not test an
  // open pair.
  h.settle();
  h.engine.endGroupTx("T1");
  // The engine's end and the group's own report are both waiting now, and just one onGroupTxEnded
  // may come out. The report carries no detail, so the text checked below shows that the engine's
  // end was the one delivered.
  h.reports().onGroupTxEnded("T1", nullptr);
  h.settle();
  EXPECT_EQ(h.recorder.names(), (std::vector<std::string>{"onGroupTxStarted", "onGroupTxEnded"}));
  EXPECT_EQ(h.recorder.last("onGroupTxEnded").detail, ended);

  // Deleting a group whose join and start were delivered ends both first.
  h.recorder.clear();
  h.reports().onGroupJoined("T1", nullptr);
  h.reports().onGroupTxStarted("T1", nullptr);
  h.settle();
  // The deletion and the two late reports are queued together. The deletion closes both pairs
  // itself, the transmission before the join, and only then sends its disconnected and deleted
  // events. The late reports must add nothing to that list.
  h.engine.deleteGroup("T1");
  h.reports().onGroupTxEnded("T1", nullptr);
  h.reports().onGroupLeft("T1", nullptr);
  h.settle();
  EXPECT_EQ(h.recorder.names(), (std::vector<std::string>{"onGroupJoined", "onGroupTxStarted", "onGroupTxEnded",
                                                           "onGroupLeft", "onGroupDisconnected", "onGroupDeleted"}));
  EXPECT_EQ(h.recorder.last("onGroupTxEnded").detail, ended);
}

// Every report for a group that no longer exists is dropped, except the
// time-line, health and statistics reports, which answer requests made
// while it did.
TEST_F(EngineGroupEventsTest, ReportsForAGoneGroupAreDroppedButTheRequestedReports) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // The event name is also the key by which the recorder is asked, so it must match the method
  // called in the lambda.
  struct Case {
    const char* event;
    std::function<void(IGroupNotifications&)> report;
    bool delivered;
  };
  const Case cases[] = {
      {"onGroupConnected", [](IGroupNotifications& e) { e.onGroupConnected("GONE", "{}"); }, false},
      {"onGroupDisconnected", [](IGroupNotifications& e) { e.onGroupDisconnected("GONE", nullptr); }, false},
      {"onGroupJoined", [](IGroupNotifications& e) { e.onGroupJoined("GONE", nullptr); }, false},
      {"onGroupTxStarted", [](IGroupNotifications& e) { e.onGroupTxStarted("GONE", nullptr); }, false},
      {"onGroupRxStarted", [](IGroupNotifications& e) { e.onGroupRxStarted("GONE", nullptr); }, false},
      {"onGroupRxSpeakersChanged", [](IGroupNotifications& e) { e.onGroupRxSpeakersChanged("GONE", nullptr, nullptr); }, false},
      {"onGroupMembershipCountChanged", [](IGroupNotifications& e) { e.onGroupMembershipCountChanged("GONE", 3, nullptr); },
       false},
      {"onGroupNodeDiscovered", [](IGroupNotifications& e) { e.onGroupNodeDiscovered("GONE", "{}", nullptr); }, false},
      {"onGroupBlobReceived", [&](IGroupNotifications& e) { e.onGroupBlobReceived("GONE", "{}", bytes, 4, nullptr); }, false},
      {"onGroupRtpReceived", [&](IGroupNotifications& e) { e.onGroupRtpReceived("GONE", "{}", bytes, 4, nullptr); }, false},
      {"onGroupRawReceived", [&](IGroupNotifications& e) { e.onGroupRawReceived("GONE", bytes, 4, nullptr); }, false},
      {"onGroupRxVolumeChanged", [](IGroupNotifications& e) { e.onGroupRxVolumeChanged("GONE", 10, 20, nullptr); }, false},
      {"onGroupTimelineReport", [](IGroupNotifications& e) { e.onGroupTimelineReport("GONE", "{}", nullptr); }, false},
      {"onGroupTimelineEventStarted", [](IGroupNotifications& e) { e.onGroupTimelineEventStarted("GONE", "{}", nullptr); }, true},
      {"onGroupTimelineEventUpdated", [](IGroupNotifications& e) { e.onGroupTimelineEventUpdated("GONE", "{}", nullptr); }, true},
      {"onGroupTimelineEventEnded", [](IGroupNotifications& e) { e.onGroupTimelineEventEnded("GONE", "{}", nullptr); }, true},
      {"onGroupTimelineGroomed", [](IGroupNotifications& e) { e.onGroupTimelineGroomed("GONE", "{}", nullptr); }, true},
      {"onGroupHealthReport", [](IGroupNotifications& e) { e.onGroupHealthReport("GONE", "{}", nullptr); }, true},
      {"onGroupStatsReport", [](IGroupNotifications& e) { e.onGroupStatsReport("GONE", "{}", nullptr); }, true},
  };
  // The group really existed and was deleted, and its deletion is settled first, so no report can
  // slip in while the group is still there.
  createRaw("GONE", 2);
  h.engine.deleteGroup("GONE");
  h.settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    h.recorder.clear();
    c.report(h.reports());
    h.settle();
    // Only the case's own event is counted, once or not at all.
    EXPECT_EQ(h.recorder.count(c.event), c.delivered ? 1u : 0u);
  }
  // The log is not cleared in the loop above, so the lines of all the cases can be checked here.
  // The three reports that carry a payload log an error when they are dropped.
  for (const char* event : {"onGroupBlobReceived", "onGroupRtpReceived", "onGroupRawReceived"}) {
    EXPECT_TRUE(h.log.contains(ILogger::error, std::string(event) + ": GONE for an unknown group!")) << event;
  }
  EXPECT_TRUE(h.log.contains(ILogger::debug, "onGroupTimelineEventEnded GONE, '{}'"));
}

TEST_F(EngineGroupEventsTest, ReportsOfALiveGroupCarryTheirCopies) {
  createRaw("LIVE", 3);
  h.recorder.clear();
  // Null details arrive as empty strings, so the subscriber's side need not tell the two apart.
  h.reports().onGroupRxSpeakersChanged("LIVE", nullptr, nullptr);
  h.reports().onGroupMembershipCountChanged("LIVE", 7, "{\"d\":1}");
  // Values pass as they are, without being clamped: -5 and 120 come out as "-5,120".
  h.reports().onGroupRxVolumeChanged("LIVE", -5, 120, nullptr);
  h.reports().onGroupRxDtmf("LIVE", "{\"digit\":\"5\"}", nullptr);
  h.reports().onGroupJoined(nullptr, nullptr);  // no id: dropped with a line, not copied from null
  h.settle();
  const std::vector<GroupEventRecorder::Event> events = h.recorder.events();
  // Five reports make four events, because the one without an id is dropped. The indexes below
  // rely on this count, hence the ASSERT.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "onGroupRxSpeakersChanged");
  EXPECT_EQ(events[0].text, "");
  EXPECT_EQ(events[0].detail, "");
  EXPECT_EQ(events[1].text, "7");
  EXPECT_EQ(events[1].detail, "{\"d\":1}");
  EXPECT_EQ(events[2].text, "-5,120");
  EXPECT_EQ(events[3].text, "{\"digit\":\"5\"}");
  EXPECT_TRUE(h.log.contains(ILogger::error, "onGroupJoined reported without a group id"));
}

TEST_F(EngineGroupEventsTest, BlobsAddressedToAnotherNodeAreNotDelivered) {
  createRaw("B", 4);
  std::string ownId;
  // The engine's own id is read at run time, as the first case needs it in its text form.
  ASSERT_TRUE(Utils::stringFromNodeId(&h.engine.getNodeId(), &ownId));
  struct Case {
    const char* name;
    std::string info;
    bool delivered;
  };
  // A blob is held back when its target is the readable id of some other node, or when its info
  // cannot be parsed at all. A target that is merely not a GUID does not hold it back.
  const Case cases[] = {
      {"own node id", json({{"target", ownId}}).dump(), true},
      {"all-zero id", json({{"target", "{00000000-0000-0000-0000-000000000000}"}}).dump(), true},
      {"no target", json({{"target", ""}}).dump(), true},
      {"not a GUID", json({{"target", "not-a-guid"}}).dump(), true},
      {"another node", json({{"target", "{11111111-2222-3333-4444-555555555555}"}}).dump(), false},
      {"not JSON", "{blob", false},
  };
  const uint8_t payload[3] = {9, 8, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.recorder.clear();
    h.reports().onGroupBlobReceived("B", c.info.c_str(), payload, sizeof(payload), nullptr);
    h.settle();
    EXPECT_EQ(h.recorder.count("onGroupBlobReceived"), c.delivered ? 1u : 0u);
  }
  // This line comes from the last case, the one whose info is not JSON.
  EXPECT_TRUE(h.log.contains(ILogger::warning, "onGroupBlobReceived: B cannot deserialize blob info"));
}

// Payload copies go with their task also when it never runs (LeakSanitizer
// checks), and nothing reaches the subscriber after the stop.
TEST_F(EngineGroupEventsTest, ReportsAfterTheStopAreDroppedWithTheirCopies) {
  createRaw("S", 9);
  h.engine.stop();
  // Cleared after the stop and not before, because the stop itself delivers events for the groups
  // it deletes.
  h.recorder.clear();
  std::vector<uint8_t> payload(512, 0x5a);
  h.reports().onGroupBlobReceived("S", "{}", payload.data(), payload.size(), nullptr);
  h.reports().onGroupRtpReceived("S", "{}", payload.data(), payload.size(), nullptr);
  h.reports().onGroupRawReceived("S", payload.data(), payload.size(), nullptr);
  h.reports().onGroupHealthReport("S", "{}", nullptr);
  // This one is called on the engine itself and not through the reports interface; it must be
  // dropped all the same.
  h.engine.onAudioRecordingEnded("rec", nullptr);
  h.settle();
  EXPECT_TRUE(h.recorder.names().empty());
}

TEST_F(EngineGroupEventsTest, AssetsBecomeGroupsAndOnlyTheirOwnGroupsGoWithThem) {
  const std::string asset = GroupFixtures::rawGroup("AS", testGroup(11), freeUdpPort());
  // A discovered asset is delivered first and then creates its group from the asset's document.
  h.reports().onGroupAssetDiscovered("AS", asset.c_str(), nullptr);
  h.settle();
  EXPECT_EQ(h.recorder.names(), (std::vector<std::string>{"onGroupAssetDiscovered", "onGroupCreated"}));

  // Seen again: delivered, nothing changes; discovered while its group is there: dropped.
  h.recorder.clear();
  h.reports().onGroupAssetRediscovered("AS", asset.c_str(), nullptr);
  h.reports().onGroupAssetDiscovered("AS", asset.c_str(), nullptr);
  // Of these three reports the second is dropped, since the group exists. The undiscovery is
  // delivered and then deletes the group, which adds the disconnected and deleted events.
  h.reports().onGroupAssetUndiscovered("AS", asset.c_str(), nullptr);
  h.settle();
  EXPECT_EQ(h.recorder.names(), (std::vector<std::string>{"onGroupAssetRediscovered", "onGroupAssetUndiscovered",
                                                           "onGroupDisconnected", "onGroupDeleted"}));
  EXPECT_EQ(h.group("AS"), nullptr);

  // The application's group of an asset's id stays when that asset goes.
  const std::string own = GroupFixtures::rawGroup("APP", testGroup(12), freeUdpPort());
  // This group is created by request, so the asset of the same id does not own it.
  create(h, own);
  h.recorder.clear();
  h.reports().onGroupAssetDiscovered("APP", own.c_str(), nullptr);
  h.reports().onGroupAssetUndiscovered("APP", own.c_str(), nullptr);
  h.reports().onGroupAssetDiscovered("BAD", "{not json", nullptr);
  h.reports().onGroupAssetRediscovered("NONE", own.c_str(), nullptr);
  h.settle();
  // One event out of four reports: the discovery of APP finds its group there, BAD has no readable
  // document, and NONE has no group. The undiscovery of APP is delivered but leaves the group
  // alone.
  EXPECT_EQ(h.recorder.names(), std::vector<std::string>{"onGroupAssetUndiscovered"});
  EXPECT_NE(h.group("APP"), nullptr);
  EXPECT_TRUE(h.log.contains(ILogger::warning, "onGroupAssetRediscovered: NONE for an unknown group!"));
}

}  // namespace
