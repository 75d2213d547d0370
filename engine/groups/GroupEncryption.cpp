/*
 * Turns a group's password into an AES-256-CBC encryptor and decryptor that share one key. setUp
 * drops the old pair, reads the password as hex digits, derives the key and builds the new pair;
 * buildIvPool then adds a shared IV pool if one is wanted. The transformers read that pool through
 * a bare pointer, so the pool has to outlive them.
 */
#include "engine/groups/GroupEncryption.h"

#include "shared/config/SecurityCertificate.h"
#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/Transformer.h"
#include "shared/log/Logger.h"
#include "shared/utils/Text.h"

namespace {

constexpr const char* kLogTag = "Group";
// What an encrypted datagram's key is made from: the password's bytes, at
// most 256 of them (the sniff test allows 512 digits).
constexpr size_t kMaxPasswordBytes = 256;
constexpr uint32_t kIvPoolBase = 0x2000;

}  // namespace

GroupEncryption::GroupEncryption(const void* logContext) : m_logContext(logContext) {}

// Defined here because destroying the unique_ptrs needs the complete Transformer type, which the
// header only declares.
GroupEncryption::~GroupEncryption() = default;

Result GroupEncryption::setUp(const std::string& password, bool sharedIvPool,
                              const ConfigurationObjects::SecurityCertificate& engineCertificate) {
  // Runs before any check, so an empty or refused password also ends the previous encryption.
  clear();
  if (password.empty()) {
    return Result::ok();
  }
  uint8_t passwordBytes[kMaxPasswordBytes];
  const size_t passwordLength = Crypto::doesCryptoPasswordPassSniffTest(password.c_str())
                                    ? Utils::hexStringToBytes(password.c_str(), passwordBytes, sizeof(passwordBytes))
                                    : 0;
  if (passwordLength == 0) {
    return Result::failure(-1, "crypto password invalid");
  }
  uint8_t key[Crypto::kPasswordKeyBytes];
  if (Crypto::aesKeyFromPassword(passwordBytes, passwordLength, key) != sizeof(key)) {
    return Result::failure(-1, "PBKDF2 algorithm failed");
  }
  g_logger->d(kLogTag, "{%p} crypto set", m_logContext);

  m_encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key, 256);
  if (m_encryptor->getMode() == Crypto::Transformer::mFailed) {
    clear();
    return Result::failure(-1, "newEncryptor failed");
  }
  m_decryptor = Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key, 256);
  // The encryptor already exists at this point; clear drops it too, so a group never keeps half a
  // pair.
  if (m_decryptor->getMode() == Crypto::Transformer::mFailed) {
    clear();
    return Result::failure(-1, "newDecryptor failed");
  }
  return sharedIvPool ? buildIvPool(key, engineCertificate) : Result::ok();
}

// The pool's length skips the key's fourth byte; peers depend on that.
Result GroupEncryption::buildIvPool(const uint8_t* key,
                                    const ConfigurationObjects::SecurityCertificate& engineCertificate) {
  // Four key bytes add up to at most 1020, below the 0x2000 bit, so the OR works as an addition: a
  // sum of 10 gives 8202, and the range is 8192 to 9212.
  const size_t length = (static_cast<uint32_t>(key[0]) + key[1] + key[2] + key[4]) | kIvPoolBase;
  uint8_t* pool = nullptr;
  if (!Crypto::createRandomBytesFromPassphrase(key, Crypto::kPasswordKeyBytes, length, &pool,
                                               engineCertificate.certificate.c_str(),
                                               engineCertificate.key.c_str())) {
    clear();
    return Result::failure(-1, "createRandomBytesFromPassphrase failed");
  }
  // Frees the previous pool. That is harmless only because setUp has already dropped the
  // transformers that read it.
  m_ivPool.reset(pool);
  m_ivPoolLength = length;
  m_encryptor->setIvPool(m_ivPool.get(), m_ivPoolLength);
  m_decryptor->setIvPool(m_ivPool.get(), m_ivPoolLength);
  return Result::ok();
}

void GroupEncryption::clear() {
  m_encryptor.reset();
  m_decryptor.reset();
}
