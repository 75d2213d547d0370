/*
 * Checks the discovery settings: one section per discovery method, each read leniently and written
 * in full. Two sections, ssdp and sap, replace an empty address or unset port with their usual
 * multicast or broadcast values, but only while being read. A freshly made object therefore writes
 * differently from one read from an empty section. The tests go from single sections to the
 * enclosing document, where an absent section stays at plain defaults, and end with writing and
 * reading again.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentRereadChecks.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

TEST(DiscoveryConfiguration, SectionDefaultsAndTheAddressFixUps) {
  // Where a row has a third value, the second is what a fresh object holds and the third is what
  // reading an empty object gives. Here the port is 0 at first and 1900 after the read.
  expectDefaults<DiscoverySsdp>({
      {"/enabled", "false"},
      {"/interfaceName", R"("")"},
      {"/address/address", R"("")", R"("255.255.255.255")"},
      {"/address/port", "0", "1900"},
      {"/searchTerms", "[]"},
      {"/ageTimeoutMs", "30000"},
      {"/advertising/enabled", "false"},
      {"/advertising/intervalMs", "20000"},
      {"/advertising/alwaysAdvertise", "false"},
  });
  expectDefaults<DiscoverySap>({
      {"/enabled", "false"},
      {"/interfaceName", R"("")"},
      {"/address/address", R"("")", R"("224.2.127.254")"},
      {"/address/port", "0", "9875"},
      {"/ageTimeoutMs", "30000"},
      {"/advertising/enabled", "false"},
      {"/advertising/intervalMs", "20000"},
      {"/advertising/alwaysAdvertise", "false"},
  });
  // These rows have no third value: this section has an address too, but reading leaves it empty
  // with port 0.
  expectDefaults<DiscoveryCistech>({
      {"/enabled", "false"},
      {"/interfaceName", R"("")"},
      {"/address/address", R"("")"},
      {"/address/port", "0"},
      {"/ageTimeoutMs", "30000"},
  });
  expectDefaults<DiscoveryTrellisware>(
      {{"/enabled", "false"}, {"/security/certificate", R"("")"}, {"/security/key", R"("")"}});
  // The whole text is compared because this section holds a Tls document, whose own defaults are
  // taken from a fresh Tls and not spelled out here.
  const std::string corsano = writeOf(readOf<DiscoveryCorsano>("{}"));
  EXPECT_EQ(corsano, writeOf(DiscoveryCorsano{}));
  EXPECT_EQ(valueAt(corsano, "/tls"), writeOf(Tls{}));
  EXPECT_EQ(valueAt(corsano, "/security"), R"({"certificate":"","key":""})");
  // Compares the characters; a plain equality check would compare the two pointers.
  EXPECT_STREQ(DiscoveryTrellisware::DNS_SD_SERVICE_TYPE, "_cheetahs._tcp");
}

TEST(DiscoveryConfiguration, FixUpsApplyOnlyToSectionsThatArePresent) {
  const std::string emptyAddress = R"({"address":"","port":0})";
  // Address and port are filled in separately, so a given address keeps its value and only the
  // port becomes 1900. A port of 0 or -5 is replaced, while 5000 and even 70000 are left alone, as
  // no upper limit is applied.
  expectOddValues<DiscoveryConfiguration>({
      {"{}", "/ssdp/address", emptyAddress.c_str()},
      {"{}", "/sap/address", emptyAddress.c_str()},
      {R"({"ssdp":{}})", "/ssdp/address", R"({"address":"255.255.255.255","port":1900})"},
      {R"({"ssdp":{}})", "/sap/address", emptyAddress.c_str()},
      {R"({"sap":{}})", "/sap/address", R"({"address":"224.2.127.254","port":9875})"},
      {R"({"cistech":{}})", "/cistech/address", emptyAddress.c_str()},
      // A section that is not an object reads as defaults, fixed up.
      {R"({"ssdp":"on"})", "/ssdp/address", R"({"address":"255.255.255.255","port":1900})"},
      {R"({"ssdp":{"address":{"address":"239.255.255.250"}}})", "/ssdp/address",
       R"({"address":"239.255.255.250","port":1900})"},
      {R"({"ssdp":{"address":{"port":-5}}})", "/ssdp/address/port", "1900"},
      {R"({"sap":{"address":{"port":-5}}})", "/sap/address", R"({"address":"224.2.127.254","port":9875})"},
      {R"({"sap":{"address":{"address":"239.1.1.1","port":5000}}})", "/sap/address",
       R"({"address":"239.1.1.1","port":5000})"},
      {R"({"sap":{"address":{"port":70000}}})", "/sap/address/port", "70000"},
  });
}

TEST(DiscoveryConfiguration, OddValuesGiveDefaults) {
  // A bad value costs only its own key: a numeric interfaceName becomes empty while the tls and
  // security values next to it are read. Inside searchTerms the unit is the whole list, so ["a",2]
  // gives an empty list and not just "a".
  expectOddValues<DiscoveryConfiguration>({
      {R"({"corsano":{"enabled":true,"interfaceName":5,"tls":{"verifyPeers":false},"security":{"key":"K"}}})",
       "/corsano/enabled", "true"},
      {R"({"corsano":{"enabled":true,"interfaceName":5,"tls":{"verifyPeers":false},"security":{"key":"K"}}})",
       "/corsano/interfaceName", R"("")"},
      {R"({"corsano":{"enabled":true,"interfaceName":5,"tls":{"verifyPeers":false},"security":{"key":"K"}}})",
       "/corsano/tls/verifyPeers", "false"},
      {R"({"corsano":{"enabled":true,"interfaceName":5,"tls":{"verifyPeers":false},"security":{"key":"K"}}})",
       "/corsano/security/key", R"("K")"},
      {R"({"corsano":{"tls":"x"}})", "/corsano/tls/verifyPeers", "true"},
      {R"({"ssdp":{"searchTerms":["a",2],"ageTimeoutMs":"1","enabled":1}})", "/ssdp/searchTerms", "[]"},
      {R"({"ssdp":{"searchTerms":["a",2],"ageTimeoutMs":"1","enabled":1}})", "/ssdp/ageTimeoutMs", "30000"},
      {R"({"ssdp":{"searchTerms":["a",2],"ageTimeoutMs":"1","enabled":1}})", "/ssdp/enabled", "false"},
      {R"({"ssdp":{"searchTerms":["urn:x"],"interfaceName":"lo"}})", "/ssdp/searchTerms", R"(["urn:x"])"},
      {R"({"ssdp":{"searchTerms":["urn:x"],"interfaceName":"lo"}})", "/ssdp/interfaceName", R"("lo")"},
      {R"({"sap":{"advertising":{"enabled":true},"ageTimeoutMs":1000}})", "/sap/advertising",
       R"({"alwaysAdvertise":false,"enabled":true,"intervalMs":20000})"},
      {R"({"sap":{"advertising":{"enabled":true},"ageTimeoutMs":1000}})", "/sap/ageTimeoutMs", "1000"},
      {R"({"trellisware":{"enabled":true,"security":{"certificate":"@certstore://t"}}})", "/trellisware",
       R"({"enabled":true,"security":{"certificate":"@certstore://t","key":""}})"},
  });
}

TEST(DiscoveryConfiguration, ReadingForgetsSectionsThatAreAbsent) {
  DiscoveryConfiguration discovery;
  // Fills two sections, including nested keys, so that the second read, which names neither of
  // them, has something to forget.
  from_json(nlohmann::json::parse(
                R"({"trellisware":{"enabled":true,"security":{"key":"K"}},"corsano":{"security":{"key":"C"}}})"),
            discovery);
  ASSERT_TRUE(discovery.trellisware.enabled);
  // This member comes from the base class and is no part of the JSON, so the next read must leave
  // it as it is.
  discovery.attached = "app";
  from_json(nlohmann::json::parse(R"({"cistech":{"enabled":true}})"), discovery);
  EXPECT_FALSE(discovery.trellisware.enabled);
  EXPECT_EQ(discovery.trellisware.security.key, "");
  EXPECT_EQ(discovery.corsano.security.key, "");
  EXPECT_TRUE(discovery.cistech.enabled);
  EXPECT_EQ(discovery.attached, "app");
  // The texts match only if clear() also resets cistech, which the last read had enabled.
  discovery.clear();
  EXPECT_EQ(writeOf(discovery), writeOf(DiscoveryConfiguration{}));
}

TEST(DiscoveryConfiguration, WritesEveryKeyInByteOrder) {
  const std::string written = writeOf(DiscoveryConfiguration{});
  std::vector<std::string> keys;
  const nlohmann::json parsed = nlohmann::json::parse(written);
  // Walking a parsed object yields its keys in sorted order, so the expected names are listed
  // alphabetically.
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cistech", "corsano", "sap", "ssdp", "trellisware"}));
  EXPECT_EQ(valueAt(written, "/cistech"), R"({"address":{"address":"","port":0},"ageTimeoutMs":30000,)"
                                          R"("enabled":false,"interfaceName":""})");
  EXPECT_EQ(valueAt(written, "/ssdp"), R"({"address":{"address":"","port":0},"advertising":{"alwaysAdvertise":false,)"
                                       R"("enabled":false,"intervalMs":20000},"ageTimeoutMs":30000,"enabled":false,)"
                                       R"("interfaceName":"","searchTerms":[]})");
  EXPECT_EQ(valueAt(written, "/sap"), R"({"address":{"address":"","port":0},"advertising":{"alwaysAdvertise":false,)"
                                      R"("enabled":false,"intervalMs":20000},"ageTimeoutMs":30000,"enabled":false,)"
                                      R"("interfaceName":""})");
  // The tls part is taken from a fresh Tls, so a change to its defaults needs no edit here.
  EXPECT_EQ(valueAt(written, "/corsano"),
            R"({"enabled":false,"interfaceName":"","security":{"certificate":"","key":""},"tls":)" + writeOf(Tls{}) +
                "}");
  EXPECT_EQ(valueAt(written, "/trellisware"), R"({"enabled":false,"security":{"certificate":"","key":""}})");
  // A section written with an empty address is fixed up when read again, so
  // the text settles on the second write.
  std::vector<std::string> pointers = allPointers(nlohmann::json::parse(written));
  // The empty pointer stands for the document itself, so replacing the whole text is tried as well
  // as replacing single values.
  pointers.insert(pointers.begin(), "");
  // The starting text has the ssdp port as 0; reading it gives 1900, which is written and then
  // read back unchanged. Comparing with the first text would therefore fail even for correct
  // input, so stability is only expected from the second write.
  expectEveryKindStableFromSecondWrite<DiscoveryConfiguration>(written, pointers);
}

}  // namespace
