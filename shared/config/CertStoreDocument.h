// The JSON body of a certificate store file: the store's id and its elements,
// each a certificate with an optional private key. The store encrypts this
// text into its file; it holds private keys and must never be logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"

// OpenSSL's certificate type, declared as OpenSSL declares it: the document
// only holds one, and its includers compile no OpenSSL header.
typedef struct x509_st X509;

namespace ConfigurationObjects {

class CertStoreCertificate : public ConfigurationObjectBase {
 public:
  std::string id;              // required
  std::string certificatePem;  // required
  std::string privateKeyPem;   // empty when the element has no key
  // The certificate the store loaded from this element, never read or
  // written as JSON. Shared, so a copy can never outlive it; the store
  // creates it with its own deleter. Reading an element drops it.
  std::shared_ptr<X509> loadedCertificate;
  std::string tags;

  void clear();
};

// Always all four keys, empty texts included.
void to_json(nlohmann::json& j, const CertStoreCertificate& p);
// Throws when "id" or "certificatePem" is missing or not a string.
void from_json(const nlohmann::json& j, CertStoreCertificate& p);

class CertStore : public ConfigurationObjectBase {
 public:
  std::string id;  // the store gives itself a GUID when saved without one
  std::vector<CertStoreCertificate> certificates;

  void clear();
  std::string serialize(int indent = -1) const;
  // False for text that does not parse and for a body with an element that
  // does not read: a store with one damaged element must never read as empty
  // and then be saved back without its other certificates. On false the
  // document keeps its earlier contents. A "certificates" value that is not
  // an array holds no element to lose and reads as no elements.
  bool deserialize(const char* text);
};

void to_json(nlohmann::json& j, const CertStore& p);

}  // namespace ConfigurationObjects
