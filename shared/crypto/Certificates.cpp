/*
 * Turns PEM text into OpenSSL certificates and keys, and writes them back as PEM. Incoming text is
 * first expanded according to its origin, then parsed through a read-only memory BIO. Results are
 * held in owning handles until every step has succeeded, and only then released to the caller.
 * Output goes the other way, through a growing memory BIO whose contents are copied into a string.
 */
#include "shared/crypto/Certificates.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "shared/crypto/CryptoInternal.h"

namespace Crypto {
namespace {

// Both arrays include a terminating zero, so the collection scan uses sizeof minus 1 as the
// marker's length: 27 characters for this one and 25 for the end marker.
constexpr char kBeginMarker[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEndMarker[] = "-----END CERTIFICATE-----";

// Refuses to supply a pass phrase, so an encrypted key fails at once instead
// of OpenSSL prompting on the terminal.
int noPassPhrase(char*, int, int, void*) { return 0; }

// Runs before anything can fail, so that an early return leaves null in the caller's pointers and
// not a stale value that might be freed.
void resetOutputs(X509** certificate, EVP_PKEY** publicKey, EVP_PKEY** privateKey) {
  if (certificate) *certificate = nullptr;
  if (publicKey) *publicKey = nullptr;
  if (privateKey) *privateKey = nullptr;
}

// Expansion works in place on a copy, leaving the caller's text untouched. Null and empty input
// skip it and give an empty text.
std::string expandedCertificateText(const char* pem, PemOrigin_t origin) {
  if (pem == nullptr || *pem == '\0') {
    return {};
  }
  std::string text(pem);
  finalizeCertPem(text, origin);
  return text;
}

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the bytes are copied out before
// the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The writer is one of the PEM_write_bio functions wrapped in a lambda. They return 1 on success,
// and anything else discards what was written so far.
template <typename Writer>
std::string pemText(Writer write) {
  const Internal::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    return {};
  }
  return bioText(bio.get());
}

}  // namespace

namespace Internal {

// The mark removes the errors of a failed parse, so a null result is the only sign of it. This
// lets the collection scan skip a bad block without leaving entries in the queue.
X509* parseCertificate(const char* text, size_t length) {
  const ErrorQueueMark mark;
  const BioPtr bio = memoryBio(text, length);
  return bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr) : nullptr;
}

bool loadFromExpandedTexts(const std::string& certificateText, const std::string* privateKeyText, X509** certificate,
                           EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error) {
  resetOutputs(certificate, publicKey, privateKey);
  const ErrorQueueMark mark;
  if (certificate == nullptr) {
    error = "no certificate output";
    return false;
  }
  X509Ptr loadedCertificate(parseCertificate(certificateText.data(), certificateText.size()));
  if (!loadedCertificate) {
    error = "PEM_read_bio_X509() failed";
    return false;
  }
  KeyPtr loadedPublicKey;
  if (publicKey != nullptr) {
    // X509_get_pubkey adds a reference, so the key stays valid after the certificate is freed and
    // has to be released on its own.
    loadedPublicKey.reset(X509_get_pubkey(loadedCertificate.get()));
    if (!loadedPublicKey) {
      error = "X509_get_pubkey() failed";
      return false;
    }
  }
  KeyPtr loadedPrivateKey;
  // A key output without a key text is no failure: the call can succeed with that output still
  // null.
  if (privateKey != nullptr && privateKeyText != nullptr) {
    BioPtr keyBio = memoryBio(privateKeyText->data(), privateKeyText->size());
    loadedPrivateKey.reset(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassPhrase, nullptr) : nullptr);
    if (!loadedPrivateKey) {
      error = "PEM_read_bio_PrivateKey() failed";
      return false;
    }
  }
  *certificate = loadedCertificate.release();
  if (publicKey) *publicKey = loadedPublicKey.release();
  if (privateKey) *privateKey = loadedPrivateKey.release();
  return true;
}

}  // namespace Internal

X509* certificateFromPem(const char* pem, PemOrigin_t origin) {
  const std::string text = expandedCertificateText(pem, origin);
  return text.empty() ? nullptr : Internal::parseCertificate(text.data(), text.size());
}

// Each round cuts out one block, from its begin marker through its end marker, and parses it
// alone, so one bad block does not spoil the others. If a block begins at 0 and its end marker at
// 900, scan becomes 925 and the parser gets bytes 0 to 924. The scan moves forward every round and
// stops at the first begin marker with no end marker after it.
X509Collection* certificateCollectionFromPem(const char* pem, PemOrigin_t origin) {
  const std::string text = expandedCertificateText(pem, origin);
  auto* collection = new X509Collection();
  size_t scan = 0;
  while (scan < text.size()) {
    const size_t begin = text.find(kBeginMarker, scan);
    if (begin == std::string::npos) {
      break;
    }
    const size_t end = text.find(kEndMarker, begin + sizeof(kBeginMarker) - 1);
    if (end == std::string::npos) {
      break;
    }
    // The block ends with its end marker; whatever separates it from the next
    // block (a newline, CR LF, or nothing at all) is left to the next search.
    scan = end + sizeof(kEndMarker) - 1;
    if (X509* certificate = Internal::parseCertificate(text.data() + begin, scan - begin)) {
      collection->push_back(certificate);
    }
  }
  if (collection->empty()) {
    delete collection;
    return nullptr;
  }
  return collection;
}

void clearX509Collection(X509Collection* collection) {
  if (collection == nullptr) {
    return;
  }
  // X509_free drops only the list's reference, so a certificate that is also referenced elsewhere
  // lives on.
  for (X509* certificate : *collection) {
    X509_free(certificate);
  }
  collection->clear();
}

void freeX509Collection(X509Collection* collection) {
  clearX509Collection(collection);
  delete collection;
}

bool loadCertificateAndKeysFromBuffers(const char* certificatePem, const char* privateKeyPem, X509** certificate,
                                       EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error,
                                       PemOrigin_t origin) {
  // Needed here although loadFromExpandedTexts resets them too, because the return for an empty
  // certificate text comes before that call.
  resetOutputs(certificate, publicKey, privateKey);
  if (certificatePem == nullptr || *certificatePem == '\0') {
    return false;
  }
  const std::string certificateText = expandedCertificateText(certificatePem, origin);
  // An empty key text counts as none, so the certificate can still load and the private key output
  // stays null.
  const bool wantKey = privateKey != nullptr && privateKeyPem != nullptr && *privateKeyPem != '\0';
  std::string keyText;
  if (wantKey) {
    keyText = privateKeyPem;
    finalizeKeyPem(keyText, origin);
  }
  const bool loaded = Internal::loadFromExpandedTexts(certificateText, wantKey ? &keyText : nullptr, certificate,
                                                     publicKey, privateKey, error);
  OPENSSL_cleanse(keyText.data(), keyText.size());  // the key's text does not outlive the call
  return loaded;
}

void freeX509(X509* certificate) { X509_free(certificate); }

void freeKey(EVP_PKEY* key) { EVP_PKEY_free(key); }

EVP_PKEY* getPublicKeyOfCertificate(X509* certificate) { return certificate ? X509_get_pubkey(certificate) : nullptr; }

std::string X509_to_PEM(X509* certificate) {
  if (certificate == nullptr) {
    return {};
  }
  return pemText([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

std::string publicKey_to_PEM(EVP_PKEY* key) {
  if (key == nullptr) {
    return {};
  }
  return pemText([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

std::string privateKey_to_PEM(EVP_PKEY* key) {
  if (key == nullptr) {
    return {};
  }
  return pemText([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace Crypto
