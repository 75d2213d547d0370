// The security and certificate-store exports, called in this process with an
// API state of the test's own (they need no initialised library).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/HalvexInterface.h"
#include "halvex/Halvex.h"
#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "shared/riff/CertificateSinks.h"
#include "shared/riff/RiffUtils.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/HostileFiles.h"
#include "support/crypto/TestPki.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// Twelve hex digits, so an even count as well as valid digits. The round-trip test decrypts with
// the same text in lower case, which must count as the same password.
constexpr const char* kPassword = "0A1B2C3D4E5F";
// Also well-formed hex, so a refusal under this password comes from the mismatch with kPassword
// and not from its format.
constexpr const char* kOtherPassword = "FFEEDDCCBBAA";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Reads by streambuf iterator, which skips no whitespace, so binary images arrive byte for byte. A
// file that cannot be opened gives an empty vector.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A PEM body line, enough to recognise the key in any text.
std::string keyFragment(const std::string& keyPem) {
  // The first line is the BEGIN marker, which many keys share, so the fragment starts after the
  // first newline. It stays within one line of the body and so contains no line break; a search
  // therefore also works in JSON text, where a line break would be escaped.
  const size_t start = keyPem.find('\n') + 1;
  return keyPem.substr(start, 40);
}

// Each test gets a fresh fixture, and with it new identities, a new temporary directory, an empty
// log and a closed store. The exports under test take no context argument, so they reach this
// state through the process-wide pointers set in SetUp.
class SecurityCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_globalVars = &m_vars;
    bindProcessCertStore(m_vars.certStore);
    ASSERT_TRUE(Crypto::initialize(certStoreLoadCertificatePemIntoString, certStoreLoadPrivateKeyPemIntoString));
  }
  void TearDown() override {
    // The store is emptied while it is still bound, and both process-wide pointers are reset
    // before m_vars is destroyed with the fixture. Otherwise the next test could start with
    // pointers into a dead object.
    m_vars.certStore->clear();
    bindProcessCertStore(nullptr);
    g_globalVars = nullptr;
  }

  std::string storePath(const char* name) const { return m_dir.path() + "/" + name; }

  json descriptor() { return json::parse(halvexGetCertStoreDescriptor()); }

  // Returns the first element with this id, or a null value if there is none. Callers keep the
  // result as const json, and indexing a const null value by key throws, so a missing element
  // fails the test instead of comparing as empty.
  static json elementOf(const json& descriptor, const std::string& id) {
    for (const json& element : descriptor["certificates"]) {
      if (element["id"] == id) return element;
    }
    return json();
  }

  // The result is copied into a string, so a test can hold several signature documents at once.
  // Certificate and key may be PEM text or references; a refused request shows as an empty string.
  std::string signatureOf(const Bytes& data, const std::string& certificate, const std::string& key) {
    const json request = {{"certificate", certificate}, {"key", key}};
    return halvexGenerateSignature(data.data(), data.size(), request.dump().c_str());
  }

  GlobalVars m_vars;
  CapturingLogger m_log;
  // Declared after m_log because it takes its address. Members are destroyed in reverse order, so
  // the scope ends before the logger it points to.
  ScopedLogger m_scope{&m_log};
  TestPki::TempDir m_dir;
  TestPki::Identity m_authority = TestPki::makeAuthority("Halvex Test CA");
  // Must stay below m_authority: members are initialised in declaration order, and the leaf is
  // issued by that authority.
  TestPki::Identity m_leaf = TestPki::makeLeaf("node-1", &m_authority);
};

// ----------------------------------------------------------------- encryption

TEST_F(SecurityCallsTest, EncryptionWritesIvAndPaddingWithinTheDocumentedSpaceAndRoundTrips) {
  // The expected size is a 16-byte IV plus the text padded up to the next whole 16-byte block.
  // Padding is added even to a full block: 15 bytes give 16 + 16 = 32, but 16 bytes give 16 + 32 =
  // 48. For 100 bytes it is 16 + 112 = 128.
  const struct {
    size_t size;
    int32_t encrypted;
  } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {100, 128}, {1000, 1024}};
  for (const auto& c : cases) {
    // For size 0 data() may be a null pointer. Encryption must still succeed and write 32 bytes,
    // unlike the refused call in the next test that passes null with length 5.
    Bytes plain(c.size);
    // The byte values repeat only after 256 positions, so blocks that are swapped or shifted
    // within that span show up in the final comparison.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    // Exactly the documented space: writing past it is caught by the sanitizer.
    Bytes cipher(c.size + 32);
    const int32_t written = halvexEncrypt(plain.data(), plain.size(), cipher.data(), kPassword);
    ASSERT_EQ(written, c.encrypted) << c.size;
    cipher.resize(static_cast<size_t>(written));

    // The plaintext is shorter than the ciphertext, so a buffer of the ciphertext's size is
    // enough. The true length is known only from the return value, hence the resize before
    // comparing.
    Bytes restored(cipher.size());
    const int32_t read = halvexDecrypt(cipher.data(), cipher.size(), restored.data(), "0a1b2c3d4e5f");
    ASSERT_EQ(read, static_cast<int32_t>(c.size)) << "hex digits in either case are the same password";
    restored.resize(static_cast<size_t>(read));
    EXPECT_EQ(restored, plain) << c.size;
  }
}

