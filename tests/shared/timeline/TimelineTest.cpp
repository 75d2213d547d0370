// A time line's active list, its notifications and its autosave.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/runtime/Clock.h"
#include "shared/timeline/Timeline.h"
#include "support/CapturingLogger.h"
#include "support/crypto/TestPki.h"
#include "support/timeline/TimelineFixtures.h"

namespace {

// The time lines hold plain pointers to the clock and the notifier. Each test keeps its handles as
// locals, so they go before these members do.
class TimelineTest : public ::testing::Test {
 protected:
  // An empty directory, the default, gives a time line that stores nothing.
  Timeline::Settings_t settings(const std::string& storageDirectory = "") {
    Timeline::Settings_t s;
    s.thisNodeId = "{NODE}";
    s.storageDirectory = storageDirectory;
    s.notifier = &notifier;
    s.clock = &clock;
    return s;
  }
  ReferenceHandle<Timeline> makeTimeline(const std::string& storageDirectory = "") {
    return ReferenceHandle<Timeline>(new Timeline("{A1}", "Alpha", settings(storageDirectory)));
  }

  ManualClock clock{100LL * 1000000000};
  RecordingNotifier notifier;
};

TEST_F(TimelineTest, UriNamesTheEventFileUnderTheGroupsDirectory) {
  struct Case {
    int32_t attachmentType;
    const char* extension;
  };
  const ReferenceHandle<Timeline> timeline = makeTimeline("/data/tl/{A1}");
  // 1 gives a .wav file and 6 a .json file; 0 falls back to .json.
  for (const Case& c : {Case{1, ".wav"}, Case{6, ".json"}, Case{0, ".json"}}) {
    SCOPED_TRACE(c.attachmentType);
    const ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(1, c.attachmentType, 2);
    EXPECT_EQ(event->id.size(), 38u) << event->id;
    EXPECT_EQ(event->uri, "file:///data/tl/{A1}/" + event->id + c.extension);
    EXPECT_EQ(event->thisNodeId.value, "{NODE}");
    EXPECT_EQ(event->groupId.value, "{A1}");
    EXPECT_EQ(event->groupName.value, "Alpha");
    EXPECT_EQ(event->direction.value, 2);
    // Exact equality works because the test does not advance the clock.
    EXPECT_EQ(event->started, static_cast<uint64_t>(clock.wallclockMs()));
    EXPECT_TRUE(event->inProgress);
  }
  // The handles of the loop are gone by now; the three events live on through the references of
  // the active list.
  EXPECT_EQ(timeline->activeCount(), 3u);
  EXPECT_FALSE(timeline->isSaved());
}

TEST_F(TimelineTest, AnEventCommittedAtOnceIsNotifiedOnceAndDestroyed) {
  // The live count is static, shared by all time lines, so the test compares it with its value at
  // the start instead of with zero.
  const size_t liveBefore = TimelineEvent::liveCount();
  const ReferenceHandle<Timeline> timeline = makeTimeline();
  std::string id;
  {
    ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(3, 6, 0);
    id = event->id;
    // Moves the end away from the start, so that a commit which reused the start time would fail
    // the last check.
    clock.advanceMs(1500);
    event->commit();
    EXPECT_EQ(event->getRefCount(), 1u) << "the list let its reference go";
  }
  EXPECT_EQ(TimelineEvent::liveCount(), liveBefore);
  EXPECT_EQ(timeline->activeCount(), 0u);
  const auto calls = notifier.calls();
  // One call in total: with no housekeeping between allocation and commit, the start is not
  // announced separately.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, RecordingNotifier::ended);
  EXPECT_EQ(calls[0].groupId, "{A1}");
  EXPECT_TRUE(calls[0].detailWasNull);
  const nlohmann::json object = nlohmann::json::parse(calls[0].json);
  EXPECT_EQ(object.dump(), calls[0].json) << "compact and sorted";
  EXPECT_EQ(object["id"], id);
  EXPECT_FALSE(object.contains("inProgress"));
  EXPECT_EQ(object["ended"].get<uint64_t>(), object["started"].get<uint64_t>() + 1500);
}

TEST_F(TimelineTest, AbandonedAndForeignEventsChangeNothing) {
  const ReferenceHandle<Timeline> timeline = makeTimeline();
  const ReferenceHandle<TimelineEvent> kept = timeline->allocateEvent(3, 6, 0);
  // Belongs to no list. Abandoning it must not release a reference that the time line never took,
  // so its count stays at 1.
  const ReferenceHandle<TimelineEvent> foreign(new TimelineEvent());
  timeline->abandonEvent(foreign.get());
  timeline->abandonEvent(nullptr);
  EXPECT_EQ(timeline->activeCount(), 1u);
  EXPECT_EQ(foreign->getRefCount(), 1u);

  const ReferenceHandle<TimelineEvent> dropped = timeline->allocateEvent(3, 6, 0);
  timeline->abandonEvent(dropped.get());
  EXPECT_EQ(timeline->activeCount(), 1u);
  // The list has given up its reference and the one held here remains. The event's link to the
  // time line is cleared as well, which is why the commit below has nowhere to report.
  EXPECT_EQ(dropped->getRefCount(), 1u);
  EXPECT_EQ(dropped->getTimeline(), nullptr);
  // Repeating it must do nothing: another release would take away the reference that this handle
  // still owns.
  timeline->abandonEvent(dropped.get());
  dropped->commit();
  EXPECT_TRUE(notifier.calls().empty()) << "an abandoned event is recorded nowhere, so it is not notified";
  EXPECT_EQ(timeline->getActiveEvent(kept->id).get(), kept.get());
}

TEST_F(TimelineTest, GetActiveEventAddsAReferenceForTheCaller) {
  const ReferenceHandle<Timeline> timeline = makeTimeline();
  const ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(1, 6, 1);
  EXPECT_EQ(event->getRefCount(), 2u) << "the caller's and the list's";
  {
    // The returned handle owns a reference of its own, which it gives back at the end of the
    // block: 2, then 3, then 2 again.
    const ReferenceHandle<TimelineEvent> found = timeline->getActiveEvent(event->id);
    EXPECT_EQ(found.get(), event.get());
    EXPECT_EQ(event->getRefCount(), 3u);
  }
  EXPECT_EQ(event->getRefCount(), 2u);
  EXPECT_FALSE(timeline->getActiveEvent("{NOT-THERE}"));
  EXPECT_FALSE(timeline->getActiveEvent(event->id.substr(1))) << "ids compare exactly";
}

TEST_F(TimelineTest, NotificationKindsReachTheirOperation) {
  const ReferenceHandle<Timeline> timeline = makeTimeline();
  struct Case {
    int kind;
    bool sent;
    RecordingNotifier::Kind as;
  };
  // Kinds 1 to 3 map to one operation each, and the values around them send nothing. The {} of the
  // unsent cases is a filler that is not compared.
  for (const Case& c : {Case{1, true, RecordingNotifier::started}, Case{2, true, RecordingNotifier::updated},
                        Case{3, true, RecordingNotifier::ended}, Case{4, false, {}}, Case{0, false, {}},
                        Case{-1, false, {}}}) {
    SCOPED_TRACE(c.kind);
    // Without this the calls of earlier cases would be counted again.
    notifier.clear();
    timeline->fireEventNotification(c.kind, "{\"id\":\"{E}\"}");
    const auto calls = notifier.calls();
    ASSERT_EQ(calls.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(calls[0].kind, c.as);
      EXPECT_EQ(calls[0].json, "{\"id\":\"{E}\"}");
      EXPECT_TRUE(calls[0].detailWasNull);
    }
  }
}

TEST_F(TimelineTest, HousekeepingSavesOncePerIntervalAndOnlyWhatChanged) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  TestPki::TempDir dir;
  // Neither level exists yet; the first save has to create both.
  const std::string directory = dir.path() + "/tl/{A1}";
  const ReferenceHandle<Timeline> timeline = makeTimeline(directory);
  const ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(3, 6, 0);
  // Counts saves by their log line, since save() leaves no counter to read.
  const auto saves = [&] { return logger.count(ILogger::debug, Timeline::kLogTag, "saved timeline {A1} in"); };

