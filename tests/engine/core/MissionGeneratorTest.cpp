/*
 * Tests the making of a mission document from a key phrase, at two levels. Whole missions are
 * generated and compared with fixed values, with each other, and with the empty text that a
 * refusal gives. Ports, addresses and raw draws are checked through ScriptedGenerator, which opens
 * the generator's inner state and replaces the derived pool by bytes the test picks. Bytes flow
 * from the pool through the draws into ids, passwords, addresses and the first port, so a chosen
 * pool fixes those values.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/MissionGenerator.h"
#include "shared/utils/Text.h"
#include "support/CapturingLogger.h"
#include "support/crypto/TestPki.h"

namespace {

using nlohmann::json;

// The mission text without its two time lines, which are all that may differ.
std::string withoutTimes(const std::string& text) {
  // Works by line, so it relies on the document being written with one member to a line; on
  // compact text the whole mission would be dropped and two different missions would compare
  // equal.
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (line.find("\"created\"") == std::string::npos && line.find("\"execMs\"") == std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

std::string generate(const char* phrase, int groups, const char* host = nullptr, const char* name = nullptr,
                     const char* certificate = nullptr, const char* key = nullptr) {
  // A new generator for each call, so equal results cannot come from state left by an earlier
  // mission.
  MissionGenerator generator;
  return generator.generateMission(phrase, groups, host, name, certificate, key);
}

// Every id, password and address in the mission.
std::set<std::string> secretsOf(const json& mission) {
  // Ports are left out: they come from a small range, and two unrelated missions may well share
  // one.
  std::set<std::string> values = {mission["id"].get<std::string>()};
  for (const json& group : mission["groups"]) {
    values.insert(group["id"].get<std::string>());
    values.insert(group["cryptoPassword"].get<std::string>());
    values.insert(group["rx"]["address"].get<std::string>());
  }
  return values;
}

// A generator whose pool and state the test controls.
class ScriptedGenerator : public MissionGenerator {
 public:
  using MissionGenerator::cursor;
  using MissionGenerator::installPool;
  using MissionGenerator::lastPort;

  // Pools handed out by successive attempts; the passphrases they were asked for.
  std::vector<std::vector<uint8_t>> pools;
  std::vector<std::string> passphrases;

 protected:
  // The passphrase is noted before the pool is looked up, so the count is also the number of the
  // attempt: attempt 1 gets pools[0]. An attempt beyond the last pool is noted too and then fails,
  // which makes generateMission return an empty text.
  bool _internal_createPool(const std::string& passphrase, const char*, const char*) override {
    passphrases.push_back(passphrase);
    if (passphrases.size() > pools.size()) return false;
    const std::vector<uint8_t>& next = pools[passphrases.size() - 1];
    installPool(next.data(), next.size());
    return true;
  }
};

// The standard fixes the output of mt19937 for a given seed, so a pool is the same on every run
// and platform; the cast keeps the low eight bits of each number.
std::vector<uint8_t> noisePool(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::vector<uint8_t> pool(size);
  for (uint8_t& byte : pool) byte = static_cast<uint8_t>(engine());
  return pool;
}

std::string upperSha256(const std::string& phrase, uint64_t counter) {
  std::string data = phrase;
  // Appends the counter as eight bytes, lowest first, whatever the machine's byte order: 1 becomes
  // 01 and seven zero bytes, 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) data += static_cast<char>(counter >> (8 * i));
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  return Utils::bytesToHexString(digest, sizeof(digest));
}

// ----------------------------------------------------------------- whole missions

TEST(MissionGenerator, KnownAnswerPinsTheDerivation) {
  // Computed outside this code base (a Python model of the stream, the draws,
  // the port rule and the clash test) for key phrase "test" and two groups.
  const json mission = json::parse(generate("test", 2));
  EXPECT_EQ(mission["id"], "{E67F07B4-AFAE-C1A3-E136-9B57E2F2BDE6}");
  EXPECT_EQ(mission["generator"]["fieldHash"], "D91677FD4C3D391917D0E0DE77726FE0DE20643FCB07935730F54E7D1FF2DF98");
  const struct {
    const char* id;
    const char* password;
    const char* address;
    unsigned port;
  } groups[] = {
      {"{47C45B00-1455-F188-3B93-430EFB27EA28}", "63BA562640F80C4DEFFA932A8B61A64221D56CAF188B37E32AEC7CCBEFB0C015",
       "239.129.238.113", 33119},
      {"{F50C5FCE-777D-E03C-0642-0A1A90EF2985}", "F4C5DB56192C255DE30FC931C934651306EF9DFEA5B4F0B4077EDFED44C645C2",
       "239.56.144.75", 33120},
      {"{7A634C3B-0384-970B-8859-D927A4F45F69}", "8CDE8C6ACC95677D48850CCD344990ADC464AAD44DC89AA6FD24F367D95F257E",
       "239.178.44.210", 33122},
  };
  // Two groups were asked for; the control group comes on top and stands first with the odd port
  // 33119, and the audio groups follow on the next even ones, 33120 and 33122.
  ASSERT_EQ(mission["groups"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const json& group = mission["groups"][i];
    EXPECT_EQ(group["id"], groups[i].id) << i;
    EXPECT_EQ(group["cryptoPassword"], groups[i].password) << i;
    EXPECT_EQ(group["rx"]["address"], groups[i].address) << i;
    EXPECT_EQ(group["rx"]["port"], groups[i].port) << i;
    EXPECT_EQ(group["tx"], group["rx"]) << i;
  }
}

TEST(MissionGenerator, SameInputsGiveTheSameMissionAndAnyOtherInputOtherGroups) {
  // Both leaves are made with the same name and key type, so neither of these can account for the
  // different missions they have to give.
  const TestPki::Identity identity = TestPki::makeLeaf("node", nullptr, TestPki::KeyType::ecP256);
  const TestPki::Identity other = TestPki::makeLeaf("node", nullptr, TestPki::KeyType::ecP256);
  const std::string cert = identity.certificatePem();
  const std::string key = identity.keyPem();
  const std::string first = generate("alpha bravo", 3, "relay.example", "Ops", cert.c_str(), key.c_str());
  const std::string second = generate("alpha bravo", 3, "relay.example", "Ops", cert.c_str(), key.c_str());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(withoutTimes(first), withoutTimes(second));
  EXPECT_NE(withoutTimes(first), first);  // the two time lines were there

  const json mission = json::parse(first);
  const std::set<std::string> base = secretsOf(mission);
  for (const std::string& changed :
       {generate("alpha bravO", 3, "relay.example", "Ops", cert.c_str(), key.c_str()),
        generate("alpha bravo", 3, "relay.example", "Ops", other.certificatePem().c_str(), other.keyPem().c_str()),
        generate("alpha bravo", 3, "relay.example", "Ops")}) {
    ASSERT_FALSE(changed.empty());
    std::set<std::string> shared;
    // Whole sets are compared rather than group by group, so a value that turned up again in
    // another place would be found too. Both are sorted, as set_intersection requires.
    const std::set<std::string> values = secretsOf(json::parse(changed));
    std::set_intersection(base.begin(), base.end(), values.begin(), values.end(),
                          std::inserter(shared, shared.begin()));
    EXPECT_TRUE(shared.empty());
  }
  // An unreadable key refuses the mission; it does not fall back to the one made without an
  // identity.
  EXPECT_EQ(generate("alpha bravo", 3, "relay.example", "Ops", cert.c_str(), "not a key"), "");
}

TEST(MissionGenerator, DocumentCarriesTheGroupSettingsInSortedOrder) {
  const std::string text = generate("phrase", 2, "relay.example", nullptr);
  const json mission = json::parse(text);
  EXPECT_EQ(mission["name"], "Sample Generated Mission");
  EXPECT_EQ(mission["description"], "Generated by the Halvex Mission Generator");
  EXPECT_EQ(mission["meta"]["version"], 1);
  EXPECT_EQ(mission["meta"]["created"].get<std::string>().size(), 24u);
  EXPECT_TRUE(mission["generator"]["execMs"].is_number_float());
  // Members in lexicographic order, indented by three.
  size_t last = 0;
  // The order is looked for in the text because a parsed json object sorts its members itself. A
  // line break and exactly three spaces before the quote match the outermost members, not the id
  // and name inside the groups, which are indented further.
  for (const char* key : {"\"description\"", "\"generator\"", "\"groups\"", "\"id\"", "\"meta\"", "\"name\""}) {
    const size_t at = text.find(std::string("\n   ") + key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }

  const json& control = mission["groups"][0];
  EXPECT_EQ(control["type"], 2);
  EXPECT_EQ(control["name"], "Mission Control");
  EXPECT_EQ(control["blockAdvertising"], true);
  EXPECT_FALSE(control.contains("txAudio"));
  EXPECT_FALSE(control.contains("timeline"));
  EXPECT_EQ(control["rx"]["port"].get<unsigned>() % 2, 1u);
  const json relays = json::parse(
      R"([{"allowSelfSignedCertificate":false,"host":{"address":"relay.example","port":7443},"verifyPeer":true}])");
  EXPECT_EQ(control["nexposts"], relays);
  for (int i = 1; i <= 2; ++i) {
    const json& audio = mission["groups"][i];
    EXPECT_EQ(audio["type"], 1);
    EXPECT_EQ(audio["name"], "Group " + std::to_string(i));
    EXPECT_EQ(audio["cryptoPassword"].get<std::string>().size(), 64u);
    EXPECT_EQ(audio["nexposts"], relays);
    EXPECT_EQ(audio["txAudio"], json::parse(R"({"encoder":25,"fdx":false,"framingMs":60,"maxTxSecs":30})"));
    EXPECT_EQ(audio["timeline"], json::parse(R"({"enabled":true,"maxAudioTimeMs":60000})"));
    EXPECT_EQ(audio["rx"]["port"].get<unsigned>() % 2, 0u);
  }
  // An empty host means no relay, and an empty name falls back to the default just as a null one
  // does.
  EXPECT_FALSE(json::parse(generate("phrase", 1, ""))["groups"][0].contains("nexposts"));
  EXPECT_EQ(json::parse(generate("phrase", 1, nullptr, ""))["name"], "Sample Generated Mission");
}

TEST(MissionGenerator, GroupCountsOutsideWhatCanBeSatisfiedEndQuickly) {
  EXPECT_EQ(json::parse(generate("phrase", 0))["groups"].size(), 1u);
  EXPECT_EQ(json::parse(generate("phrase", -1))["groups"].size(), 1u);

  CapturingLogger log;
  const ScopedLogger installed(&log);
  EXPECT_EQ(generate("phrase", MissionGenerator::kMaxGroupCount + 1), "");
  EXPECT_TRUE(log.contains(ILogger::error, "at most 1000 groups"));
  EXPECT_EQ(generate(nullptr, 1), "");

  // A pool with no fresh bytes left for the draws: refused, never an
  // endless redraw.
  ScriptedGenerator generator;
  // All 64 bytes are equal, so after the two-byte port seed the mission id would begin like that
  // draw wherever it started, and finds no place.
  generator.pools = {std::vector<uint8_t>(64, 7)};
  EXPECT_EQ(generator.generateMission("phrase", 10, nullptr, nullptr, nullptr, nullptr), "");
  EXPECT_TRUE(log.contains(ILogger::error, "no fresh bytes left"));

  // 0xC3 opens a two-byte sequence and 0x28 cannot continue one.
  EXPECT_EQ(generate("phrase", 1, nullptr, "bad \xC3\x28 name"), "");
  EXPECT_TRUE(log.contains(ILogger::error, "not valid UTF-8"));
}

TEST(MissionGenerator, ClashingAddressesStartTheNextAttempt) {
  ScriptedGenerator generator;
  // Draws of the first attempt lie back to back: port seed [0,2), mission id
  // [2,18), control id, password and address [18,69), audio [69,120).
  std::vector<uint8_t> clashing = noisePool(16384, 7);
  // Each group takes 51 bytes: 16 for the id, 32 for the password and 3 for the address. The
  // addresses therefore start at 18 + 48 = 66 and 69 + 48 = 117.
  const uint8_t controlAddress[] = {0, 9, 9};
  const uint8_t audioAddress[] = {1, 9, 9};  // 0 becomes 1: the same text
  std::copy(controlAddress, controlAddress + 3, clashing.begin() + 66);
  std::copy(audioAddress, audioAddress + 3, clashing.begin() + 117);
  generator.pools = {clashing, noisePool(16384, 8)};

  const std::string text = generator.generateMission("phrase", 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(generator.passphrases.size(), 2u);
  EXPECT_EQ(generator.passphrases[0], upperSha256("phrase", 1));
  EXPECT_EQ(generator.passphrases[1], upperSha256("phrase", 2));
  // The hash in the document has to be that of the pool which produced it, the second, and not of
  // the discarded one.
  const std::vector<uint8_t>& used = generator.pools[1];
  uint8_t digest[32];
  SHA256(used.data(), used.size(), digest);
  EXPECT_EQ(json::parse(text)["generator"]["fieldHash"], Utils::bytesToHexString(digest, 32));

  // The clash itself, checked on the first pool alone.
  ScriptedGenerator single;
  single.pools = {clashing};
  EXPECT_EQ(single.generateMission("phrase", 1, nullptr, nullptr, nullptr, nullptr), "");
}

// ----------------------------------------------------------------- the parts

TEST(MissionGenerator, PortsRiseFromTheSeedOddForControlEvenForAudio) {
  // The table follows one rule: add 1 to the last port, restart at 13333 if the sum is below 7000
  // or above 60000, then add 1 more if the parity is wrong. From 59999 the sum 60000 is still in
  // range and becomes 60001 for control; the next sum, 60002, is out, so audio restarts and takes
  // 13334.
  const struct {
    uint16_t seed;
    unsigned control;
    std::vector<unsigned> audio;
  } cases[] = {
      {100, 13333, {13334, 13336, 13338}}, {20000, 20001, {20002, 20004}}, {59999, 60001, {13334, 13336}},
      {6998, 13333, {13334}},              {6999, 7001, {7002, 7004}},     {65535, 13333, {13334}},
      {59997, 59999, {60000, 13334}},
  };
  const std::vector<uint8_t> pool = noisePool(16384, 3);
  for (const auto& c : cases) {
    ScriptedGenerator generator;
    generator.installPool(pool.data(), pool.size());
    generator.lastPort = c.seed;
    json group;
    generator.generateNetworking(true, group);
    EXPECT_EQ(group["rx"]["port"], c.control) << c.seed;
    for (unsigned expected : c.audio) {
      generator.generateNetworking(false, group);
      EXPECT_EQ(group["rx"]["port"], expected) << c.seed;
    }
  }
}

TEST(MissionGenerator, AddressBytesAvoidZeroAndBroadcastValues) {
  // A byte of 0 or 255 is replaced by its place in the draw, 1 to 3, and others stay: {0, 255, 7}
  // gives 1, 2 and 7, while 254 is kept.
  const struct {
    std::vector<uint8_t> bytes;
    const char* address;
  } cases[] = {
      {{0, 255, 7}, "239.1.2.7"}, {{255, 0, 0}, "239.1.2.3"}, {{1, 2, 3}, "239.1.2.3"}, {{254, 128, 255}, "239.254.128.3"}};
  for (const auto& c : cases) {
    ScriptedGenerator generator;
    generator.installPool(c.bytes.data(), c.bytes.size());
    json group;
    generator.generateNetworking(false, group);
    EXPECT_EQ(group["rx"]["address"], c.address);
    EXPECT_EQ(group["tx"], group["rx"]);
  }
}

TEST(MissionGenerator, DrawsWrapAndNeverRepeatAnEarlierDraw) {
  ScriptedGenerator generator;
  const uint8_t pool[] = {1, 2, 3, 4, 5, 6, 1, 2, 9, 9};
  generator.installPool(pool, sizeof(pool));
  uint8_t out[4];

  // Takes positions 0 and 1; the draw of four then takes 2 to 5, which leaves the cursor at 6,
  // where {1, 2, 9} starts.
  generator.generateRandomBytes(out, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{1, 2}));
  generator.generateRandomBytes(out, 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{3, 4, 5, 6}));
  // {1, 2, 9} starts like the first draw: taken one position later.
  generator.generateRandomBytes(out, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{2, 9, 9}));
  // The cursor rests at the pool's size, 10, and goes back to the start only with the next draw.
  EXPECT_EQ(generator.cursor, 10u);
  // From the end the draw wraps to the start, where {1, 2} is taken already:
  // it moves on to {2, 3}.
  generator.generateRandomBytes(out, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 2), (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(generator.cursor, 3u);

  // A short draw blocks longer ones that begin like it; once every start is
  // taken the draw fails instead of looping.
  ScriptedGenerator tiny;
  const uint8_t same[] = {7, 7, 7};
  tiny.installPool(same, sizeof(same));
  tiny.generateRandomBytes(out, 1);
  // The earlier one-byte draw {7} is how a draw from any start would begin, so no start is left.
  EXPECT_THROW(tiny.generateRandomBytes(out, 3), MissionGenerator::PoolExhausted);
  // A generator that was given no pool reports it in the same way, as exhausted.
  MissionGenerator none;
  EXPECT_THROW(none.generateRandomBytes(out, 1), MissionGenerator::PoolExhausted);
}

}  // namespace
