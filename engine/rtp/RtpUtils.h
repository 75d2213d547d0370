// The RTP datagrams of audio groups as this system speaks them: the
// acceptance test every received datagram passes before anything else reads
// it, and the talker header (header extension profile 0x0778) that carries
// who is talking and how.
//
// Wire format (all fields big-endian):
//   fixed header   b0 = 0x80 (+0x10 with an extension; padding free and not
//                  interpreted on receipt, no CSRCs), b1 = marker | PT,
//                  b2-3 sequence, b4-7 timestamp, b8-11 SSRC
//   extension      b12-13 profile, b14-15 w (words), b16.. body, 4w bytes
//   talker header  +0 flags u16, +2 priority, +3 content bits, then without
//                  gaps: alias 16 B (0x01), node id 16 B (0x02), subchannel
//                  tag u16 (0x04), transmission id u32 (0x08); 1..11 words
//
// Threat model: every byte read here comes from the network (after a
// decryption that, without a MAC, proves nothing). Every length is checked
// before it is used; a talker header whose content bits announce more than
// its words hold is ignored as a whole, and the packet is still handled
// without one. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/utils/Text.h"

namespace RtpUtils {

constexpr size_t kFixedHeaderSize = 12;
constexpr uint16_t kTalkerHeaderProfile = 0x0778;
constexpr uint16_t kBlobHeaderProfile = 0x0779;
// All four fields: 4 + 16 + 16 + 2 + 4 bytes, 11 words.
constexpr size_t kMaxTalkerHeaderBytes = 42;
constexpr size_t kMaxTalkerHeaderWords = 11;

// Content bits: which optional fields follow the first word.
enum : uint8_t { kContentAlias = 0x01, kContentNodeId = 0x02, kContentSubchannelTag = 0x04, kContentTxId = 0x08 };

// Flag bits the system acts on; the rest are the application's.
enum : uint16_t {
  kFlagEndOfTransmission = 0x02,
  kFlagForgetTxId = 0x10,
  kFlagAliasSpecializer = 0x20,
  kFlagBeginningOfTransmission = 0x40,
};

// An empty alias: 16 spaces.
inline constexpr _HalvexAlias_t EMPTY_ALIAS_SPACES = {
    {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};

// The talker header as read; absent fields keep these values.
struct _ExtendedParsedHalvexRtpHeaderExtension_t {
  uint16_t flags = 0;
  uint8_t priority = 0;
  uint8_t content = 0;
  _HalvexAlias_t alias = EMPTY_ALIAS_SPACES;
  _HalvexNodeId_t nodeId{};
  uint16_t subchannelTag = 0;
  uint32_t txId = 0;
  uint8_t specializerPresent = 0;
  uint16_t specializer = 0;
};

// The fixed header's fields and the extension's framing of an accepted
// datagram.
struct RtpHeaderFields_t {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool hasExtension = false;
  uint16_t profile = 0;
  uint16_t extensionWords = 0;
  size_t headerLength = 0;  // where the payload starts
};

// Length at least 12, version 2 without CSRCs, and with the extension bit an
// extension that fits.
bool isAcceptableRtp(const uint8_t* data, size_t length);
// 12, or 16 + 4w with an extension; 0 for a datagram that is not acceptable.
size_t headerLength(const uint8_t* data, size_t length);
// False (out untouched) for a datagram that is not acceptable.
bool readHeader(const uint8_t* data, size_t length, RtpHeaderFields_t* out);

// Writes the talker header body to out (at least kMaxTalkerHeaderBytes) and
// returns its size before the padding to a whole word. Trailing spaces of
// the alias go on the wire as zero bytes; with kFlagAliasSpecializer the two
// bytes after the alias text's terminating zero carry the specializer.
size_t buildHalvexHeader(uint16_t flags, uint8_t priority, uint8_t content, uint8_t* out, const _HalvexAlias_t* alias,
                         const _HalvexNodeId_t* nodeId, uint16_t subchannelTag, uint32_t txId);

// True when the datagram is acceptable RTP with a talker header whose fields
// fit its words; out then holds it. Otherwise out holds the absent values.
bool readHalvexHeader(const uint8_t* data, size_t length, _ExtendedParsedHalvexRtpHeaderExtension_t* out);

// Null, a first byte of 0, or 16 spaces.
bool isAliasEmpty(const _HalvexAlias_t* alias);

}  // namespace RtpUtils
