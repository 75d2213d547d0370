/*
 * Checks the JSON form of signatures, FIPS settings and RIFF descriptors. The first two are also
 * read, where a wrongly typed member falls back to its reset value and a refused text leaves the
 * object as it was; the descriptor is only written here.
 */
#include <gtest/gtest.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;
using nlohmann::json;

// The FIPS settings are only read; the tables look at them through this view.
template <>
struct DocumentTests::DocumentCodec<FipsCryptoSettings> {
  // Passes on the result of deserialize, so the harness can tell a refused text from one that was
  // read.
  static bool read(const std::string& text, FipsCryptoSettings& doc) { return doc.deserialize(text.c_str()); }
  static std::string write(const FipsCryptoSettings& doc) {
    // nlohmann::json keeps object keys sorted, so the text comes out as debug, enabled, path
    // whatever the order here. The expected strings below rely on that.
    return json{{"enabled", doc.enabled}, {"path", doc.path}, {"debug", doc.debug}}.dump();
  }
};

namespace {

TEST(SecureSignature, BothKeysReadLenientlyAndWrittenInOrder) {
  expectDefaults<SecureSignature>({{"/certificate", R"("")"}, {"/signature", R"("")"}});
  expectOddValues<SecureSignature>({
      {R"({"signature":5})", "", R"({"certificate":"","signature":""})"},
      {R"({"certificate":"PEM","signature":"0A1B"})", "", R"({"certificate":"PEM","signature":"0A1B"})"},
      {R"({"certificate":["PEM"]})", "/certificate", R"("")"},
      {"7", "", R"({"certificate":"","signature":""})"},
  });
  SecureSignature signature;
  signature.certificate = "C";
  signature.signature = "ABCDEF";
  expectGolden(signature, R"({"certificate":"C","signature":"ABCDEF"})");

  // A second value after the first object makes the whole text invalid, so even the readable "X"
  // must not be taken over.
  EXPECT_FALSE(signature.deserialize(R"({"certificate":"X"} {})"));
  EXPECT_EQ(signature.certificate, "C") << "a refused text changes nothing";
  // An accepted text resets the members it does not mention, so the empty object clears the
  // signature that the refused text left alone.
  EXPECT_TRUE(signature.deserialize("{}"));
  EXPECT_EQ(signature.signature, "");
  expectEveryKeyTakesEveryKind<SecureSignature>({"", true});
}

TEST(FipsCryptoSettings, WrongTypesKeepTheResetValues) {
  expectDefaults<FipsCryptoSettings>({{"/enabled", "false"}, {"/path", R"("")"}, {"/debug", "false"}});
  // Only real booleans count: the number 1 and the string "yes" both leave false.
  expectOddValues<FipsCryptoSettings>({
      {R"({"path":7})", "", R"({"debug":false,"enabled":false,"path":""})"},
      {R"({"enabled":true,"path":"/usr/lib/ossl-modules/fips.so","debug":true})", "",
       R"({"debug":true,"enabled":true,"path":"/usr/lib/ossl-modules/fips.so"})"},
      {R"({"enabled":1,"debug":"yes"})", "", R"({"debug":false,"enabled":false,"path":""})"},
  });

  FipsCryptoSettings settings;
  ASSERT_TRUE(settings.deserialize(R"({"enabled":true,"path":"p"})"));
  // The second text names only debug, so enabled and path must fall back to false and empty
  // instead of keeping the first read's values.
  ASSERT_TRUE(settings.deserialize(R"({"debug":true})"));
  EXPECT_FALSE(settings.enabled) << "a read never keeps an earlier value";
  EXPECT_EQ(settings.path, "");
  EXPECT_FALSE(settings.deserialize("not json"));
  EXPECT_TRUE(settings.debug);

  // debug is still true at this point, so matching a fresh object shows that the call resets the
  // members and does not merely leave them alone.
  settings.initForDocumenting();
  EXPECT_FALSE(settings.isDocumenting());
  EXPECT_EQ(writeOf(settings), writeOf(FipsCryptoSettings{}));
}

TEST(RiffDescriptor, WritesAllEightKeysWithANestedCertificateDescriptor) {
  RiffDescriptor riff;
  // A fresh descriptor still writes each key, including the nested certificate descriptor, so a
  // consumer finds the full shape even when nothing was filled in.
  EXPECT_EQ(writeOf(riff),
            R"({"certDescriptor":{"certificatePem":"","fingerprint":"","issuer":"","notAfter":"","notBefore":"",)"
            R"("publicKeyPem":"","selfSigned":false,"serial":"","subject":"","subjectElements":[],"version":0},)"
            R"("certPem":"","channels":0,"file":"","meta":"","sampleCount":0,"signature":"","verified":false})");

  riff.file = "/t/a.wav";
  riff.verified = true;
  riff.channels = 2;
  riff.sampleCount = 32000;
  // The value is itself JSON text. It must come out as one escaped string and not as a nested
  // object.
  riff.meta = R"({"halvexEvent":{}})";
  riff.certPem = "PEM";
  riff.certDescriptor.subject = "/CN=x";
  riff.certDescriptor.version = 3;
  riff.signature = "AB";
  const std::string text = writeOf(riff);
  EXPECT_EQ(valueAt(text, "/certDescriptor/subject"), R"("/CN=x")");
  EXPECT_EQ(valueAt(text, "/certDescriptor/version"), "3");
  EXPECT_EQ(valueAt(text, "/meta"), R"("{\"halvexEvent\":{}}")") << "metadata is carried as text";
  EXPECT_EQ(valueAt(text, "/sampleCount"), "32000");
  EXPECT_EQ(valueAt(text, "/verified"), "true");

  // A lone 0xC3 starts a two-byte UTF-8 sequence that never ends, so the string cannot be written
  // as JSON. One bad nested member turns the whole output into "{}", not just that member.
  riff.certDescriptor.issuer = "\xc3";
  EXPECT_EQ(riff.serialize(-1), "{}");
}

}  // namespace
