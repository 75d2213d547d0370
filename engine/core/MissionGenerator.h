// Deterministic missions: from a key phrase (and the node's certificate and
// key) every node derives the same control group and audio groups, with the
// same ids, passwords, multicast addresses and ports, without exchanging
// them. Only "meta.created" and "generator.execMs" differ between nodes.
//
// Everything follows from the key phrase through SHA-256 and the passphrase
// byte stream (PBKDF2 with a salt fixed for everyone), so a guessable phrase
// gives away every group's password: use a long random one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/memory/SmartBuffer.h"

class MissionGenerator {
 public:
  // Beyond this many audio groups a mission is refused: the draws would run
  // out of fresh pool positions long before the addresses and ports do.
  static constexpr int kMaxGroupCount = 1000;
  // Attempts with the next counter after a clash between groups.
  static constexpr uint64_t kMaxAttempts = 64;
  static constexpr size_t kPoolSize = 16384;

  // Thrown by the draws when no start position yields bytes unlike every
  // earlier draw; generateMission turns it into its empty result.
  class PoolExhausted : public std::runtime_error {
   public:
    PoolExhausted() : std::runtime_error("mission pool exhausted") {}
  };

  MissionGenerator() = default;
  virtual ~MissionGenerator();
  MissionGenerator(const MissionGenerator&) = delete;
  MissionGenerator& operator=(const MissionGenerator&) = delete;

  // The mission as JSON text (indent 3), or empty: no key phrase, a group
  // count over kMaxGroupCount, a certificate or key that cannot be loaded, a
  // name or host that is not UTF-8, or no clash-free attempt. A count of 0 or
  // less gives the control group alone.
  std::string generateMission(const char* keyPhrase, int groupCount, const char* relayHost, const char* missionName,
                              const char* certificatePem, const char* privateKeyPem);

  // The draws, all from the pool made by generateMission (or installed by a
  // test). A draw never repeats an earlier one over their shorter length.
  void generateRandomBytes(uint8_t* out, size_t n);
  std::string generateGuid();
  std::string generatePassword();
  uint16_t generatePort();
  void generateNetworking(bool isControlGroup, nlohmann::json& group);
  void generateNpList(const char* relayHost, nlohmann::json& group);
  bool hasContentBeenAllocatedBefore(const SmartBuffer<unsigned char>& draw) const;
  // Releases the pool and the record of draws (not the cursor, not lastPort).
  void clearData();

 protected:
  // Makes the attempt's pool from the digest text; a test may supply its own.
  virtual bool _internal_createPool(const std::string& passphrase, const char* certificatePem,
                                    const char* privateKeyPem);
  // A copy of the bytes becomes the pool, with an empty record of draws.
  void installPool(const uint8_t* bytes, size_t size);

  uint16_t lastPort = 0;
  size_t cursor = 0;

 private:
  nlohmann::json buildAttempt(int groupCount, const char* relayHost, const std::string& name);
  bool hasClash(const nlohmann::json& mission) const;

  std::unique_ptr<uint8_t[]> pool;
  size_t poolSize = 0;
  std::vector<std::unique_ptr<SmartBuffer<unsigned char>>> draws;
};
