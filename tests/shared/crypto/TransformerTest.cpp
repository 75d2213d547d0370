/*
 * Checks the encrypting and decrypting sides of Crypto::Transformer against each other and against
 * OpenSSL. An output starts with a header, a 16-byte IV or, with a shared pool, a 2-byte offset
 * into it; any clear prefix comes next, then the ciphertext. Pair builds two transformers on one
 * key, and the encrypt and decrypt helpers size the buffers and trim them to the returned length,
 * so a returned 0 shows up as an empty vector. referenceCiphertext, poolWindow and offsetHeader
 * build the pooled layout by hand, so that a mistake shared by both sides can't cancel itself out.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shared/crypto/Random.h"
#include "shared/crypto/Transformer.h"
#include "shared/utils/Text.h"
#include "support/CapturingLogger.h"
#include "support/crypto/TestPki.h"

namespace {

using Crypto::Transformer;
using Bytes = std::vector<uint8_t>;

// A failed draw is recorded as a test failure, but the buffer is still returned and the calling
// test runs on.
Bytes randomBytes(size_t n) {
  Bytes bytes(n);
  EXPECT_TRUE(Crypto::randomBytes(bytes.data(), n));
  return bytes;
}

// The bytes run 5, 18, 31 and so on, modulo 256. As 13 is odd, a value returns after 256 bytes and
// no sooner, so neighbouring blocks differ and a lost or shifted one shows.
Bytes pattern(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return bytes;
}

// An encryptor and decryptor sharing a key and, optionally, a pool.
struct Pair {
  // The key size is in bits, so key must hold 32 bytes; its length is not checked here. The tests
  // declare the pool before the pair, so it outlives both transformers.
  Pair(Transformer::Algorithm_t algorithm, const Bytes& key, const Bytes* pool = nullptr)
      : encryptor(Crypto::newEncryptor(algorithm, key.data(), 256)),
        decryptor(Crypto::newDecryptor(algorithm, key.data(), 256)) {
    // Both sides need the same pool, because a pooled message carries an offset and not the IV
    // itself.
    if (pool != nullptr) {
      encryptor->setIvPool(pool->data(), pool->size());
      decryptor->setIvPool(pool->data(), pool->size());
    }
  }
  std::unique_ptr<Transformer> encryptor;
  std::unique_ptr<Transformer> decryptor;
};

// The first prefix bytes of plain are to stay unencrypted. kMaxExpansion is the room for header
// and padding, and the returned length, 0 on failure, becomes the size of the result.
Bytes encrypt(Transformer& encryptor, const Bytes& plain, size_t prefix = 0) {
  Bytes out(plain.size() + Transformer::kMaxExpansion);
  out.resize(encryptor.transform(plain.data(), plain.size(), prefix, out.data()));
  return out;
}

// The decrypted bytes, or nothing when the result was a failure (0).
Bytes decrypt(Transformer& decryptor, const Bytes& cipher, size_t prefix = 0) {
  // The spare byte gives data() real storage to point at even when cipher is empty.
  Bytes out(cipher.size() + 1);
  out.resize(decryptor.transform(cipher.data(), cipher.size(), prefix, out.data()));
  return out;
}

// Ciphertext made without the transformer: OpenSSL directly, under an IV of
// the test's choosing, behind the given header bytes.
Bytes referenceCiphertext(Transformer::Algorithm_t algorithm, const Bytes& key, const uint8_t* iv,
                          const Bytes& header, const Bytes& plain) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // An algorithm other than aAes256Cbc is taken to be ChaCha20. Both ciphers read 16 bytes at iv.
  const EVP_CIPHER* cipher = algorithm == Transformer::aAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
  EXPECT_EQ(EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), iv), 1);
  Bytes out = header;
  const size_t at = out.size();
  // CBC padding adds 1 to 16 bytes, so 16 more than the plaintext is enough; ChaCha20 adds none.
  out.resize(at + plain.size() + 16);
  int written = 0;
  int last = 0;
  EXPECT_EQ(EVP_EncryptUpdate(context, out.data() + at, &written, plain.data(), static_cast<int>(plain.size())), 1);
  // The final call writes what the update held back. For 50 bytes under CBC the update gives 48
  // and this gives 16, so 64 in all; under ChaCha20 it gives 0 and the total stays 50.
  EXPECT_EQ(EVP_EncryptFinal_ex(context, out.data() + at + written, &last), 1);
  out.resize(at + static_cast<size_t>(written + last));
  EVP_CIPHER_CTX_free(context);
  return out;
}

// The IV is 16 pool bytes from offset on, going round at the end. In a pool of 8192, offset 8187
// takes bytes 8187 to 8191 and then 0 to 10.
Bytes poolWindow(const Bytes& pool, size_t offset) {
  Bytes iv(16);
  for (size_t i = 0; i < 16; ++i) iv[i] = pool[(offset + i) % pool.size()];
  return iv;
}

// The offset goes out high byte first: 8187 is 0x1FFB and becomes 1F FB. Two bytes can name
// offsets up to 65535, which is more than the pools here hold.
Bytes offsetHeader(size_t offset) {
  return {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset & 0xFF)};
}

TEST(Transformer, RoundTripsEveryCipherWithAndWithoutAPool) {
  const Bytes key = randomBytes(32);
  const Bytes pool = randomBytes(8192);
  for (auto algorithm : {Transformer::aAes256Cbc, Transformer::aChaCha20}) {
    // The cast gives both list elements the same pointer type; with a bare nullptr the loop's list
    // would not compile.
    for (const Bytes* usedPool : {static_cast<const Bytes*>(nullptr), &pool}) {
      Pair pair(algorithm, key, usedPool);
      ASSERT_EQ(pair.encryptor->getMode(), Transformer::mEncrypt);
      ASSERT_EQ(pair.decryptor->getMode(), Transformer::mDecrypt);
      const size_t header = usedPool ? 2 : 16;
      // The lengths sit on both sides of the 16-byte block boundary, where the padding changes
      // size.
      for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        const std::string where = "algorithm " + std::to_string(algorithm) + " header " + std::to_string(header) +
                                  " length " + std::to_string(length);
        const Bytes plain = pattern(length);
        const Bytes cipher = encrypt(*pair.encryptor, plain);
        // CBC always pads, so a full last block gains a whole extra one: 15 bytes become 16, 16
        // become 32 and 1000 become 1008. ChaCha20 keeps the length.
        const size_t body = algorithm == Transformer::aAes256Cbc ? 16 * (length / 16) + 16 : length;
        ASSERT_EQ(cipher.size(), header + body) << where;
        // An empty plaintext decrypts to length 0, which looks the same as a failure, so comparing
        // it would prove nothing.
        if (length > 0) {
          EXPECT_EQ(decrypt(*pair.decryptor, cipher), plain) << where;
        }
        // A fresh IV (or pool offset) every time.
        if (length >= 16) {
          // Key and plaintext are the same in both calls, so the outputs can differ only through
          // the IV.
          EXPECT_NE(encrypt(*pair.encryptor, plain), cipher) << where;
        }
      }
    }
  }
}

TEST(Transformer, ClearPrefixTravelsUnencryptedAndComesBack) {
  const Bytes key = randomBytes(32);
  Pair pair(Transformer::aAes256Cbc, key);
  const Bytes plain = pattern(100);
  const Bytes cipher = encrypt(*pair.encryptor, plain, 12);
  // The 88 bytes after the prefix are padded to 96, behind 16 bytes of IV and 12 of prefix: 124 in
  // all. That leaves no room for the prefix length, so the decrypting side must be told it.
  ASSERT_EQ(cipher.size(), 16 + 12 + 96u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, cipher.begin() + 16));
  EXPECT_EQ(decrypt(*pair.decryptor, cipher, 12), plain);
  // A prefix longer than the 100 bytes of plaintext has to be refused.
  EXPECT_TRUE(encrypt(*pair.encryptor, plain, 101).empty());
}

// Uses the openssl command as an independent decryptor, so it must be on the path of the shell
// that runs the test.
TEST(Transformer, OpenSslDecryptsTheOutputWithTheLeadingIv) {
  const Bytes key = randomBytes(32);
  const Bytes plain = pattern(777);
  const struct {
    Transformer::Algorithm_t algorithm;
    const char* cipherName;
  } cases[] = {{Transformer::aAes256Cbc, "aes-256-cbc"}, {Transformer::aChaCha20, "chacha20"}};
  for (const auto& c : cases) {
    Pair pair(c.algorithm, key);
    const Bytes cipher = encrypt(*pair.encryptor, plain);
    ASSERT_FALSE(cipher.empty());
    TestPki::TempDir dir;
    // The command gets the IV as an argument, so the 16 header bytes must not be in the input
    // file, where they would be decrypted as data.
    const std::string input = dir.write("cipher", std::string(cipher.begin() + 16, cipher.end()));
    const std::string output = dir.path() + "/plain";
    // -K and -iv hand over the raw key and IV in hex, so no password derivation or salt header
    // comes into play.
    const std::string command = std::string("openssl enc -d -") + c.cipherName + " -K " +
                                Utils::bytesToHexString(key.data(), 32) + " -iv " +
                                Utils::bytesToHexString(cipher.data(), 16) + " -in '" + input + "' -out '" + output +
                                "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << c.cipherName;
    std::ifstream file(output, std::ios::binary);
    const Bytes decrypted((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // ChaCha20 has no padding to check, so a wrong key or IV would still exit with 0; comparing
    // the bytes is what catches it.
    EXPECT_EQ(decrypted, plain) << c.cipherName;
  }
}

TEST(Transformer, PoolOffsetsSelectWrappingWindowsAndOffsetsBeyondThePoolFail) {
  const Bytes key = randomBytes(32);
  const Bytes pool = randomBytes(8192);
  const Bytes plain = pattern(50);
  for (auto algorithm : {Transformer::aAes256Cbc, Transformer::aChaCha20}) {
    Pair pair(algorithm, key, &pool);
    // The refused cases are encrypted under the window that a plain modulo would choose, 8193 %
    // 8192 = 1 and 65535 % 8192 = 8191. A decryptor that wrapped such offsets would recover the
    // plaintext and fail the test.
    const struct {
      size_t headerOffset;
      size_t windowOffset;  // the window the peer encrypted with
      bool decrypts;
    } cases[] = {
        {0, 0, true},
        {100, 100, true},
        {8192 - 5, 8192 - 5, true},  // wraps to the pool's start
        {8192, 0, true},             // the pool length acts as 0
        {8193, 1, false},
        {65535, 65535 % 8192, false},
    };
    for (const auto& c : cases) {
      const Bytes iv = poolWindow(pool, c.windowOffset);
      const Bytes cipher = referenceCiphertext(algorithm, key, iv.data(), offsetHeader(c.headerOffset), plain);
      const Bytes result = decrypt(*pair.decryptor, cipher);
      if (c.decrypts) {
        EXPECT_EQ(result, plain) << algorithm << " offset " << c.headerOffset;
      } else {
        EXPECT_TRUE(result.empty()) << algorithm << " offset " << c.headerOffset;
      }
    }
  }
}

TEST(Transformer, ShortOrDamagedCiphertextFailsWithoutOutput) {
  const Bytes key = randomBytes(32);
  const Bytes pool = randomBytes(4096);
  // These sizes are the header plus the body of an empty message: 16 + 16 and 2 + 16 for CBC,
  // whose padding fills a block, and 16 + 0 and 2 + 0 for ChaCha20.
  const struct {
    Transformer::Algorithm_t algorithm;
    bool pool;
    size_t shortest;  // shortest input that can decrypt
  } cases[] = {
      {Transformer::aAes256Cbc, false, 32},
      {Transformer::aAes256Cbc, true, 18},
      {Transformer::aChaCha20, false, 16},
      {Transformer::aChaCha20, true, 2},
  };
  for (const auto& c : cases) {
    Pair pair(c.algorithm, key, c.pool ? &pool : nullptr);
    const Bytes empty = encrypt(*pair.encryptor, {});
    ASSERT_EQ(empty.size(), c.shortest) << c.algorithm << c.pool;
    // An empty plaintext comes back as an empty result.
    EXPECT_TRUE(decrypt(*pair.decryptor, empty).empty());
    // One byte less cuts into the padding block under CBC and into the header under ChaCha20.
    const Bytes tooShort(empty.begin(), empty.end() - 1);
    EXPECT_TRUE(decrypt(*pair.decryptor, tooShort).empty());
    // No input and no output buffer must simply give 0.
    EXPECT_EQ(pair.decryptor->transform(nullptr, 0, 0, nullptr), 0u);
  }

  Pair aes(Transformer::aAes256Cbc, key);
  const Bytes plain = pattern(64);
  Bytes cipher = encrypt(*aes.encryptor, plain);
  // The 64 bytes encrypt to 16 + 80 = 96. The damaged copies have 95, 80 and 97 bytes; the first
  // and last no longer hold whole blocks after the IV.
  for (const Bytes& damaged : {Bytes(cipher.begin(), cipher.end() - 1), Bytes(cipher.begin(), cipher.end() - 16),
                               [&] { Bytes longer = cipher; longer.push_back(0); return longer; }()}) {
    if (damaged.size() == cipher.size() - 16) {
      // Whole blocks missing: the padding of the new last block is checked.
      EXPECT_NE(decrypt(*aes.decryptor, damaged), plain);
    } else {
      EXPECT_TRUE(decrypt(*aes.decryptor, damaged).empty()) << damaged.size();
    }
  }
  EXPECT_EQ(decrypt(*aes.decryptor, cipher), plain);  // the decryptor is still fine
}

TEST(Transformer, WrongKeyOrPoolNeverReproducesThePlaintext) {
  const Bytes key = randomBytes(32);
  const Bytes plain = pattern(200);
  int refused = 0;
  for (int trial = 0; trial < 20; ++trial) {
    Pair right(Transformer::aAes256Cbc, key);
    const Bytes wrongKey = randomBytes(32);
    Pair wrong(Transformer::aAes256Cbc, wrongKey);
    const Bytes result = decrypt(*wrong.decryptor, encrypt(*right.encryptor, plain));
    EXPECT_NE(result, plain);
    // Under a wrong key the last block decrypts to noise, which passes for valid padding about
    // once in 256 tries. Nearly all 20 trials should therefore be refused, and the limit of 15
    // leaves ample slack.
    refused += result.empty() ? 1 : 0;
  }
  // Only the padding check can notice a wrong key; it does almost always.
  EXPECT_GE(refused, 15);

  // Different pools, same key: with CBC only the first block is wrong.
  const Bytes poolA = randomBytes(1024);
  const Bytes poolB = randomBytes(1024);
  Pair a(Transformer::aAes256Cbc, key, &poolA);
  Pair b(Transformer::aAes256Cbc, key, &poolB);
  const Bytes result = decrypt(*b.decryptor, encrypt(*a.encryptor, plain));
  // The padding sits in the last block, which does not depend on the IV here, so the length comes
  // out right despite the wrong pool.
  ASSERT_EQ(result.size(), plain.size());
  // CBC mixes the IV into the first block only; each later block is mixed with the ciphertext
  // block before it, which both sides have.
  EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + 16, result.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 16, plain.end(), result.begin() + 16));
}

TEST(Transformer, SourcesEncryptLikeTheirConcatenation) {
  const Bytes key = randomBytes(32);
  const Bytes pool = randomBytes(512);
  const Bytes header = pattern(12);
  const Bytes payload = randomBytes(333);
  Bytes joined = header;
  joined.insert(joined.end(), payload.begin(), payload.end());
  for (auto algorithm : {Transformer::aAes256Cbc, Transformer::aChaCha20}) {
    for (const Bytes* usedPool : {static_cast<const Bytes*>(nullptr), &pool}) {
      Pair pair(algorithm, key, usedPool);
      // The empty null entry in the middle must add nothing and must not end the list early.
      const Transformer::_tagEncryptionSource_t sources[] = {{header.data(), header.size()},
                                                              {nullptr, 0},
                                                              {payload.data(), payload.size()}};
      Bytes out(joined.size() + Transformer::kMaxExpansion);
      out.resize(pair.encryptor->encryptSources(sources, 3, out.data()));
      // Each call uses its own IV, so the bytes can't be compared, just the sizes: 12 + 333 = 345
      // bytes become 352 under CBC, plus the header. Decrypting then proves the content.
      EXPECT_EQ(out.size(), encrypt(*pair.encryptor, joined).size());
      EXPECT_EQ(decrypt(*pair.decryptor, out), joined);

      Bytes nothing(Transformer::kMaxExpansion);
      // No sources at all counts as an empty message and not as an error, so header and padding
      // are still written.
      const size_t emptyLength = pair.encryptor->encryptSources(nullptr, 0, nothing.data());
      EXPECT_EQ(emptyLength, encrypt(*pair.encryptor, {}).size());
    }
  }
}

TEST(Transformer, MisuseAndFailedSetUpAreFatalLinesNotCrashes) {
  const Bytes key = randomBytes(32);
  const Bytes plain = pattern(10);
  Bytes out(64);
  CapturingLogger log;
  // Declared after log, so it is destroyed before the logger whose address it was given.
  const ScopedLogger installed(&log);

  auto decryptor = Crypto::newDecryptor(Transformer::aAes256Cbc, key.data(), 256);
  EXPECT_EQ(decryptor->encryptSources(nullptr, 0, out.data()), 0u);
  EXPECT_TRUE(log.contains(ILogger::fatal, "encryptSources called but this is a decryptor!"));

  // Two ways to a transformer without a cipher: asking for mFailed outright, and an algorithm
  // value outside the known ones. Both give an object and not a null pointer, so callers check
  // getMode().
  std::unique_ptr<Transformer> failures[] = {
      Crypto::newTransformer(Transformer::mFailed, Transformer::aAes256Cbc, key.data(), 256),
      Crypto::newEncryptor(static_cast<Transformer::Algorithm_t>(7), key.data(), 256)};
  for (const auto& failed : failures) {
    // Clearing after construction means the "no crypto" line must come from using the object and
    // not from setting it up.
    log.clear();
    EXPECT_EQ(failed->getMode(), Transformer::mFailed);
    EXPECT_EQ(failed->transform(plain.data(), plain.size(), 0, out.data()), 0u);
    EXPECT_TRUE(log.contains(ILogger::fatal, "no crypto"));
    EXPECT_EQ(failed->encryptSources(nullptr, 0, out.data()), 0u);
  }
}

TEST(Transformer, FillIvWritesTheHeaderItReturns) {
  const Bytes key = randomBytes(32);
  const Bytes pool = randomBytes(300);
  auto encryptor = Crypto::newEncryptor(Transformer::aAes256Cbc, key.data(), 256);
  // Zeroed first, so that a changed header shows that fillIv wrote to it.
  Bytes header(16, 0);
  // Without a pool there is no offset to report: the return value is 0 and the IV itself is in the
  // header.
  EXPECT_EQ(encryptor->fillIv(header.data()), 0);
  EXPECT_NE(header, Bytes(16, 0));

  encryptor->setIvPool(pool.data(), pool.size());
  // The pool's 300 bytes allow offsets above 255, so the high byte matters too: 299 is 0x012B and
  // must be written as 01 2B.
  for (int i = 0; i < 50; ++i) {
    const uint16_t offset = encryptor->fillIv(header.data());
    EXPECT_LT(offset, pool.size());
    EXPECT_EQ(header[0], offset >> 8);
    EXPECT_EQ(header[1], offset & 0xFF);
  }
}

}  // namespace
