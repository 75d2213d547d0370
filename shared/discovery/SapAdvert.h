// SAP announcements carrying this system's group adverts: the writer, and
// the receive checks and parser, as functions over bytes.
//
// An advert is a SAP header (version 1, no authentication, IPv4 origin),
// the payload type "application/vnd.zentrivo.hap" and a text of CR LF lines:
// one "a=halvexgroup:" line per group, "t=0 0", the node and tool lines, and
// a SHA-256 digest over a seed every node holds and the other lines. The
// seed is the same built-in text on every node, so the digest only shows
// that the sender speaks this format: it authenticates nothing, and the
// engine only logs what it hears.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/Discovered.h"

namespace SapAdvert {

constexpr char kMimeType[] = "application/vnd.zentrivo.hap";
constexpr size_t kMimeTypeSize = sizeof(kMimeType);  // with its NUL: 29
constexpr size_t kHeaderSize = 8 + kMimeTypeSize;    // the text starts here: 37
// What a receiving connection takes whole; every advert stays within it.
constexpr size_t kMaxDatagramSize = 4096;
constexpr char kIntegritySeed[] = "Halvex group adverts integrity seed #1";
static_assert(sizeof(kIntegritySeed) == 39, "the seed is 38 characters");

constexpr char kGroupPrefix[] = "a=halvexgroup:";
constexpr char kNodePrefix[] = "a=halvexnode:";
constexpr char kToolPrefix[] = "a=tool:";
constexpr char kDigestPrefix[] = "a=halvexdigest:";

// "a=halvexgroup:<id> <type> <address> <port>" when receive and transmit
// address and port are equal (compared exactly), else
// "a=halvexgroup:<id> <type>, <rx address> <rx port> <tx address> <tx port>".
// Never cut, however long.
std::string formatGroupLine(const std::string& id, int type, const std::string& rxAddress, int rxPort,
                            const std::string& txAddress, int txPort);

// The text of one advert: the group lines, "t=0 0", the node and tool lines
// when not empty, and the digest line, each ended by CR LF. Without a digester
// the digest line is missing and *digested false.
std::string buildText(const std::vector<std::string>& groupLines, const std::string& nodeId, const std::string& tool,
                      bool* digested = nullptr);

// The datagram around a text: 0x20, 0, the text's CRC-16 high byte first (a
// CRC of 0 is sent as 1, since receivers refuse 0), the SAP address as IPv4
// (0.0.0.0 when it is no IPv4 literal), the payload type and its NUL, the text.
std::vector<uint8_t> buildDatagram(const std::string& text, const std::string& sapAddress);

// The adverts of one run: the group lines in order, as many per advert as
// fit within kMaxDatagramSize. A line that fits in no advert is left out and
// reported in *skipped.
std::vector<std::vector<uint8_t>> buildAdverts(const std::vector<std::string>& groupLines, const std::string& nodeId,
                                               const std::string& tool, const std::string& sapAddress,
                                               std::vector<std::string>* skipped = nullptr);

struct Parsed_t {
  enum Outcome_t {
    kAccepted,  // groups holds what the advert names (possibly nothing)
    kRefused,   // refusal says why (a warning; an error when refusalIsError)
    kIgnored,   // no node line: dropped without a word
  };
  Outcome_t outcome = kRefused;
  std::string refusal;
  bool refusalIsError = false;
  // Lines that were skipped or read in part, one message each.
  std::vector<std::string> warnings;
  std::string nodeId;  // upper case
  std::vector<ConfigurationObjects::HalvexDiscoveredGroup> groups;
};

// Checks the header in order (size, version, address type, reserved,
// message type, encryption, compression, authentication length, hash, size,
// payload type), then reads the text: CR and LF both end lines, the digest
// covers every line but the digest line. Group ids are upper-cased and must
// pass DiscoveryIds::isAcceptableGroupId.
Parsed_t parse(const uint8_t* data, size_t length);

// One group line's text after the prefix: tokens split at single spaces up
// to the first empty one; a type and ports are decimal prefixes; an empty
// transmit address or a transmit port of 0 takes the receive ones. False
// (with the warning) when the id is not acceptable; extra tokens only warn.
bool parseGroupLine(const std::string& line, ConfigurationObjects::HalvexDiscoveredGroup* group,
                    std::vector<std::string>* warnings);

}  // namespace SapAdvert
