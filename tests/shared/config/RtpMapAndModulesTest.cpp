/*
 * Covers entries that map names to RTP payload types, and external modules that carry free-form
 * configuration. Map entries are lenient, so an odd element becomes an entry of defaults and does
 * not spoil the list. Module configuration may be JSON of different kinds and has to keep its
 * value through a read, a write and a second read.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

namespace {

TEST(RtpMapEntry, DefaultsAndOddValues) {
  expectDefaults<RtpMapEntry>({{"/name", R"("")"}, {"/halvexType", "-1"}, {"/rtpPayloadType", "-1"}});
  // A payload type of 300 is kept, although RTP has only seven bits for it; reading does not check
  // the range.
  expectOddValues<RtpMapEntry>({
      {R"({"name":"opus","halvexType":25,"rtpPayloadType":120})", "",
       R"({"halvexType":25,"name":"opus","rtpPayloadType":120})"},
      {R"({"name":1,"halvexType":"25","rtpPayloadType":300})", "",
       R"({"halvexType":-1,"name":"","rtpPayloadType":300})"},
      {"5", "", R"({"halvexType":-1,"name":"","rtpPayloadType":-1})"},
  });
  expectEveryKeyTakesEveryKind<RtpMapEntry>({"", true});
}

TEST(RtpMapEntry, OneOddElementNeverEmptiesAMap) {
  std::vector<RtpMapEntry> map;
  // The string and the number each still take a place, so the positions of later entries do not
  // shift.
  getOptional("rtpMap", map, json::parse(R"({"rtpMap":[{"name":"a","rtpPayloadType":96},"odd",7]})"));
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].name, "a");
  EXPECT_EQ(map[1].rtpPayloadType, -1);

  // The list is replaced, not extended: three entries become one.
  getOptional("rtpMap", map, json::parse(R"({"rtpMap":[{"name":"only"}]})"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].name, "only");
}

TEST(ExternalModule, ConfigurationSurvivesTheWriteAndReread) {
  // An absent key and an explicit null are treated alike: neither is written, and both give the
  // text null. Empty or false values such as {}, "" and 0 are real configuration and must not be
  // dropped.
  const struct {
    const char* configuration;  // null: key absent
    bool written;
    const char* moduleText;
  } cases[] = {
      {nullptr, false, "null"},   {"null", false, "null"}, {"{}", true, "{}"},    {"[]", true, "[]"},
      {R"("")", true, R"("")"},  {"0", true, "0"},        {"false", true, "false"},
      {R"({"a":1})", true, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    // The comma belongs to the optional part, so the text stays valid JSON when the key is left
    // out.
    const std::string text = std::string(R"({"name":"n","file":"/lib/m.so")") +
                             (c.configuration ? std::string(R"(,"configuration":)") + c.configuration : "") + "}";
    SCOPED_TRACE(text);
    const ExternalModule module = readOf<ExternalModule>(text);
    const std::string written = writeOf(module);
    EXPECT_EQ(valueAt(written, "/configuration") != ABSENT, c.written);
    // The engine re-reads the written policy before it loads the module.
    EXPECT_EQ(readOf<ExternalModule>(written).configurationText(), c.moduleText);
  }
}

TEST(ExternalModule, ReaderResetsAnEarlierConfiguration) {
  ExternalModule module;
  // Without a reset, settings from an earlier module would be handed to the one being read now.
  module.configuration = json{{"old", 1}};
  from_json(json::parse(R"({"file":"f"})"), module);
  EXPECT_TRUE(module.configuration.is_null());
  expectGolden(module, R"({"file":"f","name":""})");
  expectEveryKeyTakesEveryKind<ExternalModule>({R"({"configuration":{"a":[1]},"file":"f","name":"n"})", true});
}

}  // namespace
