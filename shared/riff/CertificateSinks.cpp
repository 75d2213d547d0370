/*
 * Feeds data piece by piece to a crypto signer or verifier and keeps the first failure in m_error,
 * after which further data is ignored until the next init. Signing runs init, addData, finalize,
 * then the signature getter. Verifying needs the trusted certificates added before init, which
 * checks the enclosed certificate against them, then addData and verify.
 */
#include "shared/riff/CertificateSinks.h"

#include <openssl/x509.h>

#include <utility>

#include "shared/crypto/CertificateVerification.h"

// ------------------------------------------------------------------ CertificateSigner

CertificateSigner::~CertificateSigner() { deinit(); }

bool CertificateSigner::init(const char* certificatePem, const char* privateKeyPem) {
  std::string error;
  return init(Crypto::SigningIdentity::load(certificatePem, privateKeyPem, error));
}

bool CertificateSigner::init(std::shared_ptr<const Crypto::SigningIdentity> identity) {
  m_finalized = false;
  m_open = m_signer.open(std::move(identity));
  m_error = !m_open;
  return m_open;
}

void CertificateSigner::deinit() {
  m_signer.close();
  m_open = false;
}

void CertificateSigner::addData(const uint8_t* data, size_t length) {
  if (m_error) return;
  // Data that comes after finalize is an error too, and from then on both getters return null,
  // even for a signature already made.
  m_error = !m_open || m_finalized || !m_signer.add(data, length);
}

void CertificateSigner::finalize() {
  if (m_error) return;
  // A second finalize fails: m_finalized is already set, so m_error goes up and m_finalized is
  // cleared again.
  m_error = !m_open || m_finalized || !m_signer.finalize();
  m_finalized = !m_error;
}

const char* CertificateSigner::getCertificatePem() {
  // Needs no finalize, unlike the signature.
  if (m_error || m_signer.getCertificatePem().empty()) return nullptr;
  return m_signer.getCertificatePem().c_str();
}

const char* CertificateSigner::getSignatureHexString() {
  if (m_error || !m_finalized) return nullptr;
  return m_signer.getSignatureHexString().c_str();
}

// ------------------------------------------------------------------ TrustedCertificateVerifier

TrustedCertificateVerifier::~TrustedCertificateVerifier() {
  deinit();
  Crypto::clearX509Collection(&m_trusted);
}

bool TrustedCertificateVerifier::addTrustedCertificatePem(const char* pem) {
  Crypto::X509Collection* loaded = Crypto::certificateCollectionFromPem(pem, Crypto::poApplication);
  if (loaded == nullptr) return false;
  m_trusted.insert(m_trusted.end(), loaded->begin(), loaded->end());
  loaded->clear();  // the references moved to m_trusted
  Crypto::freeX509Collection(loaded);
  return true;
}

void TrustedCertificateVerifier::addTrustedCertificate(X509* certificate) {
  if (certificate != nullptr && X509_up_ref(certificate) == 1) {
    m_trusted.push_back(certificate);
  }
}

bool TrustedCertificateVerifier::init(const char* certificatePem) {
  deinit();
  // Set before the checks, so that each early return leaves addData and verify refusing.
  m_error = true;
  m_trustError.clear();
  if (m_trusted.empty()) {
    m_trustError = "no trusted certificates";
    return false;
  }
  X509* certificate = Crypto::certificateFromPem(certificatePem, Crypto::poOutside);
  if (certificate == nullptr) {
    m_trustError = "not a certificate";
    return false;
  }
  const bool trusted = Crypto::isCertVerifiedByCollection(certificate, &m_trusted, &m_trustError);
  // Needed only for the trust check, since open gets the PEM text itself; freed here for both
  // outcomes.
  Crypto::freeX509(certificate);
  if (!trusted || !m_verifier.open(certificatePem, Crypto::poOutside)) {
    return false;
  }
  m_open = true;
  m_error = false;
  return true;
}

// Keeps m_trusted, so a later init checks against the same certificates.
void TrustedCertificateVerifier::deinit() {
  m_verifier.close();
  m_open = false;
}

void TrustedCertificateVerifier::addData(const uint8_t* data, size_t length) {
  if (m_error) return;
  m_error = !m_open || !m_verifier.add(data, length);
}

bool TrustedCertificateVerifier::verify(const uint8_t* signature, size_t length) {
  // A mismatch leaves m_error clear, which tells it from a failure in init or addData.
  return !m_error && m_open && m_verifier.verify(signature, length);
}
