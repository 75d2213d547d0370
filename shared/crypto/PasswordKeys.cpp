/*
 * Derives AES keys and a repeatable byte stream from passwords with PBKDF2. A hexadecimal password
 * is decoded and then passed to aesKeyFromPassword, which also makes the cipher key of
 * createRandomBytesFromPassphrase. That function derives a second value, the seed, from the
 * passphrase, a fixed suffix and optionally a certificate with its key, and then encrypts the seed
 * and its own output over and over. The order and the sizes of these steps determine the resulting
 * bytes.
 */
#include "shared/crypto/PasswordKeys.h"

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/log/Logger.h"
#include "shared/crypto/Certificates.h"
#include "shared/crypto/CryptoInternal.h"
#include "shared/utils/Text.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";

constexpr char kSalt[] = "5e0c7a94-31bd-4f82-a6e9-c8d07b1f3e25";
constexpr char kPassphraseSuffix[] = "b71e3f08-9ac4-4d56-8e2b-07f4a9c13d68";
constexpr int kPasswordKeyIterations = 15000;
constexpr int kSeedIterations = 10000;
constexpr size_t kSeedBytes = 512;
// One byte short of the seed block, so that each feed leaves a remainder that
// the ECB context carries into the next: the stream depends on that.
constexpr int kFeedBytes = 511;
// Room behind the stream for what one feed and the final block may write.
constexpr size_t kSpareBytes = 1024;

using CipherContextPtr =
    std::unique_ptr<EVP_CIPHER_CTX, Internal::OpenSslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using EncoderContextPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Internal::OpenSslDeleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

using Internal::WipedBytes;

// OpenSSL takes the password length as an int, so longer input is refused. A null password is
// replaced by the address of a real byte and is valid only with length 0. The salt goes in without
// its terminating zero.
bool pbkdf2(const uint8_t* password, size_t length, int iterations, uint8_t* out, size_t outLength) {
  static const uint8_t kNothing = 0;
  if (length > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password ? password : &kNothing), static_cast<int>(length),
                           reinterpret_cast<const unsigned char*>(kSalt), sizeof(kSalt) - 1, iterations, EVP_sha1(),
                           static_cast<int>(outLength), out) == 1;
}

// The first i2d_X509 call only measures and the second one writes. If the second does not give the
// same length, the added room is cut off again, so material holds the whole certificate or none of
// it.
void appendCertificateDer(X509* certificate, WipedBytes& material) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) {
    return;
  }
  const size_t at = material.bytes.size();
  material.bytes.resize(at + static_cast<size_t>(length));
  // i2d_X509 advances this pointer, so it is a separate variable and not the start of the buffer.
  unsigned char* cursor = material.bytes.data() + at;
  if (i2d_X509(certificate, &cursor) != length) {
    material.bytes.resize(at);
  }
}

