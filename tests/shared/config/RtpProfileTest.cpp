/*
 * Pins how RtpProfile turns into JSON and back: its defaults, its treatment of odd input and the
 * exact text it writes. The tables pair an input text with a JSON pointer and the value expected
 * there after a read and a write.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

TEST(RtpProfile, ConstructorAndReaderDefaults) {
  // Rows with one value expect it from both the constructor and a read that finds no key. The
  // jitterMinMs row has two because they differ: 100 when constructed, 20 when read.
  expectDefaults<RtpProfile>({
      {"/mode", "0"},
      {"/jitterMaxMs", "10000"},
      {"/jitterMinMs", "100", "20"},
      {"/jitterMaxFactor", "8"},
      {"/latePacketSequenceRange", "5"},
      {"/latePacketTimestampRangeMs", "2000"},
      {"/jitterTrimPercentage", "10"},
      {"/jitterUnderrunReductionThresholdMs", "1500"},
      {"/jitterUnderrunReductionAger", "100"},
      {"/jitterForceTrimAtMs", "0"},
      {"/jitterMaxTrimMs", "250"},
      {"/jitterMaxExceededClipPerc", "10"},
      {"/jitterMaxExceededClipHangMs", "1500"},
      {"/inboundProcessorInactivityMs", "500"},
      {"/rtcpPresenceTimeoutMs", "45000"},
      {"/zombieLifetimeMs", "15000"},
      {"/signalledInboundProcessorInactivityMs", "2000"},
  });
  // Not an object: every reader default.
  EXPECT_EQ(valueAt(writeOf(readOf<RtpProfile>("[1]")), "/jitterMinMs"), "20");
}

TEST(RtpProfile, SignalledInactivityFollowsTheInactivityJustRead) {
  // The signalled default is four times the inactivity from the same text, so 300 gives 1200,
  // unless the key is given itself, as with 700. The string "300" is ignored, which leaves 500 and
  // therefore 2000. 536870911 is the largest input whose fourfold, 2147483644, still fits in 32
  // bits.
  expectOddValues<RtpProfile>({
      {R"({"inboundProcessorInactivityMs":300})", "/signalledInboundProcessorInactivityMs", "1200"},
      {R"({"inboundProcessorInactivityMs":300,"signalledInboundProcessorInactivityMs":700})",
       "/signalledInboundProcessorInactivityMs", "700"},
      {R"({"inboundProcessorInactivityMs":"300"})", "/inboundProcessorInactivityMs", "500"},
      {R"({"inboundProcessorInactivityMs":"300"})", "/signalledInboundProcessorInactivityMs", "2000"},
      // Four times a large value saturates instead of overflowing.
      {R"({"inboundProcessorInactivityMs":1000000000})", "/signalledInboundProcessorInactivityMs", "2147483647"},
      {R"({"inboundProcessorInactivityMs":-1000000000})", "/signalledInboundProcessorInactivityMs", "-2147483648"},
      {R"({"inboundProcessorInactivityMs":536870911})", "/signalledInboundProcessorInactivityMs", "2147483644"},
  });
}

TEST(RtpProfile, ModeIsAnUnsignedEnumeration) {
  // Numbers are converted without a range check: 2.7 is cut to 2, 9 stays, and -1 wraps to
  // 4294967295. A boolean or a string does not count as a number and leaves 0.
  expectOddValues<RtpProfile>({
      {R"({"mode":true})", "/mode", "0"},
      {R"({"mode":2.7})", "/mode", "2"},
      {R"({"mode":"2"})", "/mode", "0"},
      {R"({"mode":-1})", "/mode", "4294967295"},
      {R"({"mode":9})", "/mode", "9"},
  });
}

TEST(RtpProfile, WritesAllSeventeenMembersSorted) {
  RtpProfile profile;
  profile.mode = RtpProfile::jmReleaseOnTxEnd;
  profile.rtcpPresenceTimeoutMs = 30000;
  // jitterMinMs is 100 here because the profile was constructed and never read.
  expectGolden(profile,
               R"({"inboundProcessorInactivityMs":500,"jitterForceTrimAtMs":0,"jitterMaxExceededClipHangMs":1500,)"
               R"("jitterMaxExceededClipPerc":10,"jitterMaxFactor":8,"jitterMaxMs":10000,"jitterMaxTrimMs":250,)"
               R"("jitterMinMs":100,"jitterTrimPercentage":10,"jitterUnderrunReductionAger":100,)"
               R"("jitterUnderrunReductionThresholdMs":1500,"latePacketSequenceRange":5,)"
               R"("latePacketTimestampRangeMs":2000,"mode":2,"rtcpPresenceTimeoutMs":30000,)"
               R"("signalledInboundProcessorInactivityMs":2000,"zombieLifetimeMs":15000})");
  // The count fails when a member is added to the writer, as a reminder to extend the tables
  // above.
  EXPECT_EQ(nlohmann::json::parse(writeOf(profile)).size(), 17u);
  expectEveryKeyTakesEveryKind<RtpProfile>({"", true});
}

}  // namespace
