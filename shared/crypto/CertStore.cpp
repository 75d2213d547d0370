/*
 * Keeps certificates and private keys in an encrypted file and hands them out by id or tag.
 * Opening checks the header and digest, decrypts the body, loads the elements and only then marks
 * the store valid; saving serialises, encrypts, digests and replaces the file by rename. Both
 * directions derive the key from the shared baseline, the password and the salt in m_header, so
 * these must be in place before a cipher is made. Steps return a Result that the calling operation
 * logs. The lock is recursive because operations call one another.
 */
#include "shared/crypto/CertStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "shared/log/Logger.h"
#include "shared/runtime/Result.h"
#include "shared/crypto/ByteArray.h"
#include "shared/crypto/Certificates.h"
#include "shared/crypto/CryptoInternal.h"
#include "shared/crypto/Digests.h"
#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/Pkcs12.h"
#include "shared/crypto/Random.h"
#include "shared/crypto/Transformer.h"
#include "shared/runtime/Environment.h"
#include "shared/utils/Files.h"
#include "shared/utils/Text.h"

namespace {

constexpr const char* kTag = "CertStore";

constexpr char kMagic[] = "Halvex CertStore";
// The length of the magic text without its terminating zero, which is neither written nor
// compared.
constexpr size_t kMagicBytes = 16;
// These offsets are the file format: moving one makes existing stores unreadable. Bytes between
// the named fields are written as zero.
constexpr size_t kVersionAt = 32;
constexpr size_t kFlagsAt = 33;
constexpr size_t kSaltAt = 50;
constexpr size_t kSaltBytes = 16;
// The salt ends at 50 + 16 = 66, where the digest begins. The digest fills bytes 66 to 97 and is
// itself left out of what is digested.
constexpr size_t kDigestAt = 66;
constexpr size_t kDigestBytes = 32;
constexpr uint8_t kVersion = 1;

constexpr const char* kBaselineVariable = "HALVEX_CERTSTORE_KEY_BASELINE";
// The default that every node shares, so that stores move between them.
constexpr const char* kDefaultBaseline =
    "3b9e07d4c1a85f62e0b7493dc8a16f25794be0c3d25a8f1697c4e03b5da2816f"
    "0e4c9b73a5d18e26f4073cb9a1d56e08b2f794c3e6a05d1b8c97f2043ea6d5b1";
constexpr size_t kBaselineBytes = 64;

std::atomic<CertStore*> g_processStore{nullptr};

// A failed step's code says which lines its failure writes, all at the
// operation that decides what the failure means.
enum Failure_t : int {
  kFailed = 1,       // the message, at error
  kNotOpen = 2,      // the message, at debug: no store is open
  kBadBaseline = 3,  // the message, then "Password failure", at error
  kUnlogged = 4,     // nothing: a store without a file is not saved
};

Result failed(std::string line) { return Result::failure(kFailed, std::move(line)); }

// Writes the lines of a failure; nothing for success.
void logFailure(const Result& result) {
  switch (result.code()) {
    case 0:
    case kUnlogged:
      return;
    case kNotOpen:
      g_logger->d(kTag, "%s", result.message().c_str());
      return;
    case kBadBaseline:
      g_logger->e(kTag, "%s", result.message().c_str());
      g_logger->e(kTag, "Password failure");
      return;
    default:
      g_logger->e(kTag, "%s", result.message().c_str());
      return;
  }
}

// The edge of an operation: logs a failure once and gives the operation's bool.
bool reported(const Result& result) {
  logFailure(result);
  return result.isOk();
}

std::string textOf(const char* text) { return text ? text : ""; }

bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

void wipe(std::string& text) {
  // A plain memset just before clear() could be removed by the optimiser; OPENSSL_cleanse is made
  // not to be.
  OPENSSL_cleanse(&text[0], text.size());
  text.clear();
}

// The 64 baseline bytes as 128 upper-case digits, bytes 11 and 12 exchanged.
Result baselineKeyText(std::string& out) {
  const std::string baseline = Utils::getEnvString(kBaselineVariable, kDefaultBaseline);
  uint8_t bytes[kBaselineBytes];
  // A baseline of any other length, or one that does not convert to 64 bytes, is refused, not
  // padded or cut, since that would silently give a different key.
  if (baseline.size() != 2 * kBaselineBytes ||
      Utils::hexStringToBytes(baseline.c_str(), bytes, sizeof(bytes)) != kBaselineBytes) {
    return Result::failure(
        kBadBaseline, Utils::formatText("%s is not %zu hexadecimal digits", kBaselineVariable, 2 * kBaselineBytes));
  }
  // The exchange is part of how the key is formed; without it existing stores would no longer
  // decrypt.
  std::swap(bytes[11], bytes[12]);
  out = Utils::bytesToHexString(bytes, sizeof(bytes));
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return Result::ok();
}

std::shared_ptr<X509> holdCertificate(X509* certificate) {
  // Takes ownership of the certificate. Copies of an element share it, and the last one to go
  // frees it.
  return std::shared_ptr<X509>(certificate, Crypto::freeX509);
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    // A write may be interrupted or take only part of the data, so the loop goes on from what is
    // done. A result of 0 counts as failure, which keeps the loop from spinning without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "store" gives ".", "/store" gives "/" and "/a/store" gives "/a".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported as a failed save.
void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

CertStore::CertStore() { std::memset(m_header, 0, sizeof(m_header)); }

CertStore::~CertStore() {
  clear();
  wipePassword();
}

bool CertStore::isValid() {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_valid;
}

void CertStore::clear() {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The elements hold private keys: wipe them before the memory goes.
  for (auto& element : m_document.certificates) {
    wipe(element.privateKeyPem);
  }
  m_document.clear();
  // The path, password and header stay as they are; opening or creating a store sets its own
  // password and header afterwards.
  m_valid = false;
}

void CertStore::wipePassword() { wipe(m_password); }

void CertStore::setPassword(const char* password) {
  // The old password is overwritten first, because a plain assignment could release its memory
  // with the text still in it.
  wipePassword();
  m_password = textOf(password);
  if (m_password.empty()) {
    g_logger->w(kTag, "Store password is empty: its private keys are protected only by the shared key baseline");
  }
}

// ------------------------------------------------------------------ file key and digest

Result CertStore::deriveFileKey(const uint8_t* salt, uint8_t** key) {
  std::string keyText;
  const Result baseline = baselineKeyText(keyText);
  if (!baseline) {
    return baseline;
  }
  // The order baseline, password, salt is fixed, as a stored file depends on it. With an empty
  // password the text is 128 + 32 = 160 digits. On success the caller owns the key array and must
  // wipe and delete it, as newFileCipher does.
  keyText += m_password;
  keyText += Utils::bytesToHexString(salt, kSaltBytes);
  // Logs its own reason ("crypto password size invalid") for a password that
  // is not even-length hexadecimal.
  const bool derived = Crypto::aesKeyFromPasswordhexString(keyText.c_str(), key);
  wipe(keyText);
  return derived ? Result::ok() : failed("Password failure");
}

ResultOf<std::unique_ptr<Crypto::Transformer>> CertStore::newFileCipher(bool encrypt) {
  uint8_t* key = nullptr;
  // The salt must already be in m_header: saveFile puts a new one there, and checkHeader copies
  // the one from the file.
  const Result derived = deriveFileKey(m_header + kSaltAt, &key);
  if (!derived) {
    return derived;
  }
  auto cipher = encrypt ? Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key, 256)
                        : Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key, 256);
  // The key is wiped before the cipher is examined, so the failure path leaves no copy behind
  // either.
  OPENSSL_cleanse(key, Crypto::kPasswordKeyBytes);
  delete[] key;
  // A failed factory call is recognised by the mode of the object it returns, not by a null
  // pointer.
  if (cipher->getMode() != (encrypt ? Crypto::Transformer::mEncrypt : Crypto::Transformer::mDecrypt)) {
    return failed(encrypt ? "newEncryptor failed" : "newDecryptor failed");
  }
  return ResultOf<std::unique_ptr<Crypto::Transformer>>(std::move(cipher));
}

