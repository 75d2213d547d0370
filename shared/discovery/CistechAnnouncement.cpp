/*
 * Recognises a discovery datagram by a fixed byte sequence, reads three text tokens from it and
 * turns them into an audio talkgroup. A caller runs parse first, derives an id from the result and
 * the sender with assetId, and hands both to makeAsset. The functions keep no state between calls.
 */
#include "shared/discovery/CistechAnnouncement.h"

#include <cstdlib>
#include <cstring>

#include "shared/crypto/Digests.h"

namespace CistechAnnouncement {

namespace {

// Covers the signature, which ends at byte 33, but not the tokens: a datagram of 34 to 46 bytes
// passes this test and then fails in readToken as kBadToken.
constexpr size_t kMinimumLength = 34;
constexpr size_t kSignatureOffset = 13;
constexpr uint8_t kSignature[] = {0x67, 0x76, 0x31, 0x05, 0x5F, 0x72, 0x6F, 0x69, 0x70, 0x04,
                                  0x5F, 0x74, 0x63, 0x70, 0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C};
constexpr size_t kTokensOffset = 46;
constexpr char kSource[] = "org.halvex.corsano.cistech";

bool endsToken(uint8_t byte) { return byte == 0 || byte == '"' || byte == '-'; }

// The token at *at, which moves past its end byte; false when it is too long
// or the datagram ends first.
bool readToken(const uint8_t* data, size_t length, size_t* at, std::string* token) {
  size_t end = *at;
  while (end < length && !endsToken(data[end])) {
    // A token of exactly kMaxTokenLength bytes is still accepted if an end byte follows it. An end
    // byte straight away gives an empty token.
    if (end - *at >= kMaxTokenLength) {
      return false;
    }
    ++end;
  }
  if (end >= length) {
    return false;
  }
  token->assign(reinterpret_cast<const char*>(data + *at), end - *at);
  *at = end + 1;
  return true;
}

}  // namespace

Outcome_t parse(const uint8_t* data, size_t length, Announcement_t* announcement) {
  if (data == nullptr || length < kMinimumLength ||
      std::memcmp(data + kSignatureOffset, kSignature, sizeof(kSignature)) != 0) {
    return kNoSignature;
  }
  // Filled locally, so the caller's announcement stays unchanged unless all three tokens are read.
  Announcement_t read;
  size_t at = kTokensOffset;
  if (!readToken(data, length, &at, &read.name) || !readToken(data, length, &at, &read.address) ||
      !readToken(data, length, &at, &read.port)) {
    return kBadToken;
  }
  *announcement = std::move(read);
  return kRead;
}

// The sender is part of the hashed text, so equal announcements from two senders get different
// ids, while a repeat from one sender keeps its id.
std::string assetId(const Announcement_t& announcement, const std::string& senderIpv4) {
  const std::string text =
      announcement.name + "|" + announcement.address + "|" + announcement.port + "@" + senderIpv4;
  return Crypto::md5Digest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

ConfigurationObjects::TalkgroupAsset makeAsset(const Announcement_t& announcement, const std::string& id) {
  ConfigurationObjects::TalkgroupAsset asset;
  asset.id = id;
  ConfigurationObjects::Group& group = asset.group;
  group.clear();
  group.type = ConfigurationObjects::Group::gtAudio;
  group.id = id;
  group.name = announcement.name;
  group.source = kSource;
  const int port = std::atoi(announcement.port.c_str());
  group.rx.address = announcement.address;
  group.rx.port = port;
  // Copied only once rx is complete, so the group sends to the address and port it listens on.
  group.tx = group.rx;
  group.rtcpPresenceRx.address = announcement.address;
  // RTCP conventionally uses the port after the RTP one: 5004 for audio gives 5005 here.
  group.rtcpPresenceRx.port = port + 1;
  group.txAudio.encoder = ConfigurationObjects::TxAudio::ctG711ulaw;
  group.txAudio.framingMs = 20;
  return asset;
}

}  // namespace CistechAnnouncement
