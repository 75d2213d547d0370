// The payload of a transmit-begin notification: tells receivers ahead of the
// first voice packet who starts talking on which stream. Built once per
// transmission into a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TxBeginNotification {

constexpr size_t kPrefixBytes = 10;

// Writes {1, n + 6, ssrc, payload type} big-endian and the n header bytes.
// Returns the bytes written (n + 10), or 0 when out cannot hold them.
size_t build(const uint8_t* header, size_t headerSize, uint32_t ssrc, uint16_t payloadType, uint8_t* out,
             size_t capacity);

}  // namespace TxBeginNotification