Result CertStore::digestImage(const uint8_t* image, size_t length, uint8_t* digest) {
  // Digests bytes 0 to 65 and everything after the header, skipping the digest field, which cannot
  // cover itself. The body is digested in its encrypted form, so damage is found before any key is
  // derived. For a store of a header alone the first chunk is all there is.
  Crypto::Digester digester;
  if (!digester.open()) {
    return failed("Cannot create digestor");
  }
  if (!digester.add(image, kDigestAt)) {
    return failed("Cannot digest chunk 1");
  }
  if (length > kHeaderBytes && !digester.add(image + kHeaderBytes, length - kHeaderBytes)) {
    return failed("Cannot digest chunk 2");
  }
  if (!digester.finalize() || digester.getDigestSize() != kDigestBytes) {
    return failed("Digest failure");
  }
  std::memcpy(digest, digester.getDigest(), kDigestBytes);
  return Result::ok();
}

// ------------------------------------------------------------------ save

bool CertStore::_internal_replaceFile(const std::string& temporaryPath, const std::string& path) {
  // On one file system rename replaces the target in a single step, so another process finds
  // either the old store or the new one.
  return ::rename(temporaryPath.c_str(), path.c_str()) == 0;
}

Result CertStore::writeImage(const uint8_t* image, size_t length) {
  // A store opened through a symbolic link is saved where the link leads,
  // so the link stays and the store it names is the one that changes.
  const std::string target = Utils::finalLinkTarget(m_path);
  if (target.empty()) {
    return failed(Utils::formatText("Cannot open '%s' for writing: too many symbolic links", m_path.c_str()));
  }
  // The temporary file lies beside the target because rename cannot move a file to another file
  // system.
  std::string temporary = target + ".XXXXXX";
  // mkstemp creates the file with mode 0600 and never follows a planted link.
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) {
    return failed(Utils::formatText("Cannot open '%s' for writing", m_path.c_str()));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the store's name
  // on an incomplete file.
  const bool written = writeAll(fd, image, length) && ::fsync(fd) == 0;
  // Closed whatever the write gave, so the descriptor is not leaked. The result counts because
  // some file systems report a write error only here.
  const bool closed = ::close(fd) == 0;
  // The target is untouched until the rename succeeds, so a failure costs only the temporary file
  // and the earlier store remains.
  if (!written || !closed || !_internal_replaceFile(temporary, target)) {
    ::unlink(temporary.c_str());
    return failed(Utils::formatText("Cannot write to '%s'", m_path.c_str()));
  }
  syncDirectory(directoryOf(target));
  return Result::ok();
}

