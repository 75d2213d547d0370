/*
 * Pins how a transmit request is read from JSON and written back. Tables feed in odd values and
 * compare one place in the rewritten document, so they show conversion on reading and layout on
 * writing together. The second test fills the fields by hand, then checks that a successful read
 * replaces the whole object and a failed one changes nothing.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// Compact text with the keys in alphabetical order. It is compared as a whole, so adding or
// renaming a written key means changing it here.
const char* const DEFAULT_REQUEST =
    R"({"alias":"","aliasSpecializer":0,"audioUri":{"repeatCount":0,"uri":""},"flags":0,"includeNodeId":false,)"
    R"("muted":false,"priority":0,"receiverRxMuteForAliasSpecializer":false,"subchannelTag":0,"txId":0})";

TEST(AdvancedTxParams, DefaultsAndNarrowing) {
  EXPECT_EQ(writeOf(readOf<AdvancedTxParams>("{}")), DEFAULT_REQUEST);
  // Each row holds the input, a JSON pointer and the value expected there; an empty pointer means
  // the whole document. Numbers lose their fraction and then wrap to the field's width: priority
  // 300 becomes 300 - 256 = 44, and aliasSpecializer 70000 becomes 70000 - 65536 = 4464. Priority
  // takes true as 1, but the boolean fields don't take 1 as true.
  expectOddValues<AdvancedTxParams>({
      {R"({"priority":300})", "/priority", "44"},
      {R"({"priority":-1})", "/priority", "255"},
      {R"({"priority":true})", "/priority", "1"},
      {R"({"priority":255.9})", "/priority", "255"},
      {R"({"priority":"7"})", "/priority", "0"},
      {R"({"txId":-1})", "/txId", "4294967295"},
      {R"({"flags":65537,"subchannelTag":-1,"aliasSpecializer":70000})", "/flags", "1"},
      {R"({"flags":65537,"subchannelTag":-1,"aliasSpecializer":70000})", "/subchannelTag", "65535"},
      {R"({"flags":65537,"subchannelTag":-1,"aliasSpecializer":70000})", "/aliasSpecializer", "4464"},
      {R"({"includeNodeId":1,"muted":"true","alias":["A"]})", "", DEFAULT_REQUEST},
      {R"({"audioUri":"x"})", "/audioUri", R"({"repeatCount":0,"uri":""})"},
      {R"({"audioUri":5})", "/audioUri", R"({"repeatCount":0,"uri":""})"},
      {R"({"audioUri":{"uri":"file:///tmp/a.wav","repeatCount":-1}})", "/audioUri",
       R"({"repeatCount":-1,"uri":"file:///tmp/a.wav"})"},
      {R"({"audioUri":{"uri":7,"repeatCount":"2"}})", "/audioUri", R"({"repeatCount":0,"uri":""})"},
      {"[1]", "", DEFAULT_REQUEST},
  });
  // The refusal of a mute request without a specializer is the group's.
  const AdvancedTxParams mute =
      readOf<AdvancedTxParams>(R"({"alias":"UNIT","receiverRxMuteForAliasSpecializer":true})");
  EXPECT_TRUE(mute.receiverRxMuteForAliasSpecializer);
  // Reading doesn't check one field against another, so the flag may be set while the specializer
  // is still zero.
  EXPECT_EQ(mute.aliasSpecializer, 0);
  expectEveryKeyTakesEveryKind<AdvancedTxParams>({"", true});
}

TEST(AdvancedTxParams, WrittenWithoutEnvelopeAndReadBackWhole) {
  AdvancedTxParams request;
  // 0x8001 is 32769 in the golden text; the top bit would make it negative if the field were a
  // signed 16-bit one.
  request.flags = 0x8001;
  request.priority = 255;
  request.subchannelTag = 9;
  request.includeNodeId = true;
  request.alias = "UNIT-7";
  request.muted = true;
  request.txId = 4294967295u;
  request.audioUri.uri = "/tmp/a.wav";
  request.audioUri.repeatCount = 3;
  request.aliasSpecializer = 65535;
  request.receiverRxMuteForAliasSpecializer = true;
  expectGolden(request, R"({"alias":"UNIT-7","aliasSpecializer":65535,"audioUri":{"repeatCount":3,"uri":"/tmp/a.wav"},)"
                        R"("flags":32769,"includeNodeId":true,"muted":true,"priority":255,)"
                        R"("receiverRxMuteForAliasSpecializer":true,"subchannelTag":9,"txId":4294967295})");

  AdvancedTxParams reused = request;
  ASSERT_TRUE(reused.deserialize(R"({"priority":1})"));
  // The new text has no audioUri, so the value copied from request must be gone.
  EXPECT_EQ(reused.audioUri.uri, "") << "a read never keeps an earlier value";
  EXPECT_FALSE(reused.deserialize("{\"priority\":"));
  // The cut-off text already named priority, yet the 1 from the last good read stays.
  EXPECT_EQ(reused.priority, 1);

  request.initForDocumenting();
  EXPECT_FALSE(request.isDocumenting());
  // For this type initForDocumenting leaves the filled-in values as they were.
  EXPECT_EQ(request.priority, 255);
}

}  // namespace
