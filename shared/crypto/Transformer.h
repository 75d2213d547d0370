// Symmetric encryption in the system's ciphertext layout, the format of every
// encrypted group datagram, of the relay's shared-key UDP stream, of the
// encrypt/decrypt API calls and of the certificate-store body:
//
//   [IV: 16 bytes | IV-pool offset: 2 bytes, big-endian] [clear prefix] [ciphertext]
//
// With an IV pool the IV is the 16-byte window of the pool at the offset,
// wrapping at the pool's end. The ciphertext is AES-256-CBC with PKCS#7
// padding or ChaCha20 (IV = 32-bit little-endian block counter, then the
// 96-bit nonce).
//
// The layout carries no MAC and peers fix it, so it is kept as it is: a
// decryption with the wrong key is caught only by AES's padding check (and
// not always), ChaCha20 never detects it, and nothing detects altered data.
// A pool offset gives at most 65536 distinct IVs per key: with ChaCha20 a
// repeated IV repeats the keystream. Receivers must treat decrypted bytes as
// untrusted input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/crypto/OpenSslTypes.h"

namespace Crypto {

class Transformer {
 public:
  enum Mode_t : int32_t { mFailed = 0, mEncrypt = 1, mDecrypt = 2 };
  enum Algorithm_t : int32_t { aAes256Cbc = 1, aChaCha20 = 2 };

  // One plaintext range of encryptSources.
  struct _tagEncryptionSource_t {
    const uint8_t* data;
    size_t length;
  };

  static constexpr size_t kIvBytes = 16;
  static constexpr size_t kPoolHeaderBytes = 2;
  // What an encryption may add to its input: a 16-byte IV and a padding block.
  static constexpr size_t kMaxExpansion = 32;

  // Use newTransformer, newEncryptor or newDecryptor.
  Transformer(Mode_t mode, Algorithm_t algorithm, const uint8_t* key, size_t keyBits);
  virtual ~Transformer();
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  // mFailed when the cipher could not be set up; every operation then fails.
  Mode_t getMode() const { return m_mode; }
  Algorithm_t getAlgorithm() const { return m_algorithm; }

  // The shared IV pool, owned by the caller and kept alive while this
  // transformer lives; null or 0 means none. Peers must hold equal pools.
  void setIvPool(const uint8_t* pool, size_t length) {
    m_ivPool = pool;
    m_ivPoolLength = length;
  }
  bool hasIvPool() const { return m_ivPool != nullptr && m_ivPoolLength != 0; }
  size_t headerBytes() const { return hasIvPool() ? kPoolHeaderBytes : kIvBytes; }

  // Encrypts (the first clearPrefixLength bytes stay in the clear) or decrypts
  // into output, which needs inputLength + kMaxExpansion bytes to encrypt and
  // inputLength to decrypt. Returns the output length, 0 on failure.
  size_t transform(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output);

  // Encrypts the ranges as one plaintext, without copying them together:
  // the same as transform of their concatenation. Encryptors only.
  size_t encryptSources(const _tagEncryptionSource_t* sources, size_t count, uint8_t* output);

  // Picks a fresh IV, writes the header (16 IV bytes, or the 2-byte pool
  // offset) to output and returns the offset (0 without a pool). Throws
  // RandomGeneratorFailure when no random bytes can be had.
  uint16_t fillIv(uint8_t* output);

 private:
  bool takeRandom(uint8_t* out, size_t n);
  bool chooseIv(uint8_t* header, uint16_t* offset);
  void ivFromPool(size_t offset);
  bool restart();
  bool update(const uint8_t* input, size_t length, uint8_t* output, size_t* written);
  bool finish(uint8_t* output, size_t* written);
  size_t encrypt(const _tagEncryptionSource_t* sources, size_t count, const uint8_t* prefix, size_t prefixLength,
                 uint8_t* output);
  size_t decrypt(const uint8_t* input, size_t inputLength, size_t prefixLength, uint8_t* output);

  Mode_t m_mode = mFailed;
  Algorithm_t m_algorithm;
  uint8_t m_key[32];
  CipherContextHandle m_context;
  const uint8_t* m_ivPool = nullptr;
  size_t m_ivPoolLength = 0;
  uint8_t m_iv[kIvBytes];
  // Random bytes fetched ahead for IVs and pool offsets: one generator call
  // costs about as much as a whole datagram's encryption, whatever its size.
  // They become public as headers; a forked child must not share them.
  uint8_t m_randomReserve[512];
  size_t m_reserveUsed = sizeof(m_randomReserve);
};

// A transformer always comes back; one whose cipher could not be set up has
// mode mFailed. Pass keyBits 256 and a 32-byte key.
std::unique_ptr<Transformer> newTransformer(Transformer::Mode_t mode, Transformer::Algorithm_t algorithm,
                                            const uint8_t* key, size_t keyBits);
std::unique_ptr<Transformer> newEncryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyBits);
std::unique_ptr<Transformer> newDecryptor(Transformer::Algorithm_t algorithm, const uint8_t* key, size_t keyBits);

}  // namespace Crypto
