// The event object and its texts: what is written when, the sorted compact
// form, and what reading a stored text accepts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/TimelineEvent.h"

namespace {

// The raw pointer goes straight into a handle, so no test deletes an event itself.
ReferenceHandle<TimelineEvent> newEvent() { return ReferenceHandle<TimelineEvent>(new TimelineEvent()); }

TEST(TimelineEventObject, ClearedEventCarriesAllTenOptionalKeysInSortedCompactText) {
  const ReferenceHandle<TimelineEvent> event = newEvent();
  // Both changes must be undone by clearContent: alias is marked absent here and comes back as an
  // empty text, and txId goes from 7 back to 0. Without them the test would pass even if clearing
  // left the optional members alone.
  event->alias.present = false;
  event->txId.set(7);
  event->clearContent();
  EXPECT_EQ(event->toJsonString(false),
            "{\"alias\":\"\",\"direction\":0,\"groupId\":\"\",\"groupName\":\"\",\"id\":\"\",\"inProgress\":true,"
            "\"nodeId\":\"\",\"rxTxFlags\":0,\"rxTxPriority\":0,\"rxTxSubchannelTag\":0,\"started\":0,"
            "\"thisNodeId\":\"\",\"txId\":0,\"type\":0}");
  EXPECT_EQ(event->toJsonString(true), "{\"halvexEvent\":" + event->toJsonString(false) + "}");
}

// Each row changes one thing on a cleared event and names the keys that must
// then appear or disappear.
TEST(TimelineEventObject, MembersAreWrittenOnlyWhenSet) {
  struct Case {
    const char* name;
    void (*change)(TimelineEvent&);
    const char* key;
    // Because null stands for an absent key, a row cannot ask for a key that is present with the
    // value null.
    nlohmann::json expected;  // null: the key is absent
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Case. A row that
  // must show a default leaves the event untouched.
  const Case cases[] = {
      {"uri empty", [](TimelineEvent&) {}, "uri", nullptr},
      {"uri set", [](TimelineEvent& e) { e.uri = "file:///x/{E}.json"; }, "uri", "file:///x/{E}.json"},
      {"ended 0", [](TimelineEvent&) {}, "ended", nullptr},
      {"ended set", [](TimelineEvent& e) { e.ended = 1700000000123ULL; }, "ended", 1700000000123ULL},
      {"not in progress", [](TimelineEvent& e) { e.inProgress = false; }, "inProgress", nullptr},
      {"crashed false", [](TimelineEvent&) {}, "crashed", nullptr},
      {"crashed", [](TimelineEvent& e) { e.crashed = true; }, "crashed", true},
      {"archived false", [](TimelineEvent&) {}, "archived", nullptr},
      {"archived", [](TimelineEvent& e) { e.archived = true; }, "archived", true},
      {"optional absent", [](TimelineEvent& e) { e.nodeId.present = false; }, "nodeId", nullptr},
      {"optional set", [](TimelineEvent& e) { e.setAlias("it's \"me\""); }, "alias", "it's \"me\""},
      {"txId unsigned", [](TimelineEvent& e) { e.txId.set(0xFFFFFFFFu); }, "txId", 4294967295u},
      {"no audio without a recording", [](TimelineEvent& e) { e.attachmentType = 1; }, "audio", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new event per row keeps one row's change from showing in the next.
    const ReferenceHandle<TimelineEvent> event = newEvent();
    c.change(*event);
    const nlohmann::json object = nlohmann::json::parse(event->toJsonString(false));
    if (c.expected.is_null()) {
      EXPECT_FALSE(object.contains(c.key));
    } else {
      // A missing key yields null here instead of throwing, and expected is not null in this
      // branch, so the row fails with a readable comparison.
      EXPECT_EQ(object.value(c.key, nlohmann::json()), c.expected);
    }
  }
}

// The texts are written without building the document; they must be what
// nlohmann writes for the document toJson builds, to the byte, whatever the
// members hold: files, rows and notifications carry them.
TEST(TimelineEventObject, TextsAreTheDocumentsDumpToTheByte) {
  struct Case {
    const char* name;
    void (*set)(TimelineEvent&);
  };
  const Case cases[] = {
      {"cleared", [](TimelineEvent&) {}},
      {"every member set",
       [](TimelineEvent& e) {
         e.id = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
         e.type = 3;
         e.started = 1700000000000ULL;
         // This is the largest unsigned 64-bit value; a writer going through a signed type would
         // print -1.
         e.ended = 18446744073709551615ULL;
         e.inProgress = false;
         e.crashed = true;
         e.archived = true;
         e.uri = "file:///tl/{A}/{E}.json";
         e.setGroupInfo("{A}", "Alpha");
         e.setAlias("ALIAS");
         e.setNodeId("{PEER}");
         e.setThisNodeId("{NODE}");
         // The only negative number in the table, so the writer must keep the sign here, while
         // txId below must be written as 4294967295.
         e.direction.set(-1);
         e.rxTxFlags.set(65535);
         e.rxTxPriority.set(7);
         e.rxTxSubchannelTag.set(12);
         e.txId.set(0xFFFFFFFFu);
         // The keys are given out of order on purpose: nlohmann keeps an object sorted, so the
         // text must hold a, t, z, at this nested level too.
         e.application = nlohmann::json::parse(R"({"z":[1,2.5,"x"],"a":{"b":null},"t":true})");
         e.applicationData = "00FF";
       }},
      {"optional members absent",
       [](TimelineEvent& e) {
         // These three statements turn off the ten optional members, four, four and two, leaving
         // just the keys that do not depend on a present flag.
         e.alias.present = e.nodeId.present = e.thisNodeId.present = e.groupId.present = false;
         e.groupName.present = e.direction.present = e.rxTxFlags.present = e.rxTxPriority.present = false;
         e.rxTxSubchannelTag.present = e.txId.present = false;
       }},
      {"quotes, backslashes and control characters",
       [](TimelineEvent& e) {
         // The NUL is appended as a single char because a string literal with one inside would end
         // there when converted. Characters below 0x20 must come out escaped, while 0x7f is passed
         // through as it is.
         e.setAlias(std::string("a\"b\\c\b\f\n\r\t") + '\0' + "\x01\x1f\x7f end");
         e.setGroupInfo("{G}", "/slash/ and 'single'");
       }},
      {"text beyond ASCII, valid and not",
       [](TimelineEvent& e) {
         e.setAlias("Zo\xc3\xab \xe2\x82\xac");
         // 0xff and 0xfe never occur in UTF-8 and 0xc3 lacks its second byte, so the writer has to
         // put replacement characters where nlohmann does.
         e.setNodeId("bad \xff\xfe and \xc3");
       }},
      {"a recording's length",
       [](TimelineEvent& e) {
         e.attachmentType = TimelineEvent::atAudioRecording;
         const ReferenceHandle<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
         buffer->setFormat(16000, 3);
         // At 16000 samples a second, 1001 samples last 62.5625 ms, so a length rounded to whole
         // milliseconds would differ from an exact one.
         const std::vector<int16_t> samples(1001, 5);
         buffer->write(samples.data(), samples.size());
         // The local handle is gone when this lambda returns, and the texts are made afterwards,
         // so the event has to hold its own reference to the buffer.
         e.setAttachment(buffer.get());
       }},
      {"an empty recording",
       [](TimelineEvent& e) {
         e.attachmentType = TimelineEvent::atAudioRecording;
         // Neither a format nor samples are set, so the length has to be written for a buffer just
         // as it was constructed.
         const ReferenceHandle<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
         e.setAttachment(buffer.get());
       }},
  };
  // An indent of -1 gives the compact form, false leaves valid UTF-8 unescaped, and replace
  // substitutes invalid bytes. With the default strict handler the row with broken bytes would
  // throw.
  const auto dump = [](const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReferenceHandle<TimelineEvent> event = newEvent();
    c.set(*event);
    EXPECT_EQ(event->toJsonString(false), dump(event->toJson()));
    EXPECT_EQ(event->toJsonString(true), dump(nlohmann::json{{"halvexEvent", event->toJson()}}));
  }
}

TEST(TimelineEventObject, WrappedTextReadsBackToTheSameText) {
  const ReferenceHandle<TimelineEvent> event = newEvent();
  event->id = "{E1}";
  event->type = 1;
  event->started = 1700000000000ULL;
  event->ended = 1700000001000ULL;
  event->inProgress = false;
  event->uri = "file:///tl/{A1}/{E1}.wav";
  event->setGroupInfo("{A1}", "Alpha \"one\"");
  event->direction.set(2);
  event->rxTxPriority.set(3);
  // 0x80000001 is 2147483649, one that a signed 32-bit reading would turn negative.
  event->txId.set(0x80000001u);
  event->thisNodeId.present = false;
  const std::string text = event->toJsonString(true);

  const ReferenceHandle<TimelineEvent> read = newEvent();
  ASSERT_TRUE(read->deserialize(text.c_str()));
  EXPECT_TRUE(read->thisNodeId.present) << "reading clears first, which marks every optional member present";
  EXPECT_EQ(read->thisNodeId.value, "");
  // The stored text has no thisNodeId. Left present, the member would be written as an empty
  // string and the two texts would differ, so it is marked absent again before comparing.
  read->thisNodeId.present = false;
  EXPECT_EQ(read->toJsonString(true), text);
  // The kept document is the object inside the wrapper, not the whole text.
  EXPECT_EQ(read->sourceDocument, nlohmann::json::parse(text)["halvexEvent"]);
}

TEST(TimelineEventObject, ReadingStoredTexts) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
  };
  // The rows about id, type and started each spoil one thing in the text of the last row, whose
  // acceptance shows that nothing else in them is at fault.
  const Case cases[] = {
      {"not JSON", "{\"halvexEvent\":", false},
      {"no wrapper", "{\"id\":\"{E}\",\"type\":1,\"started\":5}", false},
      {"wrapper not an object", "{\"halvexEvent\":[1]}", false},
      {"no id", "{\"halvexEvent\":{\"type\":1,\"started\":5}}", false},
      {"id not a string", "{\"halvexEvent\":{\"id\":5,\"type\":1,\"started\":5}}", false},
      {"no type", "{\"halvexEvent\":{\"id\":\"{E}\",\"started\":5}}", false},
      {"no started", "{\"halvexEvent\":{\"id\":\"{E}\",\"type\":1}}", false},
      {"started as text", "{\"halvexEvent\":{\"id\":\"{E}\",\"type\":1,\"started\":\"5\"}}", false},
      {"the three required", "{\"halvexEvent\":{\"id\":\"{E}\",\"type\":1,\"started\":5}}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReferenceHandle<TimelineEvent> event = newEvent();
    EXPECT_EQ(event->deserialize(c.text), c.accepted);
  }
  const ReferenceHandle<TimelineEvent> event = newEvent();
  EXPECT_FALSE(event->deserialize(nullptr));

  std::string cause;
  // fromJson takes the inner object without the wrapper, and its second argument receives the
  // reason for a refusal.
  EXPECT_FALSE(event->fromJson(nlohmann::json::parse("{\"id\":\"{E}\",\"type\":1}"), &cause));
  EXPECT_EQ(cause, "no started");
}

TEST(TimelineEventObject, StoredValuesAreReadAsTheirWireTypes) {
  const ReferenceHandle<TimelineEvent> event = newEvent();
  ASSERT_TRUE(event->deserialize(
      "{\"halvexEvent\":{\"id\":\"{E}\",\"type\":70000,\"started\":5,\"crashed\":true,\"inProgress\":false,"
      "\"ended\":9,\"direction\":65537,\"txId\":4294967295,\"rxTxFlags\":\"x\",\"audio\":{\"ms\":1000.0,"
      "\"samples\":16000},\"unknown\":1}}"));
  // 70000 - 65536 = 4464: the upper bits are dropped and the value is not refused.
  EXPECT_EQ(event->type, 4464) << "type is read as 16 bits";
  EXPECT_FALSE(event->crashed) << "crashed is never read";
  EXPECT_FALSE(event->inProgress);
  EXPECT_EQ(event->ended, 9u);
  // Here 65537 - 65536 leaves 1.
  EXPECT_EQ(event->direction.value, 1) << "direction is read as 16 bits";
  EXPECT_EQ(event->txId.value, 4294967295u);
  EXPECT_TRUE(event->rxTxFlags.present) << "a key of the wrong kind is present with its default";
  EXPECT_EQ(event->rxTxFlags.value, 0);
  EXPECT_EQ(event->attachmentType, TimelineEvent::atAudioRecording) << "\"audio\" makes it an audio event";
  EXPECT_EQ(event->audioDescription.get()["samples"], 16000);

  // The same event is read into again, so what the first text set, such as the audio attachment,
  // must not survive. Clearing alone would leave inProgress true; reading the missing key is what
  // makes it false.
  ASSERT_TRUE(event->deserialize("{\"halvexEvent\":{\"id\":\"{E}\",\"type\":1,\"started\":5}}"));
  EXPECT_FALSE(event->inProgress) << "written only when set, so a missing key reads as not in progress";
  EXPECT_EQ(event->attachmentType, TimelineEvent::atNone);
  EXPECT_EQ(event->uri, "");
}

}  // namespace
