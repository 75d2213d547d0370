// RTP datagrams and the talker header against their golden bytes, both ways:
// what the builders write, and what the readers make of those bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "support/RtpGoldenVectors.h"

namespace {

using RtpGoldenVectors::Bytes;
namespace G = RtpGoldenVectors;

// Copies exactly getSize() bytes out of the packet, so comparing the result with a golden vector
// checks length and content together.
Bytes bytesOf(RtpPacket& packet) { return Bytes(packet.getBuffer(), packet.getBuffer() + packet.getSize()); }

// Copies a fixed 16 bytes instead of stopping at a zero, because some aliases here carry a zero in
// the middle with specializer bytes behind it. The literal passed in must therefore hold at least
// 16 characters.
_HalvexAlias_t aliasOf(const char* text16) {
  _HalvexAlias_t alias;
  std::memcpy(alias.text, text16, 16);
  return alias;
}

_HalvexNodeId_t goldenNodeId() {
  _HalvexNodeId_t id;
  const Bytes bytes = G::nodeId();
  std::memcpy(id.bytes, bytes.data(), 16);
  return id;
}

// The skeleton comes first because it fixes the sizes and places the payload; buildHeader then
// fills in the front and refuses a header larger than the skeleton left room for. The arguments
// are payload type 111, marker set, SSRC 0x11223344, sequence 0x5566 and timestamp 0x778899AA, the
// same values the golden datagrams carry.
Bytes build(const Bytes& body, const Bytes& payload, uint16_t profile = RtpUtils::kTalkerHeaderProfile) {
  RtpPacket packet;
  packet.buildSkeleton(body.data(), body.size(), payload.data(), payload.size());
  EXPECT_TRUE(packet.buildHeader(111, true, 0x11223344, 0x5566, 0x778899AA, body.data(), body.size(), profile));
  return bytesOf(packet);
}

TEST(RtpGolden, PacketsBuildToTheirBytes) {
  // With an empty body the result is the plain 12-byte header and payload, even though a profile
  // is passed: no empty extension may appear.
  EXPECT_EQ(build({}, G::text("AB")), G::plainVoice());
  EXPECT_EQ(build(G::contentZeroBody(), G::text("voice")),
            G::withExtension(0x0778, G::contentZeroBody(), G::text("voice")));
  EXPECT_EQ(build(G::trailerBody(), {}), G::withExtension(0x0778, G::trailerBody()));
  // A 35-byte body takes a 40-byte extension area of 9 words and one zero byte.
  const Bytes body35(35, 0xAB);
  // The area is the extension's own 4-byte header plus the body rounded up to whole words: 35
  // becomes 36, and 36 + 4 gives 40.
  const Bytes blob = build(body35, G::text("x"), RtpUtils::kBlobHeaderProfile);
  ASSERT_EQ(blob.size(), 12u + 40u + 1u);
  // Profile and word count are both big-endian, and the count leaves out the extension's own four
  // bytes, hence 9 and not 10.
  EXPECT_EQ(Bytes(blob.begin() + 12, blob.begin() + 16), (Bytes{0x07, 0x79, 0x00, 0x09}));
  // The body starts at 16 and ends at index 50, so index 51 is the padding byte and the payload
  // begins at 52.
  EXPECT_EQ(blob[16 + 35], 0x00);
  EXPECT_EQ(blob[52], 'x');
}

// Each talker header: the builder's arguments, the bytes, and what the reader
// gives back.
struct TalkerCase {
  const char* name;
  uint16_t flags;
  uint8_t priority;
  uint8_t content;
  // Null makes the test hand the builder EMPTY_ALIAS_SPACES. A non-null value needs its full 16
  // bytes, since aliasOf copies that many.
  const char* alias;  // 16 bytes, or null
  bool withNodeId;
  uint16_t tag;
  uint32_t txId;
  Bytes body;
  // Read back:
  const char* readAlias;
  // Present and zero are different answers: an alias padded with spaces reads back as 1 with
  // specializer 0, while one that fills its 16 bytes has no room for a terminating zero and reads
  // back as 0.
  uint8_t specializerPresent;
  uint16_t specializer;
};

// Content 0x0F is the largest header: 4 leading bytes, 16 of alias, 16 of node id, 2 of tag and 4
// of txId make 42. Fields whose bit is clear are expected back as zeros, or as 16 spaces for the
// alias.
std::vector<TalkerCase> talkerCases() {
  return {
      {"content 0", 0x1234, 7, 0, nullptr, false, 0, 0, G::contentZeroBody(), "                ", 0, 0},
      {"trailer", 0x0002, 0, 0, nullptr, false, 0, 0, G::trailerBody(), "                ", 0, 0},
      {"Bob with specializer", 0x0020, 3, 0x01, "Bob\0\x12\x34          ", false, 0, 0, G::bobSpecializerBody(),
       "Bob             ", 1, 0x1234},
      {"Bob padded with spaces", 0, 0, 0x01, "Bob             ", false, 0, 0, G::bobBody(), "Bob             ", 1, 0},
      {"all spaces", 0, 0, 0x01, "                ", false, 0, 0, G::allSpacesAliasBody(), "                ", 1, 0},
      {"all four fields", 0x0040, 200, 0x0F, "Alice           ", true, 0xBEEF, 0xCAFEF00D, G::allFieldsBody(),
       "Alice           ", 1, 0},
      {"sixteen-byte alias", 0, 0, 0x01, "ABCDEFGHIJKLMNOP", false, 0, 0,
       G::concat({{0, 0, 0, 0x01}, G::text("ABCDEFGHIJKLMNOP")}), "ABCDEFGHIJKLMNOP", 0, 0},
  };
}

TEST(RtpGolden, TalkerHeadersBuildAndReadBack) {
  const _HalvexNodeId_t node = goldenNodeId();
  for (const TalkerCase& c : talkerCases()) {
    SCOPED_TRACE(c.name);
    // Sized by the builder's own limit, because the builder is given no length for the output.
    uint8_t out[RtpUtils::kMaxTalkerHeaderBytes] = {};
    // The alias pointer is passed even when content is 0. The content bits decide what is written:
    // the trailer case still has to come out as a body that fits one word.
    const _HalvexAlias_t alias = c.alias != nullptr ? aliasOf(c.alias) : RtpUtils::EMPTY_ALIAS_SPACES;
    const size_t size = RtpUtils::buildHalvexHeader(c.flags, c.priority, c.content, out, &alias,
                                                    c.withNodeId ? &node : nullptr, c.tag, c.txId);
    // An assertion, because the remaining checks feed this same body to the reader and would say
    // little if it were wrong.
    ASSERT_EQ(Bytes(out, out + size), c.body);

    // The reader gets the body inside a datagram, padded to whole words: the 42-byte one arrives
    // as 44 bytes, or 11 words, and must still parse.
    const Bytes datagram = G::withExtension(0x0778, c.body, G::text("pcm"));
    EXPECT_EQ(build(c.body, G::text("pcm")), datagram);
    RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t parsed;
    ASSERT_TRUE(RtpUtils::readHalvexHeader(datagram.data(), datagram.size(), &parsed));
    EXPECT_EQ(parsed.flags, c.flags);
    EXPECT_EQ(parsed.priority, c.priority);
    EXPECT_EQ(parsed.content, c.content);
    EXPECT_EQ(std::string(parsed.alias.text, 16), std::string(c.readAlias, 16));
    EXPECT_EQ(parsed.specializerPresent, c.specializerPresent);
    EXPECT_EQ(parsed.specializer, c.specializer);
    EXPECT_EQ(parsed.subchannelTag, c.tag);
    EXPECT_EQ(parsed.txId, c.txId);
    // Without a node id the reader has to hand back 16 zero bytes, not whatever the struct held
    // before the call.
    const Bytes expectedNode = c.withNodeId ? G::nodeId() : G::zeros(16);
    EXPECT_EQ(Bytes(parsed.nodeId.bytes, parsed.nodeId.bytes + 16), expectedNode);
  }
}

// The word count and the content bits have to agree. A header that announces more than its words
// can hold is refused whole, with no partly filled result.
TEST(RtpGolden, TheReaderTakesOnlyWhatFitsItsWords) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool header;
    uint8_t content;
  };
  const Bytes alias20 = G::concat({{0, 0, 0, 0}, G::text("Carol"), G::zeros(11), G::zeros(4)});  // 24 B, 6 words
  // An announced alias needs 4 + 16 = 20 bytes, or 5 words, so 4 words are too few. The full
  // header takes 11 words, so 12 lie past the largest. With content 0, size decides: 6 words are
  // reported as content 0x01, and 4 words stay 0.
  const std::vector<Case> cases = {
      {"content 0 in 6 words is alias-only", G::withExtension(0x0778, alias20), true, 0x01},
      {"content 0 in 4 words stays content 0", G::withExtension(0x0778, G::zeros(16)), true, 0x00},
      {"12 words is no talker header", G::withExtension(0x0778, G::zeros(48)), false, 0},
      {"0 words is no talker header", G::withExtension(0x0778, {}), false, 0},
      {"the blob profile is no talker header", G::withExtension(0x0779, G::trailerBody()), false, 0},
      {"no extension", G::plainVoice(), false, 0},
      // Content bits announce 42 bytes in one word: ignored as a whole.
      {"over-long content bits", G::withExtension(0x0778, {0x00, 0x02, 0x09, 0x0F}), false, 0},
      {"alias announced in 4 words", G::withExtension(0x0778, G::concat({{0, 0, 0, 0x01}, G::zeros(12)})), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that values parsed for one case cannot satisfy the checks of the
    // next.
    RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t parsed;
    EXPECT_EQ(RtpUtils::readHalvexHeader(c.datagram.data(), c.datagram.size(), &parsed), c.header);
    EXPECT_EQ(parsed.content, c.content);
    // A refusal must also leave the output readable: zero flags and an alias that counts as empty,
    // so a caller that looks at it finds no half-read header.
    if (!c.header) {
      EXPECT_EQ(parsed.flags, 0);
      EXPECT_TRUE(RtpUtils::isAliasEmpty(&parsed.alias));
    }
  }
  // An alias whose zero is the last byte: the specializer's bytes lie past
  // the field and count as 0.
  const Bytes late = G::withExtension(0x0778, G::concat({{0, 0, 0, 0x01}, G::text("ABCDEFGHIJKLMNO"), {0x00}}));
  RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t parsed;
  ASSERT_TRUE(RtpUtils::readHalvexHeader(late.data(), late.size(), &parsed));
  EXPECT_EQ(parsed.specializerPresent, 1);
  EXPECT_EQ(parsed.specializer, 0);
  // The terminating zero comes back as a space, which keeps the returned alias at 16 printable
  // characters.
  EXPECT_EQ(std::string(parsed.alias.text, 16), "ABCDEFGHIJKLMNO ");
}

