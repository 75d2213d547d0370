/*
 * Converts the documents of the security calls to and from JSON. Signatures go both ways, the FIPS
 * settings are read here, and the RIFF description is written here. The two readers clear their
 * object before they take any member.
 */
#include "shared/config/SecurityDocuments.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void SecureSignature::clear() {
  certificate.clear();
  signature.clear();
}

std::string SecureSignature::serialize(int indent) const { return serializeDocument(*this, indent); }

bool SecureSignature::deserialize(const char* text) { return deserializeDocument(*this, text); }

void to_json(json& j, const SecureSignature& p) {
  j = json{{"certificate", p.certificate}, {"signature", p.signature}};
}

void from_json(const json& j, SecureSignature& p) {
  p.clear();
  getOptional("certificate", p.certificate, j, EMPTY_STRING);
  getOptional("signature", p.signature, j, EMPTY_STRING);
}

void FipsCryptoSettings::clear() {
  enabled = false;
  path.clear();
  debug = false;
}

bool FipsCryptoSettings::deserialize(const char* text) { return deserializeDocument(*this, text); }

// The sample is the cleared state, so documentation shows both switches off and no path.
void FipsCryptoSettings::initForDocumenting() { clear(); }

void from_json(const json& j, FipsCryptoSettings& p) {
  p.clear();
  getOptional("enabled", p.enabled, j);
  getOptional("path", p.path, j);
  getOptional("debug", p.debug, j);
}

std::string RiffDescriptor::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const RiffDescriptor& p) {
  // Nothing is left out when verification fails: the reader of the text finds the same keys and
  // must look at "verified" before relying on the rest.
  j = json{{"file", p.file},
           {"verified", p.verified},
           {"channels", p.channels},
           {"sampleCount", p.sampleCount},
           {"meta", p.meta},
           {"certPem", p.certPem},
           {"certDescriptor", p.certDescriptor},
           {"signature", p.signature}};
}

}  // namespace ConfigurationObjects
