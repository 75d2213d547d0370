/*
 * Checks the writing and reading of SAP multicast adverts that announce groups, and the rule for
 * acceptable group ids. The reference helpers build a datagram on their own, so the writer is
 * compared with independent bytes rather than with its own parser. Other tests build a valid
 * advert, change it or its text, and check the outcome, refusal, groups and warnings that come
 * back. In a datagram the digest covers the text lines, and the CRC covers the text with the
 * digest line in it, so the digest has to be made first.
 */
#include "shared/discovery/SapAdvert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/discovery/DiscoveryIds.h"

namespace {

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final xor),
// bit by bit, independent of the library's table.
uint16_t referenceCrc(const std::string& text) {
  uint16_t crc = 0xFFFF;
  for (const unsigned char byte : text) {
    // The byte enters at the high end because this CRC takes the most significant bit first.
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // The top bit is tested before the shift drops it. The shift is done in int, so the cast is
      // needed to cut the result back to 16 bits.
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Hashes the seed followed by the lines joined without their CRLF, and returns 64 upper-case hex
// digits. Callers must pass bare lines: a line that kept its CRLF would give another digest.
std::string referenceDigest(const std::vector<std::string>& lines) {
  std::string input = SapAdvert::kIntegritySeed;
  for (const std::string& line : lines) {
    input += line;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char byte : digest) {
    // The high half of the byte goes first, so 0xAF becomes "AF".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

// The whole datagram for these lines, built here byte by byte.
std::vector<uint8_t> referenceDatagram(const std::vector<std::string>& lines, const char* origin) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\r\n";
  }
  // The digest line is added after the digest is computed, so it does not cover itself, while the
  // CRC below covers this line too.
  text += "a=halvexdigest:" + referenceDigest(lines) + "\r\n";
  const uint16_t crc = referenceCrc(text);
  // 0x20 puts version 1 in the top three bits and leaves every flag clear; the 0 is auth_len. The
  // hash follows with its high byte first.
  std::vector<uint8_t> bytes{0x20, 0x00, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc & 0xFF)};
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, origin, &address), 1);
  // s_addr is already in network order, so its four bytes are copied as they lie, on any host.
  const auto* o = reinterpret_cast<const uint8_t*>(&address.s_addr);
  bytes.insert(bytes.end(), o, o + 4);
  // The type is 28 characters and its NUL makes 29. After the 8 header bytes the text therefore
  // starts at offset 37, which the receive tests below rely on.
  const char mime[] = "application/vnd.zentrivo.hap";
  bytes.insert(bytes.end(), mime, mime + sizeof(mime));  // with its NUL
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// Goes through the library's own writer, which adds the time, node, tool and digest lines to the
// group lines.
std::vector<uint8_t> advertOf(const std::vector<std::string>& groupLines, const std::string& node = "NODE-1") {
  return SapAdvert::buildDatagram(SapAdvert::buildText(groupLines, node, "Halvex Engine 0.1.0"), "224.2.127.254");
}

// Wraps the text exactly as given and adds no line, so a test can send texts that buildText would
// not write.
std::vector<uint8_t> rawAdvert(const std::string& text) {
  return SapAdvert::buildDatagram(text, "224.2.127.254");
}

// An advert of exactly these lines with a correct digest line.
std::string digestedText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\r\n";
  }
  return text + "a=halvexdigest:" + referenceDigest(lines) + "\r\n";
}

SapAdvert::Parsed_t parseBytes(const std::vector<uint8_t>& bytes) {
  return SapAdvert::parse(bytes.data(), bytes.size());
}

