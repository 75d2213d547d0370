/*
 * Checks that a discovered service reads leniently and writes every key, and that a discovered
 * group writes every key. The service goes through defaults, odd input and exact text in turn, and
 * is finally read into an object already in use. The shared harness helpers do the reading,
 * writing and comparing.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// Serves both as the text of a fresh object and as the result of reading keys of the wrong kind,
// so the two must agree.
const char* const DEFAULT_SERVICE =
    R"({"address":{"address":"","port":0},"configurationVersion":0,"id":"","name":"","type":"","uri":""})";

TEST(PlatformDiscoveredService, LenientReadAndFullWrite) {
  expectDefaults<PlatformDiscoveredService>({{"/id", R"("")"},
                                             {"/type", R"("")"},
                                             {"/name", R"("")"},
                                             {"/address/address", R"("")"},
                                             {"/address/port", "0"},
                                             {"/uri", R"("")"},
                                             {"/configurationVersion", "0"}});
  // Each row gives an input, a JSON pointer and the text expected there; an empty pointer means
  // the whole document. Keys fall back one by one: the port "80" becomes 0 while the address
  // beside it is kept.
  expectOddValues<PlatformDiscoveredService>({
      {R"({"address":"x"})", "/address", R"({"address":"","port":0})"},
      {R"({"address":{"address":"10.0.0.5","port":"80"}})", "/address", R"({"address":"10.0.0.5","port":0})"},
      {R"({"configurationVersion":-1})", "/configurationVersion", "4294967295"},
      {R"({"configurationVersion":"x"})", "/configurationVersion", "0"},
      {R"({"configurationVersion":true})", "/configurationVersion", "1"},
      {R"({"id":1,"type":null,"name":[],"uri":{}})", "", DEFAULT_SERVICE},
  });
  EXPECT_EQ(writeOf(PlatformDiscoveredService{}), DEFAULT_SERVICE);

  PlatformDiscoveredService ssdp;
  ssdp.id = "CORSANO-1";
  ssdp.type = "_vktcorsanocore._tcp";
  ssdp.name = "SSDP Device";
  ssdp.uri = "https://10.0.0.5/config.json";
  // The largest 32-bit unsigned value must be written as it is, not as -1.
  ssdp.configurationVersion = 4294967295u;
  expectGolden(ssdp, R"({"address":{"address":"","port":0},"configurationVersion":4294967295,"id":"CORSANO-1",)"
                     R"("name":"SSDP Device","type":"_vktcorsanocore._tcp","uri":"https://10.0.0.5/config.json"})");

  // The copy has every key but the address set, so values left over after reading only "id" would
  // show in the text.
  PlatformDiscoveredService reused = ssdp;
  ASSERT_TRUE(reused.deserialize(R"({"id":"other"})"));
  EXPECT_EQ(writeOf(reused), R"({"address":{"address":"","port":0},"configurationVersion":0,"id":"other",)"
                             R"("name":"","type":"","uri":""})");
  // Unfinished text fails before anything is cleared, so the id from the previous read remains.
  EXPECT_FALSE(reused.deserialize("{"));
  EXPECT_EQ(reused.id, "other");
  expectEveryKeyTakesEveryKind<PlatformDiscoveredService>({"", true});
}

TEST(HalvexDiscoveredGroup, WritesAllFourKeys) {
  EXPECT_EQ(writeOf(HalvexDiscoveredGroup{}),
            R"({"id":"","rx":{"address":"","port":0},"tx":{"address":"","port":0},"type":0})");
  // tx is left unset to show that it is still written, with an empty address and port 0.
  HalvexDiscoveredGroup group;
  group.id = "2A7C";
  group.type = 1;
  group.rx.address = "239.42.43.44";
  group.rx.port = 7000;
  EXPECT_EQ(group.serialize(-1),
            R"({"id":"2A7C","rx":{"address":"239.42.43.44","port":7000},"tx":{"address":"","port":0},"type":1})");
}

}  // namespace