bool CertStore::save() {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  return reported(saveFile());
}

Result CertStore::saveFile() {
  // Callers hold m_lock. A store without a path lives in memory only; its code logs nothing here,
  // yet the caller still sees a failure.
  if (!m_valid || m_path.empty()) {
    return Result::failure(kUnlogged, "no store file");
  }
  g_logger->i(kTag, "Saving '%s'", m_path.c_str());

  std::memset(m_header, 0, sizeof(m_header));
  std::memcpy(m_header, kMagic, kMagicBytes);
  m_header[kVersionAt] = kVersion;
  m_header[kFlagsAt] = 0;
  // A new salt for each save also gives a new file key each time. It has to be set before
  // newFileCipher reads it from m_header.
  if (!Crypto::randomBytes(m_header + kSaltAt, kSaltBytes)) {
    return failed("Cannot create salt");
  }
  // The store gets its id at the first save and keeps it in later ones.
  if (m_document.id.empty()) {
    m_document.id = Utils::makeUuidString();
  }
  std::string body = m_document.serialize(-1);

  const auto encryptor = newFileCipher(true);
  if (!encryptor) {
    // The body holds the private keys in plain text, so it is wiped on this path as well as after
    // encryption.
    wipe(body);
    return encryptor.result();
  }
  // Sized for the largest possible output and cut to the real length once the cipher has run.
  std::vector<uint8_t> image(kHeaderBytes + body.size() + Crypto::Transformer::kMaxExpansion);
  const size_t cipherLength = encryptor.value()->transform(reinterpret_cast<const uint8_t*>(body.data()),
                                                           body.size(), 0, image.data() + kHeaderBytes);
  wipe(body);
  if (cipherLength == 0) {
    return failed("Cannot encrypt certstore");
  }
  image.resize(kHeaderBytes + cipherLength);
  // The digest needs the first 66 bytes and the encrypted body in place, so its own 32 bytes are
  // copied in last.
  std::memcpy(image.data(), m_header, kDigestAt);
  const Result digested = digestImage(image.data(), image.size(), m_header + kDigestAt);
  if (!digested) {
    return digested;
  }
  std::memcpy(image.data() + kDigestAt, m_header + kDigestAt, kDigestBytes);
  return writeImage(image.data(), image.size());
}

