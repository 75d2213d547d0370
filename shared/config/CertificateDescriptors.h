// Descriptions of certificates and certificate stores handed to the
// application. They are only written, and no private key is part of any of
// them: a store element says whether it holds a key, never the key itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// One "name=value" element of a certificate's subject.
class CertificateSubjectElement : public ConfigurationObjectBase {
 public:
  std::string name;
  std::string value;
};

void to_json(nlohmann::json& j, const CertificateSubjectElement& p);

// One X.509 certificate, filled by Crypto::getCertificateDescriptor; texts
// follow OpenSSL's one-line name and time forms, byte values are upper-case
// hex pairs separated by ":".
class CertificateDescriptor : public ConfigurationObjectBase {
 public:
  std::string subject;  // "/C=../CN=.."
  std::string issuer;
  bool selfSigned = false;
  int32_t version = 0;  // 1, 2 or 3
  std::string notBefore;
  std::string notAfter;
  std::string serial;       // empty when the serial is zero or missing
  std::string fingerprint;  // SHA-1 of the DER encoding
  std::vector<CertificateSubjectElement> subjectElements;
  std::string certificatePem;
  std::string publicKeyPem;

  void clear();
  std::string serialize(int indent = -1) const;
};

void to_json(nlohmann::json& j, const CertificateDescriptor& p);

// "[" + the compact descriptors joined by "," + "]": the export of every
// certificate of one PEM text.
std::string certificateDescriptorArrayText(const std::vector<CertificateDescriptor>& descriptors);

// One element of a store's description.
class CertStoreCertificateElement : public ConfigurationObjectBase {
 public:
  std::string id;
  bool hasPrivateKey = false;
  std::string certificatePem;  // written only when not empty
  std::string tags;
};

void to_json(nlohmann::json& j, const CertStoreCertificateElement& p);

class CertStoreDescriptor : public ConfigurationObjectBase {
 public:
  std::string id;
  std::string fileName;
  int32_t version = 0;  // the store file's header bytes
  int32_t flags = 0;
  std::vector<CertStoreCertificateElement> certificates;

  std::string serialize(int indent = -1) const;
};

void to_json(nlohmann::json& j, const CertStoreDescriptor& p);

}  // namespace ConfigurationObjects