// The key pair in its type-specific DER structure (PKCS #1 for RSA, SEC 1 for
// EC). Peers must encode alike, so the selection and structure are fixed.
void appendKeyDer(EVP_PKEY* key, WipedBytes& material) {
  const EncoderContextPtr context(OSSL_ENCODER_CTX_new_for_pkey(
      key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS, "DER", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t length = 0;
  if (context && OSSL_ENCODER_CTX_get_num_encoders(context.get()) > 0 &&
      OSSL_ENCODER_to_data(context.get(), &data, &length) == 1 && data != nullptr) {
    material.append(data, length);
  }
  // The encoding contains the private key, so it is overwritten before it is freed. Without an
  // encoding the pointer is still null, which OpenSSL accepts.
  OPENSSL_clear_free(data, length);
}

// Certificate DER then key DER, appended when both texts are given.
bool appendIdentity(const char* certificatePem, const char* privateKeyPem, WipedBytes& material) {
  X509* certificate = nullptr;
  EVP_PKEY* privateKey = nullptr;
  std::string error;
  if (!loadCertificateAndKeysFromBuffers(certificatePem, privateKeyPem, &certificate, nullptr, &privateKey, error,
                                         poApplication)) {
    return false;
  }
  const Internal::X509Ptr certificateHolder(certificate);
  const Internal::KeyPtr keyHolder(privateKey);
  appendCertificateDer(certificate, material);
  appendKeyDer(privateKey, material);
  return true;
}

bool isGiven(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

size_t aesKeyFromPassword(const uint8_t* password, size_t length, uint8_t* key32) {
  return pbkdf2(password, length, kPasswordKeyIterations, key32, kPasswordKeyBytes) ? kPasswordKeyBytes : 0;
}

bool aesKeyFromPasswordhexString(const char* hexPassword, uint8_t** key) {
  *key = nullptr;
  const size_t digits = hexPassword ? std::strlen(hexPassword) : 0;
  WipedBytes password;
  password.bytes.resize(digits / 2);
  // The decoder must deliver exactly one byte for two digits. A null text counts as zero digits
  // here.
  if (!Utils::isValidHexString(hexPassword, digits) ||
      Utils::hexStringToBytes(hexPassword, password.bytes.data(), password.bytes.size()) != digits / 2) {
    g_logger->e(kTag, "crypto password size invalid");
    return false;
  }
  // Ownership passes to the caller only at the end; on failure the array is overwritten, since it
  // may hold part of a key, and then freed.
  std::unique_ptr<uint8_t[]> derived(new uint8_t[kPasswordKeyBytes]);
  if (aesKeyFromPassword(password.bytes.data(), password.bytes.size(), derived.get()) != kPasswordKeyBytes) {
    OPENSSL_cleanse(derived.get(), kPasswordKeyBytes);
    g_logger->e(kTag, "PBKDF2 algorithm failed");
    return false;
  }
  *key = derived.release();
  return true;
}

bool doesCryptoPasswordPassSniffTest(const char* password) {
  if (password == nullptr) {
    return false;
  }
  const size_t digits = std::strlen(password);
  // 512 digits (256 bytes) pass the length test and 514 do not. An odd 513 passes it too, so
  // refusing odd counts rests with isValidHexString.
  return digits < 514 && Utils::isValidHexString(password, digits);
}

bool createRandomBytesFromPassphrase(const uint8_t* passphrase, size_t passphraseLength, size_t n, uint8_t** out,
                                     const char* certificatePem, const char* privateKeyPem) {
  *out = nullptr;
  if (n == 0) {
    return true;
  }
  // Keeps the array size n + kSpareBytes below from wrapping around to a small value.
  if (n > SIZE_MAX - kSpareBytes) {
    return false;
  }
  WipedBytes streamKey;
  streamKey.bytes.resize(kPasswordKeyBytes);
  if (aesKeyFromPassword(passphrase, passphraseLength, streamKey.bytes.data()) != kPasswordKeyBytes) {
    return false;
  }

  // The seed depends on the order passphrase, suffix, certificate, key. A certificate without a
  // key, or a key without a certificate, is left out and does not cause a failure.
  WipedBytes material;
  material.append(passphrase, passphraseLength);
  material.append(kPassphraseSuffix, sizeof(kPassphraseSuffix) - 1);
  if (isGiven(certificatePem) && isGiven(privateKeyPem) && !appendIdentity(certificatePem, privateKeyPem, material)) {
    return false;
  }
  WipedBytes seed;
  seed.bytes.resize(kSeedBytes);
  if (!pbkdf2(material.bytes.data(), material.bytes.size(), kSeedIterations, seed.bytes.data(), kSeedBytes)) {
    return false;
  }

  // One context for the whole stream: each feed continues where the last one
  // stopped, with the block it carried over.
  const CipherContextPtr context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, streamKey.bytes.data(), nullptr) != 1) {
    return false;
  }
  std::unique_ptr<uint8_t[]> stream(new uint8_t[n + kSpareBytes]());
  size_t produced = 0;
  while (produced < n) {
    int written = 0;
    // ECB writes whole 16-byte blocks only. The first feed of 511 bytes writes 496 and keeps 15;
    // the second has 15 + 511 = 526 bytes, writes 512 and keeps 14. A feed thus writes at most 512
    // bytes, which is the size of the seed block that the next line copies them into.
    if (EVP_EncryptUpdate(context.get(), stream.get() + produced, &written, seed.bytes.data(), kFeedBytes) != 1) {
      return false;
    }
    // The output becomes the next input. After a feed that wrote 496 bytes, the tail of the seed
    // block keeps its earlier content, and bytes 496 to 510 of it are fed again.
    std::memcpy(seed.bytes.data(), stream.get() + produced, static_cast<size_t>(written));
    produced += static_cast<size_t>(written);
  }
  int finalBytes = 0;
  // The loop ends fewer than 512 bytes past n, so the final padding block of 16 bytes still fits
  // into the spare room. It lands at or behind byte n, so the requested bytes do not depend on
  // where the stream was stopped.
  if (EVP_EncryptFinal_ex(context.get(), stream.get() + produced, &finalBytes) != 1) {
    return false;
  }
  *out = stream.release();
  return true;
}

}  // namespace Crypto
