/*
 * Converts group lines into datagrams and back. Writing goes from buildAdverts, which packs lines
 * into batches, through buildText, which adds the trailer lines and the digest, to buildDatagram,
 * which puts the binary header in front. Reading goes through parse: the header checks, then one
 * pass over the lines that feeds the digester and sorts them, and parseGroupLine once the digest
 * matches. Both directions must feed the digester the same bytes in the same order: the seed, then
 * each line without its line ending, the digest line left out.
 */
#include "shared/discovery/SapAdvert.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/crypto/Digests.h"
#include "shared/discovery/DiscoveryIds.h"
#include "shared/utils/BigEndian.h"
#include "shared/utils/Text.h"

namespace SapAdvert {

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kTimeLine[] = "t=0 0";
// The prefix without its NUL, 64 hex digits and CR LF: 15 + 64 + 2 = 81 bytes. buildAdverts
// reserves this room before the digest exists.
constexpr size_t kDigestLineSize = sizeof(kDigestPrefix) - 1 + 64 + 2;

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// Changes ASCII letters only, so the result does not depend on the host's locale.
std::string upperCased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// A decimal prefix, as atoi reads it, but without overflow: 0 when there is
// none, clamped to the int range.
int decimalPrefix(const std::string& token) {
  // strtoll stops at the first character that is no digit, so the "5," of the two-address form
  // reads as 5. A number too long even for long long saturates there, and the clamps below bring
  // it into the int range.
  const long long value = std::strtoll(token.c_str(), nullptr, 10);
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  if (value < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<int>(value);
}

void addText(Crypto::Digester& digester, const std::string& text) {
  digester.add(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The lines that every advert ends with, before the digest.
std::vector<std::string> trailerLines(const std::string& nodeId, const std::string& tool) {
  std::vector<std::string> lines{kTimeLine};
  if (!nodeId.empty()) {
    lines.push_back(kNodePrefix + nodeId);
  }
  if (!tool.empty()) {
    lines.push_back(kToolPrefix + tool);
  }
  return lines;
}

// Counts the CR LF that buildText puts after each line, hence the 2 extra bytes.
size_t textSize(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const std::string& line : lines) {
    size += line.size() + 2;
  }
  return size;
}

std::vector<std::string> splitLines(const uint8_t* text, size_t length) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Runs one step past the last byte so that a final line without a line ending is still
  // collected. Between the CR and the LF of a pair lies an empty piece, which the i > start test
  // drops along with blank lines.
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || text[i] == '\r' || text[i] == '\n') {
      if (i > start) {
        lines.emplace_back(reinterpret_cast<const char*>(text + start), i - start);
      }
      start = i + 1;
    }
  }
  return lines;
}

// The header checks in order; the first that fails names the refusal.
const char* headerRefusal(const uint8_t* data, size_t length) {
  if (length < 8) {
    return "inbound sap packet is too small";
  }
  const uint8_t flags = data[0];
  // The top three bits hold the version, 1 being 0x20. The five lower bits are tested one at a
  // time below, so only the exact byte 0x20 passes, which is what buildDatagram writes.
  if ((flags & 0xE0) != 0x20) {
    return "inbound sap packet has an invalid or unsupported version";
  }
  if ((flags & 0x10) != 0) {
    return "inbound sap packet has an invalid or unsupported address type";
  }
  if ((flags & 0x08) != 0) {
    return "inbound sap packet has an invalid or unsupported 'reserved' field";
  }
  if ((flags & 0x04) != 0) {
    return "inbound sap packet has an invalid or unsupported 'messageType' field";
  }
  if ((flags & 0x02) != 0) {
    return "inbound sap packet has an invalid or unsupported 'encrypted' field";
  }
  if ((flags & 0x01) != 0) {
    return "inbound sap packet has an invalid or unsupported 'compressed' field";
  }
  if (data[1] != 0) {
    return "inbound sap packet has an invalid or unsupported 'auth_len' field";
  }
  if (data[2] == 0 && data[3] == 0) {
    return "inbound sap packet has an invalid or unsupported 'hash' field";
  }
  // At least one byte of text must follow the header. The check has to precede the memcmp, which
  // reads up to byte 36.
  if (length <= kHeaderSize) {
    return "inbound sap packet failed size check #1";
  }
  // The comparison includes the NUL, so a longer type that merely starts with the same characters
  // fails.
  if (std::memcmp(data + 8, kMimeType, kMimeTypeSize) != 0) {
    return "inbound sap packet has an invalid or unsupported payload mime type";
  }
  return nullptr;
}

}  // namespace

