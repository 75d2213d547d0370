#include "engine/rtp/RtcpReader.h"

#include <cstring>

#include "shared/utils/BigEndian.h"

namespace RtcpReader {

namespace {

constexpr size_t kSdesItemOffset = 8;
constexpr size_t kSdesTextOffset = 10;

// One SDES packet of packetBytes bytes (its length field already checked
// against the datagram).
void readSdes(const uint8_t* packet, size_t packetBytes, RtcpCompound_t* out) {
  if (packetBytes < kSdesTextOffset) {
    out->failed = true;  // no room for an item header
    return;
  }
  out->hasSdes = true;
  out->ssrc = BigEndian::getU32(packet + 4);
  const size_t itemLength = packet[kSdesItemOffset + 1];
  if (kSdesTextOffset + itemLength > packetBytes) {
    out->failed = true;  // the item runs past its packet: parsing goes on, the item is not read
    return;
  }
  if (packet[kSdesItemOffset] == kCnameItem) {
    out->hasCname = true;
    out->cnameLength = static_cast<uint8_t>(itemLength);
    std::memcpy(out->cname, packet + kSdesTextOffset, itemLength);
  }
}

}  // namespace

bool readCompound(const uint8_t* data, size_t length, RtcpCompound_t* out) {
  *out = RtcpCompound_t{};
  if (data == nullptr) {
    out->failed = true;
    return false;
  }
  size_t at = 0;
  while (length - at >= 4) {
    const uint8_t* const packet = data + at;
    if ((packet[0] & 0xC0) != 0x80) {
      out->failed = true;
      return false;
    }
    const size_t packetBytes = 4 * (static_cast<size_t>(BigEndian::getU16(packet + 2)) + 1);
    if (packetBytes > length - at) {
      out->failed = true;
      return false;
    }
    if (packet[1] == kSourceDescription) {
      readSdes(packet, packetBytes, out);
    }
    at += packetBytes;
  }
  return !out->failed;
}

}  // namespace RtcpReader
