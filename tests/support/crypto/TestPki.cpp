/*
 * Builds keys, X.509 certificates and bundles with OpenSSL for tests, and reads and writes test
 * files. makeCertificate does the central work: makeAuthority and makeLeaf generate a key with
 * makeKey, then pass it on with a CertificateSpec and either an issuer's certificate and key or,
 * for a self-signed result, their own key. A failed check throws through require. Results are
 * owned by smart pointers or copied into strings and vectors, so callers free nothing by hand.
 */
#include "TestPki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace TestPki {
namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

// Takes over the BIO and frees it. The data pointer refers to the BIO's own memory, so the text is
// copied first.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // A self-signed certificate has no separate issuer, so it stands in as its own; extensions
  // derived from the issuer are then read from the certificate itself.
  X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  // X509_add_ext stores a copy, at the end because of the -1, so the extension made here still has
  // to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

Key makeKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  require(key != nullptr, "key generation");
  return Key(key);
}

Certificate makeCertificate(const CertificateSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
  Certificate certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  X509* c = certificate.get();
  // The version field counts from zero: 2 means version 3 and 0 means version 1.
  X509_set_version(c, spec.version3 ? 2 : 0);
  ASN1_INTEGER_set(X509_get_serialNumber(c), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(c), spec.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.notAfterOffset);
  X509_set_pubkey(c, subjectKey);
  X509_NAME* name = X509_get_subject_name(c);
  for (const auto& entry : spec.subject) {
    // The first -1 takes the length from the terminator; the second, with the 0, appends the entry
    // as its own component, which keeps the order of spec.subject.
    require(X509_NAME_add_entry_by_txt(name, entry.first.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(entry.second.c_str()), -1, -1, 0) == 1,
            "subject entry");
  }
  // The subject must be complete by now, because a self-signed certificate copies it as its issuer
  // name.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  if (spec.extensions && spec.version3) {
    addExtension(c, issuer, NID_basic_constraints, spec.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(c, issuer, NID_key_usage,
                 spec.isCa ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature");
    // This comes before the authority key identifier, which is taken from the issuer's subject key
    // identifier; when self-signed, that is the one added here. The hash needs the public key set
    // above.
    addExtension(c, issuer, NID_subject_key_identifier, "hash");
    addExtension(c, issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // result is the signature's length, hence the test for more than zero.
  require(X509_sign(c, issuerKey, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

std::string Identity::certificatePem() const { return toPem(certificate.get()); }
std::string Identity::keyPem() const { return toPem(key.get()); }

Identity makeAuthority(const std::string& commonName, KeyType type) {
  Identity authority;
  authority.key = makeKey(type);
  CertificateSpec spec;
  spec.subject = {{"CN", commonName}};
  spec.isCa = true;
  authority.certificate = makeCertificate(spec, authority.key.get(), nullptr, authority.key.get());
  return authority;
}

Identity makeLeaf(const std::string& commonName, const Identity* authority, KeyType type, CertificateSpec spec) {
  Identity leaf;
  leaf.key = makeKey(type);
  // A lone entry with the value "test" counts as the untouched default and is replaced by
  // commonName. Any other subject is kept and commonName is then ignored.
  if (spec.subject.size() == 1 && spec.subject[0].second == "test") {
    spec.subject = {{"CN", commonName}};
  }
  leaf.certificate = authority
                         ? makeCertificate(spec, leaf.key.get(), authority->certificate.get(), authority->key.get())
                         : makeCertificate(spec, leaf.key.get(), nullptr, leaf.key.get());
  return leaf;
}

std::string toPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  require(PEM_write_bio_X509(bio, certificate) == 1, "PEM_write_bio_X509");
  return bioText(bio);
}

std::string toPem(EVP_PKEY* privateKey) {
  BIO* bio = BIO_new(BIO_s_mem());
  require(PEM_write_bio_PrivateKey(bio, privateKey, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
  return bioText(bio);
}

std::vector<uint8_t> toDer(X509* certificate) {
  // Starting from null makes i2d_X509 allocate the buffer, which is released with OPENSSL_free
  // after the copy.
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  require(size > 0, "i2d_X509");
  std::vector<uint8_t> bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

std::vector<uint8_t> makePkcs12(const char* password, EVP_PKEY* key, X509* certificate,
                                const std::vector<X509*>& authorities) {
  // The stack only borrows the certificates: sk_X509_free releases the stack alone, and the caller
  // keeps its authorities.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* authority : authorities) {
    sk_X509_push(chain, authority);
  }
  PKCS12* bundle = PKCS12_create(password, "test", key, certificate, chain, 0, 0, 0, 0, 0);
  sk_X509_free(chain);
  require(bundle != nullptr, "PKCS12_create");
  unsigned char* der = nullptr;
  const int size = i2d_PKCS12(bundle, &der);
  PKCS12_free(bundle);
  require(size > 0, "i2d_PKCS12");
  std::vector<uint8_t> bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "halvex-crypto-XXXXXX").string();
  require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  m_path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string path = m_path + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << content;
  require(static_cast<bool>(out), "write file");
  return path;
}

}  // namespace TestPki
