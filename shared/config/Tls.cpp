/*
 * Converts the TLS client settings and their restriction lists to and from JSON. Tls nests two
 * StringRestrictionList objects, which pass through that type's own reader and writer. Both
 * readers clear their object first, so lists from an earlier read are not extended.
 */
#include "shared/config/Tls.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void StringRestrictionList::clear() {
  type = rtUndefined;
  elementsType = retUndefined;
  elements.clear();
}

void to_json(json& j, const StringRestrictionList& p) {
  j = json{{"type", enumToJson(p.type)}, {"elementsType", enumToJson(p.elementsType)}, {"elements", p.elements}};
}

void from_json(const json& j, StringRestrictionList& p) {
  p.clear();
  getOptional("type", p.type, j, StringRestrictionList::rtUndefined);
  getOptional("elementsType", p.elementsType, j, StringRestrictionList::retUndefined);
  getOptional("elements", p.elements, j);
}

void Tls::clear() {
  // Clearing turns the peer check on, not off: true is the strict value here, while false is the
  // strict one for self-signed certificates.
  verifyPeers = true;
  allowSelfSignedCertificates = false;
  caCertificates.clear();
  subjectRestrictions.clear();
  issuerRestrictions.clear();
  crlSerials.clear();
}

void to_json(json& j, const Tls& p) {
  j = json{{"verifyPeers", p.verifyPeers},
           {"allowSelfSignedCertificates", p.allowSelfSignedCertificates},
           {"caCertificates", p.caCertificates},
           {"subjectRestrictions", documentToJson(p.subjectRestrictions)},
           {"issuerRestrictions", documentToJson(p.issuerRestrictions)},
           {"crlSerials", p.crlSerials}};
}

void from_json(const json& j, Tls& p) {
  p.clear();
  // These defaults repeat those of clear(), so {} keeps the check on and a text must say false to
  // switch it off. Change both places together.
  getOptional("verifyPeers", p.verifyPeers, j, true);
  getOptional("allowSelfSignedCertificates", p.allowSelfSignedCertificates, j, false);
  getOptional("caCertificates", p.caCertificates, j);
  getOptional("subjectRestrictions", p.subjectRestrictions, j);
  getOptional("issuerRestrictions", p.issuerRestrictions, j);
  getOptional("crlSerials", p.crlSerials, j);
}

}  // namespace ConfigurationObjects
