/*
 * Encrypts and decrypts buffers with one long-lived OpenSSL cipher context per object. The
 * constructor loads the key once; each operation then settles an IV in m_iv, restarts the context
 * with it, copies the clear prefix and streams the rest through update and finish. Encryption
 * draws the IV through chooseIv, while decryption recovers it from the message header. Operations
 * share m_iv, the context and the random reserve without a lock, so calls on one object must not
 * overlap. A pool has to be set before the first message that depends on it, because it decides
 * the header size.
 */
#include "shared/crypto/Transformer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "shared/log/Logger.h"
#include "shared/crypto/CryptoInternal.h"
#include "shared/crypto/CryptoModule.h"
#include "shared/crypto/Random.h"
#include "shared/utils/BigEndian.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";
constexpr size_t kAesBlockBytes = 16;
// One OpenSSL update takes an int length, and its output may exceed the input
// by a block.
constexpr size_t kMaxUpdateBytes = static_cast<size_t>(INT_MAX) - 2 * kAesBlockBytes;

// A value outside the enum yields null, which the constructor turns into a transformer that stays
// mFailed.
const EVP_CIPHER* cipherFor(Transformer::Algorithm_t algorithm) {
  switch (algorithm) {
    case Transformer::aAes256Cbc:
      return EVP_aes_256_cbc();
    case Transformer::aChaCha20:
      return EVP_chacha20();
  }
  return nullptr;
}

}  // namespace

Transformer::Transformer(Mode_t mode, Algorithm_t algorithm, const uint8_t* key, size_t keyBits)
    : m_algorithm(algorithm), m_context(EVP_CIPHER_CTX_new()) {
  std::memset(m_key, 0, sizeof(m_key));
  std::memset(m_iv, 0, sizeof(m_iv));
  if (key != nullptr) {
    std::memcpy(m_key, key, std::min(keyBits / 8, sizeof(m_key)));
  }
  if (mode != mEncrypt && mode != mDecrypt) {
    return;
  }
  const EVP_CIPHER* cipher = cipherFor(algorithm);
  // No IV yet: every operation sets its own, keeping the key schedule made here.
  if (!m_context || cipher == nullptr ||
      EVP_CipherInit_ex(m_context.get(), cipher, nullptr, m_key, nullptr, mode == mEncrypt ? 1 : 0) != 1 ||
      (algorithm == aAes256Cbc && EVP_CIPHER_CTX_set_padding(m_context.get(), 1) != 1)) {
    processOldestOpenSslError();
    return;
  }
  // Set last, so that each early return above leaves mFailed in place and transform and
  // encryptSources refuse to touch a context that was not set up.
  m_mode = mode;
}

Transformer::~Transformer() {
  // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(m_key, sizeof(m_key));
  OPENSSL_cleanse(m_iv, sizeof(m_iv));
  OPENSSL_cleanse(m_randomReserve, sizeof(m_randomReserve));
}

// The modulo wraps the window: with a 20-byte pool and offset 10 it takes bytes 10 to 19, then 0
// to 5. The pool length must not be zero, so callers test hasIvPool first.
void Transformer::ivFromPool(size_t offset) {
  for (size_t i = 0; i < kIvBytes; ++i) {
    m_iv[i] = m_ivPool[(offset + i) % m_ivPoolLength];
  }
}

// Hands out reserve bytes in order, each once. When fewer than n are left, they are dropped and
// the whole reserve is refilled: at 16 bytes per IV, 512 bytes last for 32 IVs. n must not exceed
// the reserve size.
bool Transformer::takeRandom(uint8_t* out, size_t n) {
  if (sizeof(m_randomReserve) - m_reserveUsed < n) {
    if (!randomBytes(m_randomReserve, sizeof(m_randomReserve))) {
      // Marks the reserve as used up, so the next call tries the generator again and does not hand
      // out bytes from a failed fill.
      m_reserveUsed = sizeof(m_randomReserve);
      return false;
    }
    m_reserveUsed = 0;
  }
  std::memcpy(out, m_randomReserve + m_reserveUsed, n);
  m_reserveUsed += n;
  return true;
}

bool Transformer::chooseIv(uint8_t* header, uint16_t* offset) {
  if (!hasIvPool()) {
    if (!takeRandom(m_iv, kIvBytes)) {
      return false;
    }
    std::memcpy(header, m_iv, kIvBytes);
    *offset = 0;
    return true;
  }
  uint16_t random = 0;
  if (!takeRandom(reinterpret_cast<uint8_t*>(&random), sizeof(random))) {
    return false;
  }
  // The remainder of a 16-bit number always fits the cast. A random 1000 with a 300-byte pool
  // gives offset 100, sent as 0x00 0x64.
  const auto chosen = static_cast<uint16_t>(random % m_ivPoolLength);
  ivFromPool(chosen);
  BigEndian::putU16(header, chosen);
  *offset = chosen;
  return true;
}

// A new IV on the existing key schedule: no allocation, no key set-up.
bool Transformer::restart() { return EVP_CipherInit_ex(m_context.get(), nullptr, nullptr, nullptr, m_iv, -1) == 1; }

