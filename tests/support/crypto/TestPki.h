// Keys and certificates made in memory for tests: authorities, leaves, expired
// and not-yet-valid certificates, RSA and EC keys, PKCS#12 bundles.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TestPki {

enum class KeyType { rsa2048, ecP256 };

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

Key makeKey(KeyType type);

struct CertificateSpec {
  // Subject entries in order, e.g. {{"CN", "leaf"}, {"O", "Halvex"}}.
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "test"}};
  long serial = 1;
  // Validity relative to now, in seconds.
  long notBeforeOffset = -3600;
  long notAfterOffset = 365L * 24 * 3600;
  bool isCa = false;       // basicConstraints CA:TRUE plus keyCertSign
  bool extensions = true;  // false: no extensions at all
  bool version3 = true;
};

// Signed by `issuerKey` under `issuer`'s subject, or self-signed when issuer
// is null (then issuerKey is the certificate's own key).
Certificate makeCertificate(const CertificateSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey);

// A key and its certificate together.
struct Identity {
  Key key;
  Certificate certificate;
  std::string certificatePem() const;
  std::string keyPem() const;
};

Identity makeAuthority(const std::string& commonName, KeyType type = KeyType::rsa2048);
// A leaf signed by the authority (self-signed when authority is null).
Identity makeLeaf(const std::string& commonName, const Identity* authority, KeyType type = KeyType::rsa2048,
                  CertificateSpec spec = {});

std::string toPem(X509* certificate);
std::string toPem(EVP_PKEY* privateKey);  // unencrypted PKCS #8
std::vector<uint8_t> toDer(X509* certificate);

// DER PKCS#12 bundle; any of key, certificate and the authorities may be absent.
std::vector<uint8_t> makePkcs12(const char* password, EVP_PKEY* key, X509* certificate,
                                const std::vector<X509*>& authorities);

// The whole file (empty when it cannot be read); the file written anew.
std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh directory under the temporary directory, removed with its content
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  // Writes the file and returns its full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string m_path;
};

}  // namespace TestPki
