// A Cistech gateway's mDNS announcement of one talk group (the service
// gv1._roip._tcp.local), read as a function over bytes, and the talk-group
// asset it becomes.
//
// Threads: any; it keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/config/Group.h"

namespace CistechAnnouncement {

// The longest token read; a longer one refuses the announcement.
constexpr size_t kMaxTokenLength = 63;

struct Announcement_t {
  std::string name;
  std::string address;
  std::string port;
};

enum Outcome_t {
  kRead,
  kNoSignature,  // not the gateway's service, or too short
  kBadToken,     // a token too long, or not ended within the datagram
};

// The signature after the DNS header, then from byte 46 three tokens, each
// ended by NUL, '"' or '-': name, address, port.
Outcome_t parse(const uint8_t* data, size_t length, Announcement_t* announcement);

// The MD5 (upper-case hex) of "name|address|port@sender".
std::string assetId(const Announcement_t& announcement, const std::string& senderIpv4);

// An audio group on the announced address and port, named by the asset id,
// sent in G.711 mu-law 20 ms frames, with its RTCP presence one port up.
// `source` is the product's reverse-domain id followed by ".corsano.cistech".
ConfigurationObjects::TalkgroupAsset makeAsset(const Announcement_t& announcement, const std::string& id);

}  // namespace CistechAnnouncement
