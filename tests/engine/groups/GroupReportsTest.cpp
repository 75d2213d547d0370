// The health, statistics and time-line reports a group makes, and its
// time-line hooks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/groups/Group.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/Timeline.h"
#include "shared/timeline/TimelineEvent.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/timeline/TimelineFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;

// Runs one group against a fake engine. The group's own events land in the engine's recorder,
// while those of its time line go to a separate notifier, so a test can tell which of the two
// spoke.
class GroupReportsTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the group is released while the engine and
  // the notifier still exist. The pointer is null if a test never configured a group.
  ~GroupReportsTest() override {
    if (group != nullptr) {
      engine.releaseGroup(group);
    }
  }

  // The factory is installed before the group is configured, so that it is there when the group
  // needs a time line. The time line borrows the notifier and the clock by pointer, and both
  // belong to this fixture.
  void configure(bool withTimeline) {
    Doc doc = GroupFixtures::read(GroupFixtures::rawGroup("G1", "239.1.2.3", 5000));
    doc.timeline.enabled = withTimeline;
    if (withTimeline) {
      engine.timelineFactory = [this](const std::string& id, const std::string& name) {
        Timeline::Settings_t settings;
        settings.notifier = &timelineNotifier;
        settings.clock = &engine.clock;
        return ReferenceHandle<Timeline>(new Timeline(id, name, settings));
      };
    }
    group = engine.makeGroup(doc.id);
    Group::CreationStatus_t status;
    // The assertion sits in a lambda, so a failure leaves the lambda and not the test.
    engine.run([&] { ASSERT_TRUE(group->configure(&doc, &status)); });
  }

  FakeGroupEngine engine;
  RecordingNotifier timelineNotifier;
  Group* group = nullptr;
};

TEST_F(GroupReportsTest, HealthAndStatisticsReportsOfANewGroup) {
  configure(false);
  engine.run([&] {
    group->generateHealthReport();
    group->generateStatsReport();
  });
  const auto events = engine.recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "onGroupHealthReport");
  EXPECT_EQ(events[0].id, "G1");
  EXPECT_EQ(events[0].detail, "");
  // Compared as whole text, so the names, the order of the keys and the lack of spaces are part of
  // what is checked. The report travels in the text, with the detail left empty.
  EXPECT_EQ(events[0].text,
            R"({"groupHealthReport":{"decoderFailures":0,"decoderStartFailures":0,"decryptionErrors":0,)"
            R"("encryptionErrors":0,"generalErrors":0,"id":"G1","inboundRtpPacketAllocationFailures":0,)"
            R"("inboundRtpPacketLoadFailures":0,"jitterBufferInsertionFailures":0,"lastErrorTs":0,)"
            R"("latePacketsDiscarded":0,"notRtpErrors":0,"presenceDeserializationFailures":0,)"
            R"("unsupportDecoderErrors":0}})");
  EXPECT_EQ(events[1].name, "onGroupStatsReport");
  EXPECT_EQ(events[1].text,
            R"({"groupStats":{"id":"G1","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
            R"("txTraffic":{"bytes":0,"errors":0,"packets":0}}})");

  // Asked for twice, the same counters.
  engine.run([&] { group->generateHealthReport(); });
  EXPECT_EQ(engine.recorder.last("onGroupHealthReport").text, events[0].text);
}

TEST_F(GroupReportsTest, WithoutATimeLineTheReportFailsAndTheHooksDoNothing) {
  configure(false);
  EXPECT_EQ(group->getTimeline(), nullptr);
  engine.run([&] {
    group->generateTimelineReport("{}");
    group->addTimelineEvent("{}", nullptr, 0);
    group->updateTimelineEvent("{}", nullptr, 0);
    group->deleteTimelineEvent("{E}");
  });
  // The comparison covers the whole list of names: one failure from the report request, and
  // nothing from the three hooks after it.
  EXPECT_EQ(engine.recorder.names(), std::vector<std::string>{"onGroupTimelineReportFailed"});
  EXPECT_TRUE(timelineNotifier.calls().empty());
}

