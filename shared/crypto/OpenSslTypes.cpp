/*
 * Supplies the release step of the owning handles; keys and certificates are reference-counted, so
 * freeing one drops a single reference.
 */
#include "shared/crypto/OpenSslTypes.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace Crypto {

void OpenSslFree::operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
void OpenSslFree::operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
void OpenSslFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void OpenSslFree::operator()(X509* certificate) const noexcept { X509_free(certificate); }

}  // namespace Crypto