TEST_F(SecurityCallsTest, EncryptionRefusesBadPasswordsAndBuffers) {
  const Bytes plain = bytesOf("sixteen bytes!!!");
  Bytes out(plain.size() + 32);
  // One entry per kind of bad password: null, empty, an odd number of digits, and two of even
  // length with characters that are not hex digits. "0G" has a single bad digit in second place,
  // so a check of the first digit alone would not catch it.
  const char* passwords[] = {nullptr, "", "ABC", "not hex!", "0G"};
  for (const char* password : passwords) {
    EXPECT_EQ(halvexEncrypt(plain.data(), plain.size(), out.data(), password), -4) << (password ? password : "null");
    EXPECT_EQ(halvexDecrypt(out.data(), 32, out.data(), password), -4) << (password ? password : "null");
  }
  EXPECT_EQ(halvexEncrypt(nullptr, 5, out.data(), kPassword), -4);
  EXPECT_EQ(halvexEncrypt(plain.data(), plain.size(), nullptr, kPassword), -4);
  EXPECT_EQ(halvexDecrypt(nullptr, 32, out.data(), kPassword), -4);
}

TEST_F(SecurityCallsTest, DamagedOrForeignCiphertextFailsWithoutOverrun) {
  const Bytes plain = bytesOf("a message of some length, thirty-nine b");
  Bytes cipher(plain.size() + 32);
  cipher.resize(static_cast<size_t>(halvexEncrypt(plain.data(), plain.size(), cipher.data(), kPassword)));
  // The message has 39 bytes, which pad to 48, and the IV adds 16. The truncation lengths below
  // are chosen against this total of 64.
  ASSERT_EQ(cipher.size(), 64u);

  // None of these can be a complete ciphertext. 0, 1, 16 and 31 are below the minimum of 32 (IV
  // plus one padded block), with 16 being exactly an IV and nothing after it; 63 is one byte short
  // of a whole block.
  for (size_t length : {0, 1, 16, 31, 63}) {
    const Bytes truncated(cipher.begin(), cipher.begin() + static_cast<long>(length));
    Bytes out(length);  // exactly what the caller must provide
    EXPECT_EQ(halvexDecrypt(truncated.data(), truncated.size(), out.data(), kPassword), -4) << length;
  }
  // Without an integrity check a wrong key passes the padding check about
  // once in 256 tries; it must never give back the message.
  Bytes out(cipher.size());
  const int32_t read = halvexDecrypt(cipher.data(), cipher.size(), out.data(), kOtherPassword);
  if (read >= 0) {
    EXPECT_NE(Bytes(out.begin(), out.begin() + read), plain);
  }
}

// ----------------------------------------------------------------- the process's store

TEST_F(SecurityCallsTest, DescriptorWithoutAStoreHasEmptyMembers) {
  // The whole object is compared, so a member added to or dropped from the descriptor fails here
  // too. Version 0 marks the absence of a store; a created one reports 1.
  const json expected = {{"certificates", json::array()}, {"fileName", ""}, {"flags", 0}, {"id", ""}, {"version", 0}};
  EXPECT_EQ(descriptor(), expected);
  EXPECT_EQ(halvexSetCertStoreCertificateTags("x", "t"), -4);
  EXPECT_EQ(halvexSetCertStoreCertificatePem("x", m_leaf.certificatePem().c_str(), "", ""), -4);
  EXPECT_STREQ(halvexGetCertStoreCertificatePem("x"), "");
  // Closing when nothing is open counts as success, unlike the changes above, which need a store.
  // Callers can therefore close without checking first.
  EXPECT_EQ(halvexCloseCertStore(), 0);
}

