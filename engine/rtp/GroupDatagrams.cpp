/*
 * Turns rangers, presence descriptors and raw application bytes into datagrams by copying them
 * into a BlobPacket, and recognizes or reads the first two on receipt. The functions keep no
 * state.
 */
#include "engine/rtp/GroupDatagrams.h"

#include <cstring>

#include "engine/rtp/BlobPacket.h"

namespace GroupDatagrams {

void buildRanger(BlobPacket* packet) {
  packet->loadFrom(reinterpret_cast<const uint8_t*>(RANGER_PACKET_CONTENT), kRangerSize);
}

bool isRanger(const uint8_t* data, size_t length) {
  // The length is compared first, which keeps the comparison of the bytes inside the datagram.
  return data != nullptr && length == kRangerSize && std::memcmp(data, RANGER_PACKET_CONTENT, kRangerSize) == 0;
}

bool buildPresenceDatagram(BlobPacket* packet, const ConfigurationObjects::PresenceDescriptor& descriptor) {
  const std::string text = descriptor.serialize(-1);
  // The zero byte is sent as well: it is part of the datagram.
  packet->loadFrom(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
  return true;
}

bool readPresenceDatagram(const uint8_t* data, size_t length, std::string* text,
                          ConfigurationObjects::PresenceDescriptor* out) {
  if (data == nullptr || length == 0) {
    return false;
  }
  // The string adds a terminator behind the copied bytes. A zero byte from the sender just ends
  // the text earlier, so both forms read alike.
  text->assign(reinterpret_cast<const char*>(data), length);
  return out->deserialize(text->c_str());
}

bool buildRawDatagram(BlobPacket* packet, const uint8_t* data, size_t length) {
  // An empty request is refused before the packet is touched, so it keeps its earlier contents.
  if (data == nullptr || length == 0) {
    return false;
  }
  packet->loadFrom(data, length);
  return true;
}

}  // namespace GroupDatagrams