std::string formatGroupLine(const std::string& id, int type, const std::string& rxAddress, int rxPort,
                            const std::string& txAddress, int txPort) {
  std::string line = kGroupPrefix + id + ' ' + std::to_string(type);
  if (rxAddress == txAddress && rxPort == txPort) {
    line += ' ' + rxAddress + ' ' + std::to_string(rxPort);
  } else {
    // The comma stays attached to the type token and decimalPrefix drops it on reading, so both
    // forms split into tokens at the same positions.
    line += ", " + rxAddress + ' ' + std::to_string(rxPort) + ' ' + txAddress + ' ' + std::to_string(txPort);
  }
  return line;
}

std::string buildText(const std::vector<std::string>& groupLines, const std::string& nodeId, const std::string& tool,
                      bool* digested) {
  std::vector<std::string> lines = groupLines;
  for (std::string& line : trailerLines(nodeId, tool)) {
    lines.push_back(std::move(line));
  }
  Crypto::Digester digester;
  bool ok = digester.open();
  if (ok) {
    addText(digester, kIntegritySeed);
  }
  std::string text;
  // The digest takes each line without its CR LF, which lets parse split at either character and
  // still arrive at the same digest.
  for (const std::string& line : lines) {
    if (ok) {
      addText(digester, line);
    }
    text += line;
    text += kLineEnd;
  }
  ok = ok && digester.finalize();
  if (ok) {
    // Upper case matters: parse compares the received digest text as it stands with its own
    // upper-cased one.
    text += kDigestPrefix + upperCased(digester.getDigestHexString()) + kLineEnd;
  }
  if (digested != nullptr) {
    *digested = ok;
  }
  return text;
}

std::vector<uint8_t> buildDatagram(const std::string& text, const std::string& sapAddress) {
  std::vector<uint8_t> datagram(kHeaderSize + text.size());
  uint16_t crc = Utils::crc16(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (crc == 0) {
    crc = 1;
  }
  datagram[0] = 0x20;
  datagram[1] = 0;
  BigEndian::putU16(datagram.data() + 2, crc);
  in_addr origin{};
  if (inet_pton(AF_INET, sapAddress.c_str(), &origin) != 1) {
    origin.s_addr = 0;
  }
  std::memcpy(datagram.data() + 4, &origin.s_addr, 4);  // already in network order
  std::memcpy(datagram.data() + 8, kMimeType, kMimeTypeSize);
  std::memcpy(datagram.data() + kHeaderSize, text.data(), text.size());
  return datagram;
}

std::vector<std::vector<uint8_t>> buildAdverts(const std::vector<std::string>& groupLines, const std::string& nodeId,
                                               const std::string& tool, const std::string& sapAddress,
                                               std::vector<std::string>* skipped) {
  // What an advert spends before any group line. With an empty node id and tool this is 37 + 7 +
  // 81 = 125 bytes, which leaves room for a single group line of up to 3969 characters and its CR
  // LF.
  const size_t fixed = kHeaderSize + textSize(trailerLines(nodeId, tool)) + kDigestLineSize;
  std::vector<std::vector<uint8_t>> adverts;
  std::vector<std::string> batch;
  size_t batchSize = fixed;
  // Emits the batch and starts the next one at the fixed size. An empty batch emits nothing, so a
  // run without usable group lines yields no adverts.
  const auto flush = [&]() {
    if (!batch.empty()) {
      adverts.push_back(buildDatagram(buildText(batch, nodeId, tool), sapAddress));
      batch.clear();
      batchSize = fixed;
    }
  };
  for (const std::string& line : groupLines) {
    const size_t size = line.size() + 2;
    // Measured against an otherwise empty advert. The current batch stays open, so later lines can
    // still join it.
    if (fixed + size > kMaxDatagramSize) {
      if (skipped != nullptr) {
        skipped->push_back(line);
      }
      continue;
    }
    if (batchSize + size > kMaxDatagramSize) {
      flush();
    }
    batch.push_back(line);
    batchSize += size;
  }
  // The loop flushes only when a further line would not fit, so the last batch is still waiting
  // here.
  flush();
  return adverts;
}

bool parseGroupLine(const std::string& line, ConfigurationObjects::HalvexDiscoveredGroup* group,
                    std::vector<std::string>* warnings) {
  // The line must start with kGroupPrefix, which parse has checked; substr throws for a line
  // shorter than the prefix.
  const std::string body = line.substr(std::strlen(kGroupPrefix));
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= body.size()) {
    const size_t space = body.find(' ', start);
    const size_t end = space == std::string::npos ? body.size() : space;
    if (end == start) {
      break;  // an empty token ends the list
    }
    tokens.push_back(body.substr(start, end - start));
    if (space == std::string::npos) {
      break;
    }
    start = space + 1;
  }
  if (tokens.size() > 6) {
    warnings->push_back("sap group advert extended beyond understood tokens [" + line + "]");
  }
  // Pads a short line with empty tokens, so that the indexing below holds and missing numbers read
  // as 0, and drops tokens past the sixth. A line with only id, type, address and port leaves the
  // transmit address empty, and the receive side is copied.
  tokens.resize(6);
  group->id = upperCased(tokens[0]);
  if (!DiscoveryIds::isAcceptableGroupId(group->id)) {
    warnings->push_back("sap group advert names an unacceptable group id [" + line + "]");
    return false;
  }
  group->type = decimalPrefix(tokens[1]);
  group->rx.address = tokens[2];
  group->rx.port = decimalPrefix(tokens[3]);
  group->tx.address = tokens[4];
  group->tx.port = decimalPrefix(tokens[5]);
  // Address and port are replaced together: a transmit address given with port 0 is dropped as
  // well.
  if (group->tx.address.empty() || group->tx.port == 0) {
    group->tx = group->rx;
  }
  return true;
}