TEST_F(GroupReportsTest, AnApplicationEventIsCommittedAtOnce) {
  configure(true);
  ASSERT_NE(group->getTimeline(), nullptr);
  engine.run([&] { group->addTimelineEvent(R"({"x":1})", nullptr, 0); });
  const auto calls = timelineNotifier.calls();
  // A single call of the ended kind means that no separate start is announced. The event is
  // complete when it is added, so none stays active either.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, RecordingNotifier::ended);
  EXPECT_EQ(calls[0].groupId, "G1");
  const nlohmann::json event = nlohmann::json::parse(calls[0].json);
  EXPECT_EQ(event["type"], 3);
  EXPECT_EQ(event.value("inProgress", false), false);
  EXPECT_EQ(group->getTimeline()->activeCount(), 0u);
}

TEST_F(GroupReportsTest, AnApplicationEventKeepsItsDescriptionAndBytes) {
  configure(true);
  // One row for each mix of description and bytes. A null value in the last two members means that
  // the event must lack that member altogether, not carry it empty.
  struct Case {
    const char* name;
    std::string description;
    std::string bytes;
    size_t size;  // as the caller gave it
    nlohmann::json application;  // null: no member
    const char* data;            // null: no member
  };
  // The first row ends in a zero byte, which must survive as the final 00 of the hex text, so the
  // length has to come from the size given. In the last row the size is 10 but the pointer is
  // null, and no data member may appear.
  const Case cases[] = {
      {"JSON and bytes", R"({"x":1})", std::string("\x01\xab\x00", 3), 3, {{"x", 1}}, "01AB00"},
      {"text that is not JSON", "not json", "", 0, "not json", nullptr},
      {"neither", "", "", 0, nullptr, nullptr},
      {"a size without bytes", "[]", "", 10, nlohmann::json::array(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time line and its notifier serve all rows, so the calls of the row before must go first.
    timelineNotifier.clear();
    engine.run([&] {
      group->addTimelineEvent(c.description.c_str(),
                              c.bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(c.bytes.data()), c.size);
    });
    const auto calls = timelineNotifier.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].kind, RecordingNotifier::ended);
    const nlohmann::json event = nlohmann::json::parse(calls[0].json);
    EXPECT_EQ(event["type"], 3);
    // A description that parses as JSON is kept as that value, other text becomes a JSON string,
    // and an empty one adds no member.
    EXPECT_EQ(event.contains("application"), !c.application.is_null()) << event.dump();
    if (!c.application.is_null()) {
      EXPECT_EQ(event["application"], c.application);
    }
    EXPECT_EQ(event.contains("applicationData"), c.data != nullptr) << event.dump();
    if (c.data != nullptr) {
      EXPECT_EQ(event["applicationData"], c.data);
    }
  }
}

TEST_F(GroupReportsTest, ApplicationContentOverItsLimitIsRefusedWithoutAnEvent) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  configure(true);
  // The limit is 65536 bytes and applies to the description and to the data separately: the last
  // call passes both at the full limit, 131072 bytes together, and is accepted.
  const size_t limit = 64 * 1024;
  const std::string atLimit(limit, 'a');
  const std::string overLimit(limit + 1, 'a');
  const auto* bytes = reinterpret_cast<const uint8_t*>(overLimit.data());
  engine.run([&] {
    // The two calls go over by one byte each, first in the description and then in the data, so
    // each check is tested alone and two errors are expected.
    group->addTimelineEvent(overLimit.c_str(), nullptr, 0);
    group->addTimelineEvent("{}", bytes, limit + 1);
  });
  EXPECT_TRUE(timelineNotifier.calls().empty());
  EXPECT_EQ(log.count(ILogger::error, Group::kLogTag, "no event recorded"), 2u);
  // Borrows the longer buffer but passes the limit as its size, so the extra byte is not part of
  // the data.
  engine.run([&] { group->addTimelineEvent(atLimit.c_str(), bytes, limit); });
  EXPECT_EQ(timelineNotifier.calls().size(), 1u) << "the limit itself is kept";
}

TEST_F(GroupReportsTest, UpdateAndDeleteChangeNothingAndSaySo) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  configure(true);
  engine.run([&] {
    group->updateTimelineEvent("{}", nullptr, 0);
    group->deleteTimelineEvent("{E}");
  });
  // Here a time line exists, so the silence comes from the hooks themselves. Each leaves a debug
  // line for the call and a warning that it had no effect.
  EXPECT_TRUE(timelineNotifier.calls().empty());
  EXPECT_TRUE(log.contains(ILogger::debug, Group::kLogTag, "updateTimelineEvent"));
  EXPECT_TRUE(log.contains(ILogger::debug, Group::kLogTag, "deleteimelineEvent"));
  EXPECT_TRUE(log.contains(ILogger::warning, Group::kLogTag, "nothing was updated"));
  EXPECT_TRUE(log.contains(ILogger::warning, Group::kLogTag, "nothing was deleted"));
}