bool CertStore::create(const char* path, const char* password) {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  clear();
  setPassword(password);
  std::memset(m_header, 0, sizeof(m_header));
  m_path = textOf(path);
  // Must precede save(), which refuses a store that is not valid. If the save fails, create
  // returns false but the empty store stays open in memory.
  m_valid = true;
  return save();
}

// ------------------------------------------------------------------ load

bool CertStore::load(const char* path, const char* password) {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  return reported(loadFile(path, password));
}

Result CertStore::loadFile(const char* path, const char* password) {
  // Path and contents are replaced before the file is opened, so a failed load leaves an invalid
  // store under the new path, not the earlier store.
  m_path = textOf(path);
  g_logger->i(kTag, "Loading '%s'", m_path.c_str());
  clear();
  // Read under an exclusive advisory lock, which needs no write access, so
  // a read-only store opens.
  Utils::NamedFile file(m_path.c_str(), Utils::FileKind_t::certStore, Utils::fileLockExclusive);
  if (!file.isOpen()) {
    return failed(Utils::formatText("Cannot open '%s': %s", m_path.c_str(), file.failure().c_str()));
  }
  if (file.size() < kHeaderBytes) {
    return failed("Invalid certstore file size");
  }
  std::string image;
  // The length is tested again on the bytes actually read, which may be fewer than the size seen
  // when the file was opened.
  if (!file.readAll(image) || image.size() < kHeaderBytes) {
    OPENSSL_cleanse(&image[0], image.size());
    return failed("Cannot read certstore");
  }
  const Result opened = openImage(reinterpret_cast<const uint8_t*>(image.data()), image.size(), password);
  OPENSSL_cleanse(&image[0], image.size());
  return opened;
}

bool CertStore::setBuffer(const uint8_t* image, size_t length, const char* password) {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The path is not set here. If none was set before, later changes apply in memory and their save
  // reports failure.
  return reported(openImage(image, length, password));
}

Result CertStore::openImage(const uint8_t* image, size_t length, const char* password) {
  clear();
  setPassword(password);
  const Result checked = checkHeader(image, length);
  if (!checked) {
    return checked;
  }
  // A header alone is a valid empty store; there is nothing to decrypt, so
  // the password is not checked.
  if (length > kHeaderBytes) {
    Result opened = decryptBody(image, length);
    if (opened) {
      opened = loadElements();
    }
    if (!opened) {
      // The document may already hold decrypted keys when a later step fails; clear() wipes them.
      clear();
      return opened;
    }
  }
  // Set last, after the steps above have succeeded, since the other operations take it as proof of
  // a usable document.
  m_valid = true;
  return Result::ok();
}

