// A certificate with its private key: PEM text, or "@file://" + path, or
// "@certstore://" + the id of a certificate-store element.
#pragma once

#include <string>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Holds a private key: never log it, and give it no text summary.
class SecurityCertificate : public ConfigurationObjectBase {
 public:
  std::string certificate;
  std::string key;

  void clear();
  // The top-level reader of a signing request's text; there is no top-level
  // writer.
  bool deserialize(const char* text);
};

void to_json(nlohmann::json& j, const SecurityCertificate& p);
void from_json(const nlohmann::json& j, SecurityCertificate& p);

}  // namespace ConfigurationObjects
