/*
 * Signs and verifies data with SHA-256 and a certificate's key, either piece by piece with Signer
 * and Verifier or in one call. A SigningIdentity holds the parsed certificate and key and can be
 * loaded once and shared by several signers. Both classes start their context through
 * startedContext, add data, and end with finalize or verify; adding without a successful open
 * returns false. The one-shot functions run the same steps in sequence and name a failing step in
 * error.
 */
#include "shared/crypto/Signatures.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

#include "shared/crypto/Certificates.h"
#include "shared/crypto/CryptoInternal.h"
#include "shared/utils/Text.h"

namespace Crypto {
namespace {

constexpr const char* kDigestName = "SHA256";

// Final verification: true only on OpenSSL's 1 (0 is a mismatch, below 0 an
// error; neither is a match). The queue entries of a mismatch are noise.
bool finalVerify(EVP_MD_CTX* context, const uint8_t* signature, size_t length) {
  const Internal::ErrorQueueMark mark;
  return EVP_DigestVerifyFinal(context, signature, length) == 1;
}

// A new context and the digest, or false with the failing step in `error`.
bool newDigestContext(Internal::MdContextPtr& context, const EVP_MD*& md, std::string& error) {
  context.reset(EVP_MD_CTX_new());
  if (!context) {
    error = "EVP_MD_CTX_create() failed";
    return false;
  }
  // The digest is OpenSSL's own static object, so it is not freed.
  md = EVP_get_digestbyname(kDigestName);
  if (md == nullptr) {
    error = "EVP_get_digestbyname() failed";
    return false;
  }
  return true;
}

// EVP_DigestSignInit or EVP_DigestVerifyInit.
using DigestInit = int (*)(EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*, EVP_PKEY*);

// A context started to sign or verify with the key; null when a step fails.
Internal::MdContextPtr startedContext(DigestInit init, EVP_PKEY* key) {
  Internal::MdContextPtr context;
  const EVP_MD* md = nullptr;
  std::string error;
  // The text in error is dropped here; the callers learn only from the null context that a step
  // failed.
  if (!newDigestContext(context, md, error) || init(context.get(), nullptr, md, nullptr, key) != 1) {
    context.reset();
  }
  return context;
}

}  // namespace

// ---------------------------------------------------------------- SigningIdentity

SigningIdentity::SigningIdentity(std::string certificatePem, Internal::X509Ptr certificate, Internal::KeyPtr privateKey)
    : m_certificatePem(std::move(certificatePem)),
      m_certificate(std::move(certificate)),
      m_privateKey(std::move(privateKey)) {}

// Expands both references once and parses the results. The identity keeps the expanded certificate
// text, so later users see the PEM itself and not the reference, even if the file or store element
// has changed since.
std::shared_ptr<const SigningIdentity> SigningIdentity::load(const char* certificatePem, const char* privateKeyPem,
                                                             std::string& error) {
  std::string certificateText = certificatePem ? certificatePem : "";
  finalizeCertPem(certificateText, poApplication);
  if (certificateText.empty()) {
    error = "no certificate";
    return nullptr;
  }
  std::string keyText = privateKeyPem ? privateKeyPem : "";
  finalizeKeyPem(keyText, poApplication);
  X509* certificate = nullptr;
  EVP_PKEY* privateKey = nullptr;
  const bool loaded =
      Internal::loadFromExpandedTexts(certificateText, &keyText, &certificate, nullptr, &privateKey, error);
  OPENSSL_cleanse(keyText.data(), keyText.size());  // the parsed key is all that is kept
  if (!loaded) {
    return nullptr;
  }
  // Both results get their owners before the key is tested, so the certificate is released when
  // the key is missing.
  Internal::X509Ptr ownedCertificate(certificate);
  Internal::KeyPtr ownedKey(privateKey);
  if (!ownedKey) {
    error = "no private key";
    return nullptr;
  }
  return std::shared_ptr<const SigningIdentity>(
      new SigningIdentity(std::move(certificateText), std::move(ownedCertificate), std::move(ownedKey)));
}

// ---------------------------------------------------------------- Signer

Signer::Signer() = default;

Signer::~Signer() { close(); }

bool Signer::open(const char* certificatePem, const char* privateKeyPem) {
  std::string error;
  // A failed load gives null, which the other open refuses after closing, so an earlier session
  // has ended in either case. The reason for the failure is not passed on.
  return open(SigningIdentity::load(certificatePem, privateKeyPem, error));
}

// The identity is taken by value, so it survives the close below even if it is the one this signer
// already holds. After a failure the signer is closed and its certificate text is empty.
bool Signer::open(std::shared_ptr<const SigningIdentity> identity) {
  close();
  m_certificatePem.clear();
  if (!identity) {
    return false;
  }
  m_context = startedContext(EVP_DigestSignInit, identity->privateKey());
  if (!m_context) {
    return false;
  }
  m_identity = std::move(identity);
  // Read through the member, because the parameter is empty after the move.
  m_certificatePem = m_identity->certificatePem();
  return true;
}

bool Signer::add(const uint8_t* data, size_t length) {
  return m_context && EVP_DigestSignUpdate(m_context.get(), data, length) == 1;
}

bool Signer::finalize() {
  size_t length = 0;
  // With a null buffer this call only reports the largest possible size. The second call writes
  // the signature and sets length to the real size, which can be smaller: an ECDSA signature with
  // a P-256 key takes up to 72 bytes but is often 70 or 71.
  if (!m_context || EVP_DigestSignFinal(m_context.get(), nullptr, &length) != 1 || length == 0) {
    return false;
  }
  std::unique_ptr<uint8_t[]> signature(new uint8_t[length]);
  if (EVP_DigestSignFinal(m_context.get(), signature.get(), &length) != 1) {
    return false;
  }
  // The members change only after both calls have succeeded, so a failed finalize keeps the
  // previous signature.
  m_signature = std::move(signature);
  m_signatureLength = length;
  m_signatureText = Utils::bytesToHexString(m_signature.get(), length);
  return true;
}

// The signature text and the certificate text are not cleared here; the next open replaces the
// certificate text, and the next successful finalize the signature text.
void Signer::close() {
  m_context.reset();
  m_identity.reset();
  m_signature.reset();
  m_signatureLength = 0;
}

// ---------------------------------------------------------------- Verifier

Verifier::Verifier() = default;

Verifier::~Verifier() { close(); }

// The origin decides whether a reference in the text may be expanded. The verifier is closed
// first, so after a failed open it does not go on with the previous certificate.
bool Verifier::open(const char* certificatePem, PemOrigin_t origin) {
  close();
  X509* certificate = nullptr;
  EVP_PKEY* publicKey = nullptr;
  std::string error;
  if (!loadCertificateAndKeysFromBuffers(certificatePem, nullptr, &certificate, &publicKey, nullptr, error, origin)) {
    return false;
  }
  // The members own both objects before the context is started, so close releases them if that
  // fails.
  m_certificate.reset(certificate);
  m_publicKey.reset(publicKey);
  m_context = startedContext(EVP_DigestVerifyInit, m_publicKey.get());
  if (!m_context) {
    close();
    return false;
  }
  return true;
}

bool Verifier::add(const uint8_t* data, size_t length) {
  return m_context && EVP_DigestVerifyUpdate(m_context.get(), data, length) == 1;
}

bool Verifier::verify(const uint8_t* signature, size_t length) {
  // False can mean a wrong signature, a null one, an OpenSSL error or a verifier that is not open;
  // the result does not tell them apart.
  return m_context && signature != nullptr && finalVerify(m_context.get(), signature, length);
}

void Verifier::close() {
  m_publicKey.reset();
  m_certificate.reset();
  m_context.reset();
}

// ---------------------------------------------------------------- one-shot

bool signUsingCertificateFromBuffers(const uint8_t* data, size_t length, const char* certificatePem,
                                     const char* privateKeyPem, uint8_t** signature, size_t* signatureLength,
                                     std::string& error) {
  *signature = nullptr;
  *signatureLength = 0;
  // Both outputs were set to null and zero above and are filled only at the very end, so a failure
  // at any step leaves them that way.
  X509* loadedCertificate = nullptr;
  EVP_PKEY* loadedKey = nullptr;
  if (!loadCertificateAndKeysFromBuffers(certificatePem, privateKeyPem, &loadedCertificate, nullptr, &loadedKey, error,
                                         poApplication)) {
    return false;
  }
  const Internal::X509Ptr certificate(loadedCertificate);
  const Internal::KeyPtr privateKey(loadedKey);

  Internal::MdContextPtr context;
  const EVP_MD* md = nullptr;
  if (!newDigestContext(context, md, error)) {
    return false;
  }
  if (EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
    error = "EVP_DigestInit_ex() failed";
    return false;
  }
  if (EVP_DigestSignInit(context.get(), nullptr, md, nullptr, privateKey.get()) != 1) {
    error = "EVP_DigestSignInit() failed";
    return false;
  }
  if (EVP_DigestSignUpdate(context.get(), data, length) != 1) {
    error = "EVP_DigestSignUpdate() failed";
    return false;
  }
  size_t required = 0;
  // The numbers in the three messages tell apart the size query, a reported size of zero, and the
  // signing itself.
  if (EVP_DigestSignFinal(context.get(), nullptr, &required) != 1) {
    error = "EVP_DigestSignFinal()[1] failed";
    return false;
  }
  if (required == 0) {
    error = "EVP_DigestSignFinal()[2] failed";
    return false;
  }
  // Freed automatically if signing fails. On success the array passes to the caller, who releases
  // it with delete[].
  std::unique_ptr<uint8_t[]> output(new uint8_t[required]);
  if (EVP_DigestSignFinal(context.get(), output.get(), &required) != 1) {
    error = "EVP_DigestSignFinal()[3] failed";
    return false;
  }
  *signature = output.release();
  *signatureLength = required;
  return true;
}

// A mismatch or a null signature returns false without writing to error, while a failed setup step
// leaves its name there. A caller who wants to tell them apart must pass an empty text.
bool verifySignature(const uint8_t* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                     size_t signatureLength, std::string& error) {
  Internal::MdContextPtr context;
  const EVP_MD* md = nullptr;
  if (!newDigestContext(context, md, error)) {
    return false;
  }
  if (publicKey == nullptr || EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, publicKey) != 1) {
    error = "EVP_DigestVerifyInit() failed";
    return false;
  }
  if (EVP_DigestVerifyUpdate(context.get(), data, length) != 1) {
    error = "EVP_DigestVerifyUpdate() failed";
    return false;
  }
  return signature != nullptr && finalVerify(context.get(), signature, signatureLength);
}

bool verifyUsingCertificateFromBuffers(const uint8_t* data, size_t length, const char* certificatePem,
                                       const uint8_t* signature, size_t signatureLength, std::string& error,
                                       PemOrigin_t origin) {
  X509* loadedCertificate = nullptr;
  EVP_PKEY* loadedKey = nullptr;
  // The key requested here is the certificate's public key; null is passed for the private key
  // text and its output. The certificate itself is not used further and is held only to be
  // released.
  if (!loadCertificateAndKeysFromBuffers(certificatePem, nullptr, &loadedCertificate, &loadedKey, nullptr, error,
                                         origin)) {
    return false;
  }
  const Internal::X509Ptr certificate(loadedCertificate);
  const Internal::KeyPtr publicKey(loadedKey);
  return verifySignature(data, length, publicKey.get(), signature, signatureLength, error);
}

}  // namespace Crypto