Parsed_t parse(const uint8_t* data, size_t length) {
  Parsed_t parsed;
  // With length 0 headerRefusal returns at its size check and does not touch the null pointer.
  if (data == nullptr) {
    length = 0;
  }
  if (const char* refusal = headerRefusal(data, length)) {
    parsed.refusal = refusal;
    return parsed;
  }
  Crypto::Digester digester;
  if (!digester.open()) {
    parsed.refusal = "could not setup digester for sap/sdp advert";
    parsed.refusalIsError = true;
    return parsed;
  }
  addText(digester, kIntegritySeed);
  std::string digestText;
  std::vector<std::string> groupLines;
  for (const std::string& line : splitLines(data + kHeaderSize, length - kHeaderSize)) {
    const bool isDigest = startsWith(line, kDigestPrefix);
    if (!isDigest) {
      addText(digester, line);
    }
    // These lines have entered the digest above but carry nothing that the result keeps.
    if (startsWith(line, "t=") || startsWith(line, kToolPrefix)) {
      continue;
    }
    if (startsWith(line, kNodePrefix)) {
      parsed.nodeId = upperCased(line.substr(std::strlen(kNodePrefix)));
    } else if (isDigest) {
      digestText = line.substr(std::strlen(kDigestPrefix));
    } else if (startsWith(line, kGroupPrefix)) {
      groupLines.push_back(line);
    } else {
      parsed.warnings.push_back("cannot understand sap/sdp [" + line + "]");
    }
  }
  // Comes before the digest check, so an advert without a node line is dropped quietly even when
  // its digest is wrong.
  if (parsed.nodeId.empty()) {
    parsed.outcome = Parsed_t::kIgnored;
    return parsed;
  }
  if (!digester.finalize() || upperCased(digester.getDigestHexString()) != digestText) {
    parsed.refusal = "digest does not check out";
    return parsed;
  }
  // Group lines wait until the digest holds, so a refused advert yields neither groups nor
  // warnings about them.
  for (const std::string& line : groupLines) {
    ConfigurationObjects::HalvexDiscoveredGroup group;
    if (parseGroupLine(line, &group, &parsed.warnings)) {
      parsed.groups.push_back(std::move(group));
    }
  }
  parsed.outcome = Parsed_t::kAccepted;
  return parsed;
}

}  // namespace SapAdvert
