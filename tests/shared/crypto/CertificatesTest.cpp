#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "shared/crypto/Crypto.h"
#include "support/crypto/TestPki.h"

namespace {

using TestPki::KeyType;

using CollectionPtr = std::unique_ptr<Crypto::X509Collection, void (*)(Crypto::X509Collection*)>;

CollectionPtr collectionOf(const std::string& text) {
  return CollectionPtr(Crypto::certificateCollectionFromPem(text.c_str(), Crypto::poApplication),
                       Crypto::freeX509Collection);
}

std::string withCrLf(const std::string& text) {
  std::string converted;
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

TEST(Certificates, CollectionsKeepEveryParsableBlockInOrder) {
  const TestPki::Identity a = TestPki::makeLeaf("a", nullptr, KeyType::ecP256);
  const TestPki::Identity b = TestPki::makeLeaf("b", nullptr, KeyType::ecP256);
  const TestPki::Identity c = TestPki::makeLeaf("c", nullptr, KeyType::ecP256);
  const std::string pa = a.certificatePem(), pb = b.certificatePem(), pc = c.certificatePem();
  std::string damaged = pb;
  damaged[damaged.size() / 2] = '*';
  std::string glued = pa + pb + pc;  // END marker directly followed by BEGIN
  for (size_t at; (at = glued.find("-----\n-----BEGIN")) != std::string::npos;) {
    glued.erase(at + 5, 1);
  }

  struct Case {
    const char* name;
    std::string text;
    std::vector<X509*> expected;
  };
  const Case cases[] = {
      {"newline separated", pa + pb + pc, {a.certificate.get(), b.certificate.get(), c.certificate.get()}},
      {"damaged middle block", pa + damaged + pc, {a.certificate.get(), c.certificate.get()}},
      {"no separator", glued, {a.certificate.get(), b.certificate.get(), c.certificate.get()}},
      {"CR LF line ends", withCrLf(pa + pb), {a.certificate.get(), b.certificate.get()}},
      {"text around the blocks",
       "intro\n" + pa + "between\n" + pb + "trailer",
       {a.certificate.get(), b.certificate.get()}},
      {"unterminated last block", pa + pb.substr(0, pb.size() - 30), {a.certificate.get()}},
      {"nothing parsable", damaged, {}},
      {"empty", "", {}},
  };
  for (const Case& testCase : cases) {
    const CollectionPtr collection = collectionOf(testCase.text);
    if (testCase.expected.empty()) {
      EXPECT_EQ(collection, nullptr) << testCase.name;
      continue;
    }
    ASSERT_NE(collection, nullptr) << testCase.name;
    ASSERT_EQ(collection->size(), testCase.expected.size()) << testCase.name;
    for (size_t i = 0; i < testCase.expected.size(); ++i) {
      EXPECT_EQ(X509_cmp((*collection)[i], testCase.expected[i]), 0) << testCase.name << " #" << i;
    }
  }
  EXPECT_EQ(Crypto::certificateCollectionFromPem(nullptr, Crypto::poApplication), nullptr);

  Crypto::X509Collection* collection = Crypto::certificateCollectionFromPem(pa.c_str(), Crypto::poApplication);
  Crypto::clearX509Collection(collection);
  EXPECT_TRUE(collection->empty());
  Crypto::freeX509Collection(collection);
  Crypto::freeX509Collection(nullptr);
}

TEST(Certificates, LoadingReportsTheFailingStepAndHandsOutNothingOnFailure) {
  const TestPki::Identity identity = TestPki::makeLeaf("leaf", nullptr, KeyType::ecP256);
  const std::string certificatePem = identity.certificatePem();
  const std::string keyPem = identity.keyPem();

  // An encrypted key is refused instead of prompting for its pass phrase.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, identity.key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                           const_cast<char*>("secret"));
  char* data = nullptr;
  // The length first: the order in which constructor arguments are evaluated is unspecified.
  const size_t length = static_cast<size_t>(BIO_get_mem_data(bio, &data));
  const std::string encryptedKey(data, length);
  BIO_free(bio);

  struct Case {
    const char* name;
    const char* certificate;
    const char* key;
    bool wantPublicKey;
    bool wantPrivateKey;
    bool loads;
    const char* error;
  };
  const Case cases[] = {
      {"everything", certificatePem.c_str(), keyPem.c_str(), true, true, true, "untouched"},
      {"certificate only", certificatePem.c_str(), nullptr, false, false, true, "untouched"},
      {"key text without key output is not read", certificatePem.c_str(), "garbage", true, false, true, "untouched"},
      {"empty key text", certificatePem.c_str(), "", false, true, true, "untouched"},
      {"empty certificate", "", keyPem.c_str(), true, true, false, "untouched"},
      {"null certificate", nullptr, keyPem.c_str(), true, true, false, "untouched"},
      {"bad certificate", "garbage", keyPem.c_str(), true, true, false, "PEM_read_bio_X509() failed"},
      {"bad key", certificatePem.c_str(), "garbage", true, true, false, "PEM_read_bio_PrivateKey() failed"},
      {"encrypted key", certificatePem.c_str(), encryptedKey.c_str(), false, true, false,
       "PEM_read_bio_PrivateKey() failed"},
  };
  for (const Case& c : cases) {
    X509* certificate = reinterpret_cast<X509*>(0x1);
    EVP_PKEY* publicKey = reinterpret_cast<EVP_PKEY*>(0x1);
    EVP_PKEY* privateKey = reinterpret_cast<EVP_PKEY*>(0x1);
    std::string error = "untouched";
    EXPECT_EQ(Crypto::loadCertificateAndKeysFromBuffers(
                  c.certificate, c.key, &certificate, c.wantPublicKey ? &publicKey : nullptr,
                  c.wantPrivateKey ? &privateKey : nullptr, error, Crypto::poApplication),
              c.loads)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(certificate != nullptr, c.loads) << c.name;
    if (c.wantPublicKey) {
      EXPECT_EQ(publicKey != nullptr, c.loads) << c.name;
    }
    if (c.wantPrivateKey) {
      EXPECT_EQ(privateKey != nullptr, c.loads && c.key && *c.key) << c.name;
    }
    Crypto::freeX509(certificate);
    if (c.wantPublicKey) Crypto::freeKey(publicKey);
    if (c.wantPrivateKey) Crypto::freeKey(privateKey);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);  // failures are reported by text, not left queued
}

TEST(Certificates, PemOutputReadsBack) {
  const TestPki::Identity identity = TestPki::makeLeaf("leaf", nullptr, KeyType::rsa2048);
  const std::string certificatePem = Crypto::X509_to_PEM(identity.certificate.get());
  EXPECT_EQ(certificatePem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  X509* reread = Crypto::certificateFromPem(certificatePem.c_str(), Crypto::poOutside);
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(X509_cmp(reread, identity.certificate.get()), 0);
  Crypto::freeX509(reread);

  EVP_PKEY* publicKey = Crypto::getPublicKeyOfCertificate(identity.certificate.get());
  const std::string publicPem = Crypto::publicKey_to_PEM(publicKey);
  EXPECT_EQ(publicPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  Crypto::freeKey(publicKey);

  const std::string privatePem = Crypto::privateKey_to_PEM(identity.key.get());
  EXPECT_EQ(privatePem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);  // PKCS #8, not encrypted
  BIO* bio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key, identity.key.get()), 1);
  Crypto::freeKey(key);

  EXPECT_EQ(Crypto::X509_to_PEM(nullptr), "");
  EXPECT_EQ(Crypto::publicKey_to_PEM(nullptr), "");
  EXPECT_EQ(Crypto::privateKey_to_PEM(nullptr), "");
  EXPECT_EQ(Crypto::getPublicKeyOfCertificate(nullptr), nullptr);
  EXPECT_EQ(Crypto::certificateFromPem("", Crypto::poApplication), nullptr);
  EXPECT_EQ(Crypto::certificateFromPem(nullptr, Crypto::poApplication), nullptr);
}

}  // namespace
