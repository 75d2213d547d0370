/*
 * Generates RSA key pairs through an OpenSSL key context, writes both halves as DER, and reads a
 * public key back from such DER. createKeyPair runs generateRsaKey, then appendDer once for each
 * half, and hands the key over only when both encodings succeeded. The caller owns a returned key
 * and releases it with EVP_PKEY_free.
 */
#include "shared/crypto/Keys.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "shared/log/Logger.h"
#include "shared/crypto/CryptoInternal.h"

namespace Crypto {
namespace {

constexpr const char* kTag = "Crypto";

// The DER bytes an i2d function writes, appended to the buffer.
template <typename Encoder>
bool appendDer(SmartBuffer<unsigned char>* buffer, EVP_PKEY* key, Encoder encode) {
  // Starting from null makes the i2d function allocate the output itself, so the bytes are
  // released with OPENSSL_free once the buffer has taken them.
  unsigned char* der = nullptr;
  const int length = encode(key, &der);
  if (length <= 0) {
    return false;
  }
  buffer->append(der, static_cast<size_t>(length));
  OPENSSL_free(der);
  return true;
}

Internal::KeyPtr generateRsaKey() {
  const Internal::KeyContextPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!context) {
    g_logger->e(kTag, "createKeyPair: EVP_PKEY_CTX_new_id failed");
    return nullptr;
  }
  if (EVP_PKEY_keygen_init(context.get()) <= 0) {
    g_logger->e(kTag, "createKeyPair: EVP_PKEY_keygen_init failed");
    return nullptr;
  }
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) <= 0) {
    g_logger->e(kTag, "createKeyPair: EVP_PKEY_CTX_set_rsa_keygen_bits failed");
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(context.get(), &key) <= 0) {
    g_logger->e(kTag, "createKeyPair: EVP_PKEY_keygen failed");
    return nullptr;
  }
  return Internal::KeyPtr(key);
}

}  // namespace

EVP_PKEY* createKeyPair(SmartBuffer<unsigned char>* publicKeyDer, SmartBuffer<unsigned char>* privateKeyDer) {
  publicKeyDer->reset();
  privateKeyDer->reset();
  Internal::KeyPtr key = generateRsaKey();
  if (!key) {
    return nullptr;
  }
  // i2d_PUBKEY, not i2d_PublicKey: SubjectPublicKeyInfo, not the bare RSA key.
  if (!appendDer(publicKeyDer, key.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); })) {
    g_logger->e(kTag, "createKeyPair: i2d_PublicKey failed");
    publicKeyDer->reset();
    return nullptr;
  }
  // The public half is already written at this point, so a failure here empties both buffers and
  // no half pair is left behind.
  if (!appendDer(privateKeyDer, key.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); })) {
    g_logger->e(kTag, "createKeyPair: i2d_PrivateKey failed");
    publicKeyDer->reset();
    privateKeyDer->reset();
    return nullptr;
  }
  return key.release();
}

EVP_PKEY* publicKeyFromRawBuffer(const uint8_t* der, size_t length) {
  // d2i_PUBKEY takes its length as a long, so a larger size is refused before the cast could
  // change it.
  if (der == nullptr || length == 0 || length > static_cast<size_t>(LONG_MAX)) {
    return nullptr;
  }
  const Internal::ErrorQueueMark mark;
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it works on a copy.
  const unsigned char* cursor = der;
  return d2i_PUBKEY(nullptr, &cursor, static_cast<long>(length));
}

}  // namespace Crypto
