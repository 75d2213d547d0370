// Owning handles for OpenSSL objects, used inside the crypto module.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/crypto/OpenSslTypes.h"

namespace Crypto {
namespace Internal {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* object) const { Free(object); }
};

inline void freeBio(BIO* bio) { BIO_free(bio); }
inline void freeX509Stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, freeBio>>;
using MdContextPtr = DigestContextHandle;
using KeyPtr = KeyHandle;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using X509Ptr = CertificateHandle;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), freeX509Stack>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslDeleter<PKCS12, PKCS12_free>>;

// Drops the OpenSSL error-queue entries made during its lifetime, for steps
// that report failure through their own text, so that a later report does not
// show them as its own.
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// Bytes that may hold key material, wiped when they go.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  WipedBytes() = default;
  explicit WipedBytes(size_t size) : bytes(size, 0) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  void append(const void* data, size_t length) {
    const auto* from = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), from, from + length);
  }
};

// A read-only memory BIO over the text (null for a text too long for one).
BioPtr memoryBio(const void* data, size_t size);

}  // namespace Internal
}  // namespace Crypto
