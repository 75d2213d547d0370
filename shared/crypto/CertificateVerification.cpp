/*
 * Verifies a certificate's chain with an OpenSSL store built afresh for each call. Trusted
 * certificates become the store's anchors, while untrusted ones go on a separate stack that only
 * offers links for the path. OpenSSL passes the problems it meets to the callback, which decides
 * whether verification goes on.
 */
#include "shared/crypto/CertificateVerification.h"

#include "shared/crypto/CryptoInternal.h"

namespace Crypto {
namespace {

bool isForgiven(int errorCode) {
  switch (errorCode) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return true;
    default:
      return false;
  }
}

void setError(std::string* error, const char* text) {
  if (error != nullptr) {
    *error = text;
  }
}

}  // namespace

// Forgiving an error only lets OpenSSL carry on. It calls again for the next problem, so an
// expired certificate with a bad signature still fails.
int x509_verification_callback(int preverify, X509_STORE_CTX* context) {
  if (preverify != 0) {
    return preverify;
  }
  return isForgiven(X509_STORE_CTX_get_error(context)) ? 1 : 0;
}

bool isCertVerifiedByCollection(X509* certificate, const X509Collection* trusted, std::string* error,
                                const X509Collection* untrusted) {
  if (error != nullptr) {
    error->clear();
  }
  const Internal::ErrorQueueMark mark;
  const Internal::X509StorePtr store(X509_STORE_new());
  if (!store) {
    setError(error, "X509_STORE_new failed");
    return false;
  }
  X509_STORE_set_verify_cb(store.get(), x509_verification_callback);
  // With no trusted certificates the store stays empty, so no chain can reach an anchor.
  if (trusted != nullptr) {
    for (X509* anchor : *trusted) {
      if (X509_STORE_add_cert(store.get(), anchor) != 1) {
        setError(error, "X509_STORE_add_cert failed");
        return false;
      }
    }
  }
  const Internal::X509StoreContextPtr context(X509_STORE_CTX_new());
  if (!context) {
    setError(error, "X509_STORE_CTX_new failed");
    return false;
  }
  const Internal::X509StackPtr chain(sk_X509_new_null());
  if (!chain) {
    setError(error, "sk_X509_new_null failed");
    return false;
  }
  if (untrusted != nullptr) {
    for (X509* intermediate : *untrusted) {
      // The stack borrows the pointer without adding a reference, and its handle frees the stack
      // alone, so the collection must stay alive throughout the call.
      if (sk_X509_push(chain.get(), intermediate) <= 0) {
        setError(error, "sk_X509_new_null failed");
        return false;
      }
    }
  }
  if (certificate == nullptr || X509_STORE_CTX_init(context.get(), store.get(), certificate, chain.get()) != 1) {
    setError(error, "X509_STORE_CTX_init failed");
    return false;
  }
  const int result = X509_verify_cert(context.get());
  // A forgiven error may leave its code in the context although the result is 1, so the code is
  // read only after a failure.
  if (result == 1) {
    return true;
  }
  if (error != nullptr) {
    const int code = X509_STORE_CTX_get_error(context.get());
    *error = "X509_verify_cert returned " + std::to_string(result) + ", errorCode=" + std::to_string(code) +
             ", msg=" + X509_verify_cert_error_string(code);
  }
  return false;
}

}  // namespace Crypto