TEST(SapAdvert, WritesGoldenDatagramsInShortAndLongForm) {
  struct Case {
    const char* name;
    std::string groupLine;
    const char* expectedLine;
  };
  // Equal rx and tx give the short form with one address and port. When they differ, a comma
  // follows the type and both pairs are written.
  const Case cases[] = {
      {"rx equal to tx", SapAdvert::formatGroupLine("{G1}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000),
       "a=halvexgroup:{G1} 1 239.1.1.1 5000"},
      {"rx and tx differ", SapAdvert::formatGroupLine("{G1}", 1, "239.1.1.1", 5000, "239.1.1.2", 5000),
       "a=halvexgroup:{G1} 1, 239.1.1.1 5000 239.1.1.2 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.groupLine, c.expectedLine);
    bool digested = false;
    const std::string text = SapAdvert::buildText({c.groupLine}, "NODE-1", "Halvex Engine 0.1.0", &digested);
    EXPECT_TRUE(digested);
    const std::vector<uint8_t> datagram = SapAdvert::buildDatagram(text, "224.2.127.254");
    // The order matters, because both the digest and the CRC depend on it: group lines first, then
    // time, node and tool, with the digest line last.
    const std::vector<std::string> lines{c.expectedLine, "t=0 0", "a=halvexnode:NODE-1", "a=tool:Halvex Engine 0.1.0"};
    EXPECT_EQ(datagram, referenceDatagram(lines, "224.2.127.254"));
  }
}

TEST(SapAdvert, OriginIsTheSapAddressOrZero) {
  // Bytes 4 to 7 of the datagram hold the origin, after the flags, auth_len and the two hash
  // bytes.
  const auto originOf = [](const char* address) {
    const std::vector<uint8_t> datagram = SapAdvert::buildDatagram("t=0 0\r\n", address);
    return std::vector<uint8_t>(datagram.begin() + 4, datagram.begin() + 8);
  };
  EXPECT_EQ(originOf("224.2.127.254"), (std::vector<uint8_t>{224, 2, 127, 254}));
  // An IPv6 address, a host name and an empty string are not IPv4 literals. The datagram is still
  // built, with an origin of 0.0.0.0.
  for (const char* address : {"ff02::1", "sap.example", ""}) {
    EXPECT_EQ(originOf(address), std::vector<uint8_t>(4, 0)) << address;
  }
}

TEST(SapAdvert, ACrcOfZeroIsSentAsOneAndAccepted) {
  // Appending a message's CRC (high byte first) gives a text whose CRC is 0.
  std::string text = "t=0 0\r\n";
  const uint16_t crc = referenceCrc(text);
  text += static_cast<char>(crc >> 8);
  text += static_cast<char>(crc & 0xFF);
  ASSERT_EQ(referenceCrc(text), 0);
  const std::vector<uint8_t> datagram = rawAdvert(text);
  // The receiver refuses a hash of 0, so a text whose CRC really is 0 must be sent with 0x0001
  // instead.
  EXPECT_EQ(datagram[2], 0x00);
  EXPECT_EQ(datagram[3], 0x01);

  std::vector<uint8_t> advert = advertOf({"a=halvexgroup:G1 1 239.1.1.1 5000"});
  advert[2] = 0x00;
  advert[3] = 0x01;  // receivers never compare the hash with the text
  EXPECT_EQ(parseBytes(advert).outcome, SapAdvert::Parsed_t::kAccepted);
}

TEST(SapAdvert, ReceiveChecksRefuseWithTheirMessages) {
  using Mutation = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    const char* refusal;
  };
  // The first byte is 0x20 in a good advert. Changing it to 0x40 makes the version 2, and 0x30,
  // 0x28, 0x24, 0x22 and 0x21 each set one further bit, so one field is wrong at a time. A size of
  // 37 leaves the header and MIME type but no text. The byte at size - 3 is the last digest digit,
  // as CR and LF follow it.
  const Case cases[] = {
      {"seven bytes", [](auto& b) { b.resize(7); }, "inbound sap packet is too small"},
      {"version 2", [](auto& b) { b[0] = 0x40; }, "inbound sap packet has an invalid or unsupported version"},
      {"address type", [](auto& b) { b[0] = 0x30; },
       "inbound sap packet has an invalid or unsupported address type"},
      {"reserved", [](auto& b) { b[0] = 0x28; }, "inbound sap packet has an invalid or unsupported 'reserved' field"},
      {"message type", [](auto& b) { b[0] = 0x24; },
       "inbound sap packet has an invalid or unsupported 'messageType' field"},
      {"encrypted", [](auto& b) { b[0] = 0x22; },
       "inbound sap packet has an invalid or unsupported 'encrypted' field"},
      {"compressed", [](auto& b) { b[0] = 0x21; },
       "inbound sap packet has an invalid or unsupported 'compressed' field"},
      {"auth_len", [](auto& b) { b[1] = 1; }, "inbound sap packet has an invalid or unsupported 'auth_len' field"},
      {"hash 0", [](auto& b) { b[2] = b[3] = 0; }, "inbound sap packet has an invalid or unsupported 'hash' field"},
      {"no text", [](auto& b) { b.resize(37); }, "inbound sap packet failed size check #1"},
      {"other mime", [](auto& b) { b[8] = 'A'; },
       "inbound sap packet has an invalid or unsupported payload mime type"},
      {"mime without its NUL", [](auto& b) { b[36] = ' '; },
       "inbound sap packet has an invalid or unsupported payload mime type"},
      {"wrong digest", [](auto& b) { b[b.size() - 3] = b[b.size() - 3] == 'A' ? 'B' : 'A'; },
       "digest does not check out"},
      {"changed text",
       [](auto& b) {
         // 37 + 15 = 52 is the digit in G1. G2 would be just as acceptable an id, so only the
         // digest can tell that the text was changed.
         const size_t at = 37 + std::strlen("a=halvexgroup:G");
         b[at] = '2';
       },
       "digest does not check out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = advertOf({"a=halvexgroup:G1 1 239.1.1.1 5000"});
    // The advert must pass before it is changed, or a refusal would not prove that the mutation
    // caused it.
    ASSERT_EQ(parseBytes(bytes).outcome, SapAdvert::Parsed_t::kAccepted);
    c.mutate(bytes);
    const SapAdvert::Parsed_t parsed = parseBytes(bytes);
    EXPECT_EQ(parsed.outcome, SapAdvert::Parsed_t::kRefused);
    EXPECT_EQ(parsed.refusal, c.refusal);
    EXPECT_TRUE(parsed.groups.empty());
  }
  // A null pointer is refused as too small even when the length claims 100 bytes.
  EXPECT_EQ(SapAdvert::parse(nullptr, 100).refusal, "inbound sap packet is too small");
}

TEST(SapAdvert, ReadsTheTextOfAnAcceptedAdvert) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // the digest line is added unless noDigest
    bool noDigest;
    SapAdvert::Parsed_t::Outcome_t outcome;
    size_t groups;
    std::vector<std::string> warnings;
  };
  // A correct digest without a node line is kIgnored, not refused. A line that is not understood,
  // or a group with an unacceptable id, only adds a warning that quotes the line; the rest of the
  // advert still counts, so G2 survives the bad id before it. Tokens past the sixth are warned
  // about, but the group is kept.
  const Case cases[] = {
      {"no node line", {"a=halvexgroup:G1 1 239.1.1.1 5000", "t=0 0"}, false, SapAdvert::Parsed_t::kIgnored, 0, {}},
      {"no digest line", {"a=halvexgroup:G1 1 239.1.1.1 5000", "a=halvexnode:N"}, true,
       SapAdvert::Parsed_t::kRefused, 0, {}},
      {"unknown line",
       {"a=halvexgroup:G1 1 239.1.1.1 5000", "x=what", "a=halvexnode:N"},
       false,
       SapAdvert::Parsed_t::kAccepted,
       1,
       {"cannot understand sap/sdp [x=what]"}},
      {"seven tokens",
       {"a=halvexgroup:G1 1, 239.1.1.1 5000 239.1.1.2 5002 extra", "a=halvexnode:N"},
       false,
       SapAdvert::Parsed_t::kAccepted,
       1,
       {"sap group advert extended beyond understood tokens [a=halvexgroup:G1 1, 239.1.1.1 5000 239.1.1.2 5002 "
        "extra]"}},
      {"refused id",
       {"a=halvexgroup:../../etc 1 239.1.1.1 5000", "a=halvexgroup:G2 1 239.1.1.1 5000", "a=halvexnode:N"},
       false,
       SapAdvert::Parsed_t::kAccepted,
       1,
       {"sap group advert names an unacceptable group id [a=halvexgroup:../../etc 1 239.1.1.1 5000]"}},
      {"node and tool only", {"t=0 0", "a=halvexnode:N", "a=tool:x"}, false, SapAdvert::Parsed_t::kAccepted, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    if (c.noDigest) {
      for (const std::string& line : c.lines) {
        text += line + "\r\n";
      }
    } else {
      text = digestedText(c.lines);
    }
    const SapAdvert::Parsed_t parsed = parseBytes(rawAdvert(text));
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.groups.size(), c.groups);
    EXPECT_EQ(parsed.warnings, c.warnings);
    if (c.noDigest) {
      EXPECT_EQ(parsed.refusal, "digest does not check out");
    }
  }
}

