// Certificates and keys from PEM texts and references, certificate
// collections, and PEM output. Functions that return an OpenSSL object hand
// over one reference, which the caller releases (freeX509, freeKey).
#pragma once

#include <string>
#include <vector>

#include "shared/crypto/OpenSslTypes.h"
#include "shared/crypto/PemReferences.h"

namespace Crypto {

// A list owning one reference to each certificate.
using X509Collection = std::vector<X509*>;

// The first certificate of the text (after expansion), or null.
X509* certificateFromPem(const char* pem, PemOrigin_t origin);

// Every certificate block of the text (after expansion), in order; blocks that
// do not parse are skipped. Blocks need no separator between them. Null when
// no certificate parses. Release with freeX509Collection.
X509Collection* certificateCollectionFromPem(const char* pem, PemOrigin_t origin);
// Releases the certificates and the list.
void freeX509Collection(X509Collection* collection);
// Releases the certificates; the list stays, empty.
void clearX509Collection(X509Collection* collection);

// Loads the first certificate of `certificatePem` and, when asked, its public
// key and the first private key of `privateKeyPem` (never with a pass phrase:
// an encrypted key fails instead of prompting). References are expanded
// according to `origin`. A private-key text without a private-key output is
// not read. On success every given output holds one reference for the
// caller; on failure all of them are null and `error` names the failing step
// (an empty certificate text fails leaving `error` as it was).
bool loadCertificateAndKeysFromBuffers(const char* certificatePem, const char* privateKeyPem, X509** certificate,
                                       EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error,
                                       PemOrigin_t origin);

void freeX509(X509* certificate);
void freeKey(EVP_PKEY* key);

// A new reference to the certificate's public key, or null.
EVP_PKEY* getPublicKeyOfCertificate(X509* certificate);

// PEM blocks; empty for null or when writing fails.
std::string X509_to_PEM(X509* certificate);
std::string publicKey_to_PEM(EVP_PKEY* key);   // SubjectPublicKeyInfo
std::string privateKey_to_PEM(EVP_PKEY* key);  // unencrypted PKCS #8

namespace Internal {
// loadCertificateAndKeysFromBuffers for texts already expanded.
bool loadFromExpandedTexts(const std::string& certificateText, const std::string* privateKeyText, X509** certificate,
                           EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error);
// The first certificate of a literal PEM text.
X509* parseCertificate(const char* text, size_t length);
}  // namespace Internal

}  // namespace Crypto
