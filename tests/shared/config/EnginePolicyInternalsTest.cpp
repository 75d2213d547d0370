/*
 * Checks how the engine's internal tuning values are read from JSON, written back and turned into
 * the settings of the work queue. The table tests hand rows to the harness templates: a JSON
 * pointer with its expected text for defaults, and an input text, a pointer and an expected text
 * for odd input. The other tests work on objects whose fields are first moved off their defaults,
 * so that a field left alone can be told from one that was reset. Each test builds its own
 * objects, so they need no particular order.
 */
#include <gtest/gtest.h>

#include "support/DocumentTestHarness.h"
#include "shared/ConfigurationObjects.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// Expected values are JSON text, so a number stands as 5000 without inner quotes. A changed
// default has to be changed here and also in the exact texts of the tests below, which spell the
// same values out again.
TEST(EnginePolicyInternals, DefaultsOfEveryKey) {
  expectDefaults<EnginePolicyInternals>({
      {"/watchdog/enabled", "true"},
      {"/watchdog/intervalMs", "5000"},
      {"/watchdog/hangDetectionMs", "2000"},
      {"/watchdog/abortOnHang", "true"},
      {"/watchdog/slowExecutionThresholdMs", "100"},
      {"/housekeeperIntervalMs", "1000"},
      {"/maxTxSecs", "30"},
      {"/maxRxSecs", "0"},
      {"/logTaskQueueStatsIntervalMs", "0"},
      {"/enableLazySpeakerClosure", "false"},
      {"/uriStreamingIntervalMs", "60"},
      {"/npClusterStrategy", "0"},
      {"/npClusterRolloverSecs", "10"},
      {"/rtpExpirationCheckIntervalMs", "250"},
      {"/npConnectionTimeoutSecs", "5"},
      {"/stickyTidHangSecs", "10"},
      {"/delayedMicrophoneClosureSecs", "15"},
  });
}

// A boolean key ignores numbers, so 0 leaves abortOnHang at true. Integer keys cut floats, 2.9 to
// 2, and read true as 1, but ignore strings. The enumeration key cuts floats too, yet ignores
// true, and its -1 is written as 4294967295 because it goes out as an unsigned 32-bit number.
// hangDetectionMs is capped from above alone: twice 1073741823 is 2147483646 and fits an int32,
// twice 1073741824 does not, while -2147483648 passes unchanged.
TEST(EnginePolicyInternals, OddValuesGiveDefaultsOrStayAsRead) {
  expectOddValues<EnginePolicyInternals>({
      {R"({"watchdog":{}})", "/watchdog", R"({"abortOnHang":true,"enabled":true,"hangDetectionMs":2000,"intervalMs":5000,"slowExecutionThresholdMs":100})"},
      {R"({"watchdog":"off"})", "/watchdog/enabled", "true"},
      {R"({"watchdog":{"enabled":false}})", "/watchdog", R"({"abortOnHang":true,"enabled":false,"hangDetectionMs":2000,"intervalMs":5000,"slowExecutionThresholdMs":100})"},
      {R"({"watchdog":{"intervalMs":2.9,"abortOnHang":0}})", "/watchdog/intervalMs", "2"},
      {R"({"watchdog":{"intervalMs":2.9,"abortOnHang":0}})", "/watchdog/abortOnHang", "true"},
      // Kept where twice it, the least interval the watchdog takes, is an int32.
      {R"({"watchdog":{"hangDetectionMs":1073741823}})", "/watchdog/hangDetectionMs", "1073741823"},
      {R"({"watchdog":{"hangDetectionMs":1073741824}})", "/watchdog/hangDetectionMs", "1073741823"},
      {R"({"watchdog":{"hangDetectionMs":2147483647}})", "/watchdog/hangDetectionMs", "1073741823"},
      {R"({"watchdog":{"hangDetectionMs":-2147483648}})", "/watchdog/hangDetectionMs", "-2147483648"},
      {R"({"npClusterStrategy":true})", "/npClusterStrategy", "0"},
      {R"({"npClusterStrategy":"1"})", "/npClusterStrategy", "0"},
      {R"({"npClusterStrategy":1.9})", "/npClusterStrategy", "1"},
      {R"({"npClusterStrategy":-1})", "/npClusterStrategy", "4294967295"},
      {R"({"maxTxSecs":"60"})", "/maxTxSecs", "30"},
      {R"({"maxTxSecs":true})", "/maxTxSecs", "1"},
      {R"({"housekeeperIntervalMs":-5})", "/housekeeperIntervalMs", "-5"},
      {R"({"enableLazySpeakerClosure":1})", "/enableLazySpeakerClosure", "false"},
      {R"({"delayedMicrophoneClosureSecs":1e300})", "/delayedMicrophoneClosureSecs", "15"},
  });
}

