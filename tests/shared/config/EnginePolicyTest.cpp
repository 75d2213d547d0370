/*
 * Checks the complete engine policy: how its sections come together when a text is read, written
 * and read again. One filled policy text serves most tests, because a section that falls back to
 * its defaults, or fails to, can be seen only against values that differ from them. The tests
 * separate texts that are refused and change nothing from valid JSON of the wrong shape, which is
 * read and resets everything it does not supply. The last part checks the fixture that gives other
 * tests a small policy with generated certificate files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/ConfigurationObjects.h"
#include "shared/crypto/PemReferences.h"
#include "support/DocumentRereadChecks.h"
#include "support/DocumentTestHarness.h"
#include "support/TestPolicy.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

namespace {

// Used as the expected key list and as the loop over sections further down, so a new section has
// to be added here in sorted place; otherwise the first use fails and the second would skip it.
const std::vector<std::string> SORTED_KEYS = {"audio",     "dataDirectory",     "database",   "discovery",
                                              "externalCodecs", "internals",    "logging",    "namedAudioDevices",
                                              "networking", "rtpMap",           "security",   "timelines"};

// A value off its default in every section.
const char* const FULL_POLICY = R"({
  "dataDirectory": "/var/lib/halvex",
  "security": {"certificate": {"certificate": "@file:///etc/c.pem", "key": "@certstore://k"}, "caCertificates": ["CA"]},
  "networking": {"defaultNic": "eth1", "rtpProfile": {"jitterMinMs": 40}, "npUdpStreaming": {"enabled": true}},
  "audio": {"internalRate": 8000, "vad": {"enabled": true, "mode": 2}},
  "discovery": {"sap": {"enabled": true, "address": {"address": "239.1.1.1", "port": 5000}}},
  "logging": {"maxLevel": 2, "enableSyslog": true},
  "internals": {"maxTxSecs": 120, "watchdog": {"abortOnHang": false}},
  "timelines": {"enabled": false, "maxEventAgeSecs": 5000000000},
  "database": {"type": 2, "fixedFileName": "engine.db"},
  "namedAudioDevices": {"inputs": [{"name": "in", "id": "hw:in"}], "outputs": [{"name": "out"}]},
  "externalCodecs": [{"name": "c2", "file": "/opt/c2.so", "configuration": {"mode": 1}}],
  "rtpMap": [{"name": "opus", "halvexType": 25, "rtpPayloadType": 96}]
})";

// Reads the text into a new policy and returns the compact form after that single read. EXPECT is
// needed here, since a fatal ASSERT cannot be used in a function that returns a value.
std::string written(const char* text) {
  EnginePolicy policy;
  EXPECT_TRUE(policy.deserialize(text)) << text;
  return policy.serialize(-1);
}

std::vector<std::string> topLevelKeys(const std::string& text) {
  std::vector<std::string> keys;
  // Kept in a named variable because items() refers to the object it is called on; a temporary
  // inside the loop header could be gone before the first pass. Parsing into json sorts the keys
  // by itself, so the order in the written text is held by exact comparisons and not by this
  // helper.
  const json parsed = json::parse(text);
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  return keys;
}

TEST(EnginePolicy, DefaultPolicyIsWrittenSectionBySection) {
  const EnginePolicy policy;
  const std::string text = policy.serialize(-1);
  EXPECT_EQ(topLevelKeys(text), SORTED_KEYS);
  auto section = [](const auto& doc) { return writeOf(doc); };
  // Builds the expected text from each section's own writer, so a changed section default needs no
  // change here. What this fixes is the order of the sections, the separators, and that empty
  // lists and an empty directory are still written.
  EXPECT_EQ(text, R"({"audio":)" + section(EnginePolicyAudio{}) + R"(,"dataDirectory":"","database":)" +
                      section(EnginePolicyDatabase{}) + R"(,"discovery":)" + section(DiscoveryConfiguration{}) +
                      R"(,"externalCodecs":[],"internals":)" + section(EnginePolicyInternals{}) +
                      R"(,"logging":)" + section(EnginePolicyLogging{}) + R"(,"namedAudioDevices":)" +
                      section(EnginePolicyNamedAudioDevices{}) + R"(,"networking":)" +
                      section(EnginePolicyNetworking{}) + R"(,"rtpMap":[],"security":)" +
                      section(EnginePolicySecurity{}) + R"(,"timelines":)" + section(EnginePolicyTimelines{}) + "}");
  EXPECT_EQ(json::parse(policy.serialize(4)), json::parse(text));
  // Position 1 is right behind the opening brace. The match shows four spaces per level and "aec"
  // as the first key inside the audio section.
  EXPECT_EQ(policy.serialize(4).find("\n    \"audio\": {\n        \"aec\""), 1u);
}

TEST(EnginePolicy, WhatReadsAndWhatIsRefused) {
  const std::string defaults = EnginePolicy{}.serialize(-1);
  for (const char* text : {"{}", "[]", "42", "null", R"({"unknown":1,"_attached":{"a":1}})"}) {
    SCOPED_TRACE(text);
    EnginePolicy policy;
    // The policy is filled first, so that finding the defaults afterwards proves a reset. Valid
    // JSON that is no object counts as a policy without keys, and "_attached" in the text is not
    // taken into the attached member.
    ASSERT_TRUE(policy.deserialize(FULL_POLICY));
    EXPECT_TRUE(policy.deserialize(text));
    EXPECT_EQ(policy.serialize(-1), defaults);
    EXPECT_TRUE(policy.attached.is_null());
  }
  // Compared in written form, because the text in FULL_POLICY leaves out keys that the writer
  // fills in.
  const std::string full = written(FULL_POLICY);
  for (const char* text : {"", "not json", "{}{}", "{\"dataDirectory\":\"\xFF\"}"}) {
    SCOPED_TRACE(text);
    EnginePolicy policy;
    ASSERT_TRUE(policy.deserialize(FULL_POLICY));
    // Refused are an empty text, broken JSON, two documents in a row and a string with a byte that
    // is not UTF-8. The policy must come out as it was, so a failed read may not have cleared or
    // half filled it.
    EXPECT_FALSE(policy.deserialize(text));
    EXPECT_EQ(policy.serialize(-1), full) << "a refused text changes nothing";
  }
  EnginePolicy policy;
  ASSERT_TRUE(policy.deserialize(FULL_POLICY));
  // A null pointer counts as a refused text: it returns false and leaves the values alone.
  EXPECT_FALSE(policy.deserialize(nullptr));
  EXPECT_EQ(policy.serialize(-1), full);
}

// One or more values per section show that each section reaches its own member. Numbers that stand
// for enumerators are compared by name, such as mode 2 as vamAggressive and type 2 as dbtFile, and
// 5000000000 shows that the age keeps 64 bits.
TEST(EnginePolicy, FullPolicyReadsEverySection) {
  EnginePolicy policy;
  ASSERT_TRUE(policy.deserialize(FULL_POLICY));
  EXPECT_EQ(policy.dataDirectory, "/var/lib/halvex");
  EXPECT_EQ(policy.security.certificate.key, "@certstore://k");
  EXPECT_EQ(policy.security.caCertificates, std::vector<std::string>{"CA"});
  EXPECT_EQ(policy.networking.defaultNic, "eth1");
  EXPECT_EQ(policy.networking.rtpProfile.jitterMinMs, 40);
  EXPECT_TRUE(policy.networking.npUdpStreaming.enabled);
  EXPECT_EQ(policy.audio.internalRate, 8000);
  EXPECT_EQ(policy.audio.vad.mode, Vad::vamAggressive);
  EXPECT_EQ(policy.discovery.sap.address.port, 5000);
  EXPECT_EQ(policy.logging.maxLevel, 2);
  EXPECT_TRUE(policy.logging.enableSyslog);
  EXPECT_EQ(policy.internals.maxTxSecs, 120);
  EXPECT_FALSE(policy.internals.watchdog.abortOnHang);
  EXPECT_FALSE(policy.timelines.enabled);
  EXPECT_EQ(policy.timelines.maxEventAgeSecs, 5000000000);
  EXPECT_EQ(policy.database.type, dbtFile);
  // The size checks before an index are fatal ones, because going on with an empty list would read
  // past its end.
  ASSERT_EQ(policy.namedAudioDevices.inputs.size(), 1u);
  EXPECT_EQ(policy.namedAudioDevices.inputs[0].id, "hw:in");
  ASSERT_EQ(policy.externalCodecs.size(), 1u);
  EXPECT_EQ(policy.externalCodecs[0].configurationText(), R"({"mode":1})");
  ASSERT_EQ(policy.rtpMap.size(), 1u) << "a map of one row stays one row";
  EXPECT_EQ(policy.rtpMap[0].rtpPayloadType, 96);

  // Reading into a used policy is reading into a fresh one.
  ASSERT_TRUE(policy.deserialize(R"({"audio":{"muteTxOnTx":true}})"));
  EnginePolicy fresh;
  ASSERT_TRUE(fresh.deserialize(R"({"audio":{"muteTxOnTx":true}})"));
  EXPECT_EQ(policy.serialize(-1), fresh.serialize(-1));
  EXPECT_TRUE(policy.rtpMap.empty());
  EXPECT_TRUE(policy.security.certificate.key.empty());
}

// Puts a value of the wrong kind in one section at a time. That section must then equal the
// default policy's, and the other eleven must keep what the full policy gave them, so one bad
// section costs neither the read nor its neighbours.
TEST(EnginePolicy, ABrokenSectionFailsAlone) {
  const json full = json::parse(written(FULL_POLICY));
  const json defaults = json::parse(EnginePolicy{}.serialize(-1));
  const struct {
    const char* key;
    json broken;
  } cases[] = {
      {"dataDirectory", 5},
      {"security", "x"},
      {"networking", "x"},
      {"networking", 42},
      {"audio", json::array({1})},
      {"discovery", nullptr},
      {"logging", true},
      {"internals", "x"},
      {"timelines", 1.5},
      {"database", "x"},
      {"namedAudioDevices", json::array()},
      {"externalCodecs", json::object()},
      {"externalCodecs", "x"},
      {"rtpMap", json::object({{"name", "opus"}})},
      {"rtpMap", 5},
  };
  for (const auto& c : cases) {
    // Starts from the original text and not from `full`, so that both sides are written after
    // exactly one read. Rereading a written text can change values by itself, as the addresses in
    // the next test show.
    json variant = json::parse(FULL_POLICY);
    variant[c.key] = c.broken;
    const std::string text = variant.dump();
    SCOPED_TRACE(text);
    const json result = json::parse(written(text.c_str()));
    for (const auto& key : SORTED_KEYS) {
      EXPECT_EQ(result.at(key), key == c.key ? defaults.at(key) : full.at(key)) << key;
    }
  }
  // Odd elements of a list still read: each element reader never fails.
  const json lists = json::parse(written(R"({"rtpMap":[{"name":"opus"},5],"externalCodecs":[[]]})"));
  // The missing numbers of the first row become -1, and the element 5 turns into a row of defaults
  // instead of being dropped, so the list keeps its length and positions.
  EXPECT_EQ(lists.at("rtpMap").dump(),
            R"([{"halvexType":-1,"name":"opus","rtpPayloadType":-1},{"halvexType":-1,"name":"","rtpPayloadType":-1}])");
  // An empty array as element gives a codec with empty texts. The configuration key is not written
  // when there is none.
  EXPECT_EQ(lists.at("externalCodecs").dump(), R"([{"file":"","name":""}])");
}

TEST(EnginePolicy, TheEngineReadsWhatTheInitialisationWrote) {
  // The exported initialisation reads the application's text and writes it
  // back; the engine reads that text again.
  const std::vector<std::string> writes = writesOfThreeReads<EnginePolicy>("{}");
  ASSERT_EQ(writes.size(), 3u);
  // The first read of "{}" supplies nothing, so its text is that of an untouched policy, with the
  // SSDP and SAP addresses still empty.
  EXPECT_EQ(writes[0], EnginePolicy{}.serialize(-1));
  EXPECT_EQ(writes[2], writes[1]) << "stable from the second write on";

  // What changes on the second read: the SSDP and SAP addresses, written
  // empty, get their read defaults ...
  const json first = json::parse(writes[0]);
  json second = json::parse(writes[1]);
  EXPECT_EQ(second["discovery"]["ssdp"]["address"].dump(), R"({"address":"255.255.255.255","port":1900})");
  EXPECT_EQ(second["discovery"]["sap"]["address"].dump(), R"({"address":"224.2.127.254","port":9875})");
  // Not every empty address is filled in on the second read; this one stays empty with port 0.
  EXPECT_EQ(second["discovery"]["cistech"]["address"].dump(), R"({"address":"","port":0})");
  // Puts the two known differences back to their first form, so that the comparison of the whole
  // documents below can show there is no third one.
  second["discovery"]["ssdp"]["address"] = first["discovery"]["ssdp"]["address"];
  second["discovery"]["sap"]["address"] = first["discovery"]["sap"]["address"];
  EXPECT_EQ(second, first) << "nothing else changes";

  // ... and an absent RTP profile reaches the engine with the constructor's
  // 100 ms minimum, where a profile the application gave reads 20.
  EnginePolicy engine;
  // The first write contains the profile as a key, so this read finds it present and keeps the
  // written 100 instead of using the reader's 20.
  ASSERT_TRUE(engine.deserialize(writes[0].c_str()));
  EXPECT_EQ(engine.networking.rtpProfile.jitterMinMs, 100);
  const std::vector<std::string> withProfile = writesOfThreeReads<EnginePolicy>(R"({"networking":{"rtpProfile":{}}})");
  ASSERT_EQ(withProfile.size(), 3u);
  EXPECT_EQ(valueAt(withProfile[1], "/networking/rtpProfile/jitterMinMs"), "20");

  // A full policy settles too, keeping the values given.
  const std::vector<std::string> full = writesOfThreeReads<EnginePolicy>(FULL_POLICY);
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[2], full[1]);
  // An address that was given is not replaced by the read default, even after the second read.
  EXPECT_EQ(valueAt(full[1], "/discovery/sap/address"), R"({"address":"239.1.1.1","port":5000})");
  EXPECT_EQ(valueAt(full[1], "/timelines/maxEventAgeSecs"), "5000000000");
}

TEST(EnginePolicy, WritingNeverThrowsAndNeverCarriesTheBaseMembers) {
  EnginePolicy policy;
  policy.attached = json{{"a", 1}};
  policy.initForDocumenting();
  EXPECT_TRUE(policy.isDocumenting());
  // Attached data and the documenting flag are both set, yet the text equals that of a plain
  // policy: base members have no part in what is written.
  EXPECT_EQ(policy.serialize(-1), EnginePolicy{}.serialize(-1));
  policy.namedAudioDevices.outputs.resize(1);
  // A lone lead byte cannot be written as JSON. The result is the bare "{}" for the whole policy,
  // not a text without the one name. A caller who reads that back gets all defaults, so the two
  // cases look alike from the text.
  policy.namedAudioDevices.outputs[0].name = "\xC3";  // cut UTF-8
  EXPECT_EQ(policy.serialize(-1), "{}");
  // Clearing removes the bad name, which makes the policy writable again and brings every section
  // back to its default.
  policy.clear();
  EXPECT_EQ(policy.serialize(-1), EnginePolicy{}.serialize(-1));
  EXPECT_EQ(policy.attached, (json{{"a", 1}})) << "clear keeps the base members";

  // Every kind of value at the top level reads, and the text settles by the
  // second write (keys inside the sections: the sections' own tests).
  const std::string seed = written(FULL_POLICY);
  // The empty pointer stands for the whole document, so the policy itself is also replaced by
  // every kind of value.
  std::vector<std::string> pointers = {""};
  for (const auto& pointer : allPointers(json::parse(seed))) {
    // One slash marks a top-level key: "/audio" is taken, "/audio/vad" has two and is left out.
    if (std::count(pointer.begin(), pointer.end(), '/') == 1) pointers.push_back(pointer);
  }
  expectEveryKindStableFromSecondWrite<EnginePolicy>(seed, pointers);
}

// Opened in binary mode so that line ends are compared as stored. A file that cannot be opened
// gives an empty string, which then fails the comparison with the PEM text.
std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(TestPolicyFixture, MinimalPolicyNamesLoopbackAndGeneratedFiles) {
  // Declared outside the inner block to carry the path past the end of the fixture, whose
  // destruction has to happen before the last check.
  std::string directory;
  {
    const TestPolicy::MinimalPolicy fixture;
    EnginePolicy policy;
    ASSERT_TRUE(policy.deserialize(fixture.text().c_str()));
    EXPECT_EQ(policy.networking.defaultNic, "lo");
    EXPECT_EQ(policy.dataDirectory, fixture.dataDirectory());
    EXPECT_EQ(policy.security.certificate.certificate, "@file://" + fixture.certificatePath());
    EXPECT_EQ(policy.security.certificate.key, "@file://" + fixture.keyPath());
    // Compares the files on disk with the texts the fixture reports, so tests may use either one.
    EXPECT_EQ(fileContent(fixture.certificatePath()), fixture.certificatePem());
    EXPECT_EQ(fileContent(fixture.keyPath()), fixture.keyPem());
    EXPECT_NE(fixture.certificatePem().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(fixture.keyPem().find("PRIVATE KEY-----"), std::string::npos);

    // The references expand to the generated files.
    std::string certificate = policy.security.certificate.certificate;
    // Copies are expanded, because both calls replace the reference in the string they are given
    // by the content it names. The policy keeps its references for the comparison further down.
    std::string key = policy.security.certificate.key;
    Crypto::finalizeCertPem(certificate, Crypto::poApplication);
    Crypto::finalizeKeyPem(key, Crypto::poApplication);
    EXPECT_EQ(certificate, fixture.certificatePem());
    EXPECT_EQ(key, fixture.keyPem());

    // Everything else is the default, and each fixture has files of its own.
    EnginePolicy expected;
    // The generated parts are taken over from the policy that was read, so equal texts mean that
    // the fixture sets the directory, the network interface and the security section and nothing
    // else.
    expected.dataDirectory = policy.dataDirectory;
    expected.networking.defaultNic = "lo";
    expected.security = policy.security;
    EXPECT_EQ(fixture.text(), expected.serialize(-1));
    // Lives at the same time as the first fixture, so the names and keys must differ while both
    // exist; tests that run side by side would otherwise overwrite each other's files.
    const TestPolicy::MinimalPolicy other;
    EXPECT_NE(other.certificatePath(), fixture.certificatePath());
    EXPECT_NE(other.keyPem(), fixture.keyPem());
    directory = fixture.dataDirectory();
  }
  EXPECT_FALSE(std::filesystem::exists(directory)) << "the files go with the fixture";
}

}  // namespace
