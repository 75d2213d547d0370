/*
 * Computes SHA-256 digests piece by piece through OpenSSL, and MD5 digests in one go through
 * MyMd5. A Digester is used in the order open, add as often as needed, finalize, then close or a
 * new open. Its context exists only between open and close, and the other steps fail without it.
 * The file digest drives a Digester over fixed-size chunks.
 */
#include "shared/crypto/Digests.h"

#include <openssl/evp.h>

#include <cstdio>

#include "shared/crypto/CryptoModule.h"
#include "shared/crypto/MyMd5.h"
#include "shared/utils/Files.h"
#include "shared/utils/Text.h"

namespace Crypto {

void Digester::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Digester::Digester() = default;

Digester::~Digester() { close(); }

bool Digester::open() {
  close();  // a digester reopened without close starts afresh
  m_context.reset(EVP_MD_CTX_new());
  if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1) {
    processOldestOpenSslError();
    // Dropping the half-made context makes later add and finalize calls fail instead of working on
    // an unprepared one.
    m_context.reset();
    return false;
  }
  return true;
}

bool Digester::add(const uint8_t* data, size_t length) {
  if (!m_context || EVP_DigestUpdate(m_context.get(), data, length) != 1) {
    processOldestOpenSslError();
    return false;
  }
  return true;
}

// The context stays allocated but is spent, so more data needs a new open. A failure clears the
// digest and its size, leaving no partly written bytes behind.
bool Digester::finalize() {
  if (!m_context) {
    return false;
  }
  const int size = EVP_MD_get_size(EVP_sha256());
  m_digest.reset(new uint8_t[size]);
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(m_context.get(), m_digest.get(), &written) != 1) {
    processOldestOpenSslError();
    m_digest.reset();
    m_digestSize = 0;
    return false;
  }
  m_digestSize = written;
  m_digestText = Utils::bytesToHexString(m_digest.get(), written);
  return true;
}

void Digester::close() {
  m_context.reset();
  m_digest.reset();
  m_digestSize = 0;
}

std::string md5Digest(const uint8_t* data, size_t length) {
  MyMd5::MD5Context context;
  MyMd5::md5Init(&context);
  MyMd5::md5Update(&context, data, length);
  MyMd5::md5Finalize(&context);
  return Utils::bytesToHexString(context.digest, sizeof(context.digest));
}

std::string fileDigest(const char* path) {
  const Utils::NamedFile named(path, Utils::FileKind_t::streamed);
  FILE* const file = named.stream();
  if (file == nullptr) {
    return {};
  }
  Digester digester;
  bool good = digester.open();
  uint8_t chunk[2048];
  while (good) {
    const size_t got = std::fread(chunk, 1, sizeof(chunk), file);
    if (got > 0) {
      good = digester.add(chunk, got);
    }
    // A short read means end of file or an error, and ferror below tells them apart. A 5000-byte
    // file arrives as 2048, 2048 and 904 bytes; one of 4096 needs a third read, which returns 0
    // and adds nothing.
    if (got < sizeof(chunk)) {
      break;
    }
  }
  // A read error must not pass off the digest of a part as the file's.
  good = good && std::ferror(file) == 0;
  // An empty file still gets the digest of zero bytes, so an empty string means failure.
  return good && digester.finalize() ? digester.getDigestHexString() : std::string();
}

}  // namespace Crypto