Result CertStore::checkHeader(const uint8_t* image, size_t length) {
  if (image == nullptr || length < kHeaderBytes) {
    return failed("Invalid certstore file size");
  }
  // Copied before the checks because decryptBody later takes the salt from m_header, and the
  // descriptor its version and flags.
  std::memcpy(m_header, image, kHeaderBytes);
  if (std::memcmp(m_header, kMagic, kMagicBytes) != 0) {
    return failed("Not an Halvex CertStore");
  }
  // Tested before the digest, so a store of another format version is reported as unsupported and
  // not as corrupted.
  if (m_header[kVersionAt] != kVersion) {
    return failed("Unsupported certstore version");
  }
  uint8_t digest[kDigestBytes];
  const Result digested = digestImage(image, length, digest);
  if (!digested) {
    return digested;
  }
  if (std::memcmp(digest, m_header + kDigestAt, kDigestBytes) != 0) {
    return failed("CertStore has been corrupted");
  }
  return Result::ok();
}

Result CertStore::decryptBody(const uint8_t* image, size_t length) {
  const auto decryptor = newFileCipher(false);
  if (!decryptor) {
    return decryptor.result();
  }
  const size_t cipherLength = length - kHeaderBytes;
  // The extra byte is for the terminating zero set below, as deserialize takes a C string.
  Crypto::Internal::WipedBytes plain(cipherLength + 1);
  const size_t plainLength = decryptor.value()->transform(image + kHeaderBytes, cipherLength, 0, plain.bytes.data());
  // The digest does not involve the password, so a wrong one first shows here or as text that does
  // not parse.
  if (plainLength == 0) {
    return failed("Cannot decrypt certstore");
  }
  plain.bytes[plainLength] = 0;
  if (!m_document.deserialize(reinterpret_cast<const char*>(plain.bytes.data()))) {
    return failed("CertStore is corrupted");
  }
  return Result::ok();
}

// Every element must load, references included (expanded now, as at every
// use): a store with an element that cannot be used does not open.
Result CertStore::loadElements() {
  for (auto& element : m_document.certificates) {
    if (element.id.empty()) {
      return failed("Certificate has no ID");
    }
    if (element.certificatePem.empty()) {
      return failed("Certificate has no content");
    }
    X509* certificate = nullptr;
    std::string error;
    // Only the certificate is loaded; null stands in for the key text, so opening a store does not
    // check its private keys.
    if (!Crypto::loadCertificateAndKeysFromBuffers(element.certificatePem.c_str(), nullptr, &certificate, nullptr,
                                                   nullptr, error, Crypto::poApplication)) {
      return failed(Utils::formatText("Certificate and/or keys could not be loaded [%s] for '%s'", error.c_str(),
                                      element.id.c_str()));
    }
    element.loadedCertificate = holdCertificate(certificate);
    g_logger->i(kTag, "loaded '%s'", element.id.c_str());
  }
  return Result::ok();
}

// ------------------------------------------------------------------ element changes

ConfigurationObjects::CertStoreCertificate* CertStore::findElement(const char* id) {
  // The first match wins. The pointer leads into the vector, so it must not be used after an
  // element is added or erased.
  if (id == nullptr) {
    return nullptr;
  }
  for (auto& element : m_document.certificates) {
    if (element.id == id) {
      return &element;
    }
  }
  return nullptr;
}

Result CertStore::canChange(const char* id) {
  if (!m_valid) {
    return Result::failure(kNotOpen, "No or invalid certstore");
  }
  if (isEmpty(id)) {
    return failed("No or invalid ID");
  }
  return Result::ok();
}

bool CertStore::saveAfterChange(const char* success, const char* failure, const std::string& id) {
  // The change has already been made in memory and a failed save does not undo it: false means it
  // is not on disk. Both message texts must hold exactly one %s, for the id.
  const Result saved = saveFile();
  if (saved) {
    g_logger->i(kTag, success, id.c_str());
    return true;
  }
  logFailure(saved);
  g_logger->w(kTag, failure, id.c_str());
  return false;
}

