// SHA-256 digests (incremental, of a file) and the module's MD5 of a buffer.
// Digest texts are upper-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace Crypto {

// Incremental SHA-256: open, add any number of times, finalize, close. A
// failing step reports the OpenSSL error to the log and returns false.
class Digester {
 public:
  Digester();
  virtual ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  bool open();
  bool add(const uint8_t* data, size_t length);
  bool finalize();

  uint32_t getDigestSize() const { return m_digestSize; }
  // Owned by the digester; null until finalize succeeds and after close.
  const uint8_t* getDigest() const { return m_digest.get(); }
  const std::string& getDigestHexString() const { return m_digestText; }

  // Releases the context and the digest bytes; the text stays.
  void close();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
  std::unique_ptr<uint8_t[]> m_digest;
  uint32_t m_digestSize = 0;
  std::string m_digestText;
};

// MD5 of the bytes, as 32 hexadecimal digits.
std::string md5Digest(const uint8_t* data, size_t length);

// SHA-256 of the whole file as 64 hexadecimal digits; empty when the file
// cannot be opened or read to its end, or the digest fails.
std::string fileDigest(const char* path);

}  // namespace Crypto
