// ISigner and IVerifier over the crypto module's signer and verifier.
#pragma once

#include <memory>
#include <string>

#include "shared/crypto/Certificates.h"
#include "shared/crypto/Signatures.h"
#include "shared/riff/SignatureSinks.h"

// Signs with a configured certificate and key (references expanded), or with
// an identity parsed once and shared.
class CertificateSigner : public ISigner {
 public:
  CertificateSigner() = default;
  ~CertificateSigner() override;

  bool init(const char* certificatePem, const char* privateKeyPem) override;
  bool init(std::shared_ptr<const Crypto::SigningIdentity> identity);
  void deinit() override;
  void addData(const uint8_t* data, size_t length) override;
  void finalize() override;
  bool getErrorEncountered() override { return m_error; }
  const char* getCertificatePem() override;
  const char* getSignatureHexString() override;

 private:
  Crypto::Signer m_signer;
  bool m_open = false;
  bool m_finalized = false;
  bool m_error = false;
};

// Verifies a signature against the certificate that came with the signed
// data, and that certificate against the certificates the application trusts:
// a file re-signed with any other certificate does not verify. The enclosed
// certificate is literal PEM, never a reference to a file or store element.
// With nothing trusted, nothing verifies.
class TrustedCertificateVerifier : public IVerifier {
 public:
  TrustedCertificateVerifier() = default;
  ~TrustedCertificateVerifier() override;
  TrustedCertificateVerifier(const TrustedCertificateVerifier&) = delete;
  TrustedCertificateVerifier& operator=(const TrustedCertificateVerifier&) = delete;

  // The application's own certificates and authorities (configuration, so
  // references are expanded); every certificate block of the text is trusted.
  // False when none loads.
  bool addTrustedCertificatePem(const char* pem);
  // Takes a reference of its own.
  void addTrustedCertificate(X509* certificate);
  size_t trustedCount() const { return m_trusted.size(); }

  bool init(const char* certificatePem) override;
  void deinit() override;
  void addData(const uint8_t* data, size_t length) override;
  bool verify(const uint8_t* signature, size_t length) override;
  bool getErrorEncountered() override { return m_error; }
  // Why init refused the certificate, for the log; empty otherwise.
  const std::string& getTrustError() const { return m_trustError; }

 private:
  Crypto::X509Collection m_trusted;
  Crypto::Verifier m_verifier;
  bool m_open = false;
  bool m_error = false;
  std::string m_trustError;
};