bool CertStore::putElementsFromPem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                   const char* tags) {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!reported(canChange(id))) {
    return false;
  }
  X509* certificate = nullptr;
  std::string error;
  // The certificate is loaded before any element is touched, so one that cannot be loaded leaves
  // the store as it was.
  if (!Crypto::loadCertificateAndKeysFromBuffers(certificatePem, nullptr, &certificate, nullptr, nullptr, error,
                                                 Crypto::poApplication)) {
    g_logger->e(kTag, "Certificate and/or keys could not be loaded [%s]", error.c_str());
    return false;
  }
  ConfigurationObjects::CertStoreCertificate* element = findElement(id);
  if (element == nullptr) {
    m_document.certificates.emplace_back();
    // Taken after the insertion, which may have moved the whole vector.
    element = &m_document.certificates.back();
    element->id = id;
  }
  // Stored as given: a reference stays a reference and is expanded again whenever the element is
  // loaded.
  element->certificatePem = certificatePem;
  // An update replaces the key as well. Passing null for it drops a stored key, and hasPrivateKey
  // then becomes false.
  wipe(element->privateKeyPem);
  element->privateKeyPem = textOf(privateKeyPem);
  element->tags = textOf(tags);
  element->loadedCertificate = holdCertificate(certificate);
  return saveAfterChange("Added/updated certificate '%s'", "General failure while trying to put certificate '%s'",
                         id);
}

bool CertStore::putElementsFromP12(const char* id, const uint8_t* data, size_t length, const char* password,
                                   const char* tags) {
  ByteArray bundle;
  // Allocated with array new because ByteArray releases it with delete[]. An empty input still
  // gets one byte, and the copy is skipped so that data may then be null.
  bundle.data = new uint8_t[length > 0 ? length : 1];
  bundle.capacity = length;
  bundle.size = length;
  if (length > 0) {
    std::memcpy(bundle.data, data, length);
  }
  X509* certificate = nullptr;
  EVP_PKEY* privateKey = nullptr;
  std::string error;
  const bool loaded =
      Crypto::loadCertificateAndPrivateKeyP12FromByteArray(&bundle, password, &certificate, &privateKey, error);
  // The bundle contains the private key, so it is wiped before the outcome is looked at.
  OPENSSL_cleanse(bundle.data, length);
  if (!loaded) {
    g_logger->e(kTag, "Certificate and/or keys could not be loaded [%s]", error.c_str());
    return false;
  }
  const std::string certificatePem = Crypto::X509_to_PEM(certificate);
  std::string keyPem = Crypto::privateKey_to_PEM(privateKey);
  Crypto::freeX509(certificate);
  Crypto::freeKey(privateKey);
  // The lock is taken, and the id and open store are checked, only inside this call; the
  // conversion above runs without them.
  const bool put = putElementsFromPem(id, certificatePem.c_str(), keyPem.c_str(), tags);
  wipe(keyPem);
  return put;
}

bool CertStore::putElementTags(const char* id, const char* tags) {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!reported(canChange(id))) {
    return false;
  }
  ConfigurationObjects::CertStoreCertificate* element = findElement(id);
  if (element == nullptr) {
    g_logger->w(kTag, "Element '%s' not found", id);
    return false;
  }
  element->tags = textOf(tags);
  return saveAfterChange("Updated tags for '%s'", "General failure while trying to save tags for '%s'", id);
}

bool CertStore::delCert(const char* id) {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!reported(canChange(id))) {
    return false;
  }
  ConfigurationObjects::CertStoreCertificate* element = findElement(id);
  if (element == nullptr) {
    g_logger->w(kTag, "Certificate '%s' not found", id);
    return false;
  }
  const std::string removed = id;  // id may point into the element
  // Wiped before the erase, which moves later elements down over this one.
  wipe(element->privateKeyPem);
  // The distance from data() is the element's index: the third element gives 2, and begin() + 2 is
  // erased.
  m_document.certificates.erase(m_document.certificates.begin() + (element - m_document.certificates.data()));
  return saveAfterChange("Deleted certificate '%s'", "General failure while trying to delete certificate '%s'",
                         removed);
}

