/*
 * Checks two ways of turning a password into bytes: a 32-byte key derived with PBKDF2, and a
 * stream of requested length grown from a passphrase, optionally with a certificate and key mixed
 * in. The helpers wrap the calls that hand out a raw buffer, copy the result and release it, so
 * the tests compare plain values. Expected values come from independent tools. Refused input must
 * leave a null buffer as well as a false result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/crypto/Crypto.h"
#include "shared/crypto/PasswordKeys.h"
#include "shared/utils/Text.h"
#include "support/CapturingLogger.h"
#include "support/crypto/TestPki.h"

namespace {

// Returns the derived key as hex, or an empty string when the password is refused. The callee
// allocates the key and the caller releases it with delete[]; after a refusal the pointer must
// still be null, so there is nothing to release.
std::string keyOfHex(const char* hex) {
  uint8_t* key = nullptr;
  if (!Crypto::aesKeyFromPasswordhexString(hex, &key)) {
    EXPECT_EQ(key, nullptr);
    return "";
  }
  const std::string text = Utils::bytesToHexString(key, Crypto::kPasswordKeyBytes);
  delete[] key;
  return text;
}

struct Stream {
  bool ok = false;
  std::vector<uint8_t> bytes;
  bool nullOutput = true;
};

Stream streamOf(const std::string& passphrase, size_t n, const char* certificate = nullptr,
                const char* key = nullptr) {
  // A non-null start value tells a pointer set to null by the call from one it left alone.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);  // must be overwritten
  Stream stream;
  stream.ok = Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                                      passphrase.size(), n, &out, certificate, key);
  stream.nullOutput = out == nullptr;
  if (out != nullptr) {
    stream.bytes.assign(out, out + n);
    delete[] out;
  }
  return stream;
}

// Hashes only the first n bytes, so one long stream can be checked at several lengths; n must not
// exceed the size of the vector.
std::string sha256(const std::vector<uint8_t>& bytes, size_t n) {
  Crypto::Digester digester;
  EXPECT_TRUE(digester.open());
  EXPECT_TRUE(digester.add(bytes.data(), n));
  EXPECT_TRUE(digester.finalize());
  return digester.getDigestHexString();
}

TEST(PasswordKeys, KeyMatchesPbkdf2HmacSha1WithTheFixedSaltAndCount) {
  // openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:0102
  //   -kdfopt salt:5e0c7a94-31bd-4f82-a6e9-c8d07b1f3e25 -kdfopt iter:15000 PBKDF2
  const char* expected = "D959957C181A1FCA8E6BE5802C0A0F5D0864D0B84A6E5DBDF2954447117619C5";
  // The raw bytes 01 02 and the hex text "0102" must lead to the same key.
  const uint8_t password[] = {0x01, 0x02};
  uint8_t key[32];
  ASSERT_EQ(Crypto::aesKeyFromPassword(password, sizeof(password), key), 32u);
  EXPECT_EQ(Utils::bytesToHexString(key, sizeof(key)), expected);
  EXPECT_EQ(keyOfHex("0102"), expected);
}

TEST(PasswordKeys, HexPasswordsAreDecodedBeforeDerivationAndMalformedOnesRefused) {
  EXPECT_EQ(keyOfHex("aB01"), keyOfHex("Ab01"));
  EXPECT_EQ(keyOfHex("abcdef"), keyOfHex("ABCDEF"));
  EXPECT_NE(keyOfHex("ab"), keyOfHex("ac"));

  // The cast gives the null entry the type of the literals, without which the list has no common
  // element type. The others are empty, of odd length, or hold a character that is no hex digit.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "1", "0g", "abc", "01 2"}) {
    // A fresh logger per input keeps a message logged for an earlier one from satisfying the
    // check.
    CapturingLogger log;
    const ScopedLogger installed(&log);
    EXPECT_EQ(keyOfHex(bad), "") << (bad ? bad : "null");
    EXPECT_TRUE(log.contains(ILogger::error, "crypto password size invalid")) << (bad ? bad : "null");
  }
}

TEST(PasswordKeys, SniffTestAcceptsUpTo512EvenHexDigits) {
  // The limit sits between 512 and 514 digits: 513 fails for being odd as well, 514 for its length
  // alone. "0x12" has an even length but x is no hex digit.
  const struct {
    std::string text;
    bool passes;
  } cases[] = {
      {"00", true},           {std::string(512, 'a'), true}, {std::string(510, 'F'), true},
      {std::string(514, 'a'), false}, {std::string(513, 'a'), false}, {"", false},
      {"abc", false},         {"zz", false},                  {"0x12", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crypto::doesCryptoPasswordPassSniffTest(c.text.c_str()), c.passes) << c.text.size();
  }
  EXPECT_FALSE(Crypto::doesCryptoPasswordPassSniffTest(nullptr));
}

TEST(PassphraseStream, MatchesTheReferenceModelAndLongerRequestsExtendShorterOnes) {
  // Computed outside this code base (Python hashlib and an AES-ECB encryptor
  // fed 511 bytes of the seed block per step) for "halvex stream test".
  const Stream longStream = streamOf("halvex stream test", 20000);
  ASSERT_TRUE(longStream.ok);
  EXPECT_EQ(Utils::bytesToHexString(longStream.bytes.data(), 16), "1CB19A30746E050FFF6FE5670D6F4F7A");
  EXPECT_EQ(sha256(longStream.bytes, 1100), "8D1F6C5838F529D9061127B23E67D6DF239F78922E3FACE008C957392BCBCE26");
  EXPECT_EQ(sha256(longStream.bytes, 20000), "21839BAFA4303B8EF2715ABF29702590299FD2BF87802468B9FD26F86B48D8B5");

  // 496 bytes are one feed, 497 need a second: both still prefixes.
  for (size_t n : {1u, 100u, 496u, 497u, 1008u, 1009u}) {
    const Stream shorter = streamOf("halvex stream test", n);
    ASSERT_TRUE(shorter.ok) << n;
    EXPECT_TRUE(std::equal(shorter.bytes.begin(), shorter.bytes.end(), longStream.bytes.begin())) << n;
  }
  EXPECT_NE(streamOf("halvex stream tesT", 100).bytes, streamOf("halvex stream test", 100).bytes);
}

TEST(PassphraseStream, NothingRequestedGivesTrueAndNoBuffer) {
  // A failed call also gives a null buffer, so only the return value tells the two apart.
  const Stream empty = streamOf("anything", 0);
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.nullOutput);
}

TEST(PassphraseStream, CertificateAndKeyAreMixedInAndMustLoadOnceGiven) {
  const TestPki::Identity rsa = TestPki::makeLeaf("rsa", nullptr, TestPki::KeyType::rsa2048);
  const TestPki::Identity ec = TestPki::makeLeaf("ec", nullptr, TestPki::KeyType::ecP256);
  const Stream plain = streamOf("phrase", 600);
  // The temporary PEM strings live until the end of the full expression, which covers the call
  // that reads them.
  const Stream withRsa = streamOf("phrase", 600, rsa.certificatePem().c_str(), rsa.keyPem().c_str());
  const Stream withEc = streamOf("phrase", 600, ec.certificatePem().c_str(), ec.keyPem().c_str());
  ASSERT_TRUE(withRsa.ok);
  ASSERT_TRUE(withEc.ok);
  EXPECT_NE(withRsa.bytes, plain.bytes);
  EXPECT_NE(withEc.bytes, plain.bytes);
  EXPECT_NE(withEc.bytes, withRsa.bytes);
  EXPECT_EQ(streamOf("phrase", 600, rsa.certificatePem().c_str(), rsa.keyPem().c_str()).bytes, withRsa.bytes);

  // Only one of the two texts: the stream of the passphrase alone.
  EXPECT_EQ(streamOf("phrase", 600, rsa.certificatePem().c_str(), "").bytes, plain.bytes);

  // Given but unusable: no stream at all, never a silently different one.
  TestPki::TempDir dir;
  // The key text now differs but the stream must not: what is mixed in comes from the loaded key,
  // not from the reference.
  const std::string keyFile = "@file://" + dir.write("key.pem", rsa.keyPem());
  EXPECT_EQ(streamOf("phrase", 600, rsa.certificatePem().c_str(), keyFile.c_str()).bytes, withRsa.bytes);
  for (const Stream& failed : {streamOf("phrase", 600, "not a certificate", rsa.keyPem().c_str()),
                               streamOf("phrase", 600, rsa.certificatePem().c_str(), "not a key"),
                               streamOf("phrase", 600, rsa.certificatePem().c_str(), "@file:///no/such/key")}) {
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.nullOutput);
  }
}

}  // namespace
