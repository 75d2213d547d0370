/*
 * Checks that signatures made in one call, piece by piece or through a shared identity are
 * accepted by the library's verifiers and by the openssl command, and refused once data or
 * signature change. Signing helpers return a copy of the signature bytes, which verifying helpers
 * take together with the data and a certificate. A signer or verifier has to be opened before data
 * is added, and a failed open leaves it unusable until a later one succeeds. Other tests cover
 * references to a certificate store, the lifetime of an identity, use from two threads, and the
 * error texts.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shared/crypto/Crypto.h"
#include "shared/utils/Text.h"
#include "support/crypto/TestPki.h"

namespace {

using TestPki::KeyType;

// Gives the same 5000 bytes on each call, so signatures from separate calls can be compared. The
// values run 3, 10, 17 and so on, reach 255 at index 36 and wrap to 6 at index 37.
std::vector<uint8_t> sampleData() {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  return data;
}

// The callee allocates the signature and the caller releases it with delete[]. A failed call is
// recorded by the expectation and gives an empty vector when the outputs are null and 0, which is
// why callers check for an empty result.
std::vector<uint8_t> signOneShot(const std::vector<uint8_t>& data, const TestPki::Identity& identity) {
  uint8_t* signature = nullptr;
  size_t length = 0;
  std::string error;
  EXPECT_TRUE(Crypto::signUsingCertificateFromBuffers(data.data(), data.size(), identity.certificatePem().c_str(),
                                                      identity.keyPem().c_str(), &signature, &length, error))
      << error;
  std::vector<uint8_t> bytes(signature, signature + length);
  delete[] signature;
  return bytes;
}

// Signs in pieces of 999 bytes: 5000 bytes make five full pieces and a last one of 5. The result
// must be as good as that of a single call, whatever the split.
std::vector<uint8_t> signIncrementally(const std::vector<uint8_t>& data, const TestPki::Identity& identity) {
  Crypto::Signer signer;
  EXPECT_TRUE(signer.open(identity.certificatePem().c_str(), identity.keyPem().c_str()));
  for (size_t at = 0; at < data.size(); at += 999) {
    EXPECT_TRUE(signer.add(data.data() + at, std::min<size_t>(999, data.size() - at)));
  }
  EXPECT_TRUE(signer.finalize());
  // Copied before close, since the text checks below and the caller still need the bytes
  // afterwards.
  std::vector<uint8_t> bytes(signer.getSignature(), signer.getSignature() + signer.getSignatureLength());
  EXPECT_EQ(signer.getSignatureHexString(), Utils::bytesToHexString(bytes.data(), bytes.size()));
  // Two hex digits per byte, so a 256-byte RSA signature gives 512 characters.
  EXPECT_EQ(signer.getSignatureHexString().size(), 2 * bytes.size());
  signer.close();
  EXPECT_EQ(signer.getSignatureHexString(), Utils::bytesToHexString(bytes.data(), bytes.size()));  // kept after close
  return bytes;
}

// Takes its own share of the identity and passes it on to the signer. The signature is copied out
// before the signer goes away at the end of the function. No state outside the arguments is used,
// so two threads can run it side by side.
std::vector<uint8_t> signWith(const std::vector<uint8_t>& data,
                              std::shared_ptr<const Crypto::SigningIdentity> identity) {
  Crypto::Signer signer;
  EXPECT_TRUE(signer.open(std::move(identity)));
  EXPECT_TRUE(signer.add(data.data(), data.size()));
  EXPECT_TRUE(signer.finalize());
  return std::vector<uint8_t>(signer.getSignature(), signer.getSignature() + signer.getSignatureLength());
}

bool verifyWithKey(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature, X509* certificate) {
  // X509_get_pubkey hands out a reference of its own, which has to be released after the check.
  EVP_PKEY* key = X509_get_pubkey(certificate);
  std::string error;
  const bool verified =
      Crypto::verifySignature(data.data(), data.size(), key, signature.data(), signature.size(), error);
  EVP_PKEY_free(key);
  // The error stays empty even when verification returns false: a signature that does not match is
  // a result, not a failure of the call.
  EXPECT_EQ(error, "");
  return verified;
}

// Feeds the first 100 bytes and then the rest, so the data must hold at least 100 bytes. The split
// differs from that of the signer on purpose: only the joined bytes may matter.
bool verifyWithVerifier(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature,
                        const std::string& certificatePem) {
  Crypto::Verifier verifier;
  EXPECT_TRUE(verifier.open(certificatePem.c_str(), Crypto::poOutside));
  EXPECT_TRUE(verifier.add(data.data(), 100));
  EXPECT_TRUE(verifier.add(data.data() + 100, data.size() - 100));
  return verifier.verify(signature.data(), signature.size());
}

bool verifyWithCertificateText(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature,
                               const std::string& certificatePem) {
  std::string error;
  const bool verified = Crypto::verifyUsingCertificateFromBuffers(
      data.data(), data.size(), certificatePem.c_str(), signature.data(), signature.size(), error, Crypto::poOutside);
  // As with a plain key, a mismatch must not be reported as an error.
  EXPECT_EQ(error, "");
  return verified;
}

// The openssl command as an independent verifier.
bool verifyWithOpenSslCommand(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature,
                              X509* certificate) {
  // The command reads its input from files, so the public key, the data and the signature are all
  // written to a directory of their own.
  TestPki::TempDir dir;
  BIO* bio = BIO_new(BIO_s_mem());
  EVP_PKEY* key = X509_get_pubkey(certificate);
  PEM_write_bio_PUBKEY(bio, key);
  EVP_PKEY_free(key);
  char* pem = nullptr;
  // The pointer leads into memory owned by the BIO, so the text is copied into the file before the
  // BIO is freed.
  const long pemSize = BIO_get_mem_data(bio, &pem);
  const std::string keyPath = dir.write("key.pem", std::string(pem, pemSize));
  BIO_free(bio);
  const std::string dataPath = dir.write("data", std::string(data.begin(), data.end()));
  const std::string signaturePath = dir.write("sig", std::string(signature.begin(), signature.end()));
  const std::string command = "openssl dgst -sha256 -verify '" + keyPath + "' -signature '" + signaturePath + "' '" +
                              dataPath + "' >/dev/null 2>&1";
  // The command exits with 0 only if the signature verifies. A missing command would also count as
  // a refusal, so the expectations of success are what show that it works at all.
  return std::system(command.c_str()) == 0;
}

TEST(Signatures, EverySignerVerifiesWithEveryVerifierAndAChangedByteFailsEverywhere) {
  // Two key types with two signers each make four signatures, and each goes through the four ways
  // of verifying.
  for (KeyType type : {KeyType::rsa2048, KeyType::ecP256}) {
    const TestPki::Identity identity = TestPki::makeLeaf("signer", nullptr, type);
    const std::string certificatePem = identity.certificatePem();
    const std::vector<uint8_t> data = sampleData();
    std::vector<uint8_t> changed = data;
    // A single changed bit in the middle of the data, in the third 999-byte piece of the
    // incremental signer, has to be enough for a refusal.
    changed[2500] ^= 0x01;

    // Both signatures cover the unchanged data; the changed copy is only used for verifying.
    for (const auto& signature : {signOneShot(data, identity), signIncrementally(data, identity)}) {
      ASSERT_FALSE(signature.empty());
      const int typeIndex = static_cast<int>(type);
      EXPECT_TRUE(verifyWithKey(data, signature, identity.certificate.get())) << typeIndex;
      EXPECT_TRUE(verifyWithVerifier(data, signature, certificatePem)) << typeIndex;
      EXPECT_TRUE(verifyWithCertificateText(data, signature, certificatePem)) << typeIndex;
      EXPECT_TRUE(verifyWithOpenSslCommand(data, signature, identity.certificate.get())) << typeIndex;

      EXPECT_FALSE(verifyWithKey(changed, signature, identity.certificate.get())) << typeIndex;
      EXPECT_FALSE(verifyWithVerifier(changed, signature, certificatePem)) << typeIndex;
      EXPECT_FALSE(verifyWithCertificateText(changed, signature, certificatePem)) << typeIndex;
      EXPECT_FALSE(verifyWithOpenSslCommand(changed, signature, identity.certificate.get())) << typeIndex;

      std::vector<uint8_t> flipped = signature;
      // Flipping one bit keeps the length, so the refusal has to come from the signature's value
      // and not from its size. For a 256-byte RSA signature this is byte 128.
      flipped[flipped.size() / 2] ^= 0x80;
      EXPECT_FALSE(verifyWithKey(data, flipped, identity.certificate.get())) << typeIndex;
      EXPECT_FALSE(verifyWithVerifier(data, flipped, certificatePem)) << typeIndex;
    }
  }
}

TEST(Signatures, AnotherCertificateOrAMismatchedKeyDoesNotVerify) {
  const TestPki::Identity signer = TestPki::makeLeaf("signer", nullptr);
  const TestPki::Identity other = TestPki::makeLeaf("other", nullptr);
  const std::vector<uint8_t> data = sampleData();

  const std::vector<uint8_t> signature = signOneShot(data, signer);
  // The signature is valid, but for another key, so the result is a plain refusal.
  EXPECT_FALSE(verifyWithVerifier(data, signature, other.certificatePem()));
  EXPECT_FALSE(verifyWithCertificateText(data, signature, other.certificatePem()));

  // The key is not checked against the certificate: the signature is made, but
  // it cannot verify under the certificate it names.
  Crypto::Signer mismatched;
  ASSERT_TRUE(mismatched.open(signer.certificatePem().c_str(), other.keyPem().c_str()));
  ASSERT_TRUE(mismatched.add(data.data(), data.size()));
  ASSERT_TRUE(mismatched.finalize());
  const std::vector<uint8_t> bad(mismatched.getSignature(),
                                 mismatched.getSignature() + mismatched.getSignatureLength());
  EXPECT_FALSE(verifyWithVerifier(data, bad, signer.certificatePem()));
  // Success under the other certificate shows that the bytes are a proper signature and that the
  // key, not the certificate given to open, decides where it verifies.
  EXPECT_TRUE(verifyWithVerifier(data, bad, other.certificatePem()));
}

// Borrowed by the two loaders below, which use it without a null check. It has to be set before a
// reference to "element" is resolved, and the identity must stay alive until the loaders are
// removed.
const TestPki::Identity* g_storeIdentity = nullptr;

// Knows the single id "element" and refuses others without touching the output.
bool storeCertificate(const char* id, std::string& out) {
  if (std::string(id) != "element") return false;
  out = g_storeIdentity->certificatePem();
  return true;
}

bool storeKey(const char* id, std::string& out) {
  if (std::string(id) != "element") return false;
  out = g_storeIdentity->keyPem();
  return true;
}

// Opens a signer with store references and expects it to report the certificate they stand for. A
// receiver needs the real text, because a reference arriving from outside is not expanded.
TEST(Signatures, SignerReportsTheCertificateAReferenceNames) {
  const TestPki::Identity identity = TestPki::makeLeaf("stored", nullptr, KeyType::ecP256);
  g_storeIdentity = &identity;
  ASSERT_TRUE(Crypto::initialize(storeCertificate, storeKey));

  Crypto::Signer signer;
  ASSERT_TRUE(signer.open("@certstore://element", "@certstore://element"));
  EXPECT_EQ(signer.getCertificatePem(), identity.certificatePem());
  const std::vector<uint8_t> data = sampleData();
  ASSERT_TRUE(signer.add(data.data(), data.size()));
  ASSERT_TRUE(signer.finalize());
  const std::vector<uint8_t> signature(signer.getSignature(), signer.getSignature() + signer.getSignatureLength());
  // The verifier is opened with text treated as coming from outside, so this would fail if the
  // signer reported the reference and not the PEM.
  EXPECT_TRUE(verifyWithVerifier(data, signature, signer.getCertificatePem()));

  Crypto::Signer missing;
  // One unresolved half is enough to refuse the open, whether it is the certificate or the key.
  EXPECT_FALSE(missing.open("@certstore://absent", "@certstore://element"));
  EXPECT_FALSE(missing.open("@certstore://element", "@certstore://absent"));

  // The loaders are removed first, so none of them can run once the pointer is null.
  Crypto::deinitialize();
  g_storeIdentity = nullptr;
}

// An identity is what opening with the texts parses: the same certificate
// text, the same refusals, and (RSA PKCS #1 v1.5 being deterministic) the
// same signature bytes. A signer keeps the identity alive while it signs.
TEST(Signatures, AnIdentitySignsAsTheTextsDo) {
  const TestPki::Identity identity = TestPki::makeLeaf("signer", nullptr);
  const std::vector<uint8_t> data = sampleData();
  std::string error;
  auto loaded = Crypto::SigningIdentity::load(identity.certificatePem().c_str(), identity.keyPem().c_str(), error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(loaded->certificatePem(), identity.certificatePem());
  EXPECT_EQ(signWith(data, loaded), signOneShot(data, identity));

  Crypto::Signer signer;
  ASSERT_TRUE(signer.open(loaded));
  // Drops the test's own share between open and add, so from here on only the signer can keep the
  // certificate and key alive.
  loaded.reset();
  ASSERT_TRUE(signer.add(data.data(), data.size()));
  ASSERT_TRUE(signer.finalize());
  EXPECT_EQ(signer.getCertificatePem(), identity.certificatePem());
  EXPECT_TRUE(verifyWithKey(data, {signer.getSignature(), signer.getSignature() + signer.getSignatureLength()},
                            identity.certificate.get()));

  struct Case {
    std::string certificate;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"", identity.keyPem(), "no certificate"},
      {"not a certificate", identity.keyPem(), "PEM_read_bio_X509() failed"},
      {identity.certificatePem(), "not a key", "PEM_read_bio_PrivateKey() failed"},
      {identity.certificatePem(), "", "PEM_read_bio_PrivateKey() failed"},
  };
  // The signer still holds a finished signature from above. A refused open must clear that state:
  // the certificate text becomes empty and add fails, so the old identity cannot go on signing by
  // accident.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate.substr(0, 20) + " / " + c.key.substr(0, 20));
    // The last two cases expect the same message, so without clearing, the text of one could pass
    // for that of the next.
    error.clear();
    EXPECT_FALSE(Crypto::SigningIdentity::load(c.certificate.c_str(), c.key.c_str(), error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(signer.open(c.certificate.c_str(), c.key.c_str()));
    EXPECT_EQ(signer.getCertificatePem(), "") << "nothing left of the earlier open";
    EXPECT_FALSE(signer.add(data.data(), data.size()));
  }
  // A null identity is refused like an unusable text.
  EXPECT_FALSE(signer.open(std::shared_ptr<const Crypto::SigningIdentity>()));
}

// One identity in use by signers on two threads at once, as the engine queue
// and the time line's i/o queue do: every signature verifies.
TEST(Signatures, OneIdentitySignsOnTwoThreadsAtOnce) {
  for (KeyType type : {KeyType::rsa2048, KeyType::ecP256}) {
    SCOPED_TRACE(static_cast<int>(type));
    const TestPki::Identity identity = TestPki::makeLeaf("shared", nullptr, type);
    std::string error;
    const auto shared =
        Crypto::SigningIdentity::load(identity.certificatePem().c_str(), identity.keyPem().c_str(), error);
    ASSERT_TRUE(shared) << error;

    using Signed = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;
    // The promise is a starting gate: both threads wait on the shared future until set_value, so
    // their signing overlaps as far as possible instead of one finishing before the other has
    // started.
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    // Captures by reference, so the gate and the identity must outlive the threads; both results
    // are fetched before the scope ends.
    const auto signMany = [&](uint8_t seed) {
      started.wait();
      Signed out;
      for (uint8_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> data = sampleData();
        // The seed and the counter make each message different, 80 per key type. A signature mixed
        // up between the threads or between rounds would then fail against its own data.
        data[0] = seed;
        data[1] = i;
        out.emplace_back(data, signWith(data, shared));
      }
      return out;
    };
    // The async policy forces a thread of its own. With the default policy the work might be
    // deferred until get and run one after the other.
    auto first = std::async(std::launch::async, signMany, uint8_t{1});
    auto second = std::async(std::launch::async, signMany, uint8_t{2});
    go.set_value();
    // Verification runs on the test's thread after both signers are done, so only the signing is
    // concurrent.
    for (const Signed& results : {first.get(), second.get()}) {
      ASSERT_EQ(results.size(), 40u);
      for (const auto& [data, signature] : results) {
        ASSERT_FALSE(signature.empty());
        EXPECT_TRUE(verifyWithKey(data, signature, identity.certificate.get()));
      }
    }
  }
}

TEST(Signatures, OneShotFailuresNameTheStep) {
  const TestPki::Identity identity = TestPki::makeLeaf("signer", nullptr);
  const std::vector<uint8_t> data = sampleData();
  struct Case {
    std::string certificate;
    std::string key;
    const char* error;
  };
  // An empty certificate is refused without a message, so the caller's text stays "untouched". An
  // empty key gets as far as setting up the signature here, whereas loading an identity already
  // refuses it while reading the key.
  const Case cases[] = {
      {"", identity.keyPem(), "untouched"},
      {"not a certificate", identity.keyPem(), "PEM_read_bio_X509() failed"},
      {identity.certificatePem(), "not a key", "PEM_read_bio_PrivateKey() failed"},
      {identity.certificatePem(), "", "EVP_DigestSignInit() failed"},
  };
  for (const Case& c : cases) {
    // The outputs start with a real address and a length of 99, so the checks for null and 0 show
    // that a failure resets them. A caller therefore finds no buffer to release.
    uint8_t placeholder = 0;
    uint8_t* signature = &placeholder;  // must be reset
    size_t length = 99;
    std::string error = "untouched";
    EXPECT_FALSE(Crypto::signUsingCertificateFromBuffers(data.data(), data.size(), c.certificate.c_str(), c.key.c_str(),
                                                         &signature, &length, error));
    EXPECT_EQ(error, c.error) << c.certificate.substr(0, 20) << " / " << c.key.substr(0, 20);
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(length, 0u);
  }

  std::string error;
  const uint8_t signature[4] = {1, 2, 3, 4};
  EXPECT_FALSE(Crypto::verifyUsingCertificateFromBuffers(data.data(), data.size(), "garbage", signature, 4, error,
                                                         Crypto::poOutside));
  EXPECT_EQ(error, "PEM_read_bio_X509() failed");
  error.clear();
  // A missing key is an error of the call and sets the text, unlike a signature that simply does
  // not match.
  EXPECT_FALSE(Crypto::verifySignature(data.data(), data.size(), nullptr, signature, 4, error));
  EXPECT_EQ(error, "EVP_DigestVerifyInit() failed");

  Crypto::Verifier verifier;
  // After a refused open, both adding and verifying return false, so a caller who ignores the
  // first result still cannot get a positive answer.
  EXPECT_FALSE(verifier.open("garbage", Crypto::poOutside));
  EXPECT_FALSE(verifier.add(data.data(), data.size()));
  EXPECT_FALSE(verifier.verify(signature, 4));
}

}  // namespace