TEST(SapAdvert, GroupLinesAndTheirDefaults) {
  struct Case {
    const char* line;
    const char* json;
  };
  const Case cases[] = {
      {"a=halvexgroup:g1 1 239.1.1.1 5000",
       R"({"id":"G1","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000},"type":1})"},
      {"a=halvexgroup:g1 3, 239.1.1.1 5000 239.1.1.2 0",
       R"({"id":"G1","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000},"type":3})"},
      {"a=halvexgroup:g1 2, 239.1.1.1 5000 239.1.1.2 6000",
       R"({"id":"G1","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.2","port":6000},"type":2})"},
      // Two spaces end the list: what follows is not read.
      {"a=halvexgroup:g1 1 239.1.1.1  5000",
       R"({"id":"G1","rx":{"address":"239.1.1.1","port":0},"tx":{"address":"239.1.1.1","port":0},"type":1})"},
      {"a=halvexgroup:g1 x 239.1.1.1 99999999999",
       R"({"id":"G1","rx":{"address":"239.1.1.1","port":2147483647},"tx":{"address":"239.1.1.1","port":2147483647},)"
       R"("type":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ConfigurationObjects::HalvexDiscoveredGroup group;
    std::vector<std::string> warnings;
    ASSERT_TRUE(SapAdvert::parseGroupLine(c.line, &group, &warnings));
    EXPECT_EQ(group.serialize(), c.json);
  }
}

