/*
 * Checks the networking section of the engine policy: its defaults, what odd input turns into, and
 * the exact text it writes. Much of the care goes to the held RTP profile, whose values depend on
 * whether the key was present in the text, so its expected values are taken from a constructed
 * profile and not typed in. A local helper turns that profile's text into extra rows for the table
 * of defaults. The later tests compare whole written texts, which catches a field that was
 * forgotten in a reset or a write.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// Rows for a held document's keys, all at the held document's constructed
// values; `storage` keeps the texts the rows point to.
void appendHeldDefaults(std::vector<KeyDefault>& table, std::deque<std::string>& storage, const std::string& prefix,
                        const std::string& heldText) {
  // Takes each leaf of the held text and adds a row for it under the prefix: the leaf
  // "/jitterMinMs" with prefix "/rtpProfile" becomes "/rtpProfile/jitterMinMs", paired with the
  // value found in heldText. A key added to the held document thus gets its row without a change
  // here.
  const auto pointers = leafPointers(nlohmann::json::parse(heldText));
  for (const auto& pointer : pointers) {
    // Rows hold bare pointers into these strings. push_back on a deque leaves existing elements
    // where they are, so `at` stays valid after the second push; in a vector, growth could move
    // the strings and leave the pointers dangling.
    storage.push_back(prefix + pointer);
    const char* at = storage.back().c_str();
    storage.push_back(valueAt(heldText, pointer));
    table.push_back({at, storage.back().c_str()});
  }
}

TEST(EnginePolicyNetworking, DefaultsKeepTheProfileConstructorValues) {
  std::vector<KeyDefault> table = {
      {"/defaultNic", R"("")"},
      {"/multicastRejoinSecs", "8"},
      {"/nexpostRtTestIntervalMs", "60000"},
      {"/logRtpJitterBufferStats", "false"},
      {"/preventMulticastFailover", "false"},
      {"/npUdpStreaming/enabled", "false"},
      {"/npUdpStreaming/port", "0"},
      {"/npUdpStreaming/keepaliveIntervalSecs", "15"},
      {"/npUdpStreaming/priority", "3"},
      {"/npUdpStreaming/ttl", "64"},
      {"/addressResolutionPolicy", "64"},
  };
  // Has to outlive the use of the table below, because the rows point into its strings.
  std::deque<std::string> storage;
  appendHeldDefaults(table, storage, "/rtpProfile", writeOf(RtpProfile{}));
  expectDefaults<EnginePolicyNetworking>(table);
  // The profile is read only when present: absent, it keeps its constructor's
  // values; present, the profile reader's.
  EXPECT_EQ(valueAt(writeOf(readOf<EnginePolicyNetworking>("{}")), "/rtpProfile"), writeOf(RtpProfile{}));
  // The two numbers are spelled out so that the difference stays visible: 100 ms comes from the
  // constructor when the key is absent, 20 ms from the profile's reader when the key is there,
  // even with an empty object.
  EXPECT_EQ(valueAt(writeOf(readOf<EnginePolicyNetworking>("{}")), "/rtpProfile/jitterMinMs"), "100");
  EXPECT_EQ(valueAt(writeOf(readOf<EnginePolicyNetworking>(R"({"rtpProfile":{}})")), "/rtpProfile/jitterMinMs"), "20");
}

// A section that is not an object, such as "on", reads as if it were empty. For the profile, being
// present counts more than being an object, so 5 still gives the reader's 20 and not 100. In the
// mixed row port takes true as 1, while priority, an enumeration, cuts 1.5 to 1 but ignores true
// in the row further up; the string "8" leaves ttl at 64.
TEST(EnginePolicyNetworking, OddValuesGiveDefaultsOrStayAsRead) {
  expectOddValues<EnginePolicyNetworking>({
      {R"({"npUdpStreaming":{"enabled":true}})", "/npUdpStreaming",
       R"({"enabled":true,"keepaliveIntervalSecs":15,"port":0,"priority":3,"ttl":64})"},
      {R"({"npUdpStreaming":"on"})", "/npUdpStreaming/enabled", "false"},
      {R"({"npUdpStreaming":{"priority":true}})", "/npUdpStreaming/priority", "3"},
      {R"({"npUdpStreaming":{"priority":-1}})", "/npUdpStreaming/priority", "4294967295"},
      {R"({"npUdpStreaming":{"priority":1.5,"ttl":"8","port":true}})", "/npUdpStreaming",
       R"({"enabled":false,"keepaliveIntervalSecs":15,"port":1,"priority":1,"ttl":64})"},
      {R"({"addressResolutionPolicy":"46"})", "/addressResolutionPolicy", "64"},
      {R"({"addressResolutionPolicy":46.7})", "/addressResolutionPolicy", "46"},
      {R"({"addressResolutionPolicy":5})", "/addressResolutionPolicy", "5"},
      {R"({"addressResolutionPolicy":true})", "/addressResolutionPolicy", "64"},
      {R"({"defaultNic":3})", "/defaultNic", R"("")"},
      {R"({"defaultNic":"lo"})", "/defaultNic", R"("lo")"},
      {R"({"multicastRejoinSecs":-1,"logRtpJitterBufferStats":1})", "/multicastRejoinSecs", "-1"},
      {R"({"multicastRejoinSecs":-1,"logRtpJitterBufferStats":1})", "/logRtpJitterBufferStats", "false"},
      {R"({"rtpProfile":{"jitterMinMs":40}})", "/rtpProfile/jitterMinMs", "40"},
      {R"({"rtpProfile":5})", "/rtpProfile/jitterMinMs", "20"},
  });
}

TEST(EnginePolicyNetworking, ReadingAUsedSectionForgetsEarlierValues) {
  EnginePolicyNetworking networking;
  networking.defaultNic = "eth9";
  networking.npUdpStreaming.enabled = true;
  networking.rtpProfile.jitterMinMs = 7;
  networking.addressResolutionPolicy = arpIpv4Only;
  // The profile is absent from this text, so its jitterMinMs must go from 7 back to the
  // constructor's 100, not to 20. Comparing the whole text with a fresh object that differs in one
  // field also covers the keys not set above.
  from_json(nlohmann::json::parse(R"({"multicastRejoinSecs":3})"), networking);
  EnginePolicyNetworking expected;
  expected.multicastRejoinSecs = 3;
  EXPECT_EQ(writeOf(networking), writeOf(expected));
}

TEST(EnginePolicyNetworking, WritesEveryKeyInByteOrder) {
  EnginePolicyNetworking networking;
  networking.defaultNic = "lo";
  networking.npUdpStreaming.enabled = true;
  networking.npUdpStreaming.priority = priSignaling;
  networking.addressResolutionPolicy = arpIpv4ThenIpv6;
  const std::string written = writeOf(networking);
  // The long profile text is cut off here and compared on its own below. If the key were missing,
  // find would give npos, substr would return the whole text and the comparison would fail on its
  // missing trailing comma.
  EXPECT_EQ(written.substr(0, written.find(R"("rtpProfile")")),
            R"({"addressResolutionPolicy":46,"defaultNic":"lo","logRtpJitterBufferStats":false,)"
            R"("multicastRejoinSecs":8,"nexpostRtTestIntervalMs":60000,"npUdpStreaming":{"enabled":true,)"
            R"("keepaliveIntervalSecs":15,"port":0,"priority":1,"ttl":64},"preventMulticastFailover":false,)");
  // Seven keys were matched before the profile and the profile is the eighth, so no further key
  // can have slipped in behind it.
  EXPECT_EQ(nlohmann::json::parse(written).size(), 8u);
  EXPECT_EQ(valueAt(written, "/rtpProfile"), writeOf(RtpProfile{}));
  // Written and read again, the profile is present and so stays as written.
  EXPECT_EQ(writeOf(readOf<EnginePolicyNetworking>(written)), written);

  EngineNetworkingNpUdpStreaming streaming;
  streaming.ttl = 9;
  // On this nested type the call changes neither the flag nor the fields: ttl stays 9. That
  // differs from the watchdog settings, which go back to their defaults on the same call.
  streaming.initForDocumenting();
  EXPECT_FALSE(streaming.isDocumenting());
  EXPECT_EQ(streaming.ttl, 9);
  expectEveryKeyTakesEveryKind<EnginePolicyNetworking>({"", true});
}

}  // namespace
