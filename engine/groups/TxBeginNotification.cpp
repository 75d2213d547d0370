#include "engine/groups/TxBeginNotification.h"

#include <cstring>

namespace TxBeginNotification {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

size_t build(const uint8_t* header, size_t headerSize, uint32_t ssrc, uint16_t payloadType, uint8_t* out,
             size_t capacity) {
  const size_t total = headerSize + kPrefixBytes;
  if (out == nullptr || capacity < total || headerSize + 6 > 0xFFFF || (headerSize != 0 && header == nullptr)) {
    return 0;
  }
  put16(out, 1);
  put16(out + 2, static_cast<uint16_t>(headerSize + 6));
  put16(out + 4, static_cast<uint16_t>(ssrc >> 16));
  put16(out + 6, static_cast<uint16_t>(ssrc & 0xFFFF));
  put16(out + 8, payloadType);
  if (headerSize != 0) {
    std::memcpy(out + kPrefixBytes, header, headerSize);
  }
  return total;
}

}  // namespace TxBeginNotification
