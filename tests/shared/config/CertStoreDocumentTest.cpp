/*
 * Pins the JSON body of a certificate store and the lifetime of certificates loaded into its
 * elements. Reading is lenient about optional members but refuses the whole body if an element
 * lacks its id or certificate text. The loaded OpenSSL object is held by shared pointer beside the
 * text and is not written out.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "shared/ConfigurationObjects.h"
#include "support/DocumentTestHarness.h"

using namespace ConfigurationObjects;
using namespace DocumentTests;

namespace {

// The second element has an empty key and empty tags to show that empty members are still written.
const char* const TWO_ELEMENTS =
    R"({"certificates":[{"certificatePem":"P1","id":"a","privateKeyPem":"K1","tags":"x"},)"
    R"({"certificatePem":"P2","id":"b","privateKeyPem":"","tags":""}],"id":"S"})";

// X509 must be released with X509_free and not delete, so the pointer carries that as its deleter.
std::shared_ptr<X509> newCertificate() { return std::shared_ptr<X509>(X509_new(), X509_free); }

TEST(CertStoreBody, ReadsAndWritesEveryElementWithAllFourKeys) {
  expectGolden(readOf<CertStore>(TWO_ELEMENTS), TWO_ELEMENTS);
  // A certificates member that isn't an array reads as an empty list, unlike an array with a bad
  // element. A private key or tags of the wrong kind become empty and don't cause a refusal.
  expectOddValues<CertStore>({
      {"{}", "", R"({"certificates":[],"id":""})"},
      {"[]", "", R"({"certificates":[],"id":""})"},
      {R"({"id":"S","certificates":{}})", "", R"({"certificates":[],"id":"S"})"},
      {R"({"id":7,"certificates":"x"})", "", R"({"certificates":[],"id":""})"},
      {R"({"certificates":[{"id":"a","certificatePem":"P","privateKeyPem":5,"tags":true}]})", "/certificates/0",
       R"({"certificatePem":"P","id":"a","privateKeyPem":"","tags":""})"},
  });
}

// One damaged element must never turn a store into an empty one that its
// owner would then save over the good certificates and keys.
TEST(CertStoreBody, ABodyWithABadElementIsRefusedAndKeepsTheOldContents) {
  // In the first body only the second element is bad, yet the good one must not be taken over
  // either.
  const char* const refused[] = {
      R"({"id":"N","certificates":[{"id":"c","certificatePem":"P3"},{"id":"d"}]})",
      R"({"id":"N","certificates":[{"certificatePem":"P3"}]})",
      R"({"id":"N","certificates":[{"id":"c","certificatePem":5}]})",
      R"({"id":"N","certificates":[{"id":null,"certificatePem":"P3"}]})",
      R"({"id":"N","certificates":["c"]})",
      R"({"id":"N","certificates":[)",
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    CertStore store = readOf<CertStore>(TWO_ELEMENTS);
    EXPECT_FALSE(store.deserialize(text));
    // Comparing the whole text also proves that the id did not change from S to N.
    EXPECT_EQ(writeOf(store), TWO_ELEMENTS);
  }
  CertStore store;
  EXPECT_FALSE(store.deserialize(nullptr));
}

TEST(CertStoreBody, LoadedCertificateIsSharedByCopiesAndDroppedByAReread) {
  CertStore store = readOf<CertStore>(TWO_ELEMENTS);
  // A weak pointer observes the certificate without keeping it alive. After the inner block ends,
  // the store's element is its only owner.
  std::weak_ptr<X509> watch;
  {
    auto certificate = newCertificate();
    watch = certificate;
    store.certificates[0].loadedCertificate = certificate;
  }
  CertStoreCertificate copy = store.certificates[0];
  // With the store's element gone, the copy alone holds the certificate.
  store.certificates.clear();
  ASSERT_FALSE(watch.expired()) << "a copy keeps the certificate alive";
  EXPECT_EQ(copy.loadedCertificate.get(), watch.lock().get());
  EXPECT_EQ(valueAt(writeOf(copy), ""), R"({"certificatePem":"P1","id":"a","privateKeyPem":"K1","tags":"x"})");

  // Rereading drops the loaded object even though the PEM text is the same, so it must be loaded
  // again after a read.
  from_json(nlohmann::json::parse(R"({"id":"a","certificatePem":"P1"})"), copy);
  EXPECT_EQ(copy.loadedCertificate, nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST(CertStoreBody, AnyValueAnywhereNeverThrows) {
  expectEveryKeyTakesEveryKind<CertStore>({TWO_ELEMENTS, false});
}

}  // namespace
