/*
 * Covers the JSON form of Tls and SecurityCertificate: defaults, coercion of odd values, sorted
 * output and what a clear or a repeated read leaves behind. A member of the wrong type falls back
 * to its default while the rest of the text is still read.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

TEST(Tls, DefaultsVerifyPeersWithNoAuthorities) {
  // An empty text must leave peer verification on and self-signed certificates refused, so a
  // configuration that omits these keys gets the strict behaviour.
  expectDefaults<Tls>({
      {"/verifyPeers", "true"},
      {"/allowSelfSignedCertificates", "false"},
      {"/caCertificates", "[]"},
      {"/subjectRestrictions/type", "0"},
      {"/subjectRestrictions/elementsType", "0"},
      {"/subjectRestrictions/elements", "[]"},
      {"/issuerRestrictions/type", "0"},
      {"/issuerRestrictions/elementsType", "0"},
      {"/issuerRestrictions/elements", "[]"},
      {"/crlSerials", "[]"},
  });
}

TEST(Tls, OddValuesKeepTheSafeDefaults) {
  // A list is taken whole or not at all: the 5 in ["A",5] drops "A" as well. The number 0 is no
  // boolean, so it cannot switch verifyPeers off. In the restrictions an elementsType of -1 wraps
  // to 4294967295, while the unreadable elements beside it become an empty list.
  expectOddValues<Tls>({
      {R"({"verifyPeers":0})", "/verifyPeers", "true"},
      {R"({"allowSelfSignedCertificates":"yes"})", "/allowSelfSignedCertificates", "false"},
      {R"({"caCertificates":["A",5]})", "/caCertificates", "[]"},
      {R"({"caCertificates":"A"})", "/caCertificates", "[]"},
      {R"({"crlSerials":["01","0A"]})", "/crlSerials", R"(["01","0A"])"},
      {R"({"subjectRestrictions":{"type":2,"elements":["x"]}})", "/subjectRestrictions",
       R"({"elements":["x"],"elementsType":0,"type":2})"},
      {R"({"subjectRestrictions":{"type":true}})", "/subjectRestrictions/type", "0"},
      {R"({"issuerRestrictions":{"elementsType":-1,"elements":[1]}})", "/issuerRestrictions",
       R"({"elements":[],"elementsType":4294967295,"type":0})"},
      {R"({"issuerRestrictions":"CN=x"})", "/issuerRestrictions", R"({"elements":[],"elementsType":0,"type":0})"},
  });
}

TEST(Tls, WrittenSortedWithRestrictionListsAsObjects) {
  Tls tls;
  tls.verifyPeers = false;
  tls.caCertificates = {"PEM"};
  tls.subjectRestrictions.elements = {"CN=a"};
  // Both restriction objects are written in full even when only the elements of one were set.
  expectGolden(tls,
               R"({"allowSelfSignedCertificates":false,"caCertificates":["PEM"],"crlSerials":[],)"
               R"("issuerRestrictions":{"elements":[],"elementsType":0,"type":0},)"
               R"("subjectRestrictions":{"elements":["CN=a"],"elementsType":0,"type":0},"verifyPeers":false})");
  expectEveryKeyTakesEveryKind<Tls>({"", true});
}

TEST(Tls, ClearKeepsBaseMembers) {
  Tls tls;
  tls.verifyPeers = false;
  tls.crlSerials = {"1"};
  // attached is not one of the keys Tls writes. It gets a value other than its default so that a
  // clear reaching too far would show.
  tls.attached = 5;
  tls.clear();
  EXPECT_TRUE(tls.verifyPeers);
  EXPECT_TRUE(tls.crlSerials.empty());
  EXPECT_EQ(tls.attached, 5);
}

TEST(SecurityCertificate, ReadsLenientlyAndRefusesBadText) {
  const struct {
    const char* text;
    bool accepted;
    const char* certificate;
    // For refused texts the certificate and key columns hold the preset "old", for accepted ones
    // the values read or empty strings. "[1]" is valid JSON without being an object, so it is
    // accepted and clears both members.
    const char* key;
  } cases[] = {
      {"{}", true, "", ""},
      {"[1]", true, "", ""},
      {R"({"certificate":"@certstore://a","key":"@file:///k.pem"})", true, "@certstore://a", "@file:///k.pem"},
      {R"({"key":"K","certificate":7})", true, "", "K"},
      {"not json", false, "old", "old"},
      {"", false, "old", "old"},
  };
  for (const auto& c : cases) {
    SecurityCertificate certificate;
    // The presets make the two outcomes distinguishable: a fresh object would hold empty strings
    // either way.
    certificate.certificate = "old";
    certificate.key = "old";
    EXPECT_EQ(certificate.deserialize(c.text), c.accepted) << c.text;
    EXPECT_EQ(certificate.certificate, c.certificate) << c.text;
    EXPECT_EQ(certificate.key, c.key) << c.text;
  }
  EXPECT_FALSE(SecurityCertificate().deserialize(nullptr));
}

TEST(SecurityCertificate, HeldReadNeverKeepsAnEarlierKey) {
  SecurityCertificate held;
  // getOptional reads into an object that already exists, so the second call could leave "K" in
  // place if the nested read did not reset the members first.
  getOptional("certificate", held, nlohmann::json::parse(R"({"certificate":{"key":"K"}})"));
  EXPECT_EQ(held.certificate, "");
  EXPECT_EQ(held.key, "K");
  getOptional("certificate", held, nlohmann::json::parse(R"({"certificate":{}})"));
  EXPECT_EQ(held.key, "");
  expectGolden(held, R"({"certificate":"","key":""})");
  expectEveryKeyTakesEveryKind<SecurityCertificate>({"", true});
}

}  // namespace
