// Certificates and keys from PEM texts and references.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "shared/crypto/PemReferences.h"

namespace Crypto {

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

namespace Internal {
// loadCertificateAndKeysFromBuffers for texts already expanded.
bool loadFromExpandedTexts(const std::string& certificateText, const std::string* privateKeyText,
                           X509** certificate, EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error);
}  // namespace Internal

}  // namespace Crypto
