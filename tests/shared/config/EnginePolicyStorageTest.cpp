/*
 * Covers the policy sections for certificates, logging, timelines and the database. Each gets its
 * defaults and odd inputs checked through harness tables, and some are also filled, read over and
 * compared, to show that nothing from an earlier read stays behind. That matters most for the key
 * material, which must not outlive a new document. A last test fixes the written texts and then
 * puts values of every kind through all four readers, which must not fail on any of them.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

TEST(EnginePolicySecurity, ReadingNeverKeepsAnEarlierKey) {
  expectDefaults<EnginePolicySecurity>(
      {{"/certificate/certificate", R"("")"}, {"/certificate/key", R"("")"}, {"/caCertificates", "[]"}});
  expectOddValues<EnginePolicySecurity>({
      {R"({"certificate":{"key":"K"}})", "/certificate", R"({"certificate":"","key":"K"})"},
      {R"({"caCertificates":"x"})", "/caCertificates", "[]"},
      {R"({"caCertificates":["a",1]})", "/caCertificates", "[]"},
      {R"({"caCertificates":["a","@file:///ca.pem"]})", "/caCertificates", R"(["a","@file:///ca.pem"])"},
  });

  EnginePolicySecurity security;
  from_json(nlohmann::json::parse(R"({"certificate":{"key":"K"},"caCertificates":["ca"]})"), security);
  // Confirms that the first read really stored the key. Without it the checks for empty values
  // below would also pass with a reader that stores nothing.
  ASSERT_EQ(security.certificate.key, "K");
  // The text has no key this section knows, and that must be enough to clear the certificate, its
  // key and the list.
  from_json(nlohmann::json::parse(R"({"other":1})"), security);
  EXPECT_EQ(security.certificate.key, "");
  EXPECT_EQ(security.certificate.certificate, "");
  EXPECT_TRUE(security.caCertificates.empty());
}

TEST(EnginePolicyLogging, DefaultsAndOddValues) {
  expectDefaults<EnginePolicyLogging>({{"/maxLevel", "4"}, {"/enableSyslog", "false"}});
  // The empty pointer in the middle row stands for the whole document, so that row checks both
  // keys at once and that 2.5 is cut to 2.
  expectOddValues<EnginePolicyLogging>({
      {R"({"enableSyslog":"yes"})", "/enableSyslog", "false"},
      {R"({"enableSyslog":true,"maxLevel":2.5})", "", R"({"enableSyslog":true,"maxLevel":2})"},
      {R"({"maxLevel":"1"})", "/maxLevel", "4"},
  });
  expectGolden(EnginePolicyLogging{}, R"({"enableSyslog":false,"maxLevel":4})");
}

// maxEventAgeSecs and groomingIntervalSecs keep values beyond 32 bits, in both signs. maxStorageMb
// has 32 bits, so 5000000000 minus 4294967296 leaves 705032704. The boolean keys stay strict:
// neither the string "false" nor the number 1 changes them.
TEST(EnginePolicyTimelines, SixtyFourBitKeysAndDefaults) {
  expectDefaults<EnginePolicyTimelines>({
      {"/enabled", "true"},
      {"/storageRoot", R"("")"},
      {"/maxStorageMb", "1024"},
      {"/maxEventAgeSecs", "2592000"},
      {"/maxEvents", "1000"},
      {"/groomingIntervalSecs", "1800"},
      {"/security/certificate", R"("")"},
      {"/security/key", R"("")"},
      {"/autosaveIntervalSecs", "5"},
      {"/disableSigningAndVerification", "false"},
      {"/ephemeral", "false"},
  });
  expectOddValues<EnginePolicyTimelines>({
      {R"({"maxEventAgeSecs":5000000000})", "/maxEventAgeSecs", "5000000000"},
      {R"({"groomingIntervalSecs":-5000000000})", "/groomingIntervalSecs", "-5000000000"},
      // A boolean reads as 1 for every integer key, the 64-bit ones included.
      {R"({"maxStorageMb":true})", "/maxStorageMb", "1"},
      {R"({"maxEventAgeSecs":true,"groomingIntervalSecs":false,"autosaveIntervalSecs":true})", "",
       R"({"autosaveIntervalSecs":1,"disableSigningAndVerification":false,"enabled":true,"ephemeral":false,)"
       R"("groomingIntervalSecs":0,"maxEventAgeSecs":1,"maxEvents":1000,"maxStorageMb":1024,)"
       R"("security":{"certificate":"","key":""},"storageRoot":""})"},
      // 32 bits keep their low bits; a float out of range takes the default.
      {R"({"maxStorageMb":5000000000})", "/maxStorageMb", "705032704"},
      {R"({"maxEventAgeSecs":1e300})", "/maxEventAgeSecs", "2592000"},
      {R"({"security":{"certificate":"@certstore://tl"},"ephemeral":1})", "/security",
       R"({"certificate":"@certstore://tl","key":""})"},
      {R"({"security":{"certificate":"@certstore://tl"},"ephemeral":1})", "/ephemeral", "false"},
      {R"({"enabled":"false","storageRoot":7})", "/enabled", "true"},
  });
}

TEST(EnginePolicyTimelines, CopiesCarryEverythingAndReadsForgetEarlierValues) {
  EnginePolicyTimelines timelines;
  timelines.security.key = "K";
  timelines.maxEventAgeSecs = 1;
  timelines.attached = "app";
  timelines.initForDocumenting();
  EnginePolicyTimelines copy;
  // Assignment to an existing object has to carry the nested security values and the base members
  // too, here attached and the documenting flag. A copy operator written by hand must list them
  // all.
  copy = timelines;
  EXPECT_EQ(copy.security.key, "K");
  EXPECT_EQ(copy.attached, "app");
  EXPECT_TRUE(copy.isDocumenting());

  // Reading into the copy drops the "K" and the age of 1 that came with the assignment; only
  // maxEvents may differ from a fresh object.
  from_json(nlohmann::json::parse(R"({"maxEvents":3})"), copy);
  EnginePolicyTimelines expected;
  expected.maxEvents = 3;
  EXPECT_EQ(writeOf(copy), writeOf(expected));
}

// Numbers are stored without a range check, so 7 is kept and -1 comes out as 4294967295. Strings
// and booleans leave 0, which means code that switches on the type can meet values without an
// enumerator.
TEST(EnginePolicyDatabase, TypeIsAnUnsignedEnumeration) {
  expectDefaults<EnginePolicyDatabase>(
      {{"/type", "0"}, {"/fixedFileName", R"("")"}, {"/forceMaintenance", "false"}, {"/reclaimSpace", "false"}});
  expectOddValues<EnginePolicyDatabase>({
      {R"({"type":2.9})", "/type", "2"},
      {R"({"type":"2"})", "/type", "0"},
      {R"({"type":true})", "/type", "0"},
      {R"({"type":7})", "/type", "7"},
      {R"({"type":-1})", "/type", "4294967295"},
      {R"({"fixedFileName":"engine.db","reclaimSpace":1,"forceMaintenance":true})", "",
       R"({"fixedFileName":"engine.db","forceMaintenance":true,"reclaimSpace":false,"type":0})"},
  });
}

TEST(EnginePolicyStorage, WrittenSortedAndStable) {
  EnginePolicyTimelines timelines;
  // Five thousand million does not fit 32 bits, so the exact text also shows that writing does not
  // narrow the value.
  timelines.maxEventAgeSecs = 5000000000;
  timelines.security.certificate = "C";
  expectGolden(timelines,
               R"({"autosaveIntervalSecs":5,"disableSigningAndVerification":false,"enabled":true,"ephemeral":false,)"
               R"("groomingIntervalSecs":1800,"maxEventAgeSecs":5000000000,"maxEvents":1000,"maxStorageMb":1024,)"
               R"("security":{"certificate":"C","key":""},"storageRoot":""})");
  EnginePolicyDatabase database;
  database.type = dbtFile;
  database.fixedFileName = "/var/lib/engine.db";
  expectGolden(database,
               R"({"fixedFileName":"/var/lib/engine.db","forceMaintenance":false,"reclaimSpace":false,"type":2})");
  EnginePolicySecurity security;
  // Given out of order on purpose: object keys are written sorted, but list elements keep the
  // order they were given.
  security.caCertificates = {"b", "a"};
  expectGolden(security, R"({"caCertificates":["b","a"],"certificate":{"certificate":"","key":""}})");

  // This one starts from the filled text, which holds two list elements that the default text,
  // with its empty list, would not offer.
  expectEveryKeyTakesEveryKind<EnginePolicySecurity>({writeOf(security), true});
  expectEveryKeyTakesEveryKind<EnginePolicyLogging>({"", true});
  expectEveryKeyTakesEveryKind<EnginePolicyTimelines>({"", true});
  expectEveryKeyTakesEveryKind<EnginePolicyDatabase>({"", true});
}

}  // namespace
