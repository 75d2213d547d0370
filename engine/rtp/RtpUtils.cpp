#include "engine/rtp/RtpUtils.h"

#include <cstring>

#include "shared/utils/BigEndian.h"

namespace RtpUtils {

namespace {

constexpr size_t kAliasBytes = sizeof(_HalvexAlias_t);
constexpr size_t kNodeIdBytes = sizeof(_HalvexNodeId_t);

using BigEndian::getU16;
using BigEndian::getU32;
using BigEndian::putU16;
using BigEndian::putU32;

// Bytes of the fields that content bits announce, the first word included.
size_t announcedBytes(uint8_t content) {
  return 4 + ((content & kContentAlias) ? kAliasBytes : 0) + ((content & kContentNodeId) ? kNodeIdBytes : 0) +
         ((content & kContentSubchannelTag) ? 2 : 0) + ((content & kContentTxId) ? 4 : 0);
}

// The alias as it goes on the wire: trailing spaces (from the last byte back
// to the second) become zeros, then the text up to its first zero; with the
// specializer flag the two bytes after that zero are copied from the source.
void writeAlias(const _HalvexAlias_t& alias, bool withSpecializer, uint8_t* out) {
  char text[kAliasBytes];
  std::memcpy(text, alias.text, kAliasBytes);
  for (size_t i = kAliasBytes - 1; i >= 1 && text[i] == ' '; --i) {
    text[i] = '\0';
  }
  std::memset(out, 0, kAliasBytes);
  const void* end = std::memchr(text, '\0', kAliasBytes);
  const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : kAliasBytes;
  std::memcpy(out, text, length);
  if (withSpecializer) {
    const void* zero = std::memchr(alias.text, '\0', kAliasBytes);
    const size_t at = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - alias.text) : kAliasBytes;
    // A caller that sets the flag ends its text within 13 characters; one
    // that does not gets no specializer rather than bytes past the alias.
    if (at + 2 < kAliasBytes) {
      out[at + 1] = static_cast<uint8_t>(alias.text[at + 1]);
      out[at + 2] = static_cast<uint8_t>(alias.text[at + 2]);
    }
  }
}

// At the first zero byte: the specializer follows it, and the text ends there
// (the rest becomes spaces).
void readAlias(const uint8_t* in, _ExtendedParsedHalvexRtpHeaderExtension_t* out) {
  std::memcpy(out->alias.text, in, kAliasBytes);
  const void* zero = std::memchr(in, 0, kAliasBytes);
  if (zero == nullptr) {
    return;
  }
  const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - in);
  const uint16_t high = at + 1 < kAliasBytes ? in[at + 1] : 0;
  const uint16_t low = at + 2 < kAliasBytes ? in[at + 2] : 0;
  out->specializerPresent = 1;
  out->specializer = static_cast<uint16_t>((high << 8) | low);
  std::memset(out->alias.text + at, ' ', kAliasBytes - at);
}

}  // namespace

bool isAcceptableRtp(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kFixedHeaderSize || (data[0] & 0xCF) != 0x80) {
    return false;
  }
  return (data[0] & 0x10) == 0 || (length >= 16 && length >= 16 + 4 * static_cast<size_t>(getU16(data + 14)));
}

size_t headerLength(const uint8_t* data, size_t length) {
  if (!isAcceptableRtp(data, length)) {
    return 0;
  }
  return (data[0] & 0x10) != 0 ? 16 + 4 * static_cast<size_t>(getU16(data + 14)) : kFixedHeaderSize;
}

bool readHeader(const uint8_t* data, size_t length, RtpHeaderFields_t* out) {
  const size_t header = headerLength(data, length);
  if (header == 0 || out == nullptr) {
    return false;
  }
  out->payloadType = data[1] & 0x7F;
  out->marker = (data[1] & 0x80) != 0;
  out->sequence = getU16(data + 2);
  out->timestamp = getU32(data + 4);
  out->ssrc = getU32(data + 8);
  out->hasExtension = (data[0] & 0x10) != 0;
  out->profile = out->hasExtension ? getU16(data + 12) : 0;
  out->extensionWords = out->hasExtension ? getU16(data + 14) : 0;
  out->headerLength = header;
  return true;
}

size_t buildHalvexHeader(uint16_t flags, uint8_t priority, uint8_t content, uint8_t* out, const _HalvexAlias_t* alias,
                         const _HalvexNodeId_t* nodeId, uint16_t subchannelTag, uint32_t txId) {
  putU16(out, flags);
  out[2] = priority;
  out[3] = content;
  size_t at = 4;
  if (content & kContentAlias) {
    writeAlias(alias != nullptr ? *alias : EMPTY_ALIAS_SPACES, (flags & kFlagAliasSpecializer) != 0, out + at);
    at += kAliasBytes;
  }
  if (content & kContentNodeId) {
    if (nodeId != nullptr) {
      std::memcpy(out + at, nodeId->bytes, kNodeIdBytes);  // node ids travel in their own order
    } else {
      std::memset(out + at, 0, kNodeIdBytes);
    }
    at += kNodeIdBytes;
  }
  if (content & kContentSubchannelTag) {
    putU16(out + at, subchannelTag);
    at += 2;
  }
  if (content & kContentTxId) {
    putU32(out + at, txId);
    at += 4;
  }
  return at;
}

bool readHalvexHeader(const uint8_t* data, size_t length, _ExtendedParsedHalvexRtpHeaderExtension_t* out) {
  *out = _ExtendedParsedHalvexRtpHeaderExtension_t{};
  RtpHeaderFields_t header;
  if (!readHeader(data, length, &header) || !header.hasExtension || header.profile != kTalkerHeaderProfile ||
      header.extensionWords < 1 || header.extensionWords > kMaxTalkerHeaderWords) {
    return false;
  }
  const uint8_t* const body = data + 16;
  const size_t bodyBytes = 4 * static_cast<size_t>(header.extensionWords);
  uint8_t content = body[3];
  if (content == 0 && header.extensionWords > 4) {
    content = kContentAlias;  // the alias-only form of older senders
  }
  if (announcedBytes(content) > bodyBytes) {
    return false;  // a header that claims more than it holds is not trusted at all
  }
  out->flags = getU16(body);
  out->priority = body[2];
  out->content = content;
  size_t at = 4;
  if (content & kContentAlias) {
    readAlias(body + at, out);
    at += kAliasBytes;
  }
  if (content & kContentNodeId) {
    std::memcpy(out->nodeId.bytes, body + at, kNodeIdBytes);
    at += kNodeIdBytes;
  }
  if (content & kContentSubchannelTag) {
    out->subchannelTag = getU16(body + at);
    at += 2;
  }
  if (content & kContentTxId) {
    out->txId = getU32(body + at);
  }
  return true;
}

bool isAliasEmpty(const _HalvexAlias_t* alias) {
  return alias == nullptr || alias->text[0] == '\0' ||
         std::memcmp(alias->text, EMPTY_ALIAS_SPACES.text, sizeof(alias->text)) == 0;
}

}  // namespace RtpUtils
