/*
 * Writes certificate and store descriptions as JSON; there are no readers here. Each serialize
 * goes through serializeDocument, which calls the matching to_json, and the nested subject and
 * store elements are written by their own to_json. A failure inside one serialize yields "{}"
 * instead of an exception.
 */
#include "shared/config/CertificateDescriptors.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void to_json(json& j, const CertificateSubjectElement& p) { j = json{{"name", p.name}, {"value", p.value}}; }

void CertificateDescriptor::clear() { resetToDefaults(*this); }

std::string CertificateDescriptor::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const CertificateDescriptor& p) {
  j = json{{"subject", p.subject},
           {"issuer", p.issuer},
           {"selfSigned", p.selfSigned},
           {"version", p.version},
           {"notBefore", p.notBefore},
           {"notAfter", p.notAfter},
           {"serial", p.serial},
           {"fingerprint", p.fingerprint},
           {"subjectElements", p.subjectElements},
           {"certificatePem", p.certificatePem},
           {"publicKeyPem", p.publicKeyPem}};
}

// Each descriptor is serialized on its own, so one that cannot be written, for instance because of
// invalid UTF-8, becomes "{}" while its neighbours survive: three with a bad second give
// [{...},{},{...}]. An empty vector gives "[]".
std::string certificateDescriptorArrayText(const std::vector<CertificateDescriptor>& descriptors) {
  std::string text = "[";
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (i > 0) text += ",";
    text += descriptors[i].serialize(-1);
  }
  text += "]";
  return text;
}

void to_json(json& j, const CertStoreCertificateElement& p) {
  j = json{{"id", p.id}, {"hasPrivateKey", p.hasPrivateKey}, {"tags", p.tags}};
  // Without a PEM text the key is absent, not an empty string.
  if (!p.certificatePem.empty()) j["certificatePem"] = p.certificatePem;
}

std::string CertStoreDescriptor::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const CertStoreDescriptor& p) {
  j = json{{"id", p.id},
           {"fileName", p.fileName},
           {"version", p.version},
           {"flags", p.flags},
           {"certificates", p.certificates}};
}

}  // namespace ConfigurationObjects
