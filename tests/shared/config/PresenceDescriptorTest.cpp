/*
 * Fixes how a presence descriptor is read, written and reset. Reading is lenient: a member of the
 * wrong kind falls back or is marked as failed, and the remaining members are still read. Writing
 * is stricter, since location, connectivity and power become null unless they hold enough to be
 * useful, so an object can carry values that its text does not show. Each read starts from a
 * cleared descriptor, but text that cannot be parsed leaves the old content in place.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

namespace {

// The self key is missing because it is written only when true, while the three incomplete members
// appear as null instead of being left out.
const char* const CLEARED =
    R"({"announceOnReceive":false,"comment":"","connectivity":null,"custom":"","disposition":0,"groupAliases":[],)"
    R"("identity":{"avatar":"","displayName":"","nodeId":"","userId":""},"location":null,"nextUpdate":0,)"
    R"("power":null,"ts":0})";

TEST(PresenceDescriptor, EmptyTextGivesTheClearedDescriptorWithNullMembers) {
  EXPECT_EQ(writeOf(readOf<PresenceDescriptor>("{}")), CLEARED);
  EXPECT_EQ(writeOf(PresenceDescriptor{}), CLEARED);
  // An array at the top level, unknown keys and members of the wrong kind all end in the same
  // cleared state, and none of them makes the read fail.
  expectOddValues<PresenceDescriptor>({
      {"[]", "", CLEARED},
      {R"({"_attached":{"a":1},"unknown":5})", "", CLEARED},
      {R"({"identity":"x","groupAliases":{},"location":7,"connectivity":[],"power":"p"})", "", CLEARED},
  });
}

TEST(PresenceDescriptor, EachMemberReadsLenientlyAndAloneFails) {
  // Integers wrap to the width of their field: ts is 32 bits, so -1 gives 4294967295, and a group
  // status is 16 bits, so 70000 gives 70000 - 65536 = 4464. The custom member is carried as a
  // string and its inner JSON is not unpacked.
  expectOddValues<PresenceDescriptor>({
      // "self" is written only when true, and a number is not a boolean.
      {R"({"self":true})", "/self", "true"},
      {R"({"self":false})", "/self", ABSENT},
      {R"({"self":1})", "/self", ABSENT},
      {R"({"ts":-1,"nextUpdate":2.9})", "/ts", "4294967295"},
      {R"({"ts":-1,"nextUpdate":2.9})", "/nextUpdate", "2"},
      {R"({"disposition":true,"comment":5,"custom":"{\"k\":1}"})", "/disposition", "1"},
      {R"({"disposition":true,"comment":5,"custom":"{\"k\":1}"})", "/comment", R"("")"},
      {R"({"disposition":true,"comment":5,"custom":"{\"k\":1}"})", "/custom", R"("{\"k\":1}")"},
      {R"({"announceOnReceive":"yes"})", "/announceOnReceive", "false"},
      {R"({"identity":{"nodeId":"{A}","userId":7}})", "/identity",
       R"({"avatar":"","displayName":"","nodeId":"{A}","userId":""})"},
      // Group entries: a string gives none, odd elements give entries of defaults.
      {R"({"groupAliases":"g"})", "/groupAliases", "[]"},
      {R"({"groupAliases":[5,{"status":70000}]})", "/groupAliases",
       R"([{"alias":"","groupId":"","status":0},{"alias":"","groupId":"","status":4464}])"},
      {R"({"groupAliases":[{"groupId":"G","alias":"A","status":7},{"groupId":"H"}]})", "/groupAliases",
       R"([{"alias":"A","groupId":"G","status":7},{"alias":"","groupId":"H","status":0}])"},
      // A malformed member never stops the rest of the read.
      {R"({"location":{"latitude":"1","longitude":2},"comment":"after"})", "/comment", R"("after")"},
      {R"({"groupAliases":7,"identity":[],"ts":5})", "/ts", "5"},
  });
}

TEST(PresenceDescriptor, LocationNeedsBothCoordinatesAndDropsAbsentValues) {
  // Both coordinates must be real numbers; strings and booleans make the location null. The value
  // -999.999 means not set, so a direction holding it is dropped and a latitude holding it voids
  // the location. Zero is a valid coordinate, altitude, direction or speed, but a ts of 0 counts
  // as absent.
  expectOddValues<PresenceDescriptor>({
      {R"({"location":{"latitude":1}})", "/location", "null"},
      {R"({"location":{"longitude":2}})", "/location", "null"},
      {R"({"location":{"latitude":1,"longitude":2,"ts":0}})", "/location", R"({"latitude":1.0,"longitude":2.0})"},
      {R"({"location":{"latitude":"1","longitude":2}})", "/location", "null"},
      {R"({"location":{"latitude":true,"longitude":2}})", "/location", "null"},
      {R"({"location":{"latitude":-5,"longitude":7,"ts":9,"altitude":"x","direction":-999.999,"speed":3}})",
       "/location", R"({"latitude":-5.0,"longitude":7.0,"speed":3.0,"ts":9})"},
      {R"({"location":{"latitude":0,"longitude":0,"altitude":0,"direction":0,"speed":0}})", "/location",
       R"({"altitude":0.0,"direction":0.0,"latitude":0.0,"longitude":0.0,"speed":0.0})"},
      {R"({"location":{"latitude":-999.999,"longitude":2}})", "/location", "null"},
  });

  // A failed location keeps what its reader set before the failure.
  PresenceDescriptor descriptor;
  // Longitude is missing here. The reader takes ts and latitude before it and altitude after it,
  // so the position of altitude in the text plays no part.
  ASSERT_TRUE(descriptor.deserialize(R"({"location":{"ts":4,"latitude":1,"altitude":9}})"));
  EXPECT_EQ(descriptor.location.ts, 4u);
  EXPECT_EQ(descriptor.location.latitude, 1.0);
  EXPECT_EQ(descriptor.location.longitude, Location::NOT_SET);
  EXPECT_EQ(descriptor.location.altitude, Location::NOT_SET) << "read after the failure: never reached";
}

TEST(PresenceDescriptor, ConnectivityAndPowerAreNullUnlessComplete) {
  // Power needs source, state and level all to be numbers other than zero, though negative ones
  // count, as source -1 shows. Connectivity depends on its type alone: strength 5 without a type
  // gives null, while type -2 by itself is written with zeros for the rest.
  const struct {
    const char* input;
    const char* pointer;
    const char* written;
  } cases[] = {
      {R"({"power":{"source":1,"state":2,"level":0}})", "/power", "null"},
      {R"({"power":{"source":1,"state":2,"level":3}})", "/power", R"({"level":3,"source":1,"state":2})"},
      {R"({"power":{"source":-1,"state":2,"level":3.9}})", "/power", R"({"level":3,"source":-1,"state":2})"},
      {R"({"power":{"source":1,"state":"2","level":3}})", "/power", "null"},
      {R"({"connectivity":{"strength":5}})", "/connectivity", "null"},
      {R"({"connectivity":{"type":-2}})", "/connectivity", R"({"rating":0,"strength":0,"type":-2})"},
      {R"({"connectivity":{"type":1,"strength":"5","rating":true}})", "/connectivity",
       R"({"rating":1,"strength":0,"type":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(valueAt(writeOf(readOf<PresenceDescriptor>(c.input)), c.pointer), c.written);
  }
  // The values are read even where the writer drops them.
  const PresenceDescriptor d = readOf<PresenceDescriptor>(R"({"power":{"source":1,"state":2},"connectivity":{"strength":5}})");
  EXPECT_EQ(d.power.state, 2);
  EXPECT_EQ(d.connectivity.strength, 5);
}

TEST(PresenceDescriptor, FullDescriptorRoundTripsAndADepartureIsVisible) {
  PresenceDescriptor d;
  d.ts = 1767225600;
  d.nextUpdate = 1767225630;
  d.identity.nodeId = "{5A1B}";
  // The two escaped bytes are the UTF-8 form of é, which the expected text contains as a literal
  // character. The source therefore has to stay saved as UTF-8.
  d.identity.displayName = "Dispatch \xc3\xa9";
  d.comment = "c";
  d.disposition = 4294967295u;
  PresenceDescriptorGroupItem item;
  item.groupId = "{G1}";
  item.alias = "UNIT7";
  // The two status bits combine to the 3 seen in the expected text.
  item.status = PresenceDescriptorGroupItem::STATUS_JOINED | PresenceDescriptorGroupItem::STATUS_CONNECTED;
  d.groupAliases = {item};
  // Only the coordinates are set, so the written location has no ts, altitude, direction or speed.
  d.location.latitude = 45.5;
  d.location.longitude = -73.25;
  d.custom = R"({"k":[1]})";
  d.announceOnReceive = true;
  d.connectivity.type = 2;
  d.power.source = 1;
  d.power.state = 2;
  d.power.level = 100;
  expectGolden(d,
               R"({"announceOnReceive":true,"comment":"c","connectivity":{"rating":0,"strength":0,"type":2},)"
               R"("custom":"{\"k\":[1]}","disposition":4294967295,"groupAliases":[{"alias":"UNIT7","groupId":"{G1}",)"
               R"("status":3}],"identity":{"avatar":"","displayName":"Dispatch é","nodeId":"{5A1B}","userId":""},)"
               R"("location":{"latitude":45.5,"longitude":-73.25},"nextUpdate":1767225630,)"
               R"("power":{"level":100,"source":1,"state":2},"ts":1767225600})");
  // Set after the full comparison, because the expected text above has no self key.
  d.self = true;
  EXPECT_EQ(valueAt(d.serialize(-1), "/self"), "true");

  // The copy starts with every kind of member filled. After a short read it must equal a new
  // descriptor with only ts set, which proves that lists and nested members are reset as well.
  PresenceDescriptor reused = d;
  ASSERT_TRUE(reused.deserialize(R"({"ts":10,"nextUpdate":0})"));
  PresenceDescriptor departing;
  departing.ts = 10;
  EXPECT_EQ(writeOf(reused), writeOf(departing)) << "a read never keeps an earlier value";
  // A next update that is not later than ts is what marks the departure: here 0 against 10.
  EXPECT_LE(reused.nextUpdate, reused.ts);

  // The closing brace is missing, so parsing fails before anything is reset. Null text is refused
  // in the same way.
  EXPECT_FALSE(reused.deserialize("{\"ts\":1"));
  EXPECT_FALSE(reused.deserialize(nullptr));
  EXPECT_EQ(reused.ts, 10u) << "refused text changes nothing";

  // One invalid byte in a comment costs the whole document: the result is an empty object, not a
  // descriptor without its comment.
  d.comment = "\xff";
  EXPECT_EQ(d.serialize(-1), "{}");
}

TEST(PresenceDescriptor, DocumentingFillsSamplesWithoutTheFlag) {
  PresenceDescriptor d;
  // A level alone does not complete the power member, and documenting adds no source or state, so
  // power is still written as null below.
  d.power.level = 5;
  d.initForDocumenting();
  EXPECT_FALSE(d.isDocumenting());
  EXPECT_EQ(writeOf(d),
            R"({"announceOnReceive":true,"comment":"This is a comment","connectivity":{"rating":3,"strength":2,)"
            R"("type":1},"custom":"{}","disposition":123,"groupAliases":[{"alias":"MYALIAS","groupId":"{123-456}",)"
            R"("status":0}],"identity":{"avatar":"","displayName":"","nodeId":"","userId":""},)"
            R"("location":{"altitude":123.0,"direction":1.0,"latitude":123.456,"longitude":456.789,)"
            R"("speed":1234.0,"ts":123456},"nextUpdate":0,"power":null,"self":true,"ts":123})");
  // Filling samples is a no-op for power, which keeps the level it had and leaves the flag off.
  Power power;
  power.level = 3;
  power.initForDocumenting();
  EXPECT_EQ(power.level, 3);
  EXPECT_FALSE(power.isDocumenting());
}

TEST(PresenceDescriptor, AnyValueAnywhereStillReads) {
  PresenceDescriptor seed;
  seed.initForDocumenting();
  // Documenting leaves power incomplete, so its fields are set by hand. Otherwise the seed text
  // would hold null there and have no power keys to vary.
  seed.power.source = seed.power.state = seed.power.level = 1;
  expectEveryKeyTakesEveryKind<PresenceDescriptor>({writeOf(seed), true});
}

}  // namespace
