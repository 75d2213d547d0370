// MD5 (RFC 1321) of the module's own, so that MD5 stays available where
// OpenSSL's providers do not offer it (the FIPS provider does not). For
// identifiers and checksums only, never for security.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto {
namespace MyMd5 {

struct MD5Context {
  uint64_t count;      // bytes fed so far
  uint32_t state[4];   // A, B, C, D
  uint8_t block[64];   // input not yet processed (count % 64 bytes)
  uint8_t digest[16];  // valid after md5Finalize
};

void md5Init(MD5Context* context);
void md5Update(MD5Context* context, const uint8_t* data, size_t length);
// Processes one 64-byte block into the state.
void md5Step(uint32_t state[4], const uint8_t block[64]);
// Pads, processes the rest and writes the digest into context->digest.
void md5Finalize(MD5Context* context);

}  // namespace MyMd5
}  // namespace Crypto
