/*
 * Checks the small settings documents for audio, gating, presence, timeline, ranger packets and
 * sources, each read on its own without a group around it. For each type the tests compare
 * defaults, then a few values of unexpected kind or range, then hand the type to the harness to
 * vary every key. Source gets extra tests because it also holds binary copies of its strings,
 * which exist only in memory.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

namespace {

// A row with a third text names a value that differs between a constructed object and one read
// from JSON that lacks the key: format is 0 when constructed but 1 when read, and hangTimerSecs is
// -1 or 11. Expected values are JSON text, so an empty string appears as two quote characters.
TEST(GroupMedia, DefaultsOfEachSettingsDocument) {
  expectDefaults<Audio>({{"/enabled", "true"},
                         {"/inputId", "0"},
                         {"/inputGain", "0"},
                         {"/outputId", "0"},
                         {"/outputGain", "0"},
                         {"/outputLevelLeft", "100"},
                         {"/outputLevelRight", "100"},
                         {"/outputMuted", "false"}});
  expectDefaults<AudioGate>({{"/enabled", "false"},
                             {"/useVad", "false"},
                             {"/hangMs", "1500"},
                             {"/windowMin", "25"},
                             {"/windowMax", "125"},
                             {"/coefficient", "1.75"}});
  expectDefaults<Presence>(
      {{"/format", "0", "1"}, {"/intervalSecs", "30"}, {"/listenOnly", "false"}, {"/minIntervalSecs", "5"}});
  expectDefaults<GroupTimeline>({{"/enabled", "true"}, {"/maxAudioTimeMs", "30000"}, {"/recordAudio", "true"}});
  expectDefaults<RangerPackets>({{"/hangTimerSecs", "-1", "11"}, {"/count", "5"}});
  expectDefaults<Source>({{"/nodeId", R"("")"}, {"/alias", R"("")"}});
}

TEST(GroupMedia, OddValues) {
  // The coefficient is floating point, so the integer 2 is written as 2.0. An integer of -1 wraps
  // to 4294967295, but 1.5e10, a floating value beyond the 32-bit range, is rejected and leaves
  // the default 125.
  expectOddValues<AudioGate>({
      {R"({"coefficient":2})", "/coefficient", "2.0"},
      {R"({"coefficient":true})", "/coefficient", "1.75"},
      {R"({"hangMs":-1})", "/hangMs", "4294967295"},
      {R"({"windowMax":1.5e10})", "/windowMax", "125"},
  });
  // A value of the wrong kind falls back to the reader's default 1, not to the constructor's 0;
  // only a real number 0 selects 0.
  expectOddValues<Presence>({
      {R"({"format":"0"})", "/format", "1"},
      {R"({"format":0})", "/format", "0"},
      {R"({"format":true})", "/format", "1"},
  });
  // An empty path compares the whole document, which shows that the bad hangTimerSecs doesn't stop
  // count from being read.
  expectOddValues<RangerPackets>({
      {R"({"hangTimerSecs":"x","count":0})", "", R"({"count":0,"hangTimerSecs":11})"},
      {R"({"hangTimerSecs":0})", "/hangTimerSecs", "0"},
  });
  expectOddValues<Audio>({{R"({"outputLevelLeft":50.5,"outputMuted":"yes"})", "", R"({"enabled":true,"inputGain":0,"inputId":0,"outputGain":0,"outputId":0,"outputLevelLeft":50,"outputLevelRight":100,"outputMuted":false})"}});
  expectEveryKeyTakesEveryKind<Audio>({"", true});
  expectEveryKeyTakesEveryKind<AudioGate>({"", true});
  expectEveryKeyTakesEveryKind<Presence>({"", true});
  expectEveryKeyTakesEveryKind<GroupTimeline>({"", true});
  expectEveryKeyTakesEveryKind<RangerPackets>({"", true});
}

// The byte forms are filled with junk first, so that the zeros found after the read can only come
// from the read itself. Stale bytes would otherwise describe an earlier source than the strings
// do.
TEST(Source, BinaryFormsAreResetByReadsAndNeverWritten) {
  Source source;
  std::memset(source.nodeIdBytes.bytes, 0xAB, sizeof source.nodeIdBytes.bytes);
  std::memset(source.aliasBytes.text, 'x', sizeof source.aliasBytes.text);
  from_json(json::parse(R"({"alias":"A"})"), source);
  const _HalvexNodeId_t zeroId{};
  const _HalvexAlias_t zeroAlias{};
  // Compares the full buffers, so junk left behind a terminating zero would be noticed too.
  EXPECT_EQ(std::memcmp(&source.nodeIdBytes, &zeroId, sizeof zeroId), 0);
  EXPECT_EQ(std::memcmp(&source.aliasBytes, &zeroAlias, sizeof zeroAlias), 0);
  EXPECT_EQ(source.alias, "A");
  expectGolden(source, R"({"alias":"A","nodeId":""})");

  // These two types ignore the request, and their documenting state stays false.
  source.initForDocumenting();
  EXPECT_FALSE(source.isDocumenting());
  RangerPackets ranger;
  ranger.initForDocumenting();
  EXPECT_FALSE(ranger.isDocumenting());
  expectEveryKeyTakesEveryKind<Source>({"", true});
}

// The 5 becomes an empty entry instead of being skipped, so later elements keep their positions.
// In the last element nodeId has the wrong kind and is left empty.
TEST(Source, IgnoreListTakesNonObjectElementsAsEmptyEntries) {
  std::vector<Source> sources;
  getOptional("ignoreSources", sources, json::parse(R"({"ignoreSources":[{"alias":"A"},5,{"nodeId":7}]})"));
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].alias, "A");
  EXPECT_EQ(sources[1].alias, "");
  EXPECT_EQ(sources[2].nodeId, "");
}

}  // namespace