// Fills a store with a certificate alone, a certificate with its key and a PKCS#12 bundle, then
// reads it back twice: after a reopen from disk, and from an in-memory image after further
// changes.
TEST_F(SecurityCallsTest, StoreKeepsPemAndPkcs12ElementsAcrossCloseAndReopen) {
  const std::string path = storePath("process.store");
  ASSERT_EQ(halvexCreateCertStore(path.c_str(), kPassword), 0);
  ASSERT_EQ(halvexSetCertStoreCertificatePem("ca", m_authority.certificatePem().c_str(), "", "-cadefault"), 0);
  ASSERT_EQ(halvexSetCertStoreCertificatePem("node", m_leaf.certificatePem().c_str(), m_leaf.keyPem().c_str(),
                                             "-enginedefault"),
            0);
  // An elliptic-curve identity, so the PKCS#12 path is exercised with a key type named explicitly
  // and not with the default of makeLeaf.
  TestPki::Identity bundled = TestPki::makeLeaf("bundled", &m_authority, TestPki::KeyType::ecP256);
  const Bytes p12 = TestPki::makePkcs12("p12pass", bundled.key.get(), bundled.certificate.get(), {});
  ASSERT_EQ(halvexSetCertStoreCertificateP12("p12", p12.data(), p12.size(), "p12pass", "imported"), 0);
  // Both failed imports use the id "bad". The count of three elements after the reopen shows that
  // neither left a partial entry behind.
  EXPECT_EQ(halvexSetCertStoreCertificateP12("bad", p12.data(), p12.size(), "wrong", ""), -4);
  EXPECT_EQ(halvexSetCertStoreCertificateP12("bad", nullptr, 10, "p12pass", ""), -4);

  EXPECT_EQ(halvexCloseCertStore(), 0);
  // Checked after the close so that the elements found later must have come from the file and not
  // from memory.
  EXPECT_TRUE(descriptor()["certificates"].empty());
  // A wrong password must be refused, and the refusal must leave the file usable: the next line
  // opens it with the right one.
  EXPECT_EQ(halvexOpenCertStore(path.c_str(), kOtherPassword), -4);
  ASSERT_EQ(halvexOpenCertStore(path.c_str(), kPassword), 0);

  const json described = descriptor();
  EXPECT_EQ(described["fileName"], path);
  EXPECT_EQ(described["version"], 1);
  ASSERT_EQ(described["certificates"].size(), 3u);
  const struct {
    const char* id;
    const char* tags;
    bool hasKey;
  } expected[] = {{"ca", "-cadefault", false}, {"node", "-enginedefault", true}, {"p12", "imported", true}};
  // The flag is checked for both values: "ca" was stored with an empty key text and must report no
  // private key.
  for (const auto& e : expected) {
    const json element = elementOf(described, e.id);
    EXPECT_EQ(element["tags"], e.tags) << e.id;
    EXPECT_EQ(element["hasPrivateKey"], e.hasKey) << e.id;
  }
  // The descriptor may carry the certificate, which is public, but the line after next makes sure
  // that no part of the node's key appears anywhere in the descriptor text.
  EXPECT_EQ(elementOf(described, "p12")["certificatePem"], TestPki::toPem(bundled.certificate.get()));
  EXPECT_EQ(described.dump().find(keyFragment(m_leaf.keyPem())), std::string::npos) << "no key in a descriptor";
  EXPECT_EQ(halvexGetCertStoreCertificatePem("node"), m_leaf.certificatePem());
  EXPECT_STREQ(halvexGetCertStoreCertificatePem("missing"), "");
  EXPECT_STREQ(halvexGetCertStoreCertificatePem(nullptr), "");

  EXPECT_EQ(halvexSetCertStoreCertificateTags("ca", "roots"), 0);
  EXPECT_EQ(halvexSetCertStoreCertificateTags("missing", "roots"), -4);
  EXPECT_EQ(halvexDeleteCertStoreCertificate("p12"), 0);
  // The second deletion fails because the id is already gone, which shows that the first one took
  // effect and that deleting is not idempotent.
  EXPECT_EQ(halvexDeleteCertStoreCertificate("p12"), -4);

  // The same file as an image in memory shows the saved changes.
  const Bytes image = readFile(path);
  ASSERT_EQ(halvexSetCertStore(image.data(), image.size(), kPassword), 0);
  const json reread = descriptor();
  // Three elements less the deleted "p12" leave "ca" and "node".
  EXPECT_EQ(reread["certificates"].size(), 2u);
  EXPECT_EQ(elementOf(reread, "ca")["tags"], "roots");
  EXPECT_EQ(halvexSetCertStore(image.data(), image.size(), kOtherPassword), -4);
  EXPECT_EQ(halvexSetCertStore(nullptr, 0, kPassword), -4);
}

