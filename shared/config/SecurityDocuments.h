// Documents of the security calls: a signature with its signer's certificate,
// the FIPS provider settings and the description of a signed RIFF/WAVE file.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/CertificateDescriptors.h"
#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class SecureSignature : public ConfigurationObjectBase {
 public:
  std::string certificate;  // the signer's certificate, PEM
  std::string signature;    // upper-case hex, no separators

  void clear();
  std::string serialize(int indent = -1) const;
  bool deserialize(const char* text);
};

void to_json(nlohmann::json& j, const SecureSignature& p);
void from_json(const nlohmann::json& j, SecureSignature& p);

// "path" names the provider module that the cryptographic module loads and
// runs: it must come from the host application itself. "enabled" and "debug"
// are carried; neither changes what the module does.
class FipsCryptoSettings : public ConfigurationObjectBase {
 public:
  bool enabled = false;
  std::string path;
  bool debug = false;

  void clear();
  bool deserialize(const char* text);
  // Resets the fields; the documenting flag stays as it is.
  void initForDocumenting() override;
};

void from_json(const nlohmann::json& j, FipsCryptoSettings& p);

class RiffDescriptor : public ConfigurationObjectBase {
 public:
  std::string file;
  bool verified = false;  // false also when the file cannot be read
  int32_t channels = 0;
  int32_t sampleCount = 0;  // 16-bit samples, all channels together
  std::string meta;
  std::string certPem;
  CertificateDescriptor certDescriptor;  // defaults when there is no loadable certificate
  std::string signature;

  std::string serialize(int indent = -1) const;
};

void to_json(nlohmann::json& j, const RiffDescriptor& p);

}  // namespace ConfigurationObjects