TEST(EnginePolicyInternals, WritesEveryKeyInByteOrder) {
  EnginePolicyInternals internals;
  // Three values leave their defaults, one of them nested and one an enumerator that is written as
  // the number 1. The rest must still appear in the text, since keys at their default are written
  // and not left out.
  internals.watchdog.enabled = false;
  internals.maxTxSecs = 120;
  internals.npClusterStrategy = ConnectionStrategy_t::stayOnCurrent;
  expectGolden(internals,
               R"({"delayedMicrophoneClosureSecs":15,"enableLazySpeakerClosure":false,"housekeeperIntervalMs":1000,)"
               R"("logTaskQueueStatsIntervalMs":0,"maxRxSecs":0,"maxTxSecs":120,"npClusterRolloverSecs":10,)"
               R"("npClusterStrategy":1,"npConnectionTimeoutSecs":5,"rtpExpirationCheckIntervalMs":250,)"
               R"("stickyTidHangSecs":10,"uriStreamingIntervalMs":60,"watchdog":{"abortOnHang":true,)"
               R"("enabled":false,"hangDetectionMs":2000,"intervalMs":5000,"slowExecutionThresholdMs":100}})");
}

TEST(EnginePolicyInternals, ReadingNeverFailsOnAnyValue) {
  expectEveryKeyTakesEveryKind<EnginePolicyInternals>({/*seed=*/"", /*readMustSucceed=*/true});
}

TEST(EnginePolicyInternals, ReaderResetsEarlierValuesButNotTheBaseMembers) {
  EnginePolicyInternals internals;
  internals.maxTxSecs = 1;
  internals.watchdog.intervalMs = 1;
  internals.attached = "app";
  // The text names maxRxSecs alone, so the 30 and 5000 checked below can come only from the reader
  // resetting the object before it reads. attached is no key of this JSON form; it must survive
  // the reset, or reading would wipe what was stored beside the values.
  from_json(nlohmann::json::parse(R"({"maxRxSecs":4})"), internals);
  EXPECT_EQ(internals.maxTxSecs, 30);
  EXPECT_EQ(internals.watchdog.intervalMs, 5000);
  EXPECT_EQ(internals.maxRxSecs, 4);
  EXPECT_EQ(internals.attached, "app");
}

TEST(EnginePolicyInternals, DocumentingModeOfBothClasses) {
  WatchdogSettings watchdog;
  watchdog.enabled = false;
  watchdog.intervalMs = 1;
  // For the watchdog settings this call puts the fields back to their defaults and leaves the
  // documenting flag off, which is why the changed object then writes the same text as a new one.
  watchdog.initForDocumenting();
  EXPECT_FALSE(watchdog.isDocumenting());
  EXPECT_EQ(writeOf(watchdog), writeOf(WatchdogSettings{}));

  EnginePolicyInternals internals;
  internals.watchdog.intervalMs = 1;
  // The enclosing class behaves the other way round: the flag goes on, and the nested watchdog
  // keeps its 1. Neither class can stand in for the other when this call is changed.
  internals.initForDocumenting();
  EXPECT_TRUE(internals.isDocumenting());
  EXPECT_EQ(internals.watchdog.intervalMs, 1);
}

}  // namespace

namespace {

// The work queue takes plain settings; every field must arrive, and a
// document left at its defaults gives the queue's own defaults.
TEST(EnginePolicyInternals, WatchdogConvertsToTheQueuesSettings) {
  WatchdogSettings document;
  // Every field is off its default and the three numbers differ from each other, so a field that
  // is dropped or swapped with another in toRuntime shows up in the checks below.
  document.enabled = false;
  document.intervalMs = 7001;
  document.hangDetectionMs = 3002;
  document.abortOnHang = false;
  document.slowExecutionThresholdMs = 45;
  const WatchdogSettings_t converted = document.toRuntime();
  EXPECT_FALSE(converted.enabled);
  EXPECT_EQ(converted.intervalMs, 7001);
  EXPECT_EQ(converted.hangDetectionMs, 3002);
  EXPECT_FALSE(converted.abortOnHang);
  EXPECT_EQ(converted.slowExecutionThresholdMs, 45);

  const WatchdogSettings_t fromDefaults = WatchdogSettings().toRuntime();
  // A const object without an initializer compiles only while WatchdogSettings_t sets its own
  // starting values. These are compared with the document's defaults, so changing one side alone
  // fails here.
  const WatchdogSettings_t queueDefaults;
  EXPECT_EQ(fromDefaults.enabled, queueDefaults.enabled);
  EXPECT_EQ(fromDefaults.intervalMs, queueDefaults.intervalMs);
  EXPECT_EQ(fromDefaults.hangDetectionMs, queueDefaults.hangDetectionMs);
  EXPECT_EQ(fromDefaults.abortOnHang, queueDefaults.abortOnHang);
  EXPECT_EQ(fromDefaults.slowExecutionThresholdMs, queueDefaults.slowExecutionThresholdMs);
}

}  // namespace
