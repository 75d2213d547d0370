/*
 * Draws random bytes from OpenSSL and builds integers from them. randomBytes reports a failure by
 * its result, and randomValue turns that into an exception for the integer functions.
 */
#include "shared/crypto/Random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "shared/crypto/CryptoModule.h"

namespace Crypto {
namespace {

template <typename T>
T randomValue() {
  T value = 0;
  if (!randomBytes(reinterpret_cast<unsigned char*>(&value), sizeof(value))) {
    throw RandomGeneratorFailure();
  }
  return value;
}

}  // namespace

bool randomBytes(unsigned char* buffer, size_t n) {
  // RAND_bytes takes an int count, so larger requests are split. A request for 0 bytes succeeds
  // without a call.
  while (n > 0) {
    const size_t chunk = std::min(n, static_cast<size_t>(INT_MAX));
    if (RAND_bytes(buffer, static_cast<int>(chunk)) != 1) {
      processOldestOpenSslError();
      return false;
    }
    buffer += chunk;
    n -= chunk;
  }
  return true;
}

uint16_t random16() { return randomValue<uint16_t>(); }
uint32_t random32() { return randomValue<uint32_t>(); }
uint64_t random64() { return randomValue<uint64_t>(); }

}  // namespace Crypto