TEST_F(GroupReportsTest, AudioEventsRecordWhenTheDocumentSaysSo) {
  configure(true);
  ReferenceHandle<TimelineEvent> event;
  engine.run([&] { event = group->allocateAudioEvent(2); });
  ASSERT_TRUE(event);
  // Audio events are type 1, where application events are type 3. The direction is passed through
  // as given.
  EXPECT_EQ(event->type, 1);
  EXPECT_EQ(event->attachmentType, 1);
  EXPECT_EQ(event->direction.value, 2);
  // The event is committed and its handle dropped through the engine's run, the same way it was
  // allocated.
  engine.run([&] {
    event->commit();
    event.reset();
  });
}

// Transmit and receive events record in the engine's own format: a
// recording given the rate alone (no channels) would keep nothing.
TEST_F(GroupReportsTest, AudioRecordingsTakeThePipelineFormatAndTheGroupsWindow) {
  struct Case {
    int rate;
    int channels;
    int32_t maxAudioTimeMs;
    bool fixed;
    size_t capacity;  // samples of all channels; 0 for a growing buffer before its first write
  };
  const Case cases[] = {{16000, 2, 30000, true, 16 * 30000 * 2},
                        {8000, 1, 1000, true, 8 * 1000},
                        {16000, 2, 0, false, 0}};
  for (const Case& c : cases) {
    // Both directions must give the same format and capacity.
    for (const int32_t direction : {1, 2}) {
      SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" +
                   std::to_string(c.maxAudioTimeMs) + " direction " + std::to_string(direction));
      // The rate and channels are set before the group is made and configured, so the new group
      // works with the values of this row.
      engine.policy.audio.internalRate = c.rate;
      engine.policy.audio.internalChannels = c.channels;
      Doc doc = GroupFixtures::read(GroupFixtures::rawGroup("G1", "239.1.2.3", 5000));
      doc.timeline.maxAudioTimeMs = c.maxAudioTimeMs;
      // The group of the previous round has the same id, so it is released before the next one is
      // made; the destructor takes care of the last.
      if (group != nullptr) engine.releaseGroup(group);
      engine.timelineFactory = [this](const std::string& id, const std::string& name) {
        Timeline::Settings_t settings;
        settings.notifier = &timelineNotifier;
        settings.clock = &engine.clock;
        return ReferenceHandle<Timeline>(new Timeline(id, name, settings));
      };
      group = engine.makeGroup(doc.id);
      Group::CreationStatus_t status;
      engine.run([&] { ASSERT_TRUE(group->configure(&doc, &status)); });

      ReferenceHandle<TimelineEvent> event;
      engine.run([&] { event = group->allocateAudioEvent(direction); });
      ASSERT_TRUE(event);
      // This plain pointer comes from the event, so the event is kept until the recording has been
      // described.
      AudioRecordingBuffer* const recording = event->getRecordingBuffer();
      ASSERT_NE(recording, nullptr);
      EXPECT_EQ(recording->isFixedWindow(), c.fixed);
      // Checked before the first write, because a growing buffer would allocate then.
      EXPECT_EQ(recording->allocatedCount(), c.capacity);
      // A fiftieth of a second for all channels: 16000 / 50 * 2 is 640 samples, and 8000 / 50 * 1
      // is 160.
      const std::vector<int16_t> block(static_cast<size_t>(c.rate / 50 * c.channels), 7);  // 20 ms
      engine.run([&] {
        event->writeAudio(block.data(), block.size());
        event->commit();
      });
      const AudioRecordingBuffer::Description_t described = recording->describe();
      EXPECT_EQ(described.rate, c.rate);
      EXPECT_EQ(described.channels, c.channels);
      // Samples are counted over all channels, so the stereo rows expect 640 and not 320.
      EXPECT_EQ(described.samples, block.size());
      event.reset();
    }
  }
}

}  // namespace
