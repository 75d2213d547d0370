#include "shared/crypto/Certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "shared/crypto/CryptoInternal.h"

namespace Crypto {
namespace {

// Refuses to supply a pass phrase, so an encrypted key fails at once instead
// of OpenSSL prompting on the terminal.
int noPassPhrase(char*, int, int, void*) { return 0; }

void resetOutputs(X509** certificate, EVP_PKEY** publicKey, EVP_PKEY** privateKey) {
  if (certificate) *certificate = nullptr;
  if (publicKey) *publicKey = nullptr;
  if (privateKey) *privateKey = nullptr;
}


}  // namespace

namespace Internal {

bool loadFromExpandedTexts(const std::string& certificateText, const std::string* privateKeyText,
                           X509** certificate, EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error) {
  resetOutputs(certificate, publicKey, privateKey);
  const ErrorQueueMark mark;
  if (certificate == nullptr) {
    error = "no certificate output";
    return false;
  }
  BioPtr certificateBio = memoryBio(certificateText.data(), certificateText.size());
  X509Ptr loadedCertificate(certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, noPassPhrase, nullptr)
                                           : nullptr);
  if (!loadedCertificate) {
    error = "PEM_read_bio_X509() failed";
    return false;
  }
  KeyPtr loadedPublicKey;
  if (publicKey != nullptr) {
    loadedPublicKey.reset(X509_get_pubkey(loadedCertificate.get()));
    if (!loadedPublicKey) {
      error = "X509_get_pubkey() failed";
      return false;
    }
  }
  KeyPtr loadedPrivateKey;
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

bool loadCertificateAndKeysFromBuffers(const char* certificatePem, const char* privateKeyPem, X509** certificate,
                                       EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error,
                                       PemOrigin_t origin) {
  resetOutputs(certificate, publicKey, privateKey);
  if (certificatePem == nullptr || *certificatePem == '\0') {
    return false;
  }
  std::string certificateText(certificatePem);
  finalizeCertPem(certificateText, origin);
  const bool wantKey = privateKey != nullptr && privateKeyPem != nullptr && *privateKeyPem != '\0';
  std::string keyText;
  if (wantKey) {
    keyText = privateKeyPem;
    finalizeKeyPem(keyText, origin);
  }
  return Internal::loadFromExpandedTexts(certificateText, wantKey ? &keyText : nullptr, certificate, publicKey,
                                         privateKey, error);
}

void freeX509(X509* certificate) { X509_free(certificate); }

void freeKey(EVP_PKEY* key) { EVP_PKEY_free(key); }

}  // namespace Crypto
