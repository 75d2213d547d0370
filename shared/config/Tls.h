// How this node checks the certificate of a server it reaches over TLS as a
// client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Restrictions on a certificate's subject or issuer. The codes of both
// enumerations are stored and written as read.
class StringRestrictionList : public ConfigurationObjectBase {
 public:
  enum Type_t : uint32_t { rtUndefined = 0 };
  enum ElementsType_t : uint32_t { retUndefined = 0 };

  Type_t type = rtUndefined;
  ElementsType_t elementsType = retUndefined;
  std::vector<std::string> elements;

  void clear();
};

void to_json(nlohmann::json& j, const StringRestrictionList& p);
void from_json(const nlohmann::json& j, StringRestrictionList& p);

// The restriction lists and "crlSerials" are carried here; the component that
// verifies server certificates must apply them or refuse them, never ignore
// them silently.
class Tls : public ConfigurationObjectBase {
 public:
  // When false the server's certificate is not checked at all.
  bool verifyPeers = true;
  // When true a self-signed certificate within its dates passes without the
  // CA check.
  bool allowSelfSignedCertificates = false;
  std::vector<std::string> caCertificates;  // PEM texts
  StringRestrictionList subjectRestrictions;
  StringRestrictionList issuerRestrictions;
  std::vector<std::string> crlSerials;

  void clear();
};

void to_json(nlohmann::json& j, const Tls& p);
// The reader the discovery settings use for their "tls" member.
void from_json(const nlohmann::json& j, Tls& p);

}  // namespace ConfigurationObjects