TEST_F(SecurityCallsTest, OtherStoreFilesAreQueriedAndImportedFromWithoutDisturbingTheProcessStore) {
  const std::string source = storePath("source.store");
  {
    // The inner scope destroys this store before the exports open the same file, so they work from
    // what was written to disk. It has a different password from the process's own store, which
    // keeps the two from being confused.
    CertStore other;
    ASSERT_TRUE(other.create(source.c_str(), kOtherPassword));
    ASSERT_TRUE(other.putElementsFromPem("with-key", m_leaf.certificatePem().c_str(), m_leaf.keyPem().c_str(), "a"));
    ASSERT_TRUE(other.putElementsFromPem("no-key", m_authority.certificatePem().c_str(), "", "b"));
  }
  const std::string own = storePath("own.store");
  ASSERT_EQ(halvexCreateCertStore(own.c_str(), kPassword), 0);
  // A copy of the full descriptor text, compared again after one successful query and after two
  // failed ones. Any change to the process's store, including a switch to the queried file, would
  // show.
  const std::string before = halvexGetCertStoreDescriptor();

  const json queried = json::parse(halvexQueryCertStoreContents(source.c_str(), kOtherPassword));
  EXPECT_EQ(queried["fileName"], source);
  EXPECT_EQ(queried["certificates"].size(), 2u);
  EXPECT_EQ(halvexGetCertStoreDescriptor(), before);
  EXPECT_STREQ(halvexQueryCertStoreContents(source.c_str(), kPassword), "");
  EXPECT_STREQ(halvexQueryCertStoreContents(storePath("absent").c_str(), kPassword), "");
  EXPECT_TRUE(m_log.contains(ILogger::error, "cannot load certificate store '" + storePath("absent") + "'"));
  EXPECT_EQ(halvexGetCertStoreDescriptor(), before);

  // Two successful imports, with and without a key, then two failures: an id the source lacks, and
  // the wrong password for the source file. The password column belongs to the source store, not
  // to the process's own.
  const struct {
    const char* newId;
    const char* sourceId;
    const char* password;
    int32_t result;
    bool hasKey;
  } imports[] = {{"copied", "with-key", kOtherPassword, 0, true},
                 {"copied-ca", "no-key", kOtherPassword, 0, false},
                 {"nothing", "missing", kOtherPassword, -4, false},
                 {"nothing", "with-key", kPassword, -4, false}};
  for (const auto& i : imports) {
    EXPECT_EQ(halvexImportCertStoreElementFromCertStore(i.newId, i.sourceId, source.c_str(), i.password, "imported"),
              i.result)
        << i.newId;
    if (i.result == 0) {
      const json element = elementOf(descriptor(), i.newId);
      EXPECT_EQ(element["hasPrivateKey"], i.hasKey) << i.newId;
      EXPECT_EQ(element["tags"], "imported");
    }
  }
  // The own store started empty, so two elements mean that the failed rows, both named "nothing",
  // added none.
  EXPECT_EQ(descriptor()["certificates"].size(), 2u);
  // The imported key signs: it is the source element's key.
  std::string key;
  ASSERT_TRUE(m_vars.certStore->loadPrivateKeyPemIntoString("copied", key));
  EXPECT_EQ(key, m_leaf.keyPem());
}

// ----------------------------------------------------------------- certificate descriptions