TEST(RtpGolden, AcceptanceAndHeaderLength) {
  struct Case {
    const char* name;
    Bytes datagram;
    size_t headerLength;  // 0: refused
  };
  // Bit 0x20 of the first byte is the RTP padding flag, the low four bits count CSRCs and the top
  // two hold the version. The variants below change one of these at a time, except that 0x40
  // replaces the whole byte.
  Bytes padded = G::plainVoice();
  padded[0] |= 0x20;
  Bytes withCsrc = G::plainVoice();
  withCsrc[0] |= 0x01;
  Bytes version1 = G::plainVoice();
  version1[0] = 0x40;
  Bytes overlong = G::withExtension(0x0778, G::trailerBody());
  // Bytes 14 and 15 hold the big-endian word count, so this edits its low byte.
  overlong[15] = 2;  // two words claimed, one present
  // With the trailer the header is 12 + 4 + 4 = 20 bytes. The 11-byte case is cut from the padded
  // datagram, whose full form is accepted, so its length alone causes the refusal.
  const std::vector<Case> cases = {
      {"plain", G::plainVoice(), 12},
      {"11 bytes", Bytes(padded.begin(), padded.begin() + 11), 0},
      {"12 bytes, no payload", G::fixedHeader(false), 12},
      {"padding bit is free", padded, 12},
      {"a CSRC count", withCsrc, 0},
      {"version 1", version1, 0},
      {"extension", G::withExtension(0x0778, G::trailerBody(), G::text("p")), 20},
      {"extension header only", G::withExtension(0x0778, G::trailerBody()), 20},
      {"extension longer than the datagram", overlong, 0},
      {"extension bit without room for its header", G::fixedHeader(true), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions must draw the same line: a datagram is acceptable exactly when its header
    // length is not 0.
    EXPECT_EQ(RtpUtils::isAcceptableRtp(c.datagram.data(), c.datagram.size()), c.headerLength != 0);
    EXPECT_EQ(RtpUtils::headerLength(c.datagram.data(), c.datagram.size()), c.headerLength);
  }
  RtpUtils::RtpHeaderFields_t fields;
  const Bytes voice = G::withExtension(0x0778, G::trailerBody(), G::text("p"));
  ASSERT_TRUE(RtpUtils::readHeader(voice.data(), voice.size(), &fields));
  EXPECT_EQ(fields.payloadType, 111);
  EXPECT_TRUE(fields.marker);
  EXPECT_EQ(fields.sequence, 0x5566);
  EXPECT_EQ(fields.timestamp, 0x778899AAu);
  EXPECT_EQ(fields.ssrc, 0x11223344u);
  EXPECT_EQ(fields.profile, 0x0778);
  EXPECT_EQ(fields.extensionWords, 1);
}

TEST(RtpGolden, EmptyAliases) {
  EXPECT_TRUE(RtpUtils::isAliasEmpty(&RtpUtils::EMPTY_ALIAS_SPACES));
  // A zero in the first byte makes the alias empty whatever follows it, here the letters "ob".
  const _HalvexAlias_t zeroFirst = aliasOf("\0ob             ");
  EXPECT_TRUE(RtpUtils::isAliasEmpty(&zeroFirst));
  const _HalvexAlias_t bob = aliasOf("Bob             ");
  EXPECT_FALSE(RtpUtils::isAliasEmpty(&bob));
  // Fifteen spaces and one letter: the check has to look as far as the sixteenth byte before it
  // calls an alias empty.
  const _HalvexAlias_t trailing = aliasOf("               x");
  EXPECT_FALSE(RtpUtils::isAliasEmpty(&trailing));
}

}  // namespace
