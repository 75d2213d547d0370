#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "shared/crypto/Crypto.h"
#include "support/crypto/TestPki.h"

namespace {

using TestPki::CertificateSpec;
using TestPki::KeyType;

// The first line the openssl command prints, after its "name=" prefix.
std::string opensslX509(const std::string& path, const char* option) {
  const std::string command = std::string("openssl x509 -noout ") + option + " -in '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  pclose(pipe);
  std::string text = read ? line : "";
  text.erase(text.find_last_not_of("\r\n") + 1);
  return text.substr(text.find('=') + 1);
}

// Any descriptor with the document's member names fills the same way.
struct DocumentLikeDescriptor {
  struct Element {
    std::string name, value;
  };
  std::string subject, issuer, notBefore, notAfter, serial, fingerprint, certificatePem, publicKeyPem;
  bool selfSigned = false;
  int version = 0;
  std::vector<Element> subjectElements;
};

TEST(CertificateDescriptor, MatchesWhatTheOpensslCommandReports) {
  const TestPki::Identity root = TestPki::makeAuthority("Root", KeyType::ecP256);
  CertificateSpec spec;
  spec.subject = {{"C", "US"}, {"O", "Halvex"}, {"CN", "node=7"}};
  spec.serial = 0x1234;
  const TestPki::Identity leaf = TestPki::makeLeaf("", &root, KeyType::ecP256, spec);
  TestPki::TempDir dir;
  const std::string path = dir.write("leaf.pem", leaf.certificatePem());

  Crypto::CertificateDescription_t d;
  ASSERT_TRUE(Crypto::getCertificateDescription(leaf.certificate.get(), d));
  EXPECT_EQ(d.subject, "/C=US/O=Halvex/CN=node=7");
  EXPECT_EQ(d.issuer, "/CN=Root");
  EXPECT_FALSE(d.selfSigned);
  EXPECT_EQ(d.version, 3);
  EXPECT_EQ(d.notBefore, opensslX509(path, "-startdate"));
  EXPECT_EQ(d.notAfter, opensslX509(path, "-enddate"));
  EXPECT_EQ(d.serial, "12:34");
  EXPECT_EQ(d.fingerprint, opensslX509(path, "-fingerprint -sha1"));
  EXPECT_EQ(d.fingerprint.size(), 59u);
  ASSERT_EQ(d.subjectElements.size(), 3u);
  EXPECT_EQ(d.subjectElements[2].name, "CN");
  EXPECT_EQ(d.subjectElements[2].value, "node=7");  // later "=" belong to the value
  EXPECT_EQ(d.certificatePem, leaf.certificatePem());
  EXPECT_EQ(d.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

  DocumentLikeDescriptor document;
  document.subjectElements.push_back({"kept", "x"});  // elements are appended
  ASSERT_TRUE(Crypto::getCertificateDescriptor(leaf.certificate.get(), document));
  EXPECT_EQ(document.fingerprint, d.fingerprint);
  EXPECT_EQ(document.subjectElements.size(), 4u);
  EXPECT_FALSE(Crypto::getCertificateDescriptor(nullptr, document));

  Crypto::CertificateDescription_t rootDescription;
  ASSERT_TRUE(Crypto::getCertificateDescription(root.certificate.get(), rootDescription));
  EXPECT_TRUE(rootDescription.selfSigned);
}

TEST(CertificateDescriptor, SerialsSubjectsAndVersions) {
  struct Case {
    long serial;
    bool version3;
    const char* expectedSerial;
    int expectedVersion;
  };
  const Case cases[] = {
      {1, true, "01", 3},
      {0, true, "", 3},
      {255, true, "FF", 3},
      {256, false, "01:00", 1},
      {0x7fffffffL, true, "7F:FF:FF:FF", 3},
  };
  for (const Case& c : cases) {
    CertificateSpec spec;
    spec.serial = c.serial;
    spec.version3 = c.version3;
    const TestPki::Identity identity = TestPki::makeLeaf("serial", nullptr, KeyType::ecP256, spec);
    EXPECT_EQ(Crypto::getCertificateSerial(identity.certificate.get()), c.expectedSerial) << c.serial;
    Crypto::CertificateDescription_t d;
    ASSERT_TRUE(Crypto::getCertificateDescription(identity.certificate.get(), d));
    EXPECT_EQ(d.version, c.expectedVersion) << c.serial;
  }
  EXPECT_EQ(Crypto::getCertificateSerial(nullptr), "");
  EXPECT_EQ(Crypto::getCertificateFingerprint(nullptr), "");

  CertificateSpec spec;
  spec.subject = {{"CN", "a/b"}, {"O", "Org"}, {"OU", "Unit"}};
  const TestPki::Identity identity = TestPki::makeLeaf("", nullptr, KeyType::ecP256, spec);
  X509* c = identity.certificate.get();
  struct Field {
    const char* name;
    const char* value;
  };
  // The one-line form writes "/CN=a\\/b": splitting at every "/" leaves a piece
  // without "=".
  const Field fields[] = {{"CN", "a\\"}, {"b", ""}, {"O", "Org"}, {"OU", "Unit"}, {"ou", ""}, {"C", ""}};
  for (const Field& f : fields) {
    EXPECT_EQ(Crypto::getCertificateSubjectFieldValueByElementName(c, f.name), f.value) << f.name;
  }
  EXPECT_EQ(Crypto::getCertificateSubjectFieldValueByElementName(nullptr, "CN"), "");
}

TEST(CertificateDescriptor, TextFormHasEightLabelledLines) {
  const TestPki::Identity identity = TestPki::makeAuthority("text", KeyType::ecP256);  // serial 1
  Crypto::CertificateDescription_t d;
  ASSERT_TRUE(Crypto::getCertificateDescription(identity.certificate.get(), d));
  const std::string expected =
      "subject..........: [/CN=text]\n"
      "issuer...........: [/CN=text]\n"
      "selfSigned.......: [1]\n"
      "version..........: [3]\n"
      "notBefore........: [" +
      d.notBefore + "]\n" + "notAfter.........: [" + d.notAfter + "]\n" + "serial...........: [01]\n" +
      "fingerprint......: [" + d.fingerprint + "]";
  EXPECT_EQ(Crypto::getCertificateDescriptor(identity.certificate.get()), expected);
  EXPECT_EQ(Crypto::getCertificateDescriptor(identity.certificatePem().c_str(), Crypto::poOutside), expected);
  EXPECT_EQ(Crypto::getCertificateDescriptor(static_cast<X509*>(nullptr)), "null certificate");
  EXPECT_EQ(Crypto::getCertificateDescriptor("garbage", Crypto::poOutside), "PEM_read_bio_X509() failed");
  EXPECT_EQ(Crypto::getCertificateDescriptor("", Crypto::poOutside), "");
}

TEST(CertificateDescriptor, Asn1TimePrinting) {
  ASN1_TIME* time = ASN1_TIME_new();
  ASSERT_TRUE(ASN1_TIME_set_string(time, "20300102030405Z"));
  std::string text;
  EXPECT_TRUE(Crypto::convert_ASN1TIME(time, &text));
  EXPECT_EQ(text, "Jan  2 03:04:05 2030 GMT");
  ASN1_TIME_free(time);
  EXPECT_FALSE(Crypto::convert_ASN1TIME(nullptr, &text));
}

}  // namespace