TEST_F(SecurityCallsTest, DescriptorsFromPemDescribeTheFirstOrEveryCertificate) {
  // The authority comes first, so the call that describes a single certificate must return the
  // authority and not the leaf.
  const std::string two = m_authority.certificatePem() + m_leaf.certificatePem();
  const json first = json::parse(halvexGetCertificateDescriptorFromPem(two.c_str()));
  EXPECT_EQ(first["subject"], "/CN=Halvex Test CA");

  const std::string arrayText = halvexGetArrayOfCertificateDescriptorsFromPem(two.c_str());
  ASSERT_EQ(arrayText.front(), '[');
  const json array = json::parse(arrayText);
  ASSERT_EQ(array.size(), 2u);
  // Both exports must describe a certificate in the same way, whether it stands alone or in an
  // array.
  EXPECT_EQ(array[0], first);
  EXPECT_EQ(array[1]["subject"], "/CN=node-1");
  EXPECT_EQ(array[1]["issuer"], "/CN=Halvex Test CA");

  // The last text has correct PEM markers around a body that is no certificate, so finding the
  // markers is not enough. With nothing to describe, the array call gives an empty string and not
  // "[]", so callers must check for that before parsing.
  for (const char* none : {"", "no certificate here", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"}) {
    EXPECT_STREQ(halvexGetCertificateDescriptorFromPem(none), "") << none;
    EXPECT_STREQ(halvexGetArrayOfCertificateDescriptorsFromPem(none), "") << none;
  }
  EXPECT_STREQ(halvexGetArrayOfCertificateDescriptorsFromPem(nullptr), "");
}

// ----------------------------------------------------------------- signatures

TEST_F(SecurityCallsTest, SignatureVerifiesOnlyForTheSameDataAndATrustedSigner) {
  const std::string path = storePath("trust.store");
  ASSERT_EQ(halvexCreateCertStore(path.c_str(), kPassword), 0);
  // Only the authority is stored. The leaf that signs below is trusted through its issuer, without
  // being in the store itself.
  ASSERT_EQ(halvexSetCertStoreCertificatePem("ca", m_authority.certificatePem().c_str(), "", ""), 0);

  Bytes data = bytesOf("the data that was signed");
  const std::string document = signatureOf(data, m_leaf.certificatePem(), m_leaf.keyPem());
  const json parsed = json::parse(document);
  EXPECT_EQ(parsed["certificate"], m_leaf.certificatePem());
  const std::string hex = parsed["signature"];
  // Two digits per byte, so this is a signature of 256 bytes, written in upper-case hex.
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  EXPECT_EQ(halvexVerifySignature(data.data(), data.size(), document.c_str()), 0);
  // Flips the lowest bit of one byte, the smallest possible change to the data. The second flip
  // restores it, so the later failures cannot be blamed on altered data.
  data[3] ^= 1;
  EXPECT_EQ(halvexVerifySignature(data.data(), data.size(), document.c_str()), -4);
  data[3] ^= 1;

  // Self-consistent but made by a signer that chains to nothing trusted.
  TestPki::Identity stranger = TestPki::makeAuthority("Stranger");
  const std::string foreign = signatureOf(data, stranger.certificatePem(), stranger.keyPem());
  ASSERT_FALSE(foreign.empty());
  // The log is cleared so that the message looked for below must come from this verification. It
  // also separates the two causes of -4: here the signer is refused, not the signature.
  m_log.clear();
  EXPECT_EQ(halvexVerifySignature(data.data(), data.size(), foreign.c_str()), -4);
  EXPECT_FALSE(m_log.find(ILogger::error, "signer certificate is not trusted").empty());

  // With no store open nothing is trusted.
  halvexCloseCertStore();
  // The same data and document passed earlier, so the only difference is the closed store from
  // which trust was taken.
  EXPECT_EQ(halvexVerifySignature(data.data(), data.size(), document.c_str()), -4);
}

// The cases here expect -1, for a document that cannot be used as an argument, as opposed to the
// -4 of a readable document that fails verification.
TEST_F(SecurityCallsTest, UnreadableSignatureDocumentsAndEnclosedReferencesAreBadArguments) {
  const Bytes data = bytesOf("data");
  // The file holds a real certificate that matches the signature. If the reference were followed,
  // verification would go on and end in -4, since no store is open to trust it; -1 shows that it
  // stopped earlier.
  const std::string certificateFile = m_dir.write("leaf.pem", m_leaf.certificatePem());
  const std::string signature = json::parse(signatureOf(data, m_leaf.certificatePem(), m_leaf.keyPem()))["signature"];
  const std::string cases[] = {
      "not json",
      json{{"certificate", "not a certificate"}, {"signature", signature}}.dump(),
      // A certificate inside signed data is never read from a file.
      json{{"certificate", "@file://" + certificateFile}, {"signature", signature}}.dump(),
      json{{"certificate", "@" + certificateFile}, {"signature", signature}}.dump(),
  };
  for (const std::string& document : cases) {
    EXPECT_EQ(halvexVerifySignature(data.data(), data.size(), document.c_str()), -1) << document;
  }
  EXPECT_EQ(halvexVerifySignature(data.data(), data.size(), nullptr), -1);
  EXPECT_TRUE(m_log.contains(ILogger::error, "cannot deserialize 'not json'"));
  EXPECT_TRUE(m_log.contains(ILogger::error, "verifier cannot open certificate from '"));
}

TEST_F(SecurityCallsTest, SigningTakesStoreReferencesAndNeverLogsTheKey) {
  const std::string path = storePath("keys.store");
  ASSERT_EQ(halvexCreateCertStore(path.c_str(), kPassword), 0);
  ASSERT_EQ(halvexSetCertStoreCertificatePem("node", m_leaf.certificatePem().c_str(), m_leaf.keyPem().c_str(), ""), 0);
  const Bytes data = bytesOf("data");

  // Both members name the same element, and the certificate and the key are each taken from it.
  const std::string byReference = signatureOf(data, "@certstore://node", "@certstore://node");
  ASSERT_FALSE(byReference.empty());
  // The document has to carry the PEM itself, because a verifier may have no such store.
  EXPECT_EQ(json::parse(byReference)["certificate"], m_leaf.certificatePem()) << "the reference becomes its PEM";

  const std::string key = m_leaf.keyPem();
  // The first 60 characters of the key include its BEGIN line, so if this text were echoed in an
  // error, the search for "PRIVATE KEY" at the end of the test would find it.
  const std::string unreadable = "{\"certificate\": \"x\", \"key\": \"" + key.substr(0, 60) + "\"";  // cut short
  EXPECT_STREQ(halvexGenerateSignature(data.data(), data.size(), unreadable.c_str()), "");
  // The request is replaced by a placeholder in the message because it may contain a key. A
  // signature document that does not parse is, by contrast, quoted in full.
  EXPECT_TRUE(m_log.contains(ILogger::error, "cannot deserialize '-cfg-'"));
  EXPECT_STREQ(halvexGenerateSignature(data.data(), data.size(), nullptr), "");
  EXPECT_EQ(signatureOf(data, m_leaf.certificatePem(), "not a key"), "");
  EXPECT_EQ(signatureOf(data, "@certstore://missing", key), "");

  // The log is not cleared in this test, so the check covers the successful signing and the failed
  // ones alike. It comes last for that reason; new calls belong above it.
  for (const auto& line : m_log.lines()) {
    EXPECT_EQ(line.message.find(keyFragment(key)), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("PRIVATE KEY"), std::string::npos) << line.message;
  }
}

// ----------------------------------------------------------------- FIPS

TEST_F(SecurityCallsTest, FipsSettingsThatDoNotReadAreBadArgumentsAndAMissingModuleFails) {
  EXPECT_EQ(halvexSetFipsCrypto("{"), -1);
  EXPECT_TRUE(m_log.contains(ILogger::error, "cannot deserialize crypto engine parameters '{'"));
  EXPECT_EQ(halvexSetFipsCrypto(nullptr), -1);
  // The settings parse correctly, but the path points into the temporary directory at something
  // never created. That moves the failure from reading the arguments (-1) to loading the module
  // (-4).
  const std::string settings = json{{"enabled", true}, {"path", m_dir.path() + "/absent"}}.dump();
  EXPECT_EQ(halvexSetFipsCrypto(settings.c_str()), -4);
  // A failed attempt must not leave the library reporting validated cryptography.
  EXPECT_EQ(halvexIsCryptoFipsValidated(), 0);
  EXPECT_TRUE(m_log.contains(ILogger::debug, "halvexSetFipsCrypto()"));
}

// ----------------------------------------------------------------- signed RIFF/WAVE files

TEST_F(SecurityCallsTest, RiffFilesVerifyOnlyWithAnUntouchedSignatureOfATrustedSigner) {
  const std::string path = storePath("trust.store");
  ASSERT_EQ(halvexCreateCertStore(path.c_str(), kPassword), 0);
  ASSERT_EQ(halvexSetCertStoreCertificatePem("ca", m_authority.certificatePem().c_str(), "", ""), 0);
  const TestPki::Identity stranger = TestPki::makeAuthority("Stranger");
  // 160 frames of two interleaved channels, 320 values in all. The descriptor's sampleCount is
  // expected to be 320, so it counts values and not frames.
  const std::vector<int16_t> samples(2 * 160, 1234);

  // Writes one file, unsigned when the identity is null. It uses EXPECT and not ASSERT because a
  // fatal assertion can only be used in a function that returns void.
  auto write = [&](const std::string& name, const TestPki::Identity* signerIdentity) {
    const std::string file = m_dir.path() + "/" + name;
    CertificateSigner signer;
    if (signerIdentity) {
      EXPECT_TRUE(signer.init(signerIdentity->certificatePem().c_str(), signerIdentity->keyPem().c_str()));
    }
    EXPECT_TRUE(RiffUtils::writePcm16BitWaveFile(file.c_str(), 2, 16000, samples.data(), samples.size(), "{\"a\":1}",
                                                 signerIdentity ? &signer : nullptr));
    return file;
  };
  const std::string trusted = write("trusted.wav", &m_leaf);
  const std::string foreign = write("foreign.wav", &stranger);
  const std::string unsigned_ = write("unsigned.wav", nullptr);
  std::string tampered = write("tampered.wav", &m_leaf);
  {
    Bytes image = readFile(tampered);
    const std::string text(image.begin(), image.end());
    // Skips the chunk's 4-byte name and 4-byte size, then 10 bytes of samples, to reach the low
    // byte of the sixth sample: 1234 is 0x04D2, and D2 becomes 92. The file's length and structure
    // stay intact, so only the signature can reveal the change. The search takes the first "data"
    // in the file, so no earlier chunk may contain that text.
    image[text.find("data") + 8 + 10] ^= 0x40;  // a sample byte
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read again.
    std::ofstream(tampered, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  }
  const std::string absent = m_dir.path() + "/absent.wav";

  // Separates what can be read from what is trusted: four files are readable, one verifies. The
  // file member is a reference to the strings above, which outlive the table.
  const struct {
    const std::string& file;
    int32_t result;
    bool readable;
    const char* signer;  // subject of the enclosed certificate, "" for none
  } cases[] = {{trusted, 0, true, "/CN=node-1"},
               {foreign, -4, true, "/CN=Stranger"},
               {unsigned_, -4, true, ""},
               {tampered, -4, true, "/CN=node-1"},
               {absent, -4, false, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(halvexVerifyRiff(c.file.c_str()), c.result) << c.file;
    // A descriptor is returned even for the absent file, with zero counts and empty texts, so the
    // parse must succeed in every row.
    const json described = json::parse(halvexGetRiffDescriptor(c.file.c_str()));
    EXPECT_EQ(described["file"], c.file);
    EXPECT_EQ(described["verified"], c.result == 0) << c.file;
    EXPECT_EQ(described["channels"], c.readable ? 2 : 0) << c.file;
    EXPECT_EQ(described["sampleCount"], c.readable ? samples.size() : 0u) << c.file;
    // The enclosed signer is reported whether or not it is trusted, as for the foreign and the
    // tampered file. Callers must look at "verified" and not take a subject as proof.
    EXPECT_EQ(described["certDescriptor"]["subject"], c.signer) << c.file;
    EXPECT_EQ(described["certPem"].get<std::string>().empty(), *c.signer == '\0') << c.file;
    EXPECT_EQ(described["signature"].get<std::string>().empty(), *c.signer == '\0') << c.file;
    if (c.readable && *c.signer) {
      EXPECT_EQ(described["meta"], "{\"a\":1}") << c.file;
    }
  }
  EXPECT_TRUE(m_log.contains(ILogger::debug, "halvexVerifyRiff(" + trusted + ")"));
  EXPECT_EQ(halvexVerifyRiff(nullptr), -4);
}

// ----------------------------------------------------------------- paths from outside

TEST_F(SecurityCallsTest, ReferencesAndPathsToAnythingButARegularFileFailAtOnce) {
  const HostileFiles files;
  const std::string store = storePath("process.store");
  ASSERT_EQ(halvexCreateCertStore(store.c_str(), kPassword), 0);
  const Bytes data = bytesOf("data");
  for (const auto& entry : files.all()) {
    SCOPED_TRACE(entry.name);
    const std::string reference = "@file://" + entry.path;
    const std::string request = json{{"certificate", reference}, {"key", reference}}.dump();
    const std::string pem = m_leaf.certificatePem();
    // Results are turned into text so that calls returning numbers and calls returning strings
    // share one table. The lambdas capture by reference and are run within the same round, while
    // entry, reference and request are still alive.
    const struct {
      const char* call;
      std::function<std::string()> run;
      std::string expected;
    } calls[] = {
        {"descriptor", [&] { return std::string(halvexGetCertificateDescriptorFromPem(reference.c_str())); }, ""},
        {"descriptors", [&] { return std::string(halvexGetArrayOfCertificateDescriptorsFromPem(reference.c_str())); },
         ""},
        {"signature", [&] { return std::string(halvexGenerateSignature(data.data(), data.size(), request.c_str())); },
         ""},
        {"put certificate",
         [&] { return std::to_string(halvexSetCertStoreCertificatePem("x", reference.c_str(), "", "")); }, "-4"},
        // A key reference is stored as given; it is read when the key is used.
        {"put key", [&] { return std::to_string(halvexSetCertStoreCertificatePem("x", pem.c_str(), reference.c_str(), "")); },
         "0"},
        {"open", [&] { return std::to_string(halvexOpenCertStore(entry.path.c_str(), kPassword)); }, "-4"},
        {"query", [&] { return std::string(halvexQueryCertStoreContents(entry.path.c_str(), kPassword)); }, ""},
        {"import",
         [&] {
           return std::to_string(
               halvexImportCertStoreElementFromCertStore("y", "x", entry.path.c_str(), kPassword, ""));
         },
         "-4"},
        {"verify riff", [&] { return std::to_string(halvexVerifyRiff(entry.path.c_str())); }, "-4"},
        {"riff channels",
         [&] { return json::parse(halvexGetRiffDescriptor(entry.path.c_str()))["channels"].dump(); }, "0"},
    };
    for (const auto& call : calls) {
      // The value stays in place if the call never completes, so the failure message tells a hang
      // from a wrong result.
      std::string result = "unfinished";
      EXPECT_TRUE(files.finishesWithin([&] { result = call.run(); })) << call.call;
      EXPECT_EQ(result, call.expected) << call.call;
    }
    // The failed open closed the process's store; the next round needs it.
    ASSERT_EQ(halvexOpenCertStore(store.c_str(), kPassword), 0);
  }
}

TEST_F(SecurityCallsTest, DescriptorsOfFilesWithNamesThatAreNotUtf8HoldEveryMember) {
  // The byte FF cannot occur in UTF-8, yet the file must be created and found under its raw name.
  // By default the JSON library throws when it writes such a string, so the descriptor has to
  // convert it first.
  const std::string store = storePath("store-\xff.hcs");
  ASSERT_EQ(halvexCreateCertStore(store.c_str(), kPassword), 0);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. Only the displayed name
  // changes; the calls still open the file by its original bytes.
  const std::string shown = storePath("store-\xef\xbf\xbd.hcs");
  EXPECT_EQ(descriptor()["fileName"], shown);
  EXPECT_EQ(descriptor()["version"], 1);
  EXPECT_EQ(json::parse(halvexQueryCertStoreContents(store.c_str(), kPassword))["fileName"], shown);

  const std::string riff = storePath("clip-\xfe.wav");
  const std::vector<int16_t> samples(160, 7);
  // A metadata chunk that is not UTF-8 either.
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(riff.c_str(), 1, 8000, samples.data(), samples.size(),
                                               "{\"a\":\"\xc3\"}", nullptr));
  const json described = json::parse(halvexGetRiffDescriptor(riff.c_str()));
  EXPECT_EQ(described["file"], storePath("clip-\xef\xbf\xbd.wav"));
  EXPECT_EQ(described["channels"], 1);
  EXPECT_EQ(described["sampleCount"], samples.size());
  EXPECT_EQ(described["meta"], "{\"a\":\"\xef\xbf\xbd\"}");
  EXPECT_EQ(described["verified"], false);
}

// ----------------------------------------------------------------- missions

TEST_F(SecurityCallsTest, MissionsNeedAnInitialisedLibrary) {
  // Both calls return an empty string with no queue installed, the second even with null for its
  // pointer arguments. At this stage no warning is expected, only the debug line that traces the
  // call.
  EXPECT_STREQ(halvexGenerateMission("phrase", 2, "", ""), "");
  EXPECT_STREQ(halvexGenerateMissionUsingCertStore(nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr), "");
  EXPECT_TRUE(m_log.find(ILogger::warning, "not initialized").empty());
  EXPECT_TRUE(m_log.contains(ILogger::debug, "halvexGenerateMissionUsingCertStore()"));

  // Half-way through initialisation or shutdown: the call queue alone.
  ASSERT_TRUE(HalvexApi::installQueues(std::make_shared<TaskExecutor>(), nullptr));
  EXPECT_STREQ(halvexGenerateMission("phrase", 2, "", ""), "");
  // Takes the queue out of the process-wide state again, so that later tests find the library
  // uninitialised.
  HalvexApi::takeCallQueue();
  // Exactly one warning: it comes from the half-initialised call, since the two earlier calls
  // logged none.
  EXPECT_EQ(m_log.find(ILogger::warning, "not initialized").size(), 1u);
}

}  // namespace
