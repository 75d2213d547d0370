// Certificates and keys from PKCS#12 (DER) data, and the client identity of a
// TLS context.
#pragma once

#include <string>

#include "shared/crypto/ByteArray.h"
#include "shared/crypto/OpenSslTypes.h"

namespace Crypto {

// The bundle's certificate and private key; a bundle without a certificate of
// the key gives its last CA certificate as the certificate. Outputs hold one
// reference each on success (either may be null when the bundle lacks it) and
// are null on failure.
bool loadCertificateAndPrivateKeyP12FromByteArray(ByteArray* p12, const char* password, X509** certificate,
                                                  EVP_PKEY** privateKey, std::string& error);

// Installs the certificate, its private key (checked to match) and every
// further certificate of the text as extra chain certificates, in order. The
// texts are application configuration (references expanded).
bool loadTlsCtxCertificateFromBuffers(SSL_CTX* context, const char* certificatePem, const char* privateKeyPem,
                                      std::string& error);

// The same from a PKCS#12 bundle (certificate and key only).
bool loadTlsCtxCertificateP12FromByteArray(SSL_CTX* context, ByteArray* p12, const char* password, std::string& error);

}  // namespace Crypto
