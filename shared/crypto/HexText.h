// Upper-case hexadecimal texts of byte values, the form digests, signatures,
// serial numbers and fingerprints are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Crypto {

// Two digits per byte; `separator` (when not 0) between the pairs.
std::string hexText(const uint8_t* data, size_t length, char separator = 0);

}  // namespace Crypto
