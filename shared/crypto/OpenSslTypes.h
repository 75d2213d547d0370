// The OpenSSL handle types that crypto and document headers hold by pointer,
// declared as OpenSSL itself declares them, and owning handles for those a
// header keeps as a member, so that their includers compile no OpenSSL
// header. Only the .cpp files that call OpenSSL include its headers.
// Declarations only: usable from any thread.
#pragma once

#include <memory>

typedef struct asn1_string_st ASN1_TIME;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Crypto {

// Calls OpenSSL's free function of the object's type; null is allowed.
struct OpenSslFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept;
  void operator()(EVP_MD_CTX* context) const noexcept;
  void operator()(EVP_PKEY* key) const noexcept;
  void operator()(X509* certificate) const noexcept;
};

using CipherContextHandle = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree>;
using DigestContextHandle = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using KeyHandle = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertificateHandle = std::unique_ptr<X509, OpenSslFree>;

}  // namespace Crypto
