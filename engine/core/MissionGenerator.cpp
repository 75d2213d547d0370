/*
 * Derives a mission document from a key phrase by stretching the phrase into a pool of
 * pseudo-random bytes and cutting the ids, passwords, addresses and port seed from it.
 * generateMission drives the attempts: each hashes the phrase with a counter, makes a fresh pool,
 * lets buildAttempt draw from it in a fixed sequence and has hasClash check the result. The draws
 * share the pool, the cursor and the record of earlier draws, so their order and sizes decide the
 * output. Changing either gives other missions for the same phrase, and nodes running different
 * code would no longer agree.
 */
#include "engine/core/MissionGenerator.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "shared/log/Logger.h"
#include "shared/crypto/Digests.h"
#include "shared/crypto/PasswordKeys.h"
#include "shared/runtime/Clocks.h"
#include "shared/utils/Text.h"

namespace {

constexpr const char* kTag = "MissionGenerator";
// Odd, so after a wrap a control group takes 13333 itself and an audio group 13334.
constexpr uint16_t kFirstPort = 13333;
constexpr uint16_t kRelayPort = 7443;
constexpr unsigned kOpus16kEncoder = 25;

std::string sha256Text(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength) {
  Crypto::Digester digester;
  if (!digester.open() || !digester.add(first, firstLength) ||
      (secondLength > 0 && !digester.add(second, secondLength)) || !digester.finalize()) {
    return "";
  }
  return digester.getDigestHexString();
}

// The attempt's passphrase: SHA-256 of the phrase and the counter (least
// significant byte first) as upper-case hexadecimal.
std::string attemptPassphrase(const char* keyPhrase, uint64_t counter) {
  // Shifting the bytes out keeps the digest the same on hosts of either byte order: counter 1 is
  // hashed as 01 and seven zero bytes.
  uint8_t counterBytes[8];
  for (int i = 0; i < 8; ++i) counterBytes[i] = static_cast<uint8_t>(counter >> (8 * i));
  return sha256Text(reinterpret_cast<const uint8_t*>(keyPhrase), std::strlen(keyPhrase), counterBytes,
                    sizeof(counterBytes));
}

uint8_t avoidEdge(uint8_t value, uint8_t replacement) { return value == 0 || value == 255 ? replacement : value; }

bool isGiven(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

MissionGenerator::~MissionGenerator() { clearData(); }

void MissionGenerator::clearData() {
  pool.reset();
  poolSize = 0;
  draws.clear();
}

void MissionGenerator::installPool(const uint8_t* bytes, size_t size) {
  // The old pool is released before the copy, so the bytes must not lie inside it.
  clearData();
  pool.reset(new uint8_t[size]);
  std::memcpy(pool.get(), bytes, size);
  poolSize = size;
}

bool MissionGenerator::_internal_createPool(const std::string& passphrase, const char* certificatePem,
                                            const char* privateKeyPem) {
  uint8_t* stream = nullptr;
  if (!Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size(),
                                               kPoolSize, &stream, certificatePem, privateKeyPem)) {
    return false;
  }
  // The pool takes the stream over and frees it with delete[].
  pool.reset(stream);
  poolSize = kPoolSize;
  return true;
}

// ------------------------------------------------------------------ draws

bool MissionGenerator::hasContentBeenAllocatedBefore(const SmartBuffer<unsigned char>& draw) const {
  for (const auto& earlier : draws) {
    // Over the shorter length, the two-byte port seed blocks every later draw that starts with the
    // same two bytes.
    const size_t length = std::min(earlier->count, draw.count);
    if (std::memcmp(earlier->data, draw.data, length) == 0) {
      return true;
    }
  }
  return false;
}

void MissionGenerator::generateRandomBytes(uint8_t* out, size_t n) {
  // An empty draw would compare equal to any earlier one, so it is refused like an empty pool.
  if (poolSize == 0 || n == 0) {
    throw PoolExhausted();
  }
  auto draw = std::make_unique<SmartBuffer<unsigned char>>();
  draw->reserve(n);
  draw->count = n;
  size_t start = cursor;
  // Each start position once at most (a cursor at the end reads like 0):
  // past that no draw can be new.
  for (size_t tried = 0; tried <= poolSize; ++tried) {
    size_t at = start;
    for (size_t i = 0; i < n; ++i) {
      // The pool is read as a ring: a 16-byte draw from position 16380 takes 4 bytes there and 12
      // from the front.
      if (at >= poolSize) at = 0;
      draw->data[i] = pool[at++];
    }
    if (!hasContentBeenAllocatedBefore(*draw)) {
      // The next draw goes on behind this one. When no start position fits, the cursor and the
      // caller's buffer stay as they were.
      cursor = at;
      std::memcpy(out, draw->data, n);
      draws.push_back(std::move(draw));
      return;
    }
    start = start + 1 >= poolSize ? 0 : start + 1;
  }
  throw PoolExhausted();
}

std::string MissionGenerator::generateGuid() {
  uint8_t bytes[16];
  generateRandomBytes(bytes, sizeof(bytes));
  std::string text;
  Utils::stringFromGuid(bytes, &text);
  return text;
}

std::string MissionGenerator::generatePassword() {
  uint8_t bytes[32];
  generateRandomBytes(bytes, sizeof(bytes));
  return Utils::bytesToHexString(bytes, sizeof(bytes));
}

uint16_t MissionGenerator::generatePort() {
  uint8_t bytes[2];
  generateRandomBytes(bytes, sizeof(bytes));
  // Low byte first: 0x15 and 0x34 give 0x3415, which is 13333.
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Control groups take odd ports, audio groups even ones, rising from the
// seed and wrapping from 60000 to 13333.
void MissionGenerator::generateNetworking(bool isControlGroup, nlohmann::json& group) {
  // Adding 5536 modulo 65536 folds two ranges into one test: a last port from 60000 up becomes 0
  // to 5535, and one below 6999 stays under 12535. Both restart at 13333, while 6999 goes on to
  // 7000.
  const auto wrapped = static_cast<uint16_t>(lastPort + 5536);
  const uint16_t candidate = wrapped < 12535 ? kFirstPort : static_cast<uint16_t>(lastPort + 1);
  // A seed of 13333 gives the candidate 13334, which the control group raises to 13335; the audio
  // groups then take 13336, 13338 and so on.
  const auto port = static_cast<uint16_t>(isControlGroup ? (candidate | 1) : candidate + (candidate & 1));
  lastPort = port;

  uint8_t bytes[3];
  generateRandomBytes(bytes, sizeof(bytes));
  char address[32];
  std::snprintf(address, sizeof(address), "239.%u.%u.%u", avoidEdge(bytes[0], 1), avoidEdge(bytes[1], 2),
                avoidEdge(bytes[2], 3));
  // Both directions use one endpoint, which is why hasClash compares rx alone.
  const nlohmann::json endpoint = {{"address", address}, {"port", static_cast<unsigned>(port)}};
  group["rx"] = endpoint;
  group["tx"] = endpoint;
}

void MissionGenerator::generateNpList(const char* relayHost, nlohmann::json& group) {
  if (!isGiven(relayHost)) {
    return;
  }
  group["nexposts"] = nlohmann::json::array({{{"host", {{"address", relayHost}, {"port", static_cast<int>(kRelayPort)}}},
                                              {"verifyPeer", true},
                                              {"allowSelfSignedCertificate", false}}});
}

// ------------------------------------------------------------------ missions

nlohmann::json MissionGenerator::buildAttempt(int groupCount, const char* relayHost, const std::string& name) {
  nlohmann::json mission;
  nlohmann::json groups = nlohmann::json::array();
  // Seeds lastPort, so it must come before the first generateNetworking. It takes 2 bytes, the
  // mission id 16 and each group 51 (16 + 32 + 3). With no start skipped, one audio group makes
  // 120 bytes in all and 1000 make 51069, about three times round the pool.
  lastPort = generatePort();

  mission["id"] = generateGuid();
  mission["name"] = name;
  mission["description"] = "Generated by the Halvex Mission Generator";
  mission["meta"] = {{"version", 1u}, {"created", Utils::timepointStringIso8601(std::chrono::system_clock::now())}};

  nlohmann::json control;
  control["type"] = 2;
  control["id"] = generateGuid();
  control["name"] = "Mission Control";
  control["cryptoPassword"] = generatePassword();
  control["blockAdvertising"] = true;
  generateNetworking(true, control);
  generateNpList(relayHost, control);
  groups.push_back(std::move(control));

  for (int i = 1; i <= groupCount; ++i) {
    nlohmann::json audio;
    audio["type"] = 1;
    audio["id"] = generateGuid();
    audio["name"] = "Group " + std::to_string(i);
    audio["cryptoPassword"] = generatePassword();
    audio["blockAdvertising"] = true;
    generateNetworking(false, audio);
    generateNpList(relayHost, audio);
    audio["txAudio"] = {{"encoder", kOpus16kEncoder}, {"framingMs", 60u}, {"fdx", false}, {"maxTxSecs", 30u}};
    audio["timeline"] = {{"enabled", true}, {"maxAudioTimeMs", 60000}};
    groups.push_back(std::move(audio));
  }
  mission["groups"] = std::move(groups);
  return mission;
}

// Two groups sharing an id, password, address or port cannot both be joined.
bool MissionGenerator::hasClash(const nlohmann::json& mission) const {
  // On a const document operator[] needs the key to exist, so buildAttempt must set every key read
  // here.
  const nlohmann::json& groups = mission["groups"];
  for (size_t i = 0; i < groups.size(); ++i) {
    const nlohmann::json& group = groups[i];
    if (group["id"] == mission["id"]) {
      return true;
    }
    for (size_t j = 0; j < groups.size(); ++j) {
      if (j == i) continue;
      const nlohmann::json& other = groups[j];
      if (other["id"] == group["id"] || other["cryptoPassword"] == group["cryptoPassword"] ||
          other["rx"]["address"] == group["rx"]["address"] || other["rx"]["port"] == group["rx"]["port"]) {
        return true;
      }
    }
  }
  return false;
}

std::string MissionGenerator::generateMission(const char* keyPhrase, int groupCount, const char* relayHost,
                                              const char* missionName, const char* certificatePem,
                                              const char* privateKeyPem) {
  const int64_t startNs = Utils::getTickNanos();
  if (keyPhrase == nullptr) {
    return "";
  }
  if (groupCount > kMaxGroupCount) {
    g_logger->e(kTag, "a mission holds at most %d groups, not %d", kMaxGroupCount, groupCount);
    return "";
  }
  const std::string name = isGiven(missionName) ? missionName : "Sample Generated Mission";
  try {
    for (uint64_t counter = 1; counter <= kMaxAttempts; ++counter) {
      const std::string passphrase = attemptPassphrase(keyPhrase, counter);
      clearData();
      // clearData leaves the cursor alone; without this, a later attempt or call would start
      // elsewhere in its pool and no longer match other nodes.
      cursor = 0;
      if (passphrase.empty() || !_internal_createPool(passphrase, certificatePem, privateKeyPem)) {
        return "";
      }
      nlohmann::json mission = buildAttempt(groupCount, relayHost, name);
      // The clash follows from the phrase and the counter, so every node meets it at the same
      // attempt and moves on to the same next one.
      if (hasClash(mission)) {
        continue;
      }
      // Added while the pool is still held. The hash covers the whole pool, so nodes with equal
      // pools show equal hashes; the time includes attempts that clashed.
      mission["generator"] = {{"fieldHash", sha256Text(pool.get(), poolSize, nullptr, 0)},
                              {"execMs", static_cast<double>(Utils::getTickNanos() - startNs) / 1000000.0}};
      // dump throws on text that is not UTF-8, which the last handler turns into the empty result.
      return mission.dump(3);
    }
    g_logger->e(kTag, "no mission without clashing groups after %llu attempts",
                static_cast<unsigned long long>(kMaxAttempts));
  } catch (const PoolExhausted&) {
    // Exhaustion ends the call; the next counter is not tried.
    g_logger->e(kTag, "the mission's pool has no fresh bytes left for %d groups", groupCount);
  } catch (const nlohmann::json::exception&) {
    g_logger->e(kTag, "the mission name or relay host is not valid UTF-8");
  }
  return "";
}
