/*
 * Checks loading identities from PKCS#12 bundles and PEM texts, installing them in TLS contexts,
 * and creating RSA key pairs. Certificates and bundles are made on the spot, then compared with
 * what the loaders return or with what the context reports afterwards. Failures are told apart by
 * an error text naming the OpenSSL call that refused. Certificates and keys handed out by a loader
 * belong to the test, while those read back from a context still belong to the context.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/crypto/Crypto.h"
#include "support/crypto/TestPki.h"

namespace {

using TestPki::KeyType;

// Copies the bytes into a buffer of their exact size, so the vector need not outlive the array.
std::unique_ptr<ByteArray> byteArrayOf(const std::vector<uint8_t>& bytes) {
  auto array = std::make_unique<ByteArray>();
  array->data = new uint8_t[bytes.size()];
  array->capacity = bytes.size();
  array->size = bytes.size();
  std::copy(bytes.begin(), bytes.end(), array->data);
  return array;
}

// Lets a unique_ptr release the context through OpenSSL's own function, also when an assertion
// leaves the test early.
struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextDeleter>;

SslContext newClientContext() { return SslContext(SSL_CTX_new(TLS_client_method())); }

// The stack still belongs to the context and must not be freed here. A context without extra
// certificates may give a null stack, for which sk_X509_num returns -1, so that case is mapped to
// 0.
int extraChainCount(SSL_CTX* context) {
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get_extra_chain_certs(context, &extra);
  return extra ? sk_X509_num(extra) : 0;
}

TEST(Pkcs12, BundlesGiveTheirCertificateAndKeyOrTheirLastAuthority) {
  const TestPki::Identity root = TestPki::makeAuthority("Root", KeyType::ecP256);
  const TestPki::Identity intermediate = TestPki::makeAuthority("Intermediate", KeyType::ecP256);
  const TestPki::Identity leaf = TestPki::makeLeaf("leaf", &root, KeyType::ecP256);

  struct Case {
    const char* name;
    std::vector<uint8_t> bundle;
    const char* password;
    bool loads;
    const char* error;
    // Borrowed from the identities above, which therefore have to outlive the table; null means
    // that no certificate is expected.
    X509* certificate;
    bool hasKey;
  };
  // The second bundle holds a key but no certificate of its own. Its authorities are stored as
  // intermediate, then root, and the root is expected back because it is the last one.
  const Case cases[] = {
      {"key and certificate",
       TestPki::makePkcs12("pw", leaf.key.get(), leaf.certificate.get(), {root.certificate.get()}), "pw", true, "",
       leaf.certificate.get(), true},
      {"key and authorities only",
       TestPki::makePkcs12("pw", leaf.key.get(), nullptr, {intermediate.certificate.get(), root.certificate.get()}),
       "pw", true, "", root.certificate.get(), true},
      {"wrong password", TestPki::makePkcs12("pw", leaf.key.get(), leaf.certificate.get(), {}), "other", false,
       "PKCS12_parse() failed", nullptr, false},
      {"not PKCS#12", {1, 2, 3, 4, 5}, "pw", false, "d2i_PKCS12_bio() failed", nullptr, false},
  };
  for (const Case& c : cases) {
    const auto array = byteArrayOf(c.bundle);
    // Both start as null for each bundle, so a result cannot be left over from the previous one.
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    EXPECT_EQ(Crypto::loadCertificateAndPrivateKeyP12FromByteArray(array.get(), c.password, &certificate, &key, error),
              c.loads)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (c.certificate) {
      // Stops before X509_cmp would be handed a null certificate.
      ASSERT_NE(certificate, nullptr) << c.name;
      EXPECT_EQ(X509_cmp(certificate, c.certificate), 0) << c.name;
    } else {
      EXPECT_EQ(certificate, nullptr) << c.name;
    }
    EXPECT_EQ(key != nullptr, c.hasKey) << c.name;
    Crypto::freeX509(certificate);
    Crypto::freeKey(key);
  }
}

TEST(Pkcs12, TlsContextsTakeTheIdentityAndItsChain) {
  const TestPki::Identity root = TestPki::makeAuthority("Root", KeyType::ecP256);
  const TestPki::Identity intermediate = TestPki::makeAuthority("Intermediate", KeyType::ecP256);
  const TestPki::Identity leaf = TestPki::makeLeaf("leaf", &intermediate, KeyType::ecP256);
  const TestPki::Identity stranger = TestPki::makeLeaf("stranger", nullptr, KeyType::ecP256);
  const TestPki::Identity rsaStranger = TestPki::makeLeaf("stranger", nullptr, KeyType::rsa2048);
  // The leaf has to come first: the first certificate becomes the identity and the two after it
  // the extra chain, which gives the count of 2 below.
  const std::string chain = leaf.certificatePem() + intermediate.certificatePem() + root.certificatePem();

  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    bool installs;
    const char* error;
    int extraChain;
  };
  // The mismatched cases use the full chain and still expect 0 extra certificates, so a refused
  // identity must not leave its authorities in the context.
  const Case cases[] = {
      {"leaf and two authorities", chain, leaf.keyPem(), true, "", 2},
      {"leaf alone", leaf.certificatePem(), leaf.keyPem(), true, "", 0},
      // A key of the certificate's type is refused as it is installed; one of
      // another type is installed in its own slot and fails the check.
      {"mismatched key", chain, stranger.keyPem(), false, "SSL_CTX_use_PrivateKey() failed", 0},
      {"mismatched key type", chain, rsaStranger.keyPem(), false, "SSL_CTX_check_private_key() failed", 0},
      {"bad certificate", "garbage", leaf.keyPem(), false, "PEM_read_bio_X509() failed", 0},
  };
  for (const Case& c : cases) {
    // A new context per case, because a certificate installed by one case would still be there for
    // the next.
    const SslContext context = newClientContext();
    std::string error;
    EXPECT_EQ(Crypto::loadTlsCtxCertificateFromBuffers(context.get(), c.certificate.c_str(), c.key.c_str(), error),
              c.installs)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(extraChainCount(context.get()), c.extraChain) << c.name;
    if (c.installs) {
      EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context.get()), leaf.certificate.get()), 0) << c.name;
    }
  }

  // The bundle keeps its own encoded copy of the leaf, so the comparison below is by content and
  // not by pointer.
  const auto bundle = byteArrayOf(TestPki::makePkcs12("pw", leaf.key.get(), leaf.certificate.get(), {}));
  const SslContext context = newClientContext();
  std::string error;
  EXPECT_TRUE(Crypto::loadTlsCtxCertificateP12FromByteArray(context.get(), bundle.get(), "pw", error)) << error;
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context.get()), leaf.certificate.get()), 0);
  // The temporary context lives until the end of the full expression, long enough for the call.
  EXPECT_FALSE(Crypto::loadTlsCtxCertificateP12FromByteArray(newClientContext().get(), bundle.get(), "no", error));
  EXPECT_EQ(error, "PKCS12_parse() failed");
  const auto withoutKey = byteArrayOf(TestPki::makePkcs12("pw", nullptr, leaf.certificate.get(), {}));
  EXPECT_FALSE(Crypto::loadTlsCtxCertificateP12FromByteArray(newClientContext().get(), withoutKey.get(), "pw", error));
  EXPECT_EQ(error, "SSL_CTX_use_certificate() failed");  // without a key the bundle's certificate is no identity
}

TEST(Keys, CreatedPairsRoundTripThroughTheirDerForms) {
  SmartBuffer<unsigned char> publicDer, privateDer;
  // If the three old bytes stayed in front, the buffer would not start with a DER structure and
  // the decoding below would fail.
  publicDer.append(reinterpret_cast<const unsigned char*>("old"), 3);  // emptied first
  EVP_PKEY* key = Crypto::createKeyPair(&publicDer, &privateDer);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);

  // Comparing with the created key shows that the public form alone carries the same modulus and
  // exponent.
  EVP_PKEY* publicKey = Crypto::publicKeyFromRawBuffer(publicDer.data, publicDer.count);
  ASSERT_NE(publicKey, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(publicKey, key), 1);

  // PKCS #1 RSAPrivateKey: decodes as a bare RSA key.
  const unsigned char* cursor = privateDer.data;
  // The decoder moves the cursor past what it read, which is why it works on a copy of the
  // pointer. Ending exactly at the end of the buffer shows that no stray bytes follow the key.
  EVP_PKEY* privateKey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(privateDer.count));
  ASSERT_NE(privateKey, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(privateKey, key), 1);
  EXPECT_EQ(cursor, privateDer.data + privateDer.count);

  // Private key bytes are refused rather than read as a public key, and so is a null buffer of
  // length zero.
  EXPECT_EQ(Crypto::publicKeyFromRawBuffer(privateDer.data, privateDer.count), nullptr);
  EXPECT_EQ(Crypto::publicKeyFromRawBuffer(nullptr, 0), nullptr);
  Crypto::freeKey(privateKey);
  Crypto::freeKey(publicKey);
  Crypto::freeKey(key);
}

}  // namespace
