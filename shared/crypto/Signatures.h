// SHA-256 signatures with a certificate's key, under the key's default
// scheme: PKCS #1 v1.5 for RSA, DER-encoded ECDSA for EC. Keys that take no
// separate digest (Ed25519, Ed448) are not supported and fail to open.
//
// A verification proves only that the signature was made with the key of the
// certificate it is checked against. It says nothing about who holds that
// certificate: a caller that needs to know checks the certificate itself
// (isCertVerifiedByCollection) against the authorities it trusts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/crypto/OpenSslTypes.h"
#include "shared/crypto/PemReferences.h"

namespace Crypto {

// A certificate and its private key, parsed once and then only read. Parsing
// the PEM texts costs far more than a signature, so a holder that signs often
// loads its identity once and opens every Signer from it. Any number of
// Signers on any threads may use one identity at once: OpenSSL 3 certificates
// and keys are safe for concurrent read-only use, and each Signer has a digest
// context of its own.
class SigningIdentity {
 public:
  // The texts are configuration (references expanded). Null when the
  // certificate text is empty or either text does not load, with the failing
  // step in `error` (never any of the key text).
  static std::shared_ptr<const SigningIdentity> load(const char* certificatePem, const char* privateKeyPem,
                                                     std::string& error);

  SigningIdentity(const SigningIdentity&) = delete;
  SigningIdentity& operator=(const SigningIdentity&) = delete;

  // The certificate text given to load, with its reference expanded.
  const std::string& certificatePem() const { return m_certificatePem; }
  X509* certificate() const { return m_certificate.get(); }
  // Non-const only because OpenSSL's signing calls take it so; never changed.
  EVP_PKEY* privateKey() const { return m_privateKey.get(); }

 private:
  SigningIdentity(std::string certificatePem, CertificateHandle certificate, KeyHandle privateKey);

  const std::string m_certificatePem;
  const CertificateHandle m_certificate;
  const KeyHandle m_privateKey;
};

// Incremental signing: open, add any number of times, finalize, close.
class Signer {
 public:
  Signer();
  virtual ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Parses the texts (configuration, references expanded) and opens with them.
  bool open(const char* certificatePem, const char* privateKeyPem);
  // Only starts a digest context; the identity is held until close.
  bool open(std::shared_ptr<const SigningIdentity> identity);
  bool add(const uint8_t* data, size_t length);
  bool finalize();

  // The identity's certificate text, with its reference expanded.
  const std::string& getCertificatePem() const { return m_certificatePem; }
  const std::string& getSignatureHexString() const { return m_signatureText; }
  const uint8_t* getSignature() const { return m_signature.get(); }
  size_t getSignatureLength() const { return m_signatureLength; }

  // Releases the identity, the context and the signature bytes; the
  // certificate and signature texts stay.
  void close();

 private:
  std::shared_ptr<const SigningIdentity> m_identity;
  DigestContextHandle m_context;
  std::unique_ptr<uint8_t[]> m_signature;
  size_t m_signatureLength = 0;
  std::string m_certificatePem;
  std::string m_signatureText;
};

// Incremental verification against a certificate's public key.
class Verifier {
 public:
  Verifier();
  virtual ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // A certificate that arrived with signed data is poOutside: literal PEM.
  bool open(const char* certificatePem, PemOrigin_t origin);
  bool add(const uint8_t* data, size_t length);
  // True exactly when the signature matches everything added.
  bool verify(const uint8_t* signature, size_t length);
  void close();

 private:
  CertificateHandle m_certificate;
  KeyHandle m_publicKey;
  DigestContextHandle m_context;
};

// Signs the data. On success `signature` is an array the caller frees with
// delete[]; on failure it is null, `signatureLength` 0 and `error` names the
// failing step.
bool signUsingCertificateFromBuffers(const uint8_t* data, size_t length, const char* certificatePem,
                                     const char* privateKeyPem, uint8_t** signature, size_t* signatureLength,
                                     std::string& error);

// True when the signature over the data matches the key (which stays the
// caller's). A mismatch is false with `error` untouched; a failing step is
// false with `error` naming it.
bool verifySignature(const uint8_t* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                     size_t signatureLength, std::string& error);

// verifySignature with the public key of the certificate text.
bool verifyUsingCertificateFromBuffers(const uint8_t* data, size_t length, const char* certificatePem,
                                       const uint8_t* signature, size_t signatureLength, std::string& error,
                                       PemOrigin_t origin);

}  // namespace Crypto