TEST(SapAdvert, WriterAndParserAgreeAndLongLinesStayWhole) {
  const std::string v6Rx = "ff15:1234:5678:9abc:def0:1234:5678:9abc";
  const std::string v6Tx = "ff15:1234:5678:9abc:def0:1234:5678:9abd";
  const std::string guid = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
  const std::vector<std::string> lines{
      SapAdvert::formatGroupLine("group.one", 1, "239.1.1.1", 5000, "239.1.1.1", 5000),
      SapAdvert::formatGroupLine(guid, 1, v6Rx, 65535, v6Tx, 65534),
  };
  // Guards the premise of the test: this line is 147 characters, from a 38-character id and two
  // 39-character addresses.
  ASSERT_GT(lines[1].size(), 127u);
  const SapAdvert::Parsed_t parsed = parseBytes(advertOf(lines, "node-a"));
  ASSERT_EQ(parsed.outcome, SapAdvert::Parsed_t::kAccepted);
  // Node ids are upper-cased like group ids, while the IPv6 addresses checked below keep their
  // lower case.
  EXPECT_EQ(parsed.nodeId, "NODE-A");
  ASSERT_EQ(parsed.groups.size(), 2u);
  EXPECT_EQ(parsed.groups[0].serialize(),
            R"({"id":"GROUP.ONE","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000},)"
            R"("type":1})");
  EXPECT_EQ(parsed.groups[1].id, guid);
  EXPECT_EQ(parsed.groups[1].rx.address, v6Rx);
  EXPECT_EQ(parsed.groups[1].rx.port, 65535);
  EXPECT_EQ(parsed.groups[1].tx.address, v6Tx);
  EXPECT_EQ(parsed.groups[1].tx.port, 65534);
}

TEST(SapAdvert, LinesOfOneRunSpreadOverAdvertsWithinTheDatagramLimit) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back(SapAdvert::formatGroupLine("group-" + std::to_string(i), 1, "239.1.1.1", 5000 + i, "239.1.2.1",
                                               6000 + i));
  }
  lines.push_back("a=halvexgroup:" + std::string(5000, 'x'));  // fits in no advert
  std::vector<std::string> skipped;
  const auto adverts = SapAdvert::buildAdverts(lines, "N", "T", "224.2.127.254", &skipped);
  ASSERT_GT(adverts.size(), 1u);
  EXPECT_EQ(skipped.size(), 1u);
  size_t groups = 0;
  for (const auto& advert : adverts) {
    EXPECT_LE(advert.size(), SapAdvert::kMaxDatagramSize);
    // Each advert must parse by itself, so each needs its own node and digest lines besides its
    // share of the groups.
    const SapAdvert::Parsed_t parsed = parseBytes(advert);
    ASSERT_EQ(parsed.outcome, SapAdvert::Parsed_t::kAccepted);
    for (const auto& group : parsed.groups) {
      // The counter runs on from one advert to the next, so a lost, repeated or reordered group
      // shows up here as a wrong id.
      EXPECT_EQ(group.id, "GROUP-" + std::to_string(groups));
      ++groups;
    }
  }
  EXPECT_EQ(groups, 200u);
}

TEST(DiscoveryIds, AcceptsGuidsAndPlainSafeTextOnly) {
  struct Case {
    const char* id;
    bool acceptable;
  };
  // Braces are allowed only as a pair around a GUID, so {g1} and a GUID with one brace fail, as
  // does a braced one with a g among its digits. Dots are fine inside a name, but "." and ".." are
  // refused.
  const Case cases[] = {
      {"{12345678-9abc-DEF0-1234-56789abcdef0}", true},
      {"12345678-9abc-DEF0-1234-56789abcdef0", true},
      {"group_1.a-b", true},
      {"G", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a b", false},
      {"{g1}", false},
      {"{12345678-9abc-DEF0-1234-56789abcdef0", false},
      {"{12345678-9abc-DEF0-1234-56789abcdeg0}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiscoveryIds::isAcceptableGroupId(c.id), c.acceptable) << c.id;
  }
  EXPECT_TRUE(DiscoveryIds::isAcceptableGroupId(std::string(64, 'a')));
  EXPECT_FALSE(DiscoveryIds::isAcceptableGroupId(std::string(65, 'a')));
  // The explicit length keeps the NUL and the b. Without it the string would end at "a", and the
  // check would see a plain one-letter id.
  EXPECT_FALSE(DiscoveryIds::isAcceptableGroupId(std::string("a\0b", 3)));
}

}  // namespace
