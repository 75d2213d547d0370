/*
 * Tests CertStore from both sides: through its own methods and through a second implementation of
 * the file format built here directly on OpenSSL. An image is a 98-byte header with magic text,
 * version at 32, salt at 50 and SHA-256 digest at 66, followed by a 16-byte IV and the AES-256-CBC
 * ciphertext of a JSON body. The helpers derive the key, decrypt, encrypt and repair digests, so
 * tests can forge images that fail at a chosen stage. Most tests start with makeStore, which
 * leaves two elements on disk, and then look at return values, the captured log and the file's
 * bytes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/crypto/CertStore.h"
#include "shared/crypto/Crypto.h"
#include "shared/utils/Text.h"
#include "support/CapturingLogger.h"
#include "support/HostileFiles.h"
#include "support/crypto/TestPki.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Passwords are hexadecimal text, two digits per byte, so this one contributes four bytes to the
// key material.
constexpr const char* kPassword = "A1B2C3D4";

// ----------------------------------------------------------------- an independent reading of the file format

const char* kBaseline =
    "3b9e07d4c1a85f62e0b7493dc8a16f25794be0c3d25a8f1697c4e03b5da2816f"
    "0e4c9b73a5d18e26f4073cb9a1d56e08b2f794c3e6a05d1b8c97f2043ea6d5b1";

// Each pair of digits becomes one byte, so "0A1B" gives 0x0A and 0x1B. An odd last digit is
// dropped because the size is halved rounding down.
Bytes hexBytes(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string upperHex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Derives the 32-byte AES key of one image. The salt stored in the file goes into the key
// material, while PBKDF2 itself gets a fixed text as its salt, so a new file salt still gives a
// new key. The salt pointer must have 16 readable bytes.
Bytes fileKey(const std::string& password, const uint8_t* salt, const char* baseline = kBaseline) {
  Bytes base = hexBytes(baseline);
  // The format uses the baseline with these two bytes exchanged. Without the swap the derived key
  // would not match the store's.
  std::swap(base[11], base[12]);
  // Joining as hex text and converting back yields baseline, password and salt as raw bytes: 64 +
  // 4 + 16 = 84 for kPassword. The case of the password's digits disappears in this step.
  const Bytes keyMaterial = hexBytes(upperHex(base.data(), base.size()) + password + upperHex(salt, 16));
  static const char salt36[] = "5e0c7a94-31bd-4f82-a6e9-c8d07b1f3e25";
  Bytes key(32);
  // The length 36 leaves out the terminating null of the text. OpenSSL returns 1 on success.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(keyMaterial.data()), static_cast<int>(keyMaterial.size()),
                              reinterpret_cast<const unsigned char*>(salt36), 36, 15000, EVP_sha1(), 32, key.data()),
            1);
  return key;
}

// The digest covers the whole image except its own field, bytes 66 to 97, since it cannot cover
// itself. The image must be at least 98 bytes long.
Bytes sha256Of(const Bytes& image) {
  Bytes covered(image.begin(), image.begin() + 66);
  covered.insert(covered.end(), image.begin() + 98, image.end());
  Bytes digest(32);
  SHA256(covered.data(), covered.size(), digest.data());
  return digest;
}

// Call this after the last change to an image, because a later change to any covered byte makes
// the digest stale again.
void fixDigest(Bytes& image) {
  const Bytes digest = sha256Of(image);
  std::copy(digest.begin(), digest.end(), image.begin() + 66);
}

// Runs AES-256-CBC in either direction with OpenSSL's default padding. A failure, such as bad
// padding under a wrong key, gives an empty result instead of an error.
Bytes aesCbc(bool encrypt, const Bytes& key, const uint8_t* iv, const uint8_t* data, size_t length) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // Padding can add a full block when encrypting: 32 bytes of input give 48 bytes of output.
  Bytes out(length + 16);
  int written = 0;
  int last = 0;
  bool ok = EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(context, out.data(), &written, data, static_cast<int>(length)) == 1 &&
            EVP_CipherFinal_ex(context, out.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  // Update and final each report their own byte count, and the buffer is cut to their sum. After a
  // failure the counts mean nothing, so the result is emptied.
  out.resize(ok ? static_cast<size_t>(written + last) : 0);
  return out;
}

// The body text of a store image, decrypted without the store's code.
std::string independentBody(const Bytes& image, const std::string& password) {
  const Bytes key = fileKey(password, image.data() + 50);
  // The IV lies in bytes 98 to 113 and the ciphertext runs from 114 to the end. The image must be
  // at least 114 bytes long, or the unsigned subtraction would wrap.
  const Bytes plain = aesCbc(false, key, image.data() + 98, image.data() + 114, image.size() - 114);
  return std::string(plain.begin(), plain.end());
}

// A store image with the given body text, written without the store's code.
Bytes independentImage(const std::string& body, const std::string& password) {
  // Bytes that are not set below stay zero, and the digest field is filled in last.
  Bytes image(98, 0);
  std::memcpy(image.data(), "Halvex CertStore", 16);
  image[32] = 1;
  // The salt has to be in place before the key is derived, because fileKey reads it from the
  // image.
  EXPECT_EQ(RAND_bytes(image.data() + 50, 16), 1);
  Bytes iv(16);
  EXPECT_EQ(RAND_bytes(iv.data(), 16), 1);
  const Bytes cipher = aesCbc(true, fileKey(password, image.data() + 50), iv.data(),
                              reinterpret_cast<const uint8_t*>(body.data()), body.size());
  image.insert(image.end(), iv.begin(), iv.end());
  image.insert(image.end(), cipher.begin(), cipher.end());
  // Must follow both inserts, since the digest covers the IV and the ciphertext too.
  fixDigest(image);
  return image;
}

using TestPki::readFile;
using TestPki::writeFile;

// ----------------------------------------------------------------- fixture

class CertStoreTest : public ::testing::Test {
 protected:
  // The identities are created afresh for each test, so their PEM texts differ between runs and
  // are compared with the objects, never with literals.
  CertStoreTest()
      : installed(&log),
        alpha(TestPki::makeLeaf("alpha", nullptr, TestPki::KeyType::ecP256)),
        beta(TestPki::makeLeaf("beta", nullptr, TestPki::KeyType::ecP256)),
        path(dir.path() + "/store.hcs") {}

  // A store at `path` holding alpha (with key) and beta (without).
  void makeStore(CertStore& store, const char* password = kPassword) {
    ASSERT_TRUE(store.create(path.c_str(), password));
    // The tag text has "enginedefault" in its middle, which lets the lookup tests tell a substring
    // search from a comparison of whole tags.
    ASSERT_TRUE(store.putElementsFromPem("alpha", alpha.certificatePem().c_str(), alpha.keyPem().c_str(),
                                         "first,x-enginedefault-old"));
    ASSERT_TRUE(store.putElementsFromPem("beta", beta.certificatePem().c_str(), nullptr, "second"));
  }

  // Lists the ids in store order without fetching PEM texts. The result of getDescriptor is
  // ignored on purpose: a store that is not open leaves the descriptor empty, so the list is empty
  // too.
  std::vector<std::string> ids(CertStore& store) {
    ConfigurationObjects::CertStoreDescriptor descriptor;
    store.getDescriptor(&descriptor, false);
    std::vector<std::string> out;
    for (const auto& element : descriptor.certificates) out.push_back(element.id);
    return out;
  }

  // The order of these members matters. The log must exist before the logger that points at it and
  // outlive it, and the directory must exist before the path built from it.
  CapturingLogger log;
  ScopedLogger installed;
  TestPki::TempDir dir;
  TestPki::Identity alpha;
  TestPki::Identity beta;
  std::string path;
};

// ----------------------------------------------------------------- round trips and format

TEST_F(CertStoreTest, CreatedStoreReopensWithEveryElementInOrder) {
  // Declared outside the block so that the id survives the first store, which is gone before the
  // file is reopened. What the second store reports can then only come from the file.
  std::string storeId;
  {
    CertStore store;
    makeStore(store);
    ConfigurationObjects::CertStoreDescriptor descriptor;
    ASSERT_TRUE(store.getDescriptor(&descriptor, true));
    storeId = descriptor.id;
    EXPECT_FALSE(storeId.empty());
  }
  CertStore reopened;
  ASSERT_TRUE(reopened.load(path.c_str(), kPassword));
  ConfigurationObjects::CertStoreDescriptor descriptor;
  ASSERT_TRUE(reopened.getDescriptor(&descriptor, true));
  EXPECT_EQ(descriptor.id, storeId);
  EXPECT_EQ(descriptor.fileName, path);
  EXPECT_EQ(descriptor.version, 1);
  EXPECT_EQ(descriptor.flags, 0);
  ASSERT_EQ(descriptor.certificates.size(), 2u);
  EXPECT_EQ(descriptor.certificates[0].id, "alpha");
  EXPECT_TRUE(descriptor.certificates[0].hasPrivateKey);
  EXPECT_EQ(descriptor.certificates[0].tags, "first,x-enginedefault-old");
  EXPECT_EQ(descriptor.certificates[0].certificatePem, alpha.certificatePem());
  EXPECT_EQ(descriptor.certificates[1].id, "beta");
  EXPECT_FALSE(descriptor.certificates[1].hasPrivateKey);

  std::string key;
  ASSERT_TRUE(reopened.loadPrivateKeyPemIntoString("alpha", key));
  EXPECT_EQ(key, alpha.keyPem());
  // An element without a key is a success with an empty string, which also replaces the alpha key
  // still held in the variable. Only an unknown id is a failure.
  ASSERT_TRUE(reopened.loadPrivateKeyPemIntoString("beta", key));
  EXPECT_EQ(key, "");
  EXPECT_FALSE(reopened.loadPrivateKeyPemIntoString("gamma", key));
  EXPECT_TRUE(log.contains(ILogger::error, "Cannot find private key for 'gamma'"));

  // The descriptor is reused with its PEM texts filled in, so this also shows that they are
  // cleared when not asked for.
  ASSERT_TRUE(reopened.getDescriptor(&descriptor, false));
  EXPECT_EQ(descriptor.certificates[0].certificatePem, "");
}

TEST_F(CertStoreTest, FileIsTheDocumentedFormatAndEachSaveIsFresh) {
  CertStore store;
  makeStore(store);
  const Bytes first = readFile(path);
  // 98 bytes of header, 16 of IV and at least one 16-byte cipher block make 130, and a store with
  // two certificates must be longer.
  ASSERT_GT(first.size(), 98u + 32u);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 16), "Halvex CertStore");
  EXPECT_EQ(first[32], 1);
  EXPECT_EQ(Bytes(first.begin() + 66, first.begin() + 98), sha256Of(first));

  // The body, read without the store's code, is the compact sorted document.
  const nlohmann::json body = nlohmann::json::parse(independentBody(first, kPassword));
  // Parsing and dumping again gives the same text only if the body is already compact with its
  // keys sorted.
  EXPECT_EQ(independentBody(first, kPassword), body.dump());
  ASSERT_EQ(body["certificates"].size(), 2u);
  EXPECT_EQ(body["certificates"][0]["id"], "alpha");
  EXPECT_EQ(body["certificates"][0]["privateKeyPem"], alpha.keyPem());
  EXPECT_EQ(body["certificates"][1]["privateKeyPem"], "");
  EXPECT_EQ(independentBody(first, "a1b2c3d4"), independentBody(first, kPassword));  // case of the digits

  // Saving an unchanged store again: new salt, new IV, same content.
  ASSERT_TRUE(store.save());
  const Bytes second = readFile(path);
  // Bytes 50 to 65 are the salt. Because it feeds the key, a new salt also changes the key, so
  // equal contents do not give equal files.
  EXPECT_NE(Bytes(first.begin() + 50, first.begin() + 66), Bytes(second.begin() + 50, second.begin() + 66));
  EXPECT_NE(first, second);
  EXPECT_EQ(independentBody(second, kPassword), independentBody(first, kPassword));

  // A file written by another implementation of the format opens here.
  writeFile(path, independentImage(body.dump(), kPassword));
  CertStore reopened;
  // The image was written under the upper-case password, and the lower-case one must open it since
  // both stand for the same bytes.
  ASSERT_TRUE(reopened.load(path.c_str(), "a1b2c3d4"));
  EXPECT_EQ(ids(reopened), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(CertStoreTest, FilesAreOwnerOnlyAndReadOnlyFilesStillOpen) {
  CertStore store;
  makeStore(store);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The decrypted body contains private keys, so group and others get no access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing of the temporary files is left behind.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  // The directory starts empty, so the single entry is the store.
  EXPECT_EQ(entries, 1u);

  // Loading must ask for read access only. Opening the file for writing as well would fail here
  // for an ordinary user.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  CertStore reopened;
  EXPECT_TRUE(reopened.load(path.c_str(), kPassword));
  EXPECT_EQ(ids(reopened).size(), 2u);
}

// ----------------------------------------------------------------- damage and passwords

TEST_F(CertStoreTest, DamagedFilesAreRefusedWithTheirReason) {
  CertStore store;
  makeStore(store);
  const Bytes good = readFile(path);
  const struct {
    size_t offset;
    const char* reason;
  } flips[] = {
      {0, "Not an Halvex CertStore"},     {15, "Not an Halvex CertStore"},   {32, "Unsupported certstore version"},
      {16, "CertStore has been corrupted"}, {31, "CertStore has been corrupted"}, {33, "CertStore has been corrupted"},
      {50, "CertStore has been corrupted"}, {70, "CertStore has been corrupted"}, {97, "CertStore has been corrupted"},
      {98, "CertStore has been corrupted"}, {good.size() - 1, "CertStore has been corrupted"},
  };
  for (const auto& flip : flips) {
    Bytes damaged = good;
    // XOR with 1 changes the byte whatever its value was, so each flip is real damage.
    damaged[flip.offset] ^= 0x01;
    writeFile(path, damaged);
    // Emptied for each case, or a message from an earlier flip could satisfy the check.
    log.clear();
    CertStore reopened;
    EXPECT_FALSE(reopened.load(path.c_str(), kPassword)) << flip.offset;
    EXPECT_FALSE(reopened.isValid());
    EXPECT_TRUE(log.contains(ILogger::error, flip.reason)) << flip.offset;
  }

  // Three kinds of shortened file: 97 bytes is one less than the header, a lost last byte breaks
  // the digest, and the same cut with a repaired digest gets as far as decryption, where the
  // length is no multiple of 16.
  const struct {
    Bytes image;
    const char* reason;
  } shapes[] = {
      {Bytes(good.begin(), good.begin() + 97), "Invalid certstore file size"},
      {Bytes(good.begin(), good.end() - 1), "CertStore has been corrupted"},
      // A consistent digest over a cut ciphertext: the length itself is wrong.
      {[&] { Bytes cut(good.begin(), good.end() - 1); fixDigest(cut); return cut; }(), "Cannot decrypt certstore"},
  };
  for (const auto& shape : shapes) {
    writeFile(path, shape.image);
    log.clear();
    CertStore reopened;
    EXPECT_FALSE(reopened.load(path.c_str(), kPassword)) << shape.reason;
    EXPECT_TRUE(log.contains(ILogger::error, shape.reason)) << shape.reason;
  }
  CertStore missing;
  EXPECT_FALSE(missing.load((dir.path() + "/absent").c_str(), kPassword));
}

// With no ciphertext there is nothing a password could fail on, so each of them opens the store,
// including the empty one.
TEST_F(CertStoreTest, HeaderOnlyFileIsAnEmptyStoreUnderAnyPassword) {
  CertStore store;
  makeStore(store);
  Bytes header = readFile(path);
  header.resize(98);
  // The header must be cut first: the old digest covered the ciphertext that is now gone, and the
  // new one covers only bytes 0 to 65.
  fixDigest(header);
  writeFile(path, header);
  for (const char* password : {kPassword, "FFFF", ""}) {
    CertStore reopened;
    EXPECT_TRUE(reopened.load(path.c_str(), password)) << password;
    EXPECT_TRUE(ids(reopened).empty());
  }
}

TEST_F(CertStoreTest, PasswordsMustBeRightAndHexadecimal) {
  CertStore store;
  makeStore(store);

  // These are well-formed but wrong. A wrong key usually breaks the padding, but about once in 256
  // tries the last byte happens to look like valid padding, and the garbage then fails as a
  // document. Either message is therefore correct.
  for (const char* wrong : {"A1B2C3D5", "00", ""}) {
    log.clear();
    CertStore reopened;
    EXPECT_FALSE(reopened.load(path.c_str(), wrong)) << wrong;
    EXPECT_FALSE(reopened.isValid());
    EXPECT_TRUE(log.contains(ILogger::error, "Cannot decrypt certstore") ||
                log.contains(ILogger::error, "CertStore is corrupted"))
        << wrong;
  }
  // These cannot be turned into bytes at all: an odd number of digits, letters outside A to F, and
  // a trailing space.
  for (const char* malformed : {"ABC", "GG", "A1B2 "}) {
    log.clear();
    CertStore reopened;
    EXPECT_FALSE(reopened.load(path.c_str(), malformed)) << malformed;
    EXPECT_TRUE(log.contains(ILogger::error, "Password failure")) << malformed;

    log.clear();
    // Creating with such a password fails at the first save, when the key is needed, so no file
    // may appear.
    CertStore created;
    const std::string other = dir.path() + "/other.hcs";
    EXPECT_FALSE(created.create(other.c_str(), malformed));
    EXPECT_TRUE(log.contains(ILogger::error, "Password failure"));
    EXPECT_TRUE(created.isValid());  // open in memory, never written
    EXPECT_FALSE(std::filesystem::exists(other));
  }
  CertStore lowerCase;
  EXPECT_TRUE(lowerCase.load(path.c_str(), "a1b2c3d4"));

  log.clear();
  CertStore unprotected;
  // A missing password is allowed and only draws a warning, unlike a malformed one.
  EXPECT_TRUE(unprotected.create((dir.path() + "/open.hcs").c_str(), nullptr));
  EXPECT_TRUE(log.contains(ILogger::warning, "password is empty"));
}

TEST_F(CertStoreTest, KeyBaselineComesFromTheEnvironmentWhenSet) {
  // 128 digits make 64 bytes, the length of the built-in baseline.
  const std::string other(128, 'C');
  // The environment belongs to the whole process, so the variable is removed again before the test
  // ends. Otherwise later tests would derive different keys.
  ASSERT_EQ(setenv("HALVEX_CERTSTORE_KEY_BASELINE", other.c_str(), 1), 0);
  {
    CertStore store;
    makeStore(store);
    const Bytes image = readFile(path);
    const Bytes key = fileKey(kPassword, image.data() + 50, other.c_str());
    // Decrypted by hand because independentBody knows only the built-in baseline.
    const Bytes plain = aesCbc(false, key, image.data() + 98, image.data() + 114, image.size() - 114);
    EXPECT_EQ(nlohmann::json::parse(std::string(plain.begin(), plain.end()))["certificates"].size(), 2u);
  }
  // An unusable value must fail the load. Falling back silently to the built-in baseline would
  // hide the mistake.
  ASSERT_EQ(setenv("HALVEX_CERTSTORE_KEY_BASELINE", "not hex", 1), 0);
  {
    CertStore store;
    EXPECT_FALSE(store.load(path.c_str(), kPassword));
    EXPECT_TRUE(log.contains(ILogger::error, "Password failure"));
  }
  ASSERT_EQ(unsetenv("HALVEX_CERTSTORE_KEY_BASELINE"), 0);
  CertStore store;
  EXPECT_FALSE(store.load(path.c_str(), kPassword));  // written under the other baseline
}

// Each image has a valid digest and decrypts properly, so the load gets as far as the body and
// fails there. The cases move inward from text that is no JSON, through a missing key and empty
// values, to a certificate that does not parse.
TEST_F(CertStoreTest, BodiesThatDoNotReadNeverOpenAndAreNotOverwritten) {
  // dump turns the PEM into a quoted JSON string with its line breaks escaped, ready to be pasted
  // into the raw body text below.
  const std::string literal = nlohmann::json(beta.certificatePem()).dump();
  const struct {
    std::string body;
    const char* reason;
  } cases[] = {
      {"not json", "CertStore is corrupted"},
      {R"({"certificates":[{"id":"a"}],"id":"{S}"})", "CertStore is corrupted"},
      {R"({"certificates":[{"certificatePem":"x","id":""}],"id":"{S}"})", "Certificate has no ID"},
      {R"({"certificates":[{"certificatePem":"","id":"a"}],"id":"{S}"})", "Certificate has no content"},
      {R"({"certificates":[{"certificatePem":)" + literal + R"(,"id":"b"},{"certificatePem":"garbage","id":"a"}],"id":"{S}"})",
       "Certificate and/or keys could not be loaded [PEM_read_bio_X509() failed] for 'a'"},
  };
  for (const auto& c : cases) {
    const Bytes image = independentImage(c.body, kPassword);
    writeFile(path, image);
    log.clear();
    CertStore store;
    EXPECT_FALSE(store.load(path.c_str(), kPassword)) << c.reason;
    EXPECT_TRUE(log.contains(ILogger::error, c.reason)) << c.reason;
    // In the last case element 'b' is good and only 'a' is bad. The store must still come out
    // empty, not half loaded.
    EXPECT_TRUE(ids(store).empty());
    // A failed load must also block later writes. If a put or save went through, the unreadable
    // file would be replaced by a nearly empty store and its contents lost.
    EXPECT_FALSE(store.putElementsFromPem("c", alpha.certificatePem().c_str(), nullptr, nullptr));
    EXPECT_FALSE(store.save());
    EXPECT_EQ(readFile(path), image) << c.reason;
  }
}

// ----------------------------------------------------------------- element operations

TEST_F(CertStoreTest, PutsReplaceInPlaceAppendNewIdsAndRefuseBadCertificates) {
  CertStore store;
  makeStore(store);
  const TestPki::Identity gamma = TestPki::makeLeaf("gamma", nullptr, TestPki::KeyType::ecP256);
  ASSERT_TRUE(store.putElementsFromPem("gamma", gamma.certificatePem().c_str(), "", ""));
  // A put under an existing id replaces the whole element but keeps its position, so alpha stays
  // first with gamma's certificate.
  ASSERT_TRUE(store.putElementsFromPem("alpha", gamma.certificatePem().c_str(), nullptr, "renewed"));
  EXPECT_EQ(ids(store), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  std::string text;
  ASSERT_TRUE(store.loadCertificatePemIntoString("alpha", text));
  EXPECT_EQ(text, gamma.certificatePem());
  ASSERT_TRUE(store.loadPrivateKeyPemIntoString("alpha", text));
  EXPECT_EQ(text, "");  // the replacement carried no key

  // Each save picks a new salt and IV, so identical bytes later prove that the refused puts did
  // not write at all.
  const Bytes saved = readFile(path);
  for (const char* bad : {"", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    log.clear();
    EXPECT_FALSE(store.putElementsFromPem("beta", bad, nullptr, nullptr));
    EXPECT_TRUE(log.contains(ILogger::error, "Certificate and/or keys could not be loaded"));
  }
  EXPECT_FALSE(store.putElementsFromPem("", beta.certificatePem().c_str(), nullptr, nullptr));
  EXPECT_TRUE(log.contains(ILogger::error, "No or invalid ID"));
  EXPECT_EQ(readFile(path), saved);
  // A refused put must also leave the element in memory as it was.
  ASSERT_TRUE(store.loadCertificatePemIntoString("beta", text));
  EXPECT_EQ(text, beta.certificatePem());
}

TEST_F(CertStoreTest, DeletesKeepOrderAndTagsAreFoundBySubstring) {
  CertStore store;
  makeStore(store);
  const TestPki::Identity gamma = TestPki::makeLeaf("gamma", nullptr, TestPki::KeyType::ecP256);
  ASSERT_TRUE(store.putElementsFromPem("gamma", gamma.certificatePem().c_str(), nullptr, "second-enginedefault"));

  std::string id;
  // Tags are searched as substrings in store order and the first match wins. "enginedefault"
  // occurs in both alpha and gamma and gives alpha, and the empty text is part of any tag string,
  // so it gives alpha too.
  const struct {
    const char* tag;
    const char* found;
  } lookups[] = {{"enginedefault", "alpha"}, {"second", "beta"}, {"-enginedefault-", "alpha"},
                 {"nothing", nullptr},       {"", "alpha"}};
  for (const auto& lookup : lookups) {
    EXPECT_EQ(store.getIdOfElementWithTag(lookup.tag, id), lookup.found != nullptr) << lookup.tag;
    // A failed lookup must clear the id, otherwise the caller would keep the one from the lookup
    // before.
    EXPECT_EQ(id, lookup.found ? lookup.found : "") << lookup.tag;
  }
  EXPECT_FALSE(store.getIdOfElementWithTag(nullptr, id));

  // Null removes the tags of beta, so the search for "second" moves on to gamma.
  ASSERT_TRUE(store.putElementTags("beta", nullptr));
  EXPECT_TRUE(store.getIdOfElementWithTag("second", id));
  EXPECT_EQ(id, "gamma");
  EXPECT_FALSE(store.putElementTags("delta", "x"));
  EXPECT_TRUE(log.contains(ILogger::warning, "Element 'delta' not found"));

  ASSERT_TRUE(store.delCert("alpha"));
  EXPECT_FALSE(store.delCert("alpha"));
  EXPECT_TRUE(log.contains(ILogger::warning, "Certificate 'alpha' not found"));
  EXPECT_EQ(ids(store), (std::vector<std::string>{"beta", "gamma"}));

  // Opened from the file to show that the delete and the tag change were saved without an explicit
  // save.
  CertStore reopened;
  ASSERT_TRUE(reopened.load(path.c_str(), kPassword));
  EXPECT_EQ(ids(reopened), (std::vector<std::string>{"beta", "gamma"}));
  // Only alpha is gone, and gamma's tag ends with "enginedefault", so nothing can contain this
  // longer text.
  EXPECT_FALSE(reopened.getIdOfElementWithTag("enginedefault-x", id));
}

TEST_F(CertStoreTest, ClosedStoresRefuseEveryOperation) {
  CertStore store;
  // The outputs start with stale content because a refused call must also clear them, so that a
  // caller who ignores the result does not use old data.
  std::string text = "stale";
  ConfigurationObjects::CertStoreDescriptor descriptor;
  descriptor.id = "stale";
  EXPECT_FALSE(store.putElementsFromPem("a", alpha.certificatePem().c_str(), nullptr, nullptr));
  EXPECT_FALSE(store.putElementTags("a", "x"));
  EXPECT_FALSE(store.delCert("a"));
  EXPECT_FALSE(store.save());
  EXPECT_FALSE(store.getDescriptor(&descriptor, true));
  EXPECT_EQ(descriptor.id, "");
  EXPECT_FALSE(store.loadCertificatePemIntoString("a", text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(log.contains(ILogger::debug, "No or invalid certstore"));

  makeStore(store);
  // clear closes the store in memory, after which it refuses calls just like one that was never
  // opened.
  store.clear();
  EXPECT_FALSE(store.isValid());
  EXPECT_FALSE(store.loadCertificatePemIntoString("alpha", text));
}

TEST_F(CertStoreTest, Pkcs12BundlesArePutAsPem) {
  CertStore store;
  ASSERT_TRUE(store.create(path.c_str(), kPassword));
  const Bytes bundle = TestPki::makePkcs12("bundle pass", alpha.key.get(), alpha.certificate.get(), {});
  // The wrong bundle password must fail before anything is stored, so the same id can be put again
  // on the next line.
  EXPECT_FALSE(store.putElementsFromP12("p12", bundle.data(), bundle.size(), "wrong", "t"));
  ASSERT_TRUE(store.putElementsFromP12("p12", bundle.data(), bundle.size(), "bundle pass", "t"));
  std::string text;
  // The bundle is unpacked when it is put. What the store returns equals the PEM texts of the
  // original identity, with no trace of PKCS#12.
  ASSERT_TRUE(store.loadCertificatePemIntoString("p12", text));
  EXPECT_EQ(text, alpha.certificatePem());
  ASSERT_TRUE(store.loadPrivateKeyPemIntoString("p12", text));
  EXPECT_EQ(text, alpha.keyPem());
}

// ----------------------------------------------------------------- saving safely

class InterruptedStore : public CertStore {
 public:
  // Off at first so that makeStore can save normally, and switched on once a good file exists.
  bool interrupt = false;

 protected:
  // Stands in for a crash between writing the temporary file and putting it in place: when
  // interrupted, it reports failure without calling the base class.
  bool _internal_replaceFile(const std::string& temporaryPath, const std::string& target) override {
    return !interrupt && CertStore::_internal_replaceFile(temporaryPath, target);
  }
};

TEST_F(CertStoreTest, SaveCutShortBeforeTheRenameLeavesTheOldStore) {
  InterruptedStore store;
  makeStore(store);
  const Bytes before = readFile(path);
  store.interrupt = true;
  const TestPki::Identity gamma = TestPki::makeLeaf("gamma", nullptr, TestPki::KeyType::ecP256);
  // Memory is changed before the save, so the call fails but the element stays in the list. The
  // same goes for the delete below.
  EXPECT_FALSE(store.putElementsFromPem("gamma", gamma.certificatePem().c_str(), nullptr, nullptr));
  EXPECT_TRUE(log.contains(ILogger::error, "Cannot write to '" + path + "'"));
  EXPECT_TRUE(log.contains(ILogger::warning, "General failure while trying to put certificate 'gamma'"));
  EXPECT_FALSE(store.delCert("alpha"));
  EXPECT_EQ(ids(store), (std::vector<std::string>{"beta", "gamma"}));  // kept in memory

  // The target is touched only by the final replacement, so after two failed saves it still has
  // the same bytes and opens with the old elements.
  EXPECT_EQ(readFile(path), before);
  CertStore old;
  ASSERT_TRUE(old.load(path.c_str(), kPassword));
  EXPECT_EQ(ids(old), (std::vector<std::string>{"alpha", "beta"}));

  store.interrupt = false;
  // One successful save writes both pending changes, the added gamma and the deleted alpha.
  ASSERT_TRUE(store.save());
  ASSERT_TRUE(old.load(path.c_str(), kPassword));
  EXPECT_EQ(ids(old), (std::vector<std::string>{"beta", "gamma"}));

  // Here the failure comes earlier, because the directory for the file does not exist, and it has
  // its own message.
  CertStore nowhere;
  EXPECT_FALSE(nowhere.create((dir.path() + "/no/such/dir/store").c_str(), kPassword));
  EXPECT_TRUE(log.contains(ILogger::error, "Cannot open '"));
}

// ----------------------------------------------------------------- paths from outside

TEST_F(CertStoreTest, SavesThroughASymbolicLinkChangeTheStoreItNamesAndKeepTheLink) {
  CertStore original;
  makeStore(original);
  std::filesystem::create_directories(dir.path() + "/links");
  const std::string link = dir.path() + "/links/store-link";
  std::filesystem::create_symlink("../store.hcs", link);  // relative to the link's directory

  CertStore linked;
  ASSERT_TRUE(linked.load(link.c_str(), kPassword));
  // Deleting triggers a save through the link. Replacing the link itself would leave the real
  // store unchanged and cut the two apart.
  ASSERT_TRUE(linked.delCert("beta"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  CertStore reread;
  ASSERT_TRUE(reread.load(path.c_str(), kPassword));
  EXPECT_EQ(ids(reread), (std::vector<std::string>{"alpha"}));
  ConfigurationObjects::CertStoreDescriptor descriptor;
  ASSERT_TRUE(linked.getDescriptor(&descriptor, false));
  // The descriptor reports the path as it was given to load, not the resolved target.
  EXPECT_EQ(descriptor.fileName, link);
  size_t entries = 0;  // no temporary file left beside the link or the store
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    // Directories are left out of the count, so the expected two are the store and the link.
    entries += entry.is_symlink() || entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(entries, 2u);

  // A new store through a dangling link is created where the link points.
  const std::string dangling = dir.path() + "/links/new-link";
  std::filesystem::create_symlink(dir.path() + "/created.hcs", dangling);
  CertStore created;
  ASSERT_TRUE(created.create(dangling.c_str(), kPassword));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/created.hcs"));
}

// Runs over paths that cannot be opened as a store file. A load that blocks is as bad as one that
// succeeds, so each must fail within the harness's time limit.
TEST_F(CertStoreTest, PathsThatNameNoStoreFileFailAtOnceWithTheirReason) {
  const HostileFiles files;
  for (const auto& entry : files.all()) {
    SCOPED_TRACE(entry.name);
    log.clear();
    CertStore store;
    // Starts as true so that a load that never finished cannot pass for a refusal.
    bool loaded = true;
    EXPECT_TRUE(files.finishesWithin([&] { loaded = store.load(entry.path.c_str(), kPassword); }));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(store.isValid());
    // The part after the colon depends on the path, so only the fixed beginning is compared.
    EXPECT_TRUE(log.contains(ILogger::error, "Cannot open '" + entry.path + "': "));
  }
}

TEST_F(CertStoreTest, NamesThatAreNotUtf8AreDescribedWithReplacementCharacters) {
  // 0xFF and 0xFE never occur in UTF-8, although a file name may contain them. Each becomes the
  // replacement character U+FFFD, which is EF BF BD in UTF-8, so two bytes turn into six.
  const std::string name = dir.path() + "/store-\xff\xfe.hcs";
  CertStore store;
  ASSERT_TRUE(store.create(name.c_str(), kPassword));
  ConfigurationObjects::CertStoreDescriptor descriptor;
  ASSERT_TRUE(store.getDescriptor(&descriptor, false));
  EXPECT_EQ(descriptor.fileName, dir.path() + "/store-\xef\xbf\xbd\xef\xbf\xbd.hcs");
  // JSON text has to be valid UTF-8, so the descriptor can be serialized only because the name was
  // repaired beforehand.
  const nlohmann::json written = nlohmann::json::parse(descriptor.serialize(-1));
  EXPECT_EQ(written["fileName"], descriptor.fileName);
  EXPECT_EQ(written["version"], 1);
}

// ----------------------------------------------------------------- references

TEST_F(CertStoreTest, ReferencedCertificatesAreReadAgainAtEveryLoad) {
  const std::string certificateFile = dir.write("gamma.pem", beta.certificatePem());
  const std::string reference = "@file://" + certificateFile;
  {
    CertStore store;
    makeStore(store);
    // The reference must resolve when it is put, but the store keeps the reference text and not
    // the certificate behind it.
    ASSERT_TRUE(store.putElementsFromPem("gamma", reference.c_str(), nullptr, nullptr));
  }
  CertStore store;
  ASSERT_TRUE(store.load(path.c_str(), kPassword));
  std::string text;
  ASSERT_TRUE(store.loadCertificatePemIntoString("gamma", text));
  EXPECT_EQ(text, reference);

  // The reference is followed at the next load: once its file is gone the
  // store no longer opens.
  std::filesystem::remove(certificateFile);
  log.clear();
  // The same object was open a moment ago. A failed reload must close it instead of leaving the
  // earlier contents usable.
  EXPECT_FALSE(store.load(path.c_str(), kPassword));
  EXPECT_TRUE(log.contains(ILogger::error, "for 'gamma'"));
  EXPECT_FALSE(store.isValid());

  // A different certificate under the same file name is accepted: the reference names a place, not
  // a particular certificate.
  dir.write("gamma.pem", alpha.certificatePem());
  ASSERT_TRUE(store.load(path.c_str(), kPassword));
  EXPECT_EQ(ids(store), (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

TEST_F(CertStoreTest, StoreReferencesResolveThroughTheProcessStoreLoaders) {
  CertStore processStore;
  makeStore(processStore);
  // The binding is a plain pointer to a local store, so it has to be undone before this function
  // returns.
  bindProcessCertStore(&processStore);
  ASSERT_TRUE(Crypto::initialize(certStoreLoadCertificatePemIntoString, certStoreLoadPrivateKeyPemIntoString));

  Crypto::Signer signer;
  ASSERT_TRUE(signer.open("@certstore://alpha", "@certstore://alpha"));
  EXPECT_EQ(signer.getCertificatePem(), alpha.certificatePem());
  // A signer needs both parts. The certificate of beta resolves, but its key comes back empty.
  EXPECT_FALSE(signer.open("@certstore://beta", "@certstore://beta"));  // beta has no key

  // Another store may hold references into the process store.
  CertStore other;
  const std::string otherPath = dir.path() + "/other.hcs";
  // This store has a password of its own. References go through the loaders, so it needs to know
  // nothing about the process store's password.
  ASSERT_TRUE(other.create(otherPath.c_str(), "00"));
  ASSERT_TRUE(other.putElementsFromPem("copy", "@certstore://alpha", "@certstore://alpha", nullptr));
  // Loading resolves the references again, so it works only while the process store is bound and
  // still holds alpha.
  ASSERT_TRUE(other.load(otherPath.c_str(), "00"));
  EXPECT_FALSE(other.putElementsFromPem("dangling", "@certstore://nothing", nullptr, nullptr));

  // Without a bound store the loaders must fail cleanly. Unbinding here also keeps later tests
  // from reaching a store that no longer exists.
  bindProcessCertStore(nullptr);
  std::string text;
  EXPECT_FALSE(certStoreLoadCertificatePemIntoString("alpha", text));
  Crypto::deinitialize();
}

}  // namespace
