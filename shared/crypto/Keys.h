// RSA key pairs and public keys in DER form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/crypto/OpenSslTypes.h"
#include "shared/memory/SmartBuffer.h"

namespace Crypto {

// A new RSA 2048 key pair. The public key is appended to `publicKeyDer` as
// SubjectPublicKeyInfo (what publicKeyFromRawBuffer reads), the private key to
// `privateKeyDer` as PKCS #1 RSAPrivateKey. Both buffers are emptied first,
// and again on failure, which returns null.
EVP_PKEY* createKeyPair(SmartBuffer<unsigned char>* publicKeyDer, SmartBuffer<unsigned char>* privateKeyDer);

// The key of a DER SubjectPublicKeyInfo, or null.
EVP_PKEY* publicKeyFromRawBuffer(const uint8_t* der, size_t length);

}  // namespace Crypto
