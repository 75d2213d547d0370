/*
 * Reads and writes a certificate and its private key as two JSON strings. Both are optional to the
 * reader, so a caller that needs them has to check for them itself.
 */
#include "shared/config/SecurityCertificate.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void SecurityCertificate::clear() {
  certificate.clear();
  key.clear();
}

bool SecurityCertificate::deserialize(const char* text) { return deserializeDocument(*this, text); }

void to_json(json& j, const SecurityCertificate& p) { j = json{{"certificate", p.certificate}, {"key", p.key}}; }

void from_json(const json& j, SecurityCertificate& p) {
  p.clear();
  getOptional("certificate", p.certificate, j, EMPTY_STRING);
  getOptional("key", p.key, j, EMPTY_STRING);
}

}  // namespace ConfigurationObjects
