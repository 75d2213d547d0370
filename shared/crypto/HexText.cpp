/*
 * Writes bytes as hexadecimal text, high digit first: 0x0A 0xFF with ':' gives "0A:FF", and no
 * bytes give an empty text.
 */
#include "shared/crypto/HexText.h"

namespace Crypto {

std::string hexText(const uint8_t* data, size_t length, char separator) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * (separator ? 3 : 2));
  for (size_t i = 0; i < length; ++i) {
    if (separator && i != 0) {
      text.push_back(separator);
    }
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0f]);
  }
  return text;
}

}  // namespace Crypto