  // The first pass saves at once, with no interval to wait out.
  timeline->performHousekeeping(clock.nowMs());
  EXPECT_EQ(saves(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_TRUE(timeline->isSaved());

  event->markDirty();
  // Time is passed in, so the clock need not move. The interval must be exceeded, not just
  // reached: 5000 ms after the save is too soon and 5001 ms is enough.
  timeline->performHousekeeping(clock.nowMs() + 5000);
  EXPECT_EQ(saves(), 1u) << "within the autosave interval";
  timeline->performHousekeeping(clock.nowMs() + 5001);
  EXPECT_EQ(saves(), 2u);
  // The interval is long over here, so the missing save comes from the lack of changes alone.
  timeline->performHousekeeping(clock.nowMs() + 20000);
  EXPECT_EQ(saves(), 2u) << "nothing changed since the last save";

  const ReferenceHandle<Timeline> unstored = makeTimeline();
  // The returned handle is dropped, but the list keeps the event, so there is something unsaved.
  // save() still reports success, and the count stays at the 2 of the first time line.
  unstored->allocateEvent(3, 6, 0);
  EXPECT_TRUE(unstored->save());
  EXPECT_EQ(logger.count(ILogger::debug, Timeline::kLogTag, "saved timeline"), 2u) << "no directory, no save";
}

}  // namespace
