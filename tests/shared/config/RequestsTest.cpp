/*
 * Tests three request types that arrive as JSON: a timeline query, a file recording request and an
 * external codec description. Each has a codec that reads through the type's own deserialize and
 * writes the fields by hand, so that the tables can compare them as text. The query and the codec
 * description accept missing keys and fill in defaults, which for one field in each differ from
 * the constructed value. The recording request instead fails without its two required strings.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

// These requests are only read; the tables look at them through these views.
template <>
struct DocumentTests::DocumentCodec<TimelineQueryParameters> {
  static bool read(const std::string& text, TimelineQueryParameters& doc) { return doc.deserialize(text.c_str()); }
  static std::string write(const TimelineQueryParameters& d) {
    // The keys here need no special order, because the JSON library's default object type sorts
    // them when it writes.
    return json{{"maxCount", d.maxCount},           {"mostRecentFirst", d.mostRecentFirst},
                {"startedOnOrAfter", d.startedOnOrAfter}, {"endedOnOrBefore", d.endedOnOrBefore},
                {"onlyDirection", d.onlyDirection}, {"onlyType", d.onlyType},
                {"onlyCommitted", d.onlyCommitted}, {"onlyAlias", d.onlyAlias},
                {"onlyNodeId", d.onlyNodeId},       {"onlyTxId", d.onlyTxId},
                {"sql", d.sql}}
        .dump();
  }
};

template <>
struct DocumentTests::DocumentCodec<FileRecordingRequest> {
  static bool read(const std::string& text, FileRecordingRequest& doc) { return doc.deserialize(text.c_str()); }
  static std::string write(const FileRecordingRequest& d) {
    // The expected strings in the recording table list fileName, id, maxMs, which is the sorted
    // order and not the one given here.
    return json{{"id", d.id}, {"fileName", d.fileName}, {"maxMs", d.maxMs}}.dump();
  }
};

template <>
struct DocumentTests::DocumentCodec<ExternalCodecDescriptor> {
  static bool read(const std::string& text, ExternalCodecDescriptor& doc) { return doc.deserialize(text.c_str()); }
  static std::string write(const ExternalCodecDescriptor& d) {
    return json{{"rtpPayloadType", d.rtpPayloadType},
                {"samplingRate", d.samplingRate},
                {"channels", d.channels},
                {"rtpTsMultiplier", d.rtpTsMultiplier}}
        .dump();
  }
};

namespace {

TEST(TimelineQueryParameters, ConstructedAndReadDefaultsDifferInOrder) {
  // A query built in code lists the most recent first, but one read from text without that key
  // does not. Sender and receiver must not assume the same order when the key is missing.
  expectDefaults<TimelineQueryParameters>({
      {"/maxCount", "50"},
      {"/mostRecentFirst", "true", "false"},
      {"/startedOnOrAfter", "0"},
      {"/endedOnOrBefore", "0"},
      {"/onlyDirection", "0"},
      {"/onlyType", "0"},
      {"/onlyCommitted", "true"},
      {"/onlyAlias", R"("")"},
      {"/onlyNodeId", R"("")"},
      {"/onlyTxId", "0"},
      {"/sql", R"("")"},
  });
  // An explicit maxCount of 0 or -3 is kept, so code that uses it has to cope with such limits.
  // Conversions differ by field: true reads as 1 for maxCount but as 0 for startedOnOrAfter. The
  // time bounds are unsigned with 64 bits, so -1 becomes 18446744073709551615, which as an end
  // time excludes practically nothing.
  expectOddValues<TimelineQueryParameters>({
      {R"({"maxCount":"x"})", "/maxCount", "50"},
      {R"({"maxCount":0})", "/maxCount", "0"},
      {R"({"maxCount":-3})", "/maxCount", "-3"},
      {R"({"maxCount":true})", "/maxCount", "1"},
      {R"({"onlyCommitted":0})", "/onlyCommitted", "true"},
      {R"({"onlyCommitted":false})", "/onlyCommitted", "false"},
      {R"({"mostRecentFirst":true})", "/mostRecentFirst", "true"},
      {R"({"startedOnOrAfter":1767225600000})", "/startedOnOrAfter", "1767225600000"},
      {R"({"startedOnOrAfter":true})", "/startedOnOrAfter", "0"},
      {R"({"endedOnOrBefore":-1})", "/endedOnOrBefore", "18446744073709551615"},
      {R"({"onlyDirection":2,"onlyType":3,"onlyTxId":2.5})", "/onlyTxId", "2"},
      {R"({"onlyTxId":4294967295})", "/onlyTxId", "4294967295"},
      {R"({"onlyAlias":"a","onlyNodeId":7,"sql":"SELECT 1"})", "/onlyNodeId", R"("")"},
      {R"({"onlyAlias":"a","onlyNodeId":7,"sql":"SELECT 1"})", "/sql", R"("SELECT 1")"},
  });
  expectEveryKeyTakesEveryKind<TimelineQueryParameters>({"", true});

  TimelineQueryParameters query;
  // Null text is refused before any default is applied, unlike an empty object, which would set
  // the order to false.
  EXPECT_FALSE(query.deserialize(nullptr));
  EXPECT_TRUE(query.mostRecentFirst) << "no parameter text keeps the constructed order";
  // Clients send these numbers in onlyType and onlyDirection, so renumbering the constants would
  // change the meaning of existing queries.
  EXPECT_EQ(TimelineEvent::etAudio, 1);
  EXPECT_EQ(TimelineEvent::etApplication, 3);
  EXPECT_EQ(TimelineEvent::dirReceived, 1);
  EXPECT_EQ(TimelineEvent::dirTransmitted, 2);
}

TEST(FileRecordingRequest, IdAndFileNameAreRequired) {
  // A required key must be present and be a string, but it may be empty. The id is read first:
  // without it the file name stays empty even if the text has one, while a missing file name
  // leaves the id r1 in the request. A bad maxMs does not cause a refusal; "5" gives 60000 and -1
  // wraps to 4294967295.
  const struct {
    const char* text;
    bool accepted;
    const char* read;  // what the request holds afterwards
  } cases[] = {
      {R"({"id":"r1","fileName":"/tmp/a.wav"})", true, R"({"fileName":"/tmp/a.wav","id":"r1","maxMs":60000})"},
      {R"({"id":"r1","fileName":"f","maxMs":-1})", true, R"({"fileName":"f","id":"r1","maxMs":4294967295})"},
      {R"({"id":"r1","fileName":"f","maxMs":"5"})", true, R"({"fileName":"f","id":"r1","maxMs":60000})"},
      {R"({"id":"r1","fileName":"","maxMs":70000})", true, R"({"fileName":"","id":"r1","maxMs":70000})"},
      {R"({"fileName":"f"})", false, R"({"fileName":"","id":"","maxMs":60000})"},
      {R"({"id":"r1"})", false, R"({"fileName":"","id":"r1","maxMs":60000})"},
      {R"({"id":5,"fileName":"f"})", false, R"({"fileName":"","id":"","maxMs":60000})"},
      {"{}", false, R"({"fileName":"","id":"","maxMs":60000})"},
      {"[]", false, R"({"fileName":"","id":"","maxMs":60000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FileRecordingRequest request;
    // Starting from 1 shows that the reader resets the request before it checks the required keys,
    // since even refused rows end with 60000.
    request.maxMs = 1;
    EXPECT_EQ(request.deserialize(c.text), c.accepted);
    EXPECT_EQ(writeOf(request), c.read);
  }

  // The sample limit of 10000 differs from the default of 60000, so it must come from the
  // documenting step.
  FileRecordingRequest sample;
  sample.initForDocumenting();
  EXPECT_FALSE(sample.isDocumenting());
  EXPECT_EQ(writeOf(sample), R"({"fileName":"/tmp/test.wav","id":"1-2-3-4-5-6-7-8-9","maxMs":10000})");
}

TEST(ExternalCodecDescriptor, AbsentKeysReadAsMinusOne) {
  // The multiplier is 0 in a constructed descriptor and -1 after a read without the key, so a test
  // for an unset value has to consider both.
  expectDefaults<ExternalCodecDescriptor>({
      {"/rtpPayloadType", "-1"},
      {"/samplingRate", "-1"},
      {"/channels", "-1"},
      {"/rtpTsMultiplier", "0", "-1"},
  });
  // A string gives -1 even when it holds digits, while 1.9 channels is cut to 1.
  expectOddValues<ExternalCodecDescriptor>({
      {R"({"rtpPayloadType":96,"samplingRate":8000,"channels":1,"rtpTsMultiplier":2})", "",
       R"({"channels":1,"rtpPayloadType":96,"rtpTsMultiplier":2,"samplingRate":8000})"},
      {R"({"samplingRate":"8000","channels":1.9})", "", 
       R"({"channels":1,"rtpPayloadType":-1,"rtpTsMultiplier":-1,"samplingRate":-1})"},
  });
  expectEveryKeyTakesEveryKind<ExternalCodecDescriptor>({"", true});
}

}  // namespace
