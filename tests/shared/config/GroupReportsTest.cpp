/*
 * Checks the reports a group gives about its health and traffic, which are only written here,
 * never read back. Each report is filled in memory and passed through serializeWrapped, which puts
 * it under a single outer key naming the report. The tests fix the exact text and make sure that
 * large 64-bit counters keep their full unsigned value.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// The golden text covers a report whose counters are all zero, so it can't reveal two counters
// written under each other's keys. The loop further down covers that by setting one counter at a
// time.
TEST(GroupHealthReport, FourteenUnsignedKeysInByteOrder) {
  GroupHealthReport report;
  report.id = "G";
  EXPECT_EQ(report.serializeWrapped(-1),
            R"({"groupHealthReport":{"decoderFailures":0,"decoderStartFailures":0,"decryptionErrors":0,)"
            R"("encryptionErrors":0,"generalErrors":0,"id":"G","inboundRtpPacketAllocationFailures":0,)"
            R"("inboundRtpPacketLoadFailures":0,"jitterBufferInsertionFailures":0,"lastErrorTs":0,)"
            R"("latePacketsDiscarded":0,"notRtpErrors":0,"presenceDeserializationFailures":0,)"
            R"("unsupportDecoderErrors":0}})");

  // Each counter lands under its own key and stays unsigned above 2^63.
  uint64_t GroupHealthReport::*const counters[] = {
      &GroupHealthReport::lastErrorTs,
      &GroupHealthReport::decryptionErrors,
      &GroupHealthReport::encryptionErrors,
      &GroupHealthReport::unsupportDecoderErrors,
      &GroupHealthReport::decoderFailures,
      &GroupHealthReport::decoderStartFailures,
      &GroupHealthReport::inboundRtpPacketAllocationFailures,
      &GroupHealthReport::inboundRtpPacketLoadFailures,
      &GroupHealthReport::latePacketsDiscarded,
      &GroupHealthReport::jitterBufferInsertionFailures,
      &GroupHealthReport::presenceDeserializationFailures,
      &GroupHealthReport::notRtpErrors,
      &GroupHealthReport::generalErrors,
  };
  // Runs parallel to the member pointers above: entry i of both lists must name the same counter.
  // The loops take their bounds from this list, so a new counter needs an entry in both, or the
  // pointer list would be indexed past its end.
  const char* const keys[] = {"lastErrorTs",
                              "decryptionErrors",
                              "encryptionErrors",
                              "unsupportDecoderErrors",
                              "decoderFailures",
                              "decoderStartFailures",
                              "inboundRtpPacketAllocationFailures",
                              "inboundRtpPacketLoadFailures",
                              "latePacketsDiscarded",
                              "jitterBufferInsertionFailures",
                              "presenceDeserializationFailures",
                              "notRtpErrors",
                              "generalErrors"};
  for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) {
    GroupHealthReport one;
    // Lies above the signed 64-bit maximum, so a counter handled as signed would come out
    // negative. Adding i gives each counter its own value: the first is 9223372036854775813, the
    // next ends in 814.
    one.*counters[i] = (uint64_t{1} << 63) + 5 + i;
    const std::string text = one.serializeWrapped(-1);
    // Looks at all keys, not only the one that was set, so a value written twice or under a wrong
    // name shows up as a key that should read 0.
    for (size_t k = 0; k < sizeof(keys) / sizeof(keys[0]); ++k) {
      EXPECT_EQ(valueAt(text, std::string("/groupHealthReport/") + keys[k]),
                k == i ? std::to_string((uint64_t{1} << 63) + 5 + i) : "0")
          << keys[i] << " set, looking at " << keys[k];
    }
  }
}

// An untouched report still writes its empty id and both traffic objects, so a reader can count on
// finding the keys.
TEST(GroupStats, NestedTrafficCounters) {
  EXPECT_EQ(GroupStats{}.serializeWrapped(-1),
            R"({"groupStats":{"id":"","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
            R"("txTraffic":{"bytes":0,"errors":0,"packets":0}}})");
  GroupStats stats;
  stats.id = "G";
  stats.rxTraffic.packets = 10;
  // The largest 64-bit value, 2^64 - 1. It must appear digit for digit; a detour through a double
  // would round it.
  stats.rxTraffic.bytes = 18446744073709551615u;
  // Receive and transmit get different fields set, so swapping the two directions would change the
  // text.
  stats.txTraffic.errors = 2;
  EXPECT_EQ(stats.serializeWrapped(-1),
            R"({"groupStats":{"id":"G","rxTraffic":{"bytes":18446744073709551615,"errors":0,"packets":10},)"
            R"("txTraffic":{"bytes":0,"errors":2,"packets":0}}})");
}

}  // namespace
