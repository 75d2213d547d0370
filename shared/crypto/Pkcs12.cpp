/*
 * Takes certificates and private keys out of PKCS#12 bundles and installs a client identity, from
 * a bundle or from PEM texts, in a TLS context. Both bundle functions go through parsePkcs12, and
 * both context functions go through useIdentity; the PEM one then adds the rest of the chain.
 * Parsed objects arrive as raw pointers and are put into owning handles, which may release them on
 * return because the TLS context holds references of its own.
 */
#include "shared/crypto/Pkcs12.h"

#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include "shared/crypto/Certificates.h"
#include "shared/crypto/CryptoInternal.h"

namespace Crypto {
namespace {

// Frees the certificates as well as the stack. The deleter template needs one function that takes
// just the stack, which sk_X509_pop_free is not.
void freeX509Stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using OwningX509StackPtr = std::unique_ptr<STACK_OF(X509), Internal::OpenSslDeleter<STACK_OF(X509), freeX509Stack>>;

Internal::Pkcs12Ptr readPkcs12(const ByteArray* p12) {
  if (p12 == nullptr || p12->data == nullptr || p12->size == 0) {
    return nullptr;
  }
  const Internal::BioPtr bio = Internal::memoryBio(p12->data, p12->size);
  return Internal::Pkcs12Ptr(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
}

// Reads and opens the bundle; `authorities` may be null to drop the CA
// certificates. False with the failing step in `error`.
bool parsePkcs12(const ByteArray* p12, const char* password, EVP_PKEY** key, X509** own, STACK_OF(X509) * *authorities,
                 std::string& error) {
  const Internal::Pkcs12Ptr bundle = readPkcs12(p12);
  if (!bundle) {
    error = "d2i_PKCS12_bio() failed";
    return false;
  }
  // A null password is treated as the empty one. When PKCS12_parse fails it leaves no key or
  // certificate behind, so the callers have nothing to free on that path.
  if (PKCS12_parse(bundle.get(), password ? password : "", key, own, authorities) != 1) {
    error = "PKCS12_parse() failed";
    return false;
  }
  return true;
}

// Installs certificate and key and checks that they belong together.
bool useIdentity(SSL_CTX* context, X509* certificate, EVP_PKEY* privateKey, bool keyRequired, std::string& error) {
  if (context == nullptr || certificate == nullptr || SSL_CTX_use_certificate(context, certificate) != 1) {
    error = "SSL_CTX_use_certificate() failed";
    return false;
  }
  // The PEM loader passes keyRequired as false, so a certificate alone is installed and the match
  // check is skipped. The PKCS#12 loader passes true, and a missing key is then reported as a
  // failed SSL_CTX_use_PrivateKey.
  if (privateKey == nullptr && !keyRequired) {
    return true;
  }
  if (privateKey == nullptr || SSL_CTX_use_PrivateKey(context, privateKey) != 1) {
    error = "SSL_CTX_use_PrivateKey() failed";
    return false;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    error = "SSL_CTX_check_private_key() failed";
    return false;
  }
  return true;
}

}  // namespace

bool loadCertificateAndPrivateKeyP12FromByteArray(ByteArray* p12, const char* password, X509** certificate,
                                                  EVP_PKEY** privateKey, std::string& error) {
  *certificate = nullptr;
  *privateKey = nullptr;
  const Internal::ErrorQueueMark mark;
  EVP_PKEY* key = nullptr;
  X509* own = nullptr;
  STACK_OF(X509)* authorities = nullptr;
  if (!parsePkcs12(p12, password, &key, &own, &authorities, error)) {
    return false;
  }
  const OwningX509StackPtr others(authorities);
  if (own == nullptr && others && sk_X509_num(others.get()) > 0) {
    // The pop takes the certificate off the stack, so its reference moves to the caller and is not
    // released with the others. With CA certificates A and B and no own certificate, the result is
    // B, and A is freed.
    own = sk_X509_pop(others.get());  // the last CA certificate
  }
  *certificate = own;
  *privateKey = key;
  return true;
}

bool loadTlsCtxCertificateFromBuffers(SSL_CTX* context, const char* certificatePem, const char* privateKeyPem,
                                      std::string& error) {
  // Without a certificate text there is nothing to install; this is the one failure that leaves
  // error as it was.
  if (certificatePem == nullptr || *certificatePem == '\0') {
    return false;
  }
  // Expanded once: the leaf, the key and the extra chain come from the same text.
  std::string certificateText = certificatePem;
  finalizeCertPem(certificateText, poApplication);
  std::string keyText = privateKeyPem ? privateKeyPem : "";
  finalizeKeyPem(keyText, poApplication);
  X509* loadedCertificate = nullptr;
  EVP_PKEY* loadedKey = nullptr;
  // An empty key text is passed as null, so no key text is parsed and loadedKey may stay null,
  // which useIdentity accepts below.
  if (!Internal::loadFromExpandedTexts(certificateText, keyText.empty() ? nullptr : &keyText, &loadedCertificate,
                                       nullptr, &loadedKey, error)) {
    return false;
  }
  const Internal::X509Ptr certificate(loadedCertificate);
  const Internal::KeyPtr privateKey(loadedKey);
  const Internal::ErrorQueueMark mark;
  if (!useIdentity(context, certificate.get(), privateKey.get(), false, error)) {
    return false;
  }
  const std::unique_ptr<X509Collection, void (*)(X509Collection*)> chain(
      certificateCollectionFromPem(certificateText.c_str(), poOutside /* expanded already */), freeX509Collection);
  // Entry 0 is the leaf that useIdentity has already installed, so a text of three certificates
  // adds two. If no collection could be made, no certificates are added and the call still
  // succeeds.
  for (size_t i = 1; chain && i < chain->size(); ++i) {
    X509* extra = (*chain)[i];
    // The context takes over the reference only on success.
    X509_up_ref(extra);
    // The handle behind chain frees its own references at the end, so the context needs the
    // additional one taken above.
    if (SSL_CTX_add_extra_chain_cert(context, extra) != 1) {
      X509_free(extra);
      error = "SSL_CTX_add_extra_chain_cert() failed";
      return false;
    }
  }
  return true;
}

bool loadTlsCtxCertificateP12FromByteArray(SSL_CTX* context, ByteArray* p12, const char* password, std::string& error) {
  const Internal::ErrorQueueMark mark;
  EVP_PKEY* key = nullptr;
  X509* own = nullptr;
  if (!parsePkcs12(p12, password, &key, &own, nullptr, error)) {
    return false;
  }
  const Internal::X509Ptr certificate(own);
  const Internal::KeyPtr privateKey(key);
  return useIdentity(context, certificate.get(), privateKey.get(), true, error);
}

}  // namespace Crypto
