/*
 * Writes and reads blobs byte by byte at fixed offsets. On the sending side blobHeaderFor() turns
 * a description into a header, and the two build functions put it with the data into an RTP
 * extension or at the front of a plain packet. On the receiving side the matching readers check
 * the datagram first and then hand out a view into it without copying the data. The transmit-begin
 * functions are layered on the audio-group pair: a notification is a blob whose data can be turned
 * back into a header-only RTP packet.
 */
#include "engine/rtp/BlobDatagrams.h"

#include <cstring>

#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/utils/BigEndian.h"

namespace BlobDatagrams {

namespace {

constexpr size_t kNodeIdBytes = sizeof(_HalvexNodeId_t);

using BigEndian::getU16;
using BigEndian::getU32;
using BigEndian::putU16;
using BigEndian::putU32;

// Fixed header and header; the caller has checked the length.
void readHeaderBytes(const uint8_t* in, BlobHeader_t* out) {
  // Bytes 0 and 1 are not looked at here; both readers have compared the version at byte 0 before
  // they call this.
  out->payloadType = in[2];
  std::memcpy(out->source.bytes, in + 3, kNodeIdBytes);
  std::memcpy(out->target.bytes, in + 3 + kNodeIdBytes, kNodeIdBytes);
}

}  // namespace

void writeBlobHeader(const BlobHeader_t& header, uint8_t* out) {
  out[0] = kBlobHeaderVersion;
  out[1] = 0;
  out[2] = header.payloadType;
  std::memcpy(out + 3, header.source.bytes, kNodeIdBytes);
  std::memcpy(out + 3 + kNodeIdBytes, header.target.bytes, kNodeIdBytes);
}

// An empty target keeps the zeros written just before and so addresses every node. On false, out
// has been partly filled and must not be sent.
bool blobHeaderFor(const ConfigurationObjects::BlobInfo& info, const _HalvexNodeId_t& self, BlobHeader_t* out) {
  // The low 8 bits are what the wire has room for: 298 goes out as 42.
  out->payloadType = static_cast<uint8_t>(info.payloadType & 0xFF);
  out->source = self;
  out->target = _HalvexNodeId_t{};
  return info.target.empty() || Utils::nodeIdFromString(info.target.c_str(), &out->target);
}

bool buildAudioGroupBlob(RtpPacket* packet, const BlobHeader_t& header,
                         const ConfigurationObjects::RtpHeader& rtpHeader, const uint8_t* data, size_t length) {
  if (packet == nullptr || rtpHeader.pt < 0) {
    return false;
  }
  uint8_t body[kBlobHeaderSize];
  writeBlobHeader(header, body);
  // The 35 header bytes do not fill whole 32-bit words, hence the extension of 9 words, 36 bytes.
  // The skeleton lays out body and data first, then buildHeader() writes the RTP fields for the
  // same body.
  packet->buildSkeleton(body, sizeof(body), data, length);
  return packet->buildHeader(static_cast<uint16_t>(rtpHeader.pt), rtpHeader.marker, rtpHeader.ssrc, rtpHeader.seq,
                             rtpHeader.ts, body, sizeof(body), RtpUtils::kBlobHeaderProfile);
}

bool buildPresenceGroupBlob(BlobPacket* packet, const BlobHeader_t& header, const uint8_t* data, size_t length) {
  // Null data is accepted with a length of 0, which gives a blob of just its header.
  if (packet == nullptr || (data == nullptr && length > 0)) {
    return false;
  }
  uint8_t* const out = packet->prepareForWrite(kBlobHeaderSize + length);
  writeBlobHeader(header, out);
  if (length > 0) {
    std::memcpy(out + kBlobHeaderSize, data, length);
  }
  return true;
}

bool readAudioGroupBlob(const uint8_t* datagram, size_t length, ReceivedBlob_t* out) {
  RtpUtils::RtpHeaderFields_t rtp;
  // The order of the tests matters: byte 16, the first after 12 bytes of RTP header and 4 of
  // extension header, is read last, once the header has been accepted and its extension is known
  // to have 9 words.
  if (!RtpUtils::readHeader(datagram, length, &rtp) || !rtp.hasExtension ||
      rtp.profile != RtpUtils::kBlobHeaderProfile || rtp.extensionWords != kAudioBlobExtensionWords ||
      datagram[16] != kBlobHeaderVersion) {
    return false;
  }
  readHeaderBytes(datagram + 16, &out->header);
  // Points into the caller's datagram, which must outlive out.
  out->data = datagram + rtp.headerLength;
  out->length = length - rtp.headerLength;
  out->rtpHeader.pt = rtp.payloadType;
  out->rtpHeader.marker = rtp.marker;
  out->rtpHeader.seq = rtp.sequence;
  out->rtpHeader.ts = rtp.timestamp;
  out->rtpHeader.ssrc = rtp.ssrc;
  return true;
}

bool readPresenceGroupBlob(const uint8_t* datagram, size_t length, ReceivedBlob_t* out) {
  if (datagram == nullptr || length < kBlobHeaderSize || datagram[0] != kBlobHeaderVersion) {
    return false;
  }
  readHeaderBytes(datagram, &out->header);
  out->data = datagram + kBlobHeaderSize;
  out->length = length - kBlobHeaderSize;
  // Set back to defaults, so that a reused out does not keep the RTP fields of an earlier
  // audio-group blob.
  out->rtpHeader = ConfigurationObjects::RtpHeader();
  return true;
}

bool isForNode(const BlobHeader_t& header, const _HalvexNodeId_t& self) {
  return Utils::isNullNodeId(&header.target) || std::memcmp(header.target.bytes, self.bytes, kNodeIdBytes) == 0;
}

void describeBlob(const ReceivedBlob_t& blob, bool audioGroup, ConfigurationObjects::BlobInfo* info) {
  // Cleared first, because the carrier's RTP fields are filled in for audio groups alone.
  info->clear();
  info->size = blob.length;
  Utils::stringFromNodeId(&blob.header.source, &info->source);
  Utils::stringFromNodeId(&blob.header.target, &info->target);
  info->payloadType = blob.header.payloadType;
  if (audioGroup) {
    info->rtpHeader = blob.rtpHeader;
  }
}

size_t writeTransmitBeginData(uint32_t ssrc, uint16_t payloadType, const uint8_t* talkerHeader,
                              size_t talkerHeaderLength, uint8_t* out) {
  if (talkerHeader == nullptr || talkerHeaderLength == 0 || talkerHeaderLength > RtpUtils::kMaxTalkerHeaderBytes) {
    return 0;
  }
  putU16(out, 1);
  // The length field counts what follows it: 4 bytes of SSRC, 2 of payload type and the talker
  // header. A talker header of 12 bytes gives 18 here and 22 bytes in all; the largest, 42 bytes,
  // gives 48 and 52, just what kMaxTransmitBegin allows.
  putU16(out + 2, static_cast<uint16_t>(talkerHeaderLength + 6));
  putU32(out + 4, ssrc);
  putU16(out + 8, payloadType);
  std::memcpy(out + kTransmitBeginPrefix, talkerHeader, talkerHeaderLength);
  return kTransmitBeginPrefix + talkerHeaderLength;
}

bool buildTransmitBeginNotification(RtpPacket* packet, uint8_t blobRtpPayloadType, const _HalvexNodeId_t& self,
                                    uint32_t ssrc, uint16_t payloadType, const uint8_t* talkerHeader,
                                    size_t talkerHeaderLength) {
  uint8_t data[kMaxTransmitBegin];
  const size_t length = writeTransmitBeginData(ssrc, payloadType, talkerHeader, talkerHeaderLength, data);
  // A talker header of unusable size ends here, before the packet is touched.
  if (length == 0) {
    return false;
  }
  // The target is left at its zeros, so the notification goes to every node.
  BlobHeader_t header;
  header.payloadType = kTransmitBeginPayloadType;
  header.source = self;
  ConfigurationObjects::RtpHeader rtp;
  rtp.pt = blobRtpPayloadType;
  return buildAudioGroupBlob(packet, header, rtp, data, length);
}

bool isTransmitBeginBlob(const uint8_t* datagram, size_t length, uint8_t blobRtpPayloadType) {
  ReceivedBlob_t blob;
  return readAudioGroupBlob(datagram, length, &blob) && blob.rtpHeader.pt == blobRtpPayloadType &&
         blob.header.payloadType == kTransmitBeginPayloadType;
}

TransmitBeginRead_t readTransmitBeginData(const uint8_t* data, size_t length, RtpPacket* out) {
  // Tested before the size limits, so that an ordinary blob is passed on as it is and not refused
  // for its length.
  if (data == nullptr || length < 4 || getU16(data) != 1) {
    return tbNotANotification;
  }
  if (length < kMinTransmitBegin || length > kMaxTransmitBegin || out == nullptr) {
    return tbRefused;
  }
  const uint32_t ssrc = getU32(data + 4);
  const uint16_t payloadType = getU16(data + 8);
  const uint8_t* const talkerHeader = data + kTransmitBeginPrefix;
  // At least 1 and at most 42 bytes after the check above; a notification of 22 bytes leaves 12.
  const size_t talkerHeaderLength = length - kTransmitBeginPrefix;
  // Null data of length 0 makes the packet header-only, so the receiver updates the talker's state
  // from it and finds no audio to decode.
  out->buildSkeleton(talkerHeader, talkerHeaderLength, nullptr, 0);
  out->buildHeader(payloadType, true, ssrc, 0, 0, talkerHeader, talkerHeaderLength, RtpUtils::kTalkerHeaderProfile);
  return tbAccepted;
}

}  // namespace BlobDatagrams
