/*
 * Turns a certificate store's JSON body into objects and back. Writing nests the element writer
 * inside the store writer; reading goes element by element, because one damaged certificate has to
 * fail the whole body. Loaded OpenSSL certificates stay out of the JSON, so freshly read elements
 * hold none.
 */
#include "shared/config/CertStoreDocument.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void CertStoreCertificate::clear() {
  id.clear();
  certificatePem.clear();
  privateKeyPem.clear();
  loadedCertificate.reset();
  tags.clear();
}

void to_json(json& j, const CertStoreCertificate& p) {
  j = json{{"id", p.id}, {"certificatePem", p.certificatePem}, {"privateKeyPem", p.privateKeyPem}, {"tags", p.tags}};
}

void from_json(const json& j, CertStoreCertificate& p) {
  p.clear();
  // The two required reads throw on failure, which CertStore::deserialize turns into false; an
  // unusable key or tags value merely becomes empty.
  getRequired("id", p.id, j);
  getRequired("certificatePem", p.certificatePem, j);
  getOptional("privateKeyPem", p.privateKeyPem, j, EMPTY_STRING);
  getOptional("tags", p.tags, j, EMPTY_STRING);
}

void CertStore::clear() {
  id.clear();
  certificates.clear();
}

std::string CertStore::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const CertStore& p) {
  j = json{{"id", p.id}, {"certificates", p.certificates}};
}

// Reads into a fresh body that replaces this one only when every element read.
bool CertStore::deserialize(const char* text) {
  json j;
  if (!parseDocumentText(text, j)) return false;
  CertStore body;
  getOptional("id", body.id, j, EMPTY_STRING);
  if (const json* certificates = findKey("certificates", j)) {
    if (certificates->is_array()) {
      try {
        body.certificates.reserve(certificates->size());
        for (const auto& element : *certificates) {
          CertStoreCertificate certificate;
          // Called directly rather than through getOptional, which would swallow the exception and
          // hide a damaged element.
          from_json(element, certificate);
          body.certificates.push_back(std::move(certificate));
        }
      } catch (...) {
        return false;
      }
    }
  }
  // Nothing can fail from here on, so id and certificates change together.
  id = std::move(body.id);
  certificates = std::move(body.certificates);
  return true;
}

}  // namespace ConfigurationObjects
