#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/crypto/Crypto.h"
#include "support/crypto/TestPki.h"

namespace {

using TestPki::CertificateSpec;
using TestPki::Identity;
using TestPki::KeyType;

constexpr long kDay = 24 * 3600;

CertificateSpec validFor(long notBeforeOffset, long notAfterOffset, bool isCa = false) {
  CertificateSpec spec;
  spec.notBeforeOffset = notBeforeOffset;
  spec.notAfterOffset = notAfterOffset;
  spec.isCa = isCa;
  return spec;
}

// Authorities, leaves and an attacker, made once for the whole matrix.
struct Pki {
  Identity root = TestPki::makeAuthority("Root", KeyType::ecP256);
  Identity foreignRoot = TestPki::makeAuthority("Foreign Root", KeyType::ecP256);
  Identity attackerRoot = TestPki::makeAuthority("Root", KeyType::ecP256);  // same name as the real one
  Identity intermediate = TestPki::makeLeaf("Intermediate", &root, KeyType::ecP256, validFor(-kDay, kDay, true));
  Identity leaf = TestPki::makeLeaf("leaf", &root, KeyType::ecP256);
  Identity deepLeaf = TestPki::makeLeaf("deep leaf", &intermediate, KeyType::ecP256);
  Identity expiredLeaf = TestPki::makeLeaf("expired", &root, KeyType::ecP256, validFor(-30 * kDay, -kDay));
  Identity futureLeaf = TestPki::makeLeaf("future", &root, KeyType::ecP256, validFor(kDay, 30 * kDay));
  Identity selfSigned = TestPki::makeLeaf("self", nullptr, KeyType::ecP256);
  Identity attackerLeaf = TestPki::makeLeaf("relay", &attackerRoot, KeyType::ecP256);
  // A leaf acting as an issuer: a node's own certificate minting another.
  Identity mintedLeaf = TestPki::makeLeaf("minted", &leaf, KeyType::ecP256);
};

TEST(CertificateVerification, OnlyConfiguredAnchorsAreTrustedAndOnlyDatesAreForgiven) {
  const Pki pki;
  using List = std::vector<X509*>;
  struct Case {
    const char* name;
    X509* certificate;
    List trusted;
    List untrusted;
    bool verifies;
    int errorCode;  // expected in the failure text; 0: any
  };
  // clang-format off
  const Case cases[] = {
      {"leaf of a trusted root", pki.leaf.certificate.get(), {pki.root.certificate.get()}, {}, true, 0},
      {"leaf among several anchors", pki.leaf.certificate.get(),
       {pki.foreignRoot.certificate.get(), pki.root.certificate.get()}, {}, true, 0},
      {"through an untrusted intermediate", pki.deepLeaf.certificate.get(), {pki.root.certificate.get()},
       {pki.intermediate.certificate.get()}, true, 0},
      {"intermediate missing", pki.deepLeaf.certificate.get(), {pki.root.certificate.get()}, {}, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"no anchors", pki.leaf.certificate.get(), {}, {}, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"foreign root", pki.leaf.certificate.get(), {pki.foreignRoot.certificate.get()}, {}, false, 0},
      {"root offered only as untrusted", pki.leaf.certificate.get(), {}, {pki.root.certificate.get()}, false, 0},
      {"attacker root in the presented chain", pki.attackerLeaf.certificate.get(), {pki.root.certificate.get()},
       {pki.attackerRoot.certificate.get()}, false, 0},
      {"self-signed, not trusted", pki.selfSigned.certificate.get(), {pki.root.certificate.get()}, {}, false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"self-signed, presented as its own chain", pki.selfSigned.certificate.get(), {},
       {pki.selfSigned.certificate.get()}, false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"self-signed, trusted itself", pki.selfSigned.certificate.get(), {pki.selfSigned.certificate.get()}, {},
       true, 0},
      {"expired leaf (dates forgiven)", pki.expiredLeaf.certificate.get(), {pki.root.certificate.get()}, {}, true,
       0},
      {"not yet valid leaf", pki.futureLeaf.certificate.get(), {pki.root.certificate.get()}, {}, false,
       X509_V_ERR_CERT_NOT_YET_VALID},
      {"issuer is not a CA", pki.mintedLeaf.certificate.get(), {pki.root.certificate.get()},
       {pki.leaf.certificate.get()}, false, X509_V_ERR_INVALID_CA},
      {"null certificate", nullptr, {pki.root.certificate.get()}, {}, false, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string error = "stale";
    EXPECT_EQ(Crypto::isCertVerifiedByCollection(c.certificate, &c.trusted, &error, &c.untrusted), c.verifies)
        << c.name << ": " << error;
    if (c.verifies) {
      EXPECT_EQ(error, "") << c.name;
    } else if (c.errorCode != 0) {
      const std::string expected =
          "errorCode=" + std::to_string(c.errorCode) + ", msg=" + X509_verify_cert_error_string(c.errorCode);
      EXPECT_EQ(error.rfind("X509_verify_cert returned 0, ", 0), 0u) << c.name << ": " << error;
      EXPECT_NE(error.find(expected), std::string::npos) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
  // No error text wanted, no collections at all.
  EXPECT_FALSE(Crypto::isCertVerifiedByCollection(pki.leaf.certificate.get(), nullptr, nullptr));
}

TEST(CertificateVerification, CallbackKeepsOpenSslsVerdictExceptForDateErrors) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  struct Case {
    int preverify;
    int error;
    int expected;
  };
  const Case cases[] = {
      {1, X509_V_OK, 1},
      {1, X509_V_ERR_INVALID_CA, 1},
      {0, X509_V_ERR_CERT_HAS_EXPIRED, 1},
      {0, X509_V_ERR_CRL_NOT_YET_VALID, 1},
      {0, X509_V_ERR_CRL_HAS_EXPIRED, 1},
      {0, X509_V_ERR_CERT_NOT_YET_VALID, 0},
      {0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0},
      {0, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 0},
      {0, X509_V_ERR_PATH_LENGTH_EXCEEDED, 0},
      {0, X509_V_ERR_INVALID_PURPOSE, 0},
      {0, X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, 0},
      {0, X509_V_ERR_INVALID_CA, 0},
      {0, X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3, 0},
      {0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
  };
  for (const Case& c : cases) {
    X509_STORE_CTX_set_error(context, c.error);
    EXPECT_EQ(Crypto::x509_verification_callback(c.preverify, context), c.expected) << c.preverify << " / " << c.error;
  }
  X509_STORE_CTX_free(context);
}

TEST(CertificateVerification, DateValidityTable) {
  struct Case {
    long notBefore;
    long notAfter;
    int expected;
  };
  const Case cases[] = {
      {-kDay, kDay, 0}, {kDay, 2 * kDay, 1}, {-2 * kDay, -kDay, 2}, {kDay, -kDay, 1},  // both wrong: not yet valid wins
  };
  for (const Case& c : cases) {
    const Identity identity = TestPki::makeLeaf("dated", nullptr, KeyType::ecP256, validFor(c.notBefore, c.notAfter));
    EXPECT_EQ(Crypto::checkCertificateDateValidity(identity.certificate.get()), c.expected)
        << c.notBefore << " .. " << c.notAfter;
  }
  EXPECT_EQ(Crypto::checkCertificateDateValidity(nullptr), 1);
}

}  // namespace
