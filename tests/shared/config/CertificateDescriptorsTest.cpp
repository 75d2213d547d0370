/*
 * Covers the descriptions of certificates and stores that are written out as JSON. Descriptors are
 * first filled by hand to fix the exact text, then from a generated certificate to check the
 * extraction in Crypto. A certificate descriptor writes empty members too, but a store element
 * leaves out its certificate text when there is none. Private keys appear in none of these forms;
 * a store element only says whether it has one.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "shared/crypto/Crypto.h"
#include "support/crypto/TestPki.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

const char* const DEFAULT_DESCRIPTOR =
    R"({"certificatePem":"","fingerprint":"","issuer":"","notAfter":"","notBefore":"","publicKeyPem":"",)"
    R"("selfSigned":false,"serial":"","subject":"","subjectElements":[],"version":0})";

// The subject elements are in the same order as the parts of the subject line, OU before CN, and
// the tests rely on that order.
CertificateDescriptor sampleDescriptor() {
  CertificateDescriptor d;
  d.subject = "/OU=y/CN=x";
  d.issuer = "/CN=ca";
  d.selfSigned = true;
  d.version = 3;
  d.notBefore = "Jan  1 00:00:00 2026 GMT";
  d.notAfter = "Jan  1 00:00:00 2027 GMT";
  d.serial = "01:AB";
  d.fingerprint = "00:11";
  CertificateSubjectElement ou;
  ou.name = "OU";
  ou.value = "y";
  CertificateSubjectElement cn;
  cn.name = "CN";
  cn.value = "x";
  d.subjectElements = {ou, cn};
  // The newline at the end makes the expected JSON contain an escaped \n, so escaping is checked
  // as well.
  d.certificatePem = "-----BEGIN CERTIFICATE-----\n";
  d.publicKeyPem = "-----BEGIN PUBLIC KEY-----\n";
  return d;
}

TEST(CertificateDescriptorDocument, WritesEveryKeySortedAndClearsBackToDefaults) {
  EXPECT_EQ(writeOf(CertificateDescriptor{}), DEFAULT_DESCRIPTOR);

  CertificateDescriptor d = sampleDescriptor();
  EXPECT_EQ(writeOf(d),
            R"({"certificatePem":"-----BEGIN CERTIFICATE-----\n","fingerprint":"00:11","issuer":"/CN=ca",)"
            R"("notAfter":"Jan  1 00:00:00 2027 GMT","notBefore":"Jan  1 00:00:00 2026 GMT",)"
            R"("publicKeyPem":"-----BEGIN PUBLIC KEY-----\n","selfSigned":true,"serial":"01:AB",)"
            R"("subject":"/OU=y/CN=x","subjectElements":[{"name":"OU","value":"y"},{"name":"CN","value":"x"}],)"
            R"("version":3})");
  // Position 0 is the opening brace, so the line break and two-space indent before the first key
  // start at 1.
  EXPECT_EQ(d.serialize(2).find("\n  \"certificatePem\""), 1u) << "indented text";

  d.attached = "kept";
  d.clear();
  EXPECT_EQ(writeOf(d), DEFAULT_DESCRIPTOR);
  // As with audio devices, clear resets the written members and leaves attached alone.
  EXPECT_EQ(d.attached, "kept");

  // The byte 0xff can't occur in UTF-8, and nlohmann's dump throws on it by default. serialize
  // answers with an empty object instead of letting that reach the caller.
  d.subject = "\xff";
  EXPECT_EQ(d.serialize(-1), "{}");
}

TEST(CertificateDescriptorDocument, ArrayExportJoinsCompactDescriptors) {
  EXPECT_EQ(certificateDescriptorArrayText({}), "[]");
  EXPECT_EQ(certificateDescriptorArrayText({CertificateDescriptor{}}), std::string("[") + DEFAULT_DESCRIPTOR + "]");
  const std::string two = certificateDescriptorArrayText({sampleDescriptor(), CertificateDescriptor{}});
  // The array is the compact descriptors joined by commas without spaces, in the order given.
  EXPECT_EQ(two, "[" + sampleDescriptor().serialize(-1) + "," + DEFAULT_DESCRIPTOR + "]");
  EXPECT_EQ(nlohmann::json::parse(two).size(), 2u);
}

TEST(CertificateDescriptorDocument, FilledFromACertificateCarriesNoPrivateKey) {
  TestPki::CertificateSpec spec;
  spec.subject = {{"OU", "y"}, {"CN", "x"}};
  spec.isCa = true;
  // No issuer is passed, so the certificate is signed with its own key, which the selfSigned check
  // below depends on.
  const TestPki::Identity self = TestPki::makeLeaf("", nullptr, TestPki::KeyType::ecP256, spec);
  CertificateDescriptor d;
  // A failed extraction ends the test here, before the checks read a descriptor that was not
  // filled.
  ASSERT_TRUE(Crypto::getCertificateDescriptor(self.certificate.get(), d));
  const std::string text = d.serialize(-1);
  EXPECT_EQ(valueAt(text, "/subject"), R"("/OU=y/CN=x")");
  EXPECT_EQ(valueAt(text, "/subjectElements"), R"([{"name":"OU","value":"y"},{"name":"CN","value":"x"}])");
  EXPECT_EQ(valueAt(text, "/selfSigned"), "true");
  // X.509 encodes version 3 as the number 2; the descriptor shows the usual version number.
  EXPECT_EQ(valueAt(text, "/version"), "3");
  // valueAt returns JSON text, so the PEM is dumped as JSON too, to get the same quotes and
  // escaped line breaks.
  EXPECT_EQ(valueAt(text, "/certificatePem"), nlohmann::json(self.certificatePem()).dump());
  // PEM headers of private keys contain this word, so searching the whole text covers each member
  // at once.
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
}

TEST(CertStoreDescriptor, ElementWritesItsCertificateOnlyWhenPresent) {
  CertStoreDescriptor store;
  EXPECT_EQ(writeOf(store), R"({"certificates":[],"fileName":"","flags":0,"id":"","version":0})");

  CertStoreCertificateElement withoutPem;
  withoutPem.id = "a";
  withoutPem.hasPrivateKey = true;
  withoutPem.tags = "t1,t2";
  // The certificatePem key is missing altogether, not written as an empty string, so readers must
  // allow for its absence.
  EXPECT_EQ(writeOf(withoutPem), R"({"hasPrivateKey":true,"id":"a","tags":"t1,t2"})");

  CertStoreCertificateElement withPem;
  withPem.id = "b";
  withPem.certificatePem = "PEM";
  EXPECT_EQ(writeOf(withPem), R"({"certificatePem":"PEM","hasPrivateKey":false,"id":"b","tags":""})");

  store.id = "5E1F";
  store.fileName = "/var/halvex/store.certstore";
  store.version = 1;
  store.flags = 255;
  store.certificates = {withoutPem, withPem};
  // Elements inside the store follow the same rule: the first has no certificatePem key, the
  // second does.
  EXPECT_EQ(writeOf(store),
            R"({"certificates":[{"hasPrivateKey":true,"id":"a","tags":"t1,t2"},)"
            R"({"certificatePem":"PEM","hasPrivateKey":false,"id":"b","tags":""}],)"
            R"("fileName":"/var/halvex/store.certstore","flags":255,"id":"5E1F","version":1})");
}

}  // namespace