// ------------------------------------------------------------------ queries

bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor* descriptor, bool includeCertificatePem) {
  if (descriptor == nullptr) {
    return false;
  }
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  descriptor->certificates.clear();
  if (!m_valid) {
    g_logger->d(kTag, "No or invalid certstore");
    // Reset so that a descriptor used before does not go on describing an earlier store.
    descriptor->id.clear();
    descriptor->fileName.clear();
    descriptor->version = 0;
    descriptor->flags = 0;
    return false;
  }
  descriptor->id = m_document.id;
  // Linux names may hold any bytes; a document holds UTF-8 only.
  descriptor->fileName = Utils::validUtf8(m_path);
  descriptor->version = m_header[kVersionAt];
  descriptor->flags = m_header[kFlagsAt];
  for (const auto& element : m_document.certificates) {
    ConfigurationObjects::CertStoreCertificateElement item;
    item.id = element.id;
    // The descriptor tells whether there is a key but never carries the key itself.
    item.hasPrivateKey = !element.privateKeyPem.empty();
    item.tags = element.tags;
    if (includeCertificatePem) {
      item.certificatePem = element.certificatePem;
    }
    descriptor->certificates.push_back(std::move(item));
  }
  return true;
}

bool CertStore::copyElementText(const char* id, ElementText text, const char* what, std::string& out) {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  out.clear();
  if (!m_valid) {
    g_logger->d(kTag, "No or invalid certstore");
  } else if (const auto* element = findElement(id)) {
    // The member pointer selects which text is copied. An element without a private key still
    // succeeds, with an empty out.
    out = element->*text;
    return true;
  }
  g_logger->e(kTag, "Cannot find %s for '%s'", what, textOf(id).c_str());
  return false;
}

bool CertStore::loadCertificatePemIntoString(const char* id, std::string& out) {
  return copyElementText(id, &ConfigurationObjects::CertStoreCertificate::certificatePem, "certificate", out);
}

bool CertStore::loadPrivateKeyPemIntoString(const char* id, std::string& out) {
  return copyElementText(id, &ConfigurationObjects::CertStoreCertificate::privateKeyPem, "private key", out);
}

bool CertStore::getIdOfElementWithTag(const char* tag, std::string& outId) {
  const std::lock_guard<std::recursive_mutex> guard(m_lock);
  outId.clear();
  if (!m_valid) {
    g_logger->d(kTag, "No or invalid certstore");
  } else if (tag != nullptr) {
    for (const auto& element : m_document.certificates) {
      // A substring match on the whole tag text, not on separate tags: asking for "ca" also finds
      // "local". The first matching element is returned.
      if (!element.tags.empty() && element.tags.find(tag) != std::string::npos) {
        outId = element.id;
        return true;
      }
    }
  }
  g_logger->d(kTag, "Cannot find element with tag '%s'", textOf(tag).c_str());
  return false;
}

// ------------------------------------------------------------------ process-wide loaders

void bindProcessCertStore(CertStore* store) { g_processStore.store(store); }

bool certStoreLoadCertificatePemIntoString(const char* id, std::string& out) {
  // The pointer is not owned. The atomic protects the pointer alone, so the store must outlive
  // calls in progress; bind null and let them finish before destroying it.
  CertStore* const store = g_processStore.load();
  out.clear();
  return store != nullptr && store->loadCertificatePemIntoString(id, out);
}

bool certStoreLoadPrivateKeyPemIntoString(const char* id, std::string& out) {
  CertStore* const store = g_processStore.load();
  // Emptied even when no store is bound, so a caller does not mistake an earlier key for the
  // result.
  out.clear();
  return store != nullptr && store->loadPrivateKeyPemIntoString(id, out);
}
