/*
 * Serializes the transmit-begin payload into a caller's buffer and returns its size, or 0 on
 * failure.
 */
#include "engine/groups/TxBeginNotification.h"

#include "shared/utils/BigEndian.h"

namespace TxBeginNotification {

size_t build(const uint8_t* header, size_t headerSize, uint32_t ssrc, uint16_t payloadType, uint8_t* out,
             size_t capacity) {
  const size_t total = headerSize + kPrefixBytes;
  if (out == nullptr || capacity < total || headerSize + 6 > 0xFFFF || (headerSize != 0 && header == nullptr)) {
    return 0;
  }
  BigEndian::Writer writer(out, capacity);
  writer.u16(1);
  // The length counts what follows it: 4 bytes of SSRC, 2 of payload type and the header, so 20
  // header bytes give 26.
  writer.u16(static_cast<uint16_t>(headerSize + 6));
  writer.u32(ssrc);
  writer.u16(payloadType);
  writer.bytes(header, headerSize);
  return writer.ok() ? writer.size() : 0;
}

}  // namespace TxBeginNotification
