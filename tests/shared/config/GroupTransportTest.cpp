/*
 * Checks the settings that shape how a group's packets travel: application transport, impairment,
 * capture, payload type translation and priority translation. Simple documents go through the
 * shared default and odd-value checks. Priority translation is tested apart, because its addresses
 * are required and a missing one ends the read partway. The last test covers the arithmetic that
 * turns an impairment percentage into a decision for each draw.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

namespace {

TEST(GroupTransport, DefaultsOfEachSettingsDocument) {
  expectDefaults<GroupAppTransport>({{"/enabled", "false"}, {"/id", R"("")"}});
  expectDefaults<TransportImpairment>({{"/applicationPercentage", "0"}, {"/jitterMs", "0"}, {"/lossPercentage", "0"}});
  expectDefaults<PacketCapturer>({{"/enabled", "false"}, {"/maxMb", "10"}, {"/filePrefix", R"("")"}});
  expectDefaults<RtpPayloadTypeTranslation>({{"/external", "0"}, {"/halvex", "0"}});
  // This type can't be read from an empty object, as both addresses are required, so its defaults
  // are checked against a text that has rx and tx as empty objects.
  expectDefaults<GroupPriorityTranslation>(
      {{"/rx/address", R"("")"}, {"/rx/port", "0"}, {"/tx/address", R"("")"}, {"/tx/port", "0"}, {"/priority", "0"}},
      R"({"rx":{},"tx":{}})");
}

TEST(GroupTransport, OddValues) {
  expectOddValues<GroupAppTransport>({{R"({"enabled":true})", "", R"({"enabled":true,"id":""})"}});
  expectOddValues<PacketCapturer>({
      {R"({"maxMb":-1})", "/maxMb", "4294967295"},
      {R"({"maxMb":0,"enabled":true,"filePrefix":"cap"})", "", R"({"enabled":true,"filePrefix":"cap","maxMb":0})"},
  });
  // A string is not taken as a number, so "96" gives 0 while the other member is still read. Too
  // large an integer wraps to 16 bits: 65632 - 65536 = 96. A bare 7 as the whole document yields
  // the defaults.
  expectOddValues<RtpPayloadTypeTranslation>({
      {R"({"external":"96","halvex":118})", "", R"({"external":0,"halvex":118})"},
      {R"({"external":96})", "", R"({"external":96,"halvex":0})"},
      {R"({"external":65632})", "/external", "96"},
      {"7", "", R"({"external":0,"halvex":0})"},
  });
  expectEveryKeyTakesEveryKind<GroupAppTransport>({"", true});
  expectEveryKeyTakesEveryKind<TransportImpairment>({"", true});
  expectEveryKeyTakesEveryKind<PacketCapturer>({"", true});
  expectEveryKeyTakesEveryKind<RtpPayloadTypeTranslation>({"", true});
}

// The order of reading is rx, tx, priority, and whatever was read before the gap stays. Without rx
// nothing is taken; with rx but no tx, rx is kept and priority remains 0 although the text says 5.
TEST(GroupPriorityTranslation, ReadingStopsAtTheFirstMissingAddress) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {R"({"tx":{"address":"239.1.1.1","port":2},"priority":5})",
       R"({"priority":0,"rx":{"address":"","port":0},"tx":{"address":"","port":0}})"},
      {R"({"rx":{"address":"239.1.1.1","port":1},"priority":5})",
       R"({"priority":0,"rx":{"address":"239.1.1.1","port":1},"tx":{"address":"","port":0}})"},
      {R"({"rx":{"address":"a","port":1},"tx":{"address":"b","port":2},"priority":5})",
       R"({"priority":5,"rx":{"address":"a","port":1},"tx":{"address":"b","port":2}})"},
  };
  for (const auto& c : cases) {
    GroupPriorityTranslation translation;
    // Reads through an enclosing document because getOptional absorbs the failure, which leaves
    // the partly read object available for inspection.
    getOptional("priorityTranslation", translation, json{{"priorityTranslation", json::parse(c.text)}});
    EXPECT_EQ(writeOf(translation), c.written) << c.text;
  }
}

// Runs through the draws 0 to 99 once and counts the selected ones, each true adding 1. The count
// must equal the percentage exactly, so 1 selects a single draw, and out-of-range settings are
// clamped: -5 selects none and 150 selects all 100.
TEST(TransportImpairment, PercentageSelectsExactlyThatShareOfDraws) {
  for (int32_t percentage : {-5, 0, 1, 50, 99, 100, 150}) {
    int selected = 0;
    for (uint32_t draw = 0; draw < 100; ++draw) selected += TransportImpairment::isDrawBelow(draw, percentage);
    EXPECT_EQ(selected, std::max(0, std::min(100, percentage))) << percentage;
  }
}

}  // namespace
