// The datagrams of groups that carry neither RTP nor a blob: presence
// datagrams (a node's presence descriptor as compact JSON and a zero byte),
// raw datagrams (the application's bytes exactly) and rangers (five fixed
// bytes sent ahead of traffic after a quiet period, never encrypted).
//
// Threat model: a received presence datagram is outside text; it is copied
// and terminated before the lenient document reader sees it. Pure functions:
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/config/PresenceDescriptor.h"

class BlobPacket;

namespace GroupDatagrams {

constexpr char RANGER_PACKET_CONTENT[] = "275RR";
constexpr size_t kRangerSize = sizeof(RANGER_PACKET_CONTENT) - 1;

void buildRanger(BlobPacket* packet);
// Exactly the five ranger bytes; receivers drop these on the reading thread.
bool isRanger(const uint8_t* data, size_t length);

// The descriptor's compact JSON and one zero byte.
bool buildPresenceDatagram(BlobPacket* packet, const ConfigurationObjects::PresenceDescriptor& descriptor);
// Reads a received datagram, with or without the sender's zero byte, through
// text (the caller's, so that its storage is reused). False when it does not
// read as a descriptor.
bool readPresenceDatagram(const uint8_t* data, size_t length, std::string* text,
                          ConfigurationObjects::PresenceDescriptor* out);

// The application's bytes, nothing added.
bool buildRawDatagram(BlobPacket* packet, const uint8_t* data, size_t length);

}  // namespace GroupDatagrams
