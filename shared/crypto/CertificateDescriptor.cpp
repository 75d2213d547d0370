/*
 * Turns an OpenSSL certificate into readable text and plain fields. The subject is first rendered
 * in OpenSSL's one-line form and then cut into name and value pieces, which serve both the full
 * description and the lookup of a single subject field. The full description gathers names, dates,
 * serial, fingerprint and PEM texts, and the log text is built from that same result. The PEM
 * overload loads a certificate first and then takes the same path. No state is kept between calls.
 */
#include "shared/crypto/CertificateDescriptor.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "shared/crypto/Certificates.h"
#include "shared/crypto/CryptoInternal.h"
#include "shared/utils/Text.h"

namespace Crypto {
namespace {

std::string oneLine(const X509_NAME* name) {
  if (name == nullptr) {
    return {};
  }
  // Given a null buffer, OpenSSL allocates the text itself, so it is copied and then released with
  // OPENSSL_free, which accepts null.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  std::string result = text ? text : "";
  OPENSSL_free(text);
  return result;
}

// "/C=US/CN=a=b" -> {C, US}, {CN, a=b}; empty pieces are skipped and a piece
// without "=" has an empty value.
std::vector<CertificateSubjectElement_t> splitSubject(const std::string& subject) {
  std::vector<CertificateSubjectElement_t> elements;
  size_t start = 0;
  // For "/C=US" the first pass finds the slash at 0 and skips the empty piece; the second starts
  // at 1, finds no slash, takes stop = 5 and yields "C=US". Then start becomes 6, past the size of
  // 5, and the loop ends. An empty subject runs one pass and adds nothing.
  while (start <= subject.size()) {
    size_t stop = subject.find('/', start);
    if (stop == std::string::npos) {
      stop = subject.size();
    }
    if (stop > start) {
      const std::string piece = subject.substr(start, stop - start);
      const size_t equals = piece.find('=');
      elements.push_back(equals == std::string::npos
                             ? CertificateSubjectElement_t{piece, ""}
                             : CertificateSubjectElement_t{piece.substr(0, equals), piece.substr(equals + 1)});
    }
    start = stop + 1;
  }
  return elements;
}

}  // namespace

std::string getCertificateSerial(X509* certificate) {
  const ASN1_INTEGER* serial = certificate ? X509_get0_serialNumber(certificate) : nullptr;
  if (serial == nullptr) {
    return {};
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  if (!number || BN_is_zero(number.get())) {
    return {};
  }
  // The magnitude has no leading zero bytes and no sign: serial 291 is 0x0123, two bytes, printed
  // as "01:23". Zero has a length of 0 bytes and has already returned above.
  std::vector<unsigned char> magnitude(static_cast<size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), magnitude.data());
  return Utils::bytesToHexStringWithSep(magnitude.data(), magnitude.size(), ':');
}

std::string getCertificateFingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // X509_digest hashes the DER form and sets length to SHA-1's 20 bytes, which give 40 hex digits
  // and 19 separators.
  if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), digest, &length) != 1) {
    return {};
  }
  return Utils::bytesToHexStringWithSep(digest, length, ':');
}

bool convert_ASN1TIME(const ASN1_TIME* time, std::string* out) {
  const Internal::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || time == nullptr || out == nullptr || ASN1_TIME_print(bio.get(), time) != 1) {
    return false;
  }
  char line[256] = {};
  if (BIO_gets(bio.get(), line, sizeof(line)) <= 0) {
    return false;
  }
  // BIO_gets keeps a line end it has read, so the text is cut at the first CR or LF.
  line[std::strcspn(line, "\r\n")] = '\0';
  *out = line;
  return !out->empty();
}

int checkCertificateDateValidity(X509* certificate) {
  // X509_cmp_current_time: -1 at or before now, 1 after it, 0 when it cannot compare.
  if (certificate == nullptr || X509_cmp_current_time(X509_get0_notBefore(certificate)) != -1) {
    return 1;
  }
  // An end date equal to the current second compares as -1 and so counts as expired, while an
  // equal start date already passed the test above.
  return X509_cmp_current_time(X509_get0_notAfter(certificate)) == 1 ? 0 : 2;
}

bool getCertificateDescription(X509* certificate, CertificateDescription_t& description) {
  if (certificate == nullptr) {
    return false;
  }
  description.subject = oneLine(X509_get_subject_name(certificate));
  for (CertificateSubjectElement_t& element : splitSubject(description.subject)) {
    description.subjectElements.push_back(std::move(element));
  }
  description.issuer = oneLine(X509_get_issuer_name(certificate));
  {
    // The braces end the mark's lifetime right after this check. X509_check_issued compares names
    // and key identifiers with the certificate as its own issuer; it does not verify the
    // signature.
    const Internal::ErrorQueueMark mark;
    description.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
  }
  // The encoded version counts from zero, so a version 3 certificate stores 2.
  description.version = static_cast<int>(X509_get_version(certificate)) + 1;
  // The results of both date conversions are ignored: a date that cannot be printed does not make
  // the description fail.
  convert_ASN1TIME(X509_get0_notBefore(certificate), &description.notBefore);
  convert_ASN1TIME(X509_get0_notAfter(certificate), &description.notAfter);
  description.serial = getCertificateSerial(certificate);
  description.fingerprint = getCertificateFingerprint(certificate);
  description.certificatePem = X509_to_PEM(certificate);
  const Internal::KeyPtr publicKey(getPublicKeyOfCertificate(certificate));
  description.publicKeyPem = publicKey_to_PEM(publicKey.get());
  return true;
}

std::string getCertificateDescriptor(X509* certificate) {
  CertificateDescription_t d;
  if (!getCertificateDescription(certificate, d)) {
    return "null certificate";
  }
  return "subject..........: [" + d.subject + "]\n" + "issuer...........: [" + d.issuer + "]\n" +
         "selfSigned.......: [" + (d.selfSigned ? "1" : "0") + "]\n" + "version..........: [" +
         std::to_string(d.version) + "]\n" + "notBefore........: [" + d.notBefore + "]\n" + "notAfter.........: [" +
         d.notAfter + "]\n" + "serial...........: [" + d.serial + "]\n" + "fingerprint......: [" + d.fingerprint + "]";
}

std::string getCertificateDescriptor(const char* pem, PemOrigin_t origin) {
  X509* loaded = nullptr;
  std::string error;
  if (!loadCertificateAndKeysFromBuffers(pem, nullptr, &loaded, nullptr, nullptr, error, origin)) {
    return error;
  }
  // The loader hands back a raw pointer; the owner taken here frees it after the text is built.
  const Internal::X509Ptr certificate(loaded);
  return getCertificateDescriptor(certificate.get());
}

std::string getCertificateSubjectFieldValueByElementName(X509* certificate, const char* name) {
  if (certificate == nullptr || name == nullptr) {
    return {};
  }
  // The pieces hold their own copies of the text, so the loop does not depend on the temporary
  // one-line string.
  for (const CertificateSubjectElement_t& element : splitSubject(oneLine(X509_get_subject_name(certificate)))) {
    if (element.name == name) {
      return element.value;
    }
  }
  return {};
}

}  // namespace Crypto
