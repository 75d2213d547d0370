// Random numbers from OpenSSL's generator, for every cryptographic use (IVs,
// salts, keys, RTP start values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace Crypto {

// Fills n bytes. False when the generator fails: the bytes are then not
// random and must not be used.
[[nodiscard]] bool randomBytes(unsigned char* buffer, size_t n);

// Thrown by the integer forms below when the generator fails, so that no
// caller goes on with a value that is not random.
class RandomGeneratorFailure : public std::runtime_error {
 public:
  RandomGeneratorFailure() : std::runtime_error("OpenSSL random generator failed") {}
};

uint16_t random16();
uint32_t random32();
uint64_t random64();

}  // namespace Crypto
