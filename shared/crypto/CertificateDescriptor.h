// Descriptions of certificates: subject, issuer, dates, serial, fingerprint,
// for the application and the log.
#pragma once

#include <string>
#include <vector>

#include "shared/crypto/OpenSslTypes.h"
#include "shared/crypto/PemReferences.h"

namespace Crypto {

struct CertificateSubjectElement_t {
  std::string name;
  std::string value;
};

// What a certificate descriptor document holds.
struct CertificateDescription_t {
  std::string subject;  // one-line form, "/CN=.../O=..."
  std::string issuer;
  bool selfSigned = false;
  int version = 0;  // 3 for a version 3 certificate
  std::string notBefore;
  std::string notAfter;
  std::string serial;       // "01:23:..."; empty for 0
  std::string fingerprint;  // SHA-1 of the DER, "AA:BB:..." (59 characters)
  std::vector<CertificateSubjectElement_t> subjectElements;
  std::string certificatePem;
  std::string publicKeyPem;
};

// False for a null certificate. Elements are appended to what is there.
bool getCertificateDescription(X509* certificate, CertificateDescription_t& description);

// Fills any descriptor type with the members of CertificateDescription_t
// (the configuration document class among them).
template <typename Descriptor>
bool getCertificateDescriptor(X509* certificate, Descriptor& descriptor) {
  CertificateDescription_t description;
  if (!getCertificateDescription(certificate, description)) {
    return false;
  }
  descriptor.subject = description.subject;
  descriptor.issuer = description.issuer;
  descriptor.selfSigned = description.selfSigned;
  descriptor.version = description.version;
  descriptor.notBefore = description.notBefore;
  descriptor.notAfter = description.notAfter;
  descriptor.serial = description.serial;
  descriptor.fingerprint = description.fingerprint;
  for (const CertificateSubjectElement_t& piece : description.subjectElements) {
    typename decltype(descriptor.subjectElements)::value_type element;
    element.name = piece.name;
    element.value = piece.value;
    descriptor.subjectElements.push_back(element);
  }
  descriptor.certificatePem = description.certificatePem;
  descriptor.publicKeyPem = description.publicKeyPem;
  return true;
}

// Eight "label: [value]" lines; "null certificate" for null.
std::string getCertificateDescriptor(X509* certificate);
// The lines for the first certificate of the text, or the loader's error text.
std::string getCertificateDescriptor(const char* pem, PemOrigin_t origin);

// The value of the first subject piece with exactly this name, or empty.
std::string getCertificateSubjectFieldValueByElementName(X509* certificate, const char* name);
std::string getCertificateSerial(X509* certificate);
std::string getCertificateFingerprint(X509* certificate);

// OpenSSL's printed form of the time (first line, at most 255 characters);
// false when nothing was printed.
bool convert_ASN1TIME(const ASN1_TIME* time, std::string* out);

// 0 within its validity period, 1 not yet valid, 2 expired. A date that cannot
// be compared counts as not yet valid (notBefore) or expired (notAfter).
int checkCertificateDateValidity(X509* certificate);

}  // namespace Crypto