bool Transformer::update(const uint8_t* input, size_t length, uint8_t* output, size_t* written) {
  *written = 0;
  // Empty ranges end here, so their data pointer may be null.
  if (length == 0) {
    return true;
  }
  if (input == nullptr || length > kMaxUpdateBytes) {
    return false;
  }
  int produced = 0;
  if (EVP_CipherUpdate(m_context.get(), output, &produced, input, static_cast<int>(length)) != 1) {
    return false;
  }
  *written = static_cast<size_t>(produced);
  return true;
}

bool Transformer::finish(uint8_t* output, size_t* written) {
  int produced = 0;
  if (EVP_CipherFinal_ex(m_context.get(), output, &produced) != 1) {
    *written = 0;
    return false;
  }
  *written = static_cast<size_t>(produced);
  return true;
}

size_t Transformer::encrypt(const _tagEncryptionSource_t* sources, size_t count, const uint8_t* prefix,
                            size_t prefixLength, uint8_t* output) {
  // Failures are reported by the result alone: a bad datagram must not leave
  // entries for some later, unrelated error report.
  const Internal::ErrorQueueMark mark;
  uint16_t offset = 0;
  // The order matters: chooseIv fills both the header and m_iv, and restart then loads m_iv into
  // the context.
  if (output == nullptr || !chooseIv(output, &offset) || !restart()) {
    return 0;
  }
  size_t at = headerBytes();
  if (prefixLength > 0) {
    std::memcpy(output + at, prefix, prefixLength);
    at += prefixLength;
  }
  size_t written = 0;
  // An update may write fewer bytes than it read, as CBC holds back an incomplete block. Two
  // 10-byte sources under AES write 0, then 16 bytes, and finish adds the padded last 16: 48 bytes
  // with a 16-byte header.
  for (size_t i = 0; i < count; ++i) {
    if (!update(sources[i].data, sources[i].length, output + at, &written)) {
      return 0;
    }
    at += written;
  }
  if (!finish(output + at, &written)) {
    return 0;
  }
  return at + written;
}

size_t Transformer::decrypt(const uint8_t* input, size_t inputLength, size_t prefixLength, uint8_t* output) {
  const Internal::ErrorQueueMark mark;
  const size_t header = headerBytes();
  // Padding gives even an empty AES plaintext one full block, whereas ChaCha20 ciphertext may be
  // empty.
  const size_t minimumCiphertext = m_algorithm == aAes256Cbc ? kAesBlockBytes : 0;
  // The prefix is compared first so that the subtraction cannot wrap. AES without a pool and with
  // a 4-byte prefix needs at least 4 + 16 + 16 = 36 bytes.
  if (input == nullptr || output == nullptr || prefixLength > inputLength ||
      inputLength - prefixLength < header + minimumCiphertext) {
    return 0;
  }
  if (hasIvPool()) {
    const size_t offset = BigEndian::getU16(input);
    if (offset > m_ivPoolLength) {
      return 0;
    }
    ivFromPool(offset);
  } else {
    std::memcpy(m_iv, input, kIvBytes);
  }
  if (!restart()) {
    return 0;
  }
  std::memcpy(output, input + header, prefixLength);
  size_t plain = 0;
  size_t last = 0;
  // The padding is checked only in finish, after plaintext has already been written, so the
  // contents of output mean nothing when the result is 0.
  if (!update(input + header + prefixLength, inputLength - header - prefixLength, output + prefixLength, &plain) ||
      !finish(output + prefixLength + plain, &last)) {
    return 0;
  }
  return prefixLength + plain + last;
}

size_t Transformer::transform(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output) {
  switch (m_mode) {
    case mEncrypt: {
      if (clearPrefixLength > inputLength || (input == nullptr && inputLength > 0)) {
        return 0;
      }
      const _tagEncryptionSource_t rest = {input + clearPrefixLength, inputLength - clearPrefixLength};
      return encrypt(&rest, 1, input, clearPrefixLength, output);
    }
    case mDecrypt:
      return decrypt(input, inputLength, clearPrefixLength, output);
    case mFailed:
      break;
  }
  g_logger->f(kTag, "no crypto");
  return 0;
}

size_t Transformer::encryptSources(const _tagEncryptionSource_t* sources, size_t count, uint8_t* output) {
  if (m_mode != mEncrypt) {
    g_logger->f(kTag, "encryptSources called but this is a decryptor!");
    return 0;
  }
  // No sources at all is valid and encrypts an empty plaintext.
  if (sources == nullptr && count > 0) {
    return 0;
  }
  return encrypt(sources, count, nullptr, 0, output);
}

uint16_t Transformer::fillIv(uint8_t* output) {
  uint16_t offset = 0;
  if (!chooseIv(output, &offset)) {
    // Thrown because 0 is a valid offset and could not signal failure.
    throw RandomGeneratorFailure();
  }
  return offset;
}

std::unique_ptr<Transformer> newTransformer(Transformer::Mode_t mode, Transformer::Algorithm_t algorithm,
                                            const uint8_t* key, size_t keyBits) {
  return std::make_unique<Transformer>(mode, algorithm, key, keyBits);
}

std::unique_ptr<Transformer> newEncryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyBits) {
  return newTransformer(Transformer::mEncrypt, algorithm, key, keyBits);
}

std::unique_ptr<Transformer> newDecryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyBits) {
  return newTransformer(Transformer::mDecrypt, algorithm, key, keyBits);
}

}  // namespace Crypto
