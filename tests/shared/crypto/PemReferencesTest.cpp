/*
 * Checks how texts that name a certificate or key are expanded, depending on where they come from.
 * Text of the application may refer to the certificate store or to a file and is replaced by what
 * it names; text from outside is taken literally. The fixture registers two loaders backed by a
 * shared map before a test and removes them afterwards. The tests cover the expansion itself,
 * files that must not be read, and the loading functions that build on it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

#include "shared/crypto/Crypto.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"
#include "support/HostileFiles.h"
#include "support/crypto/TestPki.h"

namespace {

// The loaders are free functions without access to the fixture, so they reach the store's content
// through this one static map.
std::map<std::string, std::string>& storeCertificates() {
  static std::map<std::string, std::string> elements;
  return elements;
}

bool loadStoreCertificate(const char* id, std::string& out) {
  const auto found = storeCertificates().find(id);
  if (found == storeCertificates().end()) return false;
  out = found->second;
  return true;
}

// Fills the output even for an unknown id, so only the return value tells success. The "missing"
// case therefore also shows that a refused loader's text is dropped.
bool loadStoreKey(const char* id, std::string& out) {
  out = std::string("key of ") + id;
  return storeCertificates().count(id) != 0;
}

class PemReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    // Assigning the whole map removes whatever an earlier test left in it.
    storeCertificates() = {{"known", "PEM of known"}};
    ASSERT_TRUE(Crypto::initialize(loadStoreCertificate, loadStoreKey));
  }
  void TearDown() override { Crypto::deinitialize(); }

  TestPki::TempDir dir;
};

TEST_F(PemReferences, ApplicationTextsExpandOneLevel) {
  const std::string file = dir.write("cert.pem", "file content");
  const std::string nested = dir.write("nested.pem", "@file://" + file);
  struct Case {
    std::string text;
    std::string certificate;  // expected after finalizeCertPem
    std::string key;          // expected after finalizeKeyPem
  };
  // A reference that cannot be resolved becomes empty, while an unknown scheme such as http stays
  // as it was written. For the nested file the result is the inner reference itself.
  const Case cases[] = {
      {"@certstore://known", "PEM of known", "key of known"},
      {"@certstore://missing", "", ""},
      {"@file://" + file, "file content", "file content"},
      {"@" + file, "file content", "file content"},
      {"@file://" + dir.path() + "/absent.pem", "", ""},
      {"@" + nested, "@file://" + file, "@file://" + file},  // what a file holds is not expanded again
      {"@http://example.com/cert.pem", "@http://example.com/cert.pem", "@http://example.com/cert.pem"},
      {"-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The text is expanded in place, so the certificate and the key each need their own copy of
    // the reference.
    std::string certificate = c.text;
    Crypto::finalizeCertPem(certificate, Crypto::poApplication);
    EXPECT_EQ(certificate, c.certificate) << c.text;
    std::string key = c.text;
    Crypto::finalizeKeyPem(key, Crypto::poApplication);
    EXPECT_EQ(key, c.key) << c.text;
  }
}

TEST_F(PemReferences, FileReferencesToAnythingButARegularFileExpandToNothingAtOnce) {
  CapturingLogger log;
  ScopedLogger installed(&log);
  const HostileFiles files;
  const std::string oversized = dir.write("oversized.pem", "x");
  // Grows the one-byte file to a single byte over the limit, 4194305 bytes, without having to
  // write that content.
  truncate(oversized.c_str(), static_cast<off_t>(Utils::maxFileBytes(Utils::FileKind_t::pemText) + 1));
  std::vector<HostileFiles::Entry> entries = files.all();
  entries.push_back({"oversized", oversized});
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    for (const std::string& reference : {"@file://" + entry.path, "@" + entry.path}) {
      std::string certificate = reference;
      std::string key = reference;
      // Both expansions run under a time limit, because a read that blocks would otherwise hang
      // the test. The lambda works on the two strings by reference, so the checks below see its
      // results.
      EXPECT_TRUE(files.finishesWithin([&] {
        Crypto::finalizeCertPem(certificate, Crypto::poApplication);
        Crypto::finalizeKeyPem(key, Crypto::poApplication);
      }));
      EXPECT_EQ(certificate, "");
      EXPECT_EQ(key, "");
    }
    EXPECT_TRUE(log.contains(ILogger::error, "cannot read '" + entry.path + "': "));
  }
  EXPECT_TRUE(log.contains(ILogger::error, "cannot read '" + oversized + "': larger than the 4194304 bytes allowed"));
}

// Both the store entry and the file exist here, so an expansion would show as a changed text.
TEST_F(PemReferences, TextsFromOutsideAreLiteral) {
  const std::string file = dir.write("cert.pem", "file content");
  for (const std::string& text : {std::string("@certstore://known"), "@file://" + file, "@" + file}) {
    std::string certificate = text;
    Crypto::finalizeCertPem(certificate, Crypto::poOutside);
    EXPECT_EQ(certificate, text);
    std::string key = text;
    Crypto::finalizeKeyPem(key, Crypto::poOutside);
    EXPECT_EQ(key, text);
  }
}

TEST_F(PemReferences, LoadersFollowTheOriginOfTheirText) {
  const TestPki::Identity identity = TestPki::makeLeaf("referenced", nullptr, TestPki::KeyType::ecP256);
  const std::string reference = "@file://" + dir.write("leaf.pem", identity.certificatePem());
  const std::string keyReference = "@" + dir.write("leaf.key", identity.keyPem());

  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  std::string error;
  ASSERT_TRUE(Crypto::loadCertificateAndKeysFromBuffers(reference.c_str(), keyReference.c_str(), &certificate, nullptr,
                                                        &key, error, Crypto::poApplication));
  EXPECT_EQ(X509_cmp(certificate, identity.certificate.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(key, identity.key.get()), 1);
  // The caller owns what the loader hands out and has to release both.
  Crypto::freeX509(certificate);
  Crypto::freeKey(key);

  EXPECT_FALSE(Crypto::loadCertificateAndKeysFromBuffers(reference.c_str(), nullptr, &certificate, nullptr, nullptr,
                                                         error, Crypto::poOutside));
  // The reference itself was parsed as PEM, hence a parse error and not one about a file. The
  // output is null after the failure, so there is nothing to release.
  EXPECT_EQ(error, "PEM_read_bio_X509() failed");
  EXPECT_EQ(certificate, nullptr);

  X509* fromApplication = Crypto::certificateFromPem(reference.c_str(), Crypto::poApplication);
  EXPECT_NE(fromApplication, nullptr);
  Crypto::freeX509(fromApplication);
  EXPECT_EQ(Crypto::certificateFromPem(reference.c_str(), Crypto::poOutside), nullptr);
  EXPECT_EQ(Crypto::certificateCollectionFromPem(reference.c_str(), Crypto::poOutside), nullptr);

  // One verifier serves both calls: a refused open does not keep it from being opened again.
  Crypto::Verifier verifier;
  EXPECT_FALSE(verifier.open(reference.c_str(), Crypto::poOutside));
  EXPECT_TRUE(verifier.open(reference.c_str(), Crypto::poApplication));
}

}  // namespace
