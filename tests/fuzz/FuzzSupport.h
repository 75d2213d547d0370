// What the fuzz targets share: the fixed key of the raw target's receiver
// (the seed writer encrypts its seeds with it) and the readers a receiver
// runs over a datagram of each group kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/rtp/BlobDatagrams.h"
#include "engine/rtp/GroupDatagrams.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/config/BlobAndRtpHeader.h"
#include "shared/config/PresenceDescriptor.h"
#include "shared/crypto/Transformer.h"

namespace FuzzSupport {

inline const uint8_t* fixedKey() {
  static const uint8_t key[32] = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                  0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                  0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  return key;
}

// An audio group's receive order, as far as these parsers go: acceptance,
// transmit-begin notifications turned into header-only packets, blobs, and
// the talker header of what reaches a talker.
inline void readAsAudioGroup(const uint8_t* data, size_t size) {
  RtpUtils::RtpHeaderFields_t header;
  if (!RtpUtils::readHeader(data, size, &header)) {
    return;
  }
  BlobDatagrams::ReceivedBlob_t blob;
  if (BlobDatagrams::readAudioGroupBlob(data, size, &blob)) {
    RtpPacket notification;
    if (BlobDatagrams::isTransmitBeginBlob(data, size, 66) &&
        BlobDatagrams::readTransmitBeginData(blob.data, blob.length, &notification) == BlobDatagrams::tbAccepted) {
      RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t talker;
      RtpUtils::readHalvexHeader(notification.getBuffer(), notification.getSize(), &talker);
    }
    ConfigurationObjects::BlobInfo info;
    BlobDatagrams::describeBlob(blob, true, &info);
    return;
  }
  RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t talker;
  RtpUtils::readHalvexHeader(data, size, &talker);
  RtpUtils::isAliasEmpty(&talker.alias);
}

// A presence group: a blob, else a presence descriptor through the lenient
// document reader.
inline void readAsPresenceGroup(const uint8_t* data, size_t size) {
  BlobDatagrams::ReceivedBlob_t blob;
  if (BlobDatagrams::readPresenceGroupBlob(data, size, &blob)) {
    ConfigurationObjects::BlobInfo info;
    BlobDatagrams::describeBlob(blob, false, &info);
    return;
  }
  std::string text;
  ConfigurationObjects::PresenceDescriptor descriptor;
  GroupDatagrams::readPresenceDatagram(data, size, &text, &descriptor);
}

}  // namespace FuzzSupport
