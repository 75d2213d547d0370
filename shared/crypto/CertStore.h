// The encrypted certificate store: named certificates with optional private
// keys and free-form tags, kept in one password-protected file.
//
// File: a 98-byte header ("Halvex CertStore", version 1, flags, a fresh salt
// per save, and a SHA-256 over everything but the digest itself), then the
// JSON body in the transformer's ciphertext layout (16-byte IV, AES-256-CBC).
// The file key is derived from a key baseline, the password and the salt. The
// baseline is the same on every node (HALVEX_CERTSTORE_KEY_BASELINE, 128 hex
// digits, overrides it for every store of this process), so it is no secret:
// the password is what protects the keys. The digest is unkeyed: it detects
// damage, not tampering by someone who can derive the file key.
//
// Every change writes the whole file: a temporary file in the same directory,
// flushed to disk and renamed over the old one, so an interrupted save leaves
// the old store intact. A path that is a symbolic link is saved where the link
// leads, and the link stays. Files are created with mode 0600. Store files
// are read to at most Utils::maxFileBytes(FileKind_t::certStore) bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/ConfigurationObjects.h"
#include "shared/runtime/Result.h"

namespace Crypto {
class Transformer;
}

class CertStore {
 public:
  static constexpr size_t kHeaderBytes = 98;

  CertStore();
  virtual ~CertStore();
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  // A new empty store at the path, saved at once. It stays open in memory
  // even when that save fails. A null password is the empty one.
  bool create(const char* path, const char* password);
  // Opens the file (read under an exclusive advisory lock). On failure the
  // store is closed and the file untouched.
  bool load(const char* path, const char* password);
  // Opens a store from a file image; the path stays what it was.
  bool setBuffer(const uint8_t* image, size_t length, const char* password);
  bool save();
  // Closes the store; path, password and header stay.
  void clear();
  bool isValid();

  // Adds an element, or replaces the one with this id in place, and saves.
  // The certificate must load (references expanded); the key text is stored
  // as given and not parsed. A failed save keeps the change in memory.
  bool putElementsFromPem(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags);
  bool putElementsFromP12(const char* id, const uint8_t* data, size_t length, const char* password,
                          const char* tags);
  bool putElementTags(const char* id, const char* tags);
  bool delCert(const char* id);

  bool getDescriptor(ConfigurationObjects::CertStoreDescriptor* descriptor, bool includeCertificatePem);
  // The stored texts (references not expanded). An element without a key
  // gives true and an empty key text.
  bool loadCertificatePemIntoString(const char* id, std::string& out);
  bool loadPrivateKeyPemIntoString(const char* id, std::string& out);
  // The first element whose tags contain the text.
  bool getIdOfElementWithTag(const char* tag, std::string& outId);

 protected:
  // Puts the written temporary file in place of the store file. A test seam:
  // an override that returns false stands for a save cut short before it.
  virtual bool _internal_replaceFile(const std::string& temporaryPath, const std::string& path);

 private:
  void setPassword(const char* password);
  void wipePassword();
  using ElementText = std::string ConfigurationObjects::CertStoreCertificate::*;

  // The steps below return their failure for the public operation that
  // called them to log once.
  Result deriveFileKey(const uint8_t* salt, uint8_t** key);
  // An AES-256-CBC encryptor or decryptor under the file key of the current salt.
  ResultOf<std::unique_ptr<Crypto::Transformer>> newFileCipher(bool encrypt);
  Result digestImage(const uint8_t* image, size_t length, uint8_t* digest);
  Result writeImage(const uint8_t* image, size_t length);
  Result saveFile();
  Result loadFile(const char* path, const char* password);
  Result openImage(const uint8_t* image, size_t length, const char* password);
  Result checkHeader(const uint8_t* image, size_t length);
  Result decryptBody(const uint8_t* image, size_t length);
  Result loadElements();
  ConfigurationObjects::CertStoreCertificate* findElement(const char* id);
  // An open store and a usable id.
  Result canChange(const char* id);
  bool copyElementText(const char* id, ElementText text, const char* what, std::string& out);
  bool saveAfterChange(const char* success, const char* failure, const std::string& id);

  ConfigurationObjects::CertStore m_document;
  std::recursive_mutex m_lock;
  std::string m_path;
  std::string m_password;
  bool m_valid = false;
  uint8_t m_header[kHeaderBytes];
};

// The store that "@certstore://" references name. The API layer owns the
// process's one store, binds it here and installs the two loaders below with
// Crypto::initialize. Null (the start) resolves nothing.
void bindProcessCertStore(CertStore* store);
bool certStoreLoadCertificatePemIntoString(const char* id, std::string& out);
bool certStoreLoadPrivateKeyPemIntoString(const char* id, std::string& out);
