/*
 * Pins down how a group configuration is read from JSON and written back, using small literal
 * texts and comparing the written keys and values. Most tests read a text through
 * GroupFixtures::read, perhaps change the group, then look at serialize(-1), either as a set of
 * top-level keys or at one path. Tests about refused or repeated reads call deserialize directly,
 * because they need its result or a group that already holds values. The set of unconditional keys
 * is shared by the tests of conditional ones, so a new key in the output has to be added there as
 * well as to the golden text.
 */
#include <gtest/gtest.h>

#include <set>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"
#include "support/GroupFixtures.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

namespace {

// Collects only the outermost keys, so nested documents don't affect the comparison. The parsed
// document is a named local because items() refers to it throughout the loop. Malformed text makes
// parse throw, which fails the test instead of yielding an empty set.
std::set<std::string> topLevelKeys(const std::string& text) {
  std::set<std::string> keys;
  const json document = json::parse(text);
  for (const auto& item : document.items()) keys.insert(item.key());
  return keys;
}

// Keys written for every group that isn't documenting. The conditional ones, rtpProfile, nexposts,
// nexpostCluster and _attached, are left out on purpose, and tests add them where a case expects
// them. Comparisons are for equality, so an extra key fails just as a missing one does.
const std::set<std::string> kAlwaysWritten = {
    "type", "bom", "id", "name", "spokenName", "interfaceName", "rx", "tx", "txOptions", "txAudio", "presence",
    "cryptoPassword", "alias", "audio", "timeline", "blockAdvertising", "source", "maxRxSecs",
    "enableMulticastFailover", "multicastFailoverSecs", "rtcpPresenceRx", "presenceGroupAffinities",
    "disablePacketEvents", "rfc4733RtpPayloadId", "inboundRtpPayloadTypeTranslations", "priorityTranslation",
    "stickyTidHangSecs", "anonymousAlias", "lbCrypto", "appTransport", "allowLoopback", "rangerPackets",
    "txImpairment", "rxImpairment", "specializerAffinities", "securityLevel", "ignoreSources", "languageCode",
    "synVoice", "rxCapture", "txCapture", "blobRtpPayloadType", "inboundAliasGenerationPolicy", "gateIn",
    "ignoreAudioTraffic"};

// Takes the set by value, so the additions go into a copy and the shared constant stays as it is.
// Adding a key that is already present changes nothing.
std::set<std::string> plus(std::set<std::string> keys, std::initializer_list<const char*> more) {
  for (const char* key : more) keys.insert(key);
  return keys;
}

// The key set and the golden text check the same output at two levels: the first names a missing
// or extra key, the second also fixes nested values and order. Since the input holds only type and
// id, every other value is what the group has when its key is absent.
TEST(GroupDocument, MinimalGroupWritesEveryUnconditionalKey) {
  const Group group = GroupFixtures::read(R"({"type":1,"id":"G"})");
  EXPECT_EQ(topLevelKeys(group.serialize(-1)), kAlwaysWritten);
  expectGolden(
      group,
      R"({"alias":"","allowLoopback":false,"anonymousAlias":"","appTransport":{"enabled":false,"id":""},)"
      R"("audio":{"enabled":true,"inputGain":0,"inputId":0,"outputGain":0,"outputId":0,"outputLevelLeft":100,)"
      R"("outputLevelRight":100,"outputMuted":false},"blobRtpPayloadType":66,"blockAdvertising":false,"bom":0,)"
      R"("cryptoPassword":"","disablePacketEvents":false,"enableMulticastFailover":false,)"
      R"("gateIn":{"coefficient":1.75,"enabled":false,"hangMs":1500,"useVad":false,"windowMax":125,"windowMin":25},)"
      R"("id":"G","ignoreAudioTraffic":false,"ignoreSources":[],"inboundAliasGenerationPolicy":0,)"
      R"("inboundRtpPayloadTypeTranslations":[],"interfaceName":"","languageCode":"","lbCrypto":false,"maxRxSecs":0,)"
      R"("multicastFailoverSecs":10,"name":"","presence":{"format":0,"intervalSecs":30,"listenOnly":false,)"
      R"("minIntervalSecs":5},"presenceGroupAffinities":[],"priorityTranslation":{"priority":0,)"
      R"("rx":{"address":"","port":0},"tx":{"address":"","port":0}},"rangerPackets":{"count":5,"hangTimerSecs":-1},)"
      R"("rfc4733RtpPayloadId":0,"rtcpPresenceRx":{"address":"","port":0},"rx":{"address":"","port":0},)"
      R"("rxCapture":{"enabled":false,"filePrefix":"","maxMb":10},"rxImpairment":{"applicationPercentage":0,)"
      R"("jitterMs":0,"lossPercentage":0},"securityLevel":0,"source":"","specializerAffinities":[],"spokenName":"",)"
      R"("stickyTidHangSecs":10,"synVoice":"","timeline":{"enabled":true,"maxAudioTimeMs":30000,"recordAudio":true},)"
      R"("tx":{"address":"","port":0},"txAudio":{"blockCount":0,"customRtpPayloadType":-1,"dtx":false,)"
      R"("enableSmoothing":true,"enabled":true,"encoder":0,"encoderName":"","extensionSendInterval":10,"fdx":false,)"
      R"("framingMs":60,"initialHeaderBurst":5,"maxTxSecs":0,"noHdrExt":false,"resetRtpOnTx":true,)"
      R"("smoothedHangTimeMs":0,"startTxNotifications":5,"trailingHeaderBurst":5},"txCapture":{"enabled":false,)"
      R"("filePrefix":"","maxMb":10},"txImpairment":{"applicationPercentage":0,"jitterMs":0,"lossPercentage":0},)"
      R"("txOptions":{"priority":3,"ttl":1},"type":1})");
}

// Both keys must be present and of the right kind: type has to be a JSON number, so "1" and true
// are refused, and id has to be a string, though it may be empty. An accepted number is converted
// to an unsigned 32-bit value: 1.9 loses its fraction and becomes 1, while -1 wraps to 4294967295.
TEST(GroupDocument, RequiredTypeAndId) {
  const struct {
    const char* text;
    bool accepted;
    const char* type;
  } cases[] = {
      {R"({"id":"G"})", false, nullptr},
      {R"({"type":1})", false, nullptr},
      {R"({"type":"1","id":"G"})", false, nullptr},
      {R"({"type":true,"id":"G"})", false, nullptr},
      {R"({"type":1,"id":5})", false, nullptr},
      {R"([{"type":1,"id":"G"}])", false, nullptr},
      {R"({"type":1.9,"id":"G"})", true, "1"},
      {R"({"type":-1,"id":"G"})", true, "4294967295"},
      {R"({"type":7,"id":""})", true, "7"},
  };
  // Each row gets a new Group, so nothing from an earlier row can leak into the written type.
  for (const auto& c : cases) {
    Group group;
    EXPECT_EQ(group.deserialize(c.text), c.accepted) << c.text;
    // Refused rows carry a null type, because there is no value to expect after a failed read.
    if (c.type) {
      EXPECT_EQ(valueAt(group.serialize(-1), "/type"), c.type) << c.text;
    }
  }
}

// Held documents have two sets of defaults. If the key is absent, the reader never touches the
// member and its constructor values stay; if the key holds an object, members missing from it take
// the reader's defaults. So rangerPackets gives hangTimerSecs -1 when absent but 11 for {}, and
// txAudio gives encoder 0 or 21 in the same way. Merging the two sets would change what existing
// texts mean.
TEST(GroupDocument, HeldDocumentsKeepConstructorValuesWhenAbsent) {
  const std::string base = R"({"type":1,"id":"G")";
  // Integers too large for a 16-bit field wrap: 70000 - 65536 = 4464, and 65537 in a list becomes
  // 1. A single number of the wrong kind falls back to its default, so bom true gives 0, whereas a
  // number list converts true to 1. One unconvertible element empties a whole list of strings or
  // numbers, but ignoreSources turns such an element into an empty entry. The c_str() pointers
  // last only until this call ends, so a table kept longer would need to own its strings.
  expectOddValues<Group>({
      {(base + "}").c_str(), "/rangerPackets", R"({"count":5,"hangTimerSecs":-1})"},
      {(base + R"(,"rangerPackets":{}})").c_str(), "/rangerPackets", R"({"count":5,"hangTimerSecs":11})"},
      {(base + "}").c_str(), "/txAudio/encoder", "0"},
      {(base + R"(,"txAudio":{}})").c_str(), "/txAudio/encoder", "21"},
      {(base + "}").c_str(), "/presence/format", "0"},
      {(base + R"(,"presence":{}})").c_str(), "/presence/format", "1"},
      {(base + R"(,"txOptions":{}})").c_str(), "/txOptions", R"({"priority":3,"ttl":1})"},
      {(base + R"(,"txOptions":{"priority":0}})").c_str(), "/txOptions", R"({"priority":0,"ttl":1})"},
      {(base + R"(,"rx":5})").c_str(), "/rx", R"({"address":"","port":0})"},
      {(base + R"(,"blobRtpPayloadType":70000})").c_str(), "/blobRtpPayloadType", "4464"},
      {(base + R"(,"blobRtpPayloadType":"x"})").c_str(), "/blobRtpPayloadType", "66"},
      {(base + R"(,"presenceGroupAffinities":["A",5]})").c_str(), "/presenceGroupAffinities", "[]"},
      {(base + R"(,"specializerAffinities":[1,65537,true]})").c_str(), "/specializerAffinities", "[1,1,1]"},
      {(base + R"(,"specializerAffinities":[1,"2"]})").c_str(), "/specializerAffinities", "[]"},
      {(base + R"(,"securityLevel":-1})").c_str(), "/securityLevel", "4294967295"},
      {(base + R"(,"stickyTidHangSecs":"x"})").c_str(), "/stickyTidHangSecs", "10"},
      {(base + R"(,"bom":true})").c_str(), "/bom", "0"},
      {(base + R"(,"inboundAliasGenerationPolicy":2.5})").c_str(), "/inboundAliasGenerationPolicy", "2"},
      {(base + R"(,"appTransport":{"enabled":true}})").c_str(), "/appTransport", R"({"enabled":true,"id":""})"},
      {(base + R"(,"ignoreSources":[{"alias":"A"},"x"]})").c_str(), "/ignoreSources",
       R"([{"alias":"A","nodeId":""},{"alias":"","nodeId":""}])"},
      {(base + R"(,"inboundRtpPayloadTypeTranslations":[{"external":96,"halvex":118},{"external":96,"halvex":97}]})")
           .c_str(),
       "/inboundRtpPayloadTypeTranslations", R"([{"external":96,"halvex":118},{"external":96,"halvex":97}])"},
  });
}

// The translation lacks rx, which is read first, so its tx and priority keep their defaults
// although the text has both. The failure stays inside that one member: alias and gateIn are still
// read. Without that containment, one bad nested document would lose the rest of the group.
TEST(GroupDocument, FailedPriorityTranslationLeavesTheRestReadable) {
  const Group group = GroupFixtures::read(
      R"({"type":1,"id":"G","priorityTranslation":{"tx":{"address":"239.1.1.1","port":2},"priority":5},"alias":"me","gateIn":{"enabled":true}})");
  EXPECT_EQ(group.priorityTranslation.tx.address, "");
  EXPECT_EQ(group.priorityTranslation.priority, 0);
  EXPECT_EQ(group.alias, "me");
  EXPECT_TRUE(group.gateIn.enabled);
}

// rtpProfileWasRead decides whether the profile is written, so a group read without one doesn't
// gain the key when it is saved again.
TEST(GroupDocument, RtpProfileIsWrittenOnlyWhenItWasRead) {
  Group group = GroupFixtures::read(R"({"type":1,"id":"G","rtpProfile":{"jitterMaxMs":3000}})");
  EXPECT_TRUE(group.rtpProfileWasRead);
  EXPECT_EQ(valueAt(group.serialize(-1), "/rtpProfile/jitterMaxMs"), "3000");
  // The text gives only jitterMaxMs, so jitterMinMs takes the reader's default of 20. The
  // documenting case below shows 100, the value of a profile that was never read.
  EXPECT_EQ(valueAt(group.serialize(-1), "/rtpProfile/jitterMinMs"), "20");

  group = GroupFixtures::read(R"({"type":1,"id":"G"})");
  EXPECT_FALSE(group.rtpProfileWasRead);
  EXPECT_EQ(valueAt(group.serialize(-1), "/rtpProfile"), ABSENT);
  // Documenting writes the profile even though the flag is false.
  group.initForDocumenting();
  EXPECT_EQ(valueAt(group.serialize(-1), "/rtpProfile/jitterMinMs"), "100");

  group = GroupFixtures::read(R"({"type":1,"id":"G","rtpProfile":{}})");
  group.clear();
  EXPECT_FALSE(group.rtpProfileWasRead);
}

// Relays can be listed directly or inside a cluster, and writing picks one form. A cluster with
// entries wins over the group's own list; a cluster without entries is not written, even if other
// settings such as rolloverSecs were given; the own list appears only when it has entries and no
// cluster replaces it. Documenting overrides the choice and writes both keys, along with
// rtpProfile.
TEST(GroupDocument, RelayKeysFollowTheWritingMatrix) {
  const std::string entry = R"({"host":{"address":"relay","port":7443}})";
  // These fragments start with a comma so that they can be appended straight after the id, in any
  // combination, before the closing brace.
  const std::string own = R"(,"nexposts":[)" + entry + "," + entry + "]";
  const std::string cluster = R"(,"nexpostCluster":{"nexposts":[)" + entry + "]}";
  const std::string emptyCluster = R"(,"nexpostCluster":{"rolloverSecs":3})";
  const struct {
    std::string text;
    bool documenting;
    std::set<std::string> keys;
  } cases[] = {
      {R"({"type":1,"id":"G"})", false, kAlwaysWritten},
      {R"({"type":1,"id":"G")" + emptyCluster + "}", false, kAlwaysWritten},
      {R"({"type":1,"id":"G")" + own + "}", false, plus(kAlwaysWritten, {"nexposts"})},
      {R"({"type":1,"id":"G")" + own + emptyCluster + "}", false, plus(kAlwaysWritten, {"nexposts"})},
      {R"({"type":1,"id":"G")" + cluster + "}", false, plus(kAlwaysWritten, {"nexpostCluster"})},
      {R"({"type":1,"id":"G")" + own + cluster + "}", false, plus(kAlwaysWritten, {"nexpostCluster"})},
      {R"({"type":1,"id":"G"})", true, plus(kAlwaysWritten, {"nexpostCluster", "nexposts", "rtpProfile"})},
  };
  for (const auto& c : cases) {
    Group group = GroupFixtures::read(c.text);
    // Has to follow the read, so that the documenting state applies to the group being written.
    if (c.documenting) group.initForDocumenting();
    EXPECT_EQ(topLevelKeys(group.serialize(-1)), c.keys) << c.text << (c.documenting ? " documenting" : "");
  }
  // Looks at the members themselves, since the key sets above can't tell a list that was dropped
  // while reading from one that was merely not written. The two identical entries also show that
  // duplicates are kept.
  const Group both = GroupFixtures::read(R"({"type":1,"id":"G")" + own + cluster + "}");
  EXPECT_EQ(both.nexposts.size(), 2u) << "both lists are read; the engine refuses such a group";
  EXPECT_EQ(both.nexpostCluster.nexposts.size(), 1u);
}

// The attached value belongs to the application and may be any JSON kind, nested nulls included.
// Reading over an earlier value has three outcomes: an absent key keeps it, an explicit null
// removes it, and anything else, even a plain string, replaces it.
TEST(GroupDocument, AttachedValueRoundTripsVerbatim) {
  const char* text = R"({"type":3,"id":"G","_attached":{"app":{"list":[1,"two",null,{"x":true}]}}})";
  const Group group = GroupFixtures::read(text);
  EXPECT_EQ(valueAt(group.serialize(-1), "/_attached"), R"({"app":{"list":[1,"two",null,{"x":true}]}})");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(group.serialize(-1).rfind(R"({"_attached":)", 0), 0u) << "'_' sorts before lower-case keys";

  Group kept = group;
  ASSERT_TRUE(kept.deserialize(R"({"type":3,"id":"H"})"));
  EXPECT_EQ(kept.attached, group.attached) << "an absent key keeps the old value";
  ASSERT_TRUE(kept.deserialize(R"({"type":3,"id":"H","_attached":null})"));
  EXPECT_EQ(valueAt(kept.serialize(-1), "/_attached"), ABSENT);
  ASSERT_TRUE(kept.deserialize(R"({"type":3,"id":"H","_attached":"s"})"));
  EXPECT_EQ(valueAt(kept.serialize(-1), "/_attached"), R"("s")");

  // clear() leaves both the attached value and the documenting state alone, unlike
  // rtpProfileWasRead, which it resets.
  kept.initForDocumenting();
  kept.clear();
  EXPECT_EQ(kept.attached, "s");
  EXPECT_TRUE(kept.isDocumenting());
}

// First checks that the shared fixtures produce the group types and settings that tests rely on,
// then uses the relay fixture as the base for replacing each member with values of other kinds.
TEST(GroupDocument, FixturesReadAndSurviveEveryOddValue) {
  const std::string fixtures[] = {
      GroupFixtures::audioGroup("A", "239.42.0.1", 40000),
      GroupFixtures::presenceGroup("P", "239.42.0.2", 40002),
      GroupFixtures::rawGroup("R", "239.42.0.3", 40004),
      GroupFixtures::relayGroup("N", "127.0.0.1", 7443),
  };
  const Group audio = GroupFixtures::read(fixtures[0]);
  EXPECT_EQ(audio.type, Group::gtAudio);
  EXPECT_EQ(audio.txAudio.encoder, TxAudio::ctOpus8000);
  EXPECT_EQ(audio.interfaceName, "lo");
  EXPECT_EQ(audio.rx.port, 40000);
  EXPECT_EQ(GroupFixtures::read(fixtures[1]).type, Group::gtPresence);
  EXPECT_EQ(GroupFixtures::read(fixtures[2]).type, Group::gtRaw);
  const Group relay = GroupFixtures::read(fixtures[3]);
  ASSERT_EQ(relay.nexposts.size(), 1u);
  EXPECT_TRUE(relay.nexposts[0].verifyPeer);

  // A rich document: every held document and list present.
  Group rich = GroupFixtures::read(fixtures[3]);
  // Conditional keys and empty lists would give the replacement run little to work on, so each is
  // filled here. Setting rtpProfileWasRead by hand is enough to get the profile written, and the
  // relay fixture already supplies nexposts.
  rich.attached = json{{"k", json::array({1})}};
  rich.ignoreSources.resize(1);
  rich.inboundRtpPayloadTypeTranslations.resize(1);
  rich.specializerAffinities = {7};
  rich.presenceGroupAffinities = {"P"};
  rich.rtpProfileWasRead = true;
  // Held documents are fuzzed by their own tests; here each member is replaced whole.
  expectEveryKeyTakesEveryKind<Group>({rich.serialize(-1), false, /*maxDepth=*/1});
}

}  // namespace
