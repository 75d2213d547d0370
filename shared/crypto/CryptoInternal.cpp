/*
 * Wraps the caller's bytes in a BIO without copying them, so they must outlive it.
 */
#include "shared/crypto/CryptoInternal.h"

#include <climits>

namespace Crypto {
namespace Internal {

BioPtr memoryBio(const void* data, size_t size) {
  // A size cast to a negative int would make OpenSSL measure the data with strlen.
  if (size > static_cast<size_t>(INT_MAX)) {
    return nullptr;
  }
  return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size)));
}

}  // namespace Internal
}  // namespace Crypto
