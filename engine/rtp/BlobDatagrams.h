// Blobs: application data for every node or for one, behind a 35-byte blob
// header that travels in two carriers, and the transmit-begin notification
// that audio groups send as a blob.
//
// Wire format (big-endian):
//   blob header      +0 version 1, +1 0, +2 blob payload type (low 8 bits),
//                    +3 source node id 16 B, +19 target node id 16 B (all
//                    zeros: every node)
//   audio group      RTP with extension 0x0779 of 9 words: the blob header
//                    and one zero byte; the data from byte 52
//   presence group   the blob header, then the data
//   transmit-begin   an audio-group blob of payload type 42 whose data is
//   notification     +0 00 01, +2 n + 6, +4 SSRC u32, +8 RTP payload type u16,
//                    +10 the talker header body with flag 0x40, n <= 42
//
// Threat model: readers take outside bytes; each checks the length of what
// it reads, and a notification outside 11..52 bytes is refused. Pure
// functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/config/BlobAndRtpHeader.h"
#include "shared/utils/Text.h"

class BlobPacket;
class RtpPacket;

namespace BlobDatagrams {

constexpr size_t kBlobHeaderSize = 35;
constexpr uint8_t kBlobHeaderVersion = 1;
constexpr uint16_t kAudioBlobExtensionWords = 9;
// 12 bytes of RTP header, 4 of extension header, 36 of body.
constexpr size_t kAudioBlobDataOffset = 52;
constexpr uint8_t kTransmitBeginPayloadType = 42;  // '*'
constexpr size_t kTransmitBeginPrefix = 10;
constexpr size_t kMinTransmitBegin = 11;
constexpr size_t kMaxTransmitBegin = 52;

struct BlobHeader_t {
  uint8_t payloadType = 0;
  _HalvexNodeId_t source{};
  _HalvexNodeId_t target{};  // all zeros: every node
};

// A blob as received: its header, its data (pointing into the datagram)
// and, on audio groups, the RTP fields of its carrier.
struct ReceivedBlob_t {
  BlobHeader_t header;
  const uint8_t* data = nullptr;
  size_t length = 0;
  ConfigurationObjects::RtpHeader rtpHeader;
};

// The 35 header bytes.
void writeBlobHeader(const BlobHeader_t& header, uint8_t* out);

// The header of a blob that info describes, sent by self. False when the
// target is neither empty nor a node id: a blob meant for one node must not
// go to every node.
bool blobHeaderFor(const ConfigurationObjects::BlobInfo& info, const _HalvexNodeId_t& self, BlobHeader_t* out);

// The audio-group datagram, its RTP fields from rtpHeader; false when its
// payload type is below 0.
bool buildAudioGroupBlob(RtpPacket* packet, const BlobHeader_t& header,
                         const ConfigurationObjects::RtpHeader& rtpHeader, const uint8_t* data, size_t length);
// The presence-group datagram.
bool buildPresenceGroupBlob(BlobPacket* packet, const BlobHeader_t& header, const uint8_t* data, size_t length);

// An audio-group datagram is a blob when it is acceptable RTP with an
// extension of profile 0x0779 and 9 words whose first byte is 1.
bool readAudioGroupBlob(const uint8_t* datagram, size_t length, ReceivedBlob_t* out);
// A presence-group datagram is a blob when it holds a whole header and its
// first byte is 1; anything else is a presence descriptor.
bool readPresenceGroupBlob(const uint8_t* datagram, size_t length, ReceivedBlob_t* out);

// Meant for self: the null target (every node) or self's id.
bool isForNode(const BlobHeader_t& header, const _HalvexNodeId_t& self);
// What receivers report: size, node ids as GUID text, payload type and, on
// audio groups, the carrier's RTP fields.
void describeBlob(const ReceivedBlob_t& blob, bool audioGroup, ConfigurationObjects::BlobInfo* info);

// The notification's blob data (out holds kMaxTransmitBegin bytes); its
// length, or 0 for a talker header of 0 or more than 42 bytes.
size_t writeTransmitBeginData(uint32_t ssrc, uint16_t payloadType, const uint8_t* talkerHeader,
                              size_t talkerHeaderLength, uint8_t* out);
// The whole notification datagram: RTP payload type blobRtpPayloadType,
// marker 0, sequence, timestamp and SSRC 0, target every node.
bool buildTransmitBeginNotification(RtpPacket* packet, uint8_t blobRtpPayloadType, const _HalvexNodeId_t& self,
                                    uint32_t ssrc, uint16_t payloadType, const uint8_t* talkerHeader,
                                    size_t talkerHeaderLength);

// Whether an audio-group blob carries a notification: its datagram's payload
// type is the group's blob payload type and its blob payload type 42.
bool isTransmitBeginBlob(const uint8_t* datagram, size_t length, uint8_t blobRtpPayloadType);

enum TransmitBeginRead_t : int {
  tbNotANotification = 0,  // fewer than 4 bytes, or not beginning 00 01: the blob stays as it is
  tbRefused = 1,           // a notification outside 11..52 bytes: drop the datagram
  tbAccepted = 2,          // out holds the header-only RTP packet it stands for
};
// Reads a notification's blob data into the header-only RTP packet the
// receiver handles in its place: that payload type, marker set, that SSRC,
// sequence 0, timestamp 0, and the talker header of bytes 10 on.
TransmitBeginRead_t readTransmitBeginData(const uint8_t* data, size_t length, RtpPacket* out);

}  // namespace BlobDatagrams
