// Blobs, transmit-begin notifications, presence, raw and ranger datagrams,
// and RTCP compounds against their golden bytes, both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/rtp/BlobDatagrams.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/GroupDatagrams.h"
#include "engine/rtp/RtcpReader.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "support/RtpGoldenVectors.h"

namespace {

namespace G = RtpGoldenVectors;
using G::Bytes;

// Copies the packet's current bytes out, so a packet can be built again for the next step while
// the earlier result is compared by value.
template <typename Packet>
Bytes bytesOf(Packet& packet) {
  return Bytes(packet.getBuffer(), packet.getBuffer() + packet.getSize());
}

// Needs at least 16 bytes, since the copy takes exactly that many without looking at the size.
_HalvexNodeId_t idOf(const Bytes& bytes) {
  _HalvexNodeId_t id;
  std::memcpy(id.bytes, bytes.data(), 16);
  return id;
}

// The RTP fields matter only to the audio carrier; the presence builder is not given them. An
// empty target ends up as the null node id, which addresses every node, while a target that is not
// a node id makes blobHeaderFor fail.
ConfigurationObjects::BlobInfo blobInfo(uint32_t payloadType, const std::string& target = "") {
  ConfigurationObjects::BlobInfo info;
  info.payloadType = payloadType;
  info.target = target;
  info.rtpHeader.pt = 111;
  info.rtpHeader.marker = true;
  info.rtpHeader.seq = 0x5566;
  info.rtpHeader.ts = 0x778899AA;
  info.rtpHeader.ssrc = 0x11223344;
  return info;
}

// One blob header serves both carriers. On the presence side it is followed directly by the data,
// 35 + 10 = 45 bytes. On the audio side it travels in an RTP header extension, padded from 35 to
// 36 bytes to make whole words: 12 + 4 + 36 + 10 = 62.
TEST(DatagramGolden, BlobsBuildToTheirBytesOnBothCarriers) {
  const _HalvexNodeId_t self = idOf(G::nodeId());
  const Bytes data = G::blobData();
  BlobDatagrams::BlobHeader_t header;
  ASSERT_TRUE(BlobDatagrams::blobHeaderFor(blobInfo(0x21), self, &header));

  BlobPacket presence;
  ASSERT_TRUE(BlobDatagrams::buildPresenceGroupBlob(&presence, header, data.data(), data.size()));
  EXPECT_EQ(bytesOf(presence), G::presenceGroupBlob());
  EXPECT_EQ(presence.getSize(), 45u);

  RtpPacket audio;
  ASSERT_TRUE(BlobDatagrams::buildAudioGroupBlob(&audio, header, blobInfo(0x21).rtpHeader, data.data(), data.size()));
  EXPECT_EQ(bytesOf(audio), G::audioGroupBlob());
  EXPECT_EQ(audio.getSize(), 62u);

  // A payload type above 255 goes out as its low byte; a target goes in its
  // own field.
  ASSERT_TRUE(BlobDatagrams::blobHeaderFor(blobInfo(0x121, G::kOtherNodeIdText), self, &header));
  // The packet still holds the previous blob, so this also shows that a build replaces the
  // contents instead of adding to them.
  ASSERT_TRUE(BlobDatagrams::buildPresenceGroupBlob(&presence, header, data.data(), data.size()));
  EXPECT_EQ(bytesOf(presence), G::concat({G::blobHeader(0x21, G::otherNodeId()), data}));

  // Refused: a target that is not a node id would otherwise reach every node,
  // and an RTP carrier needs a payload type.
  EXPECT_FALSE(BlobDatagrams::blobHeaderFor(blobInfo(1, "not-a-node"), self, &header));
  // A default RtpHeader has no payload type set, and the build has to fail on that even though the
  // blob header and the data are the ones that worked above.
  ConfigurationObjects::RtpHeader noType;
  EXPECT_FALSE(BlobDatagrams::buildAudioGroupBlob(&audio, header, noType, data.data(), data.size()));
}

// Reading splits a datagram into its blob header and a pointer and length for the data, and
// describeBlob turns the result into the BlobInfo an application gets. The same ReceivedBlob_t is
// filled again and again here, so each check applies to the read just before it.
TEST(DatagramGolden, BlobsReadBackOnBothCarriers) {
  BlobDatagrams::ReceivedBlob_t blob;
  const Bytes audio = G::audioGroupBlob();
  // The data pointer of the result is compared while the datagram is still alive; the datagrams
  // are kept in named vectors for that reason and not passed as temporaries.
  ASSERT_TRUE(BlobDatagrams::readAudioGroupBlob(audio.data(), audio.size(), &blob));
  EXPECT_EQ(Bytes(blob.data, blob.data + blob.length), G::blobData());
  ConfigurationObjects::BlobInfo info;
  BlobDatagrams::describeBlob(blob, true, &info);
  EXPECT_EQ(info.size, 10u);
  EXPECT_EQ(info.payloadType, 0x21u);
  EXPECT_EQ(info.source, G::kNodeIdText);
  EXPECT_EQ(info.target, "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(info.rtpHeader.pt, 111);
  EXPECT_TRUE(info.rtpHeader.marker);
  EXPECT_EQ(info.rtpHeader.seq, 0x5566);
  EXPECT_EQ(info.rtpHeader.ts, 0x778899AAu);
  EXPECT_EQ(info.rtpHeader.ssrc, 0x11223344u);
  EXPECT_TRUE(BlobDatagrams::isForNode(blob.header, idOf(G::otherNodeId()))) << "the null target is every node";

  const Bytes presence = G::presenceGroupBlob();
  ASSERT_TRUE(BlobDatagrams::readPresenceGroupBlob(presence.data(), presence.size(), &blob));
  EXPECT_EQ(Bytes(blob.data, blob.data + blob.length), G::blobData());
  EXPECT_EQ(blob.header.payloadType, 0x21);

  // Exactly a header beginning with 1 is a blob without data (the group
  // drops it with its warning); 34 bytes, or another first byte, is not one.
  const Bytes empty = G::blobHeader();
  ASSERT_TRUE(BlobDatagrams::readPresenceGroupBlob(empty.data(), empty.size(), &blob));
  EXPECT_EQ(blob.length, 0u);
  EXPECT_FALSE(BlobDatagrams::readPresenceGroupBlob(empty.data(), 34, &blob));
  Bytes json = G::text("{\"ts\":1}");
  EXPECT_FALSE(BlobDatagrams::readPresenceGroupBlob(json.data(), json.size(), &blob));

  // A blob for one node is still read successfully by the others. Whether to act on it is a
  // separate question, answered by isForNode from the target in the header.
  const Bytes targeted = G::concat({G::blobHeader(7, G::otherNodeId()), G::blobData()});
  ASSERT_TRUE(BlobDatagrams::readPresenceGroupBlob(targeted.data(), targeted.size(), &blob));
  EXPECT_FALSE(BlobDatagrams::isForNode(blob.header, idOf(G::nodeId())));
  EXPECT_TRUE(BlobDatagrams::isForNode(blob.header, idOf(G::otherNodeId())));

  // Audio-group carriers that are not blobs.
  const std::vector<Bytes> notBlobs = {
      G::withExtension(0x0778, G::concat({G::blobHeader(), {0}})),       // talker profile
      G::withExtension(0x0779, G::concat({{1}, G::zeros(31)})),          // 8 words
      G::withExtension(0x0779, G::concat({{2}, G::blobHeader(), {0}})),  // 10 words
      G::plainVoice(),
  };
  // Each row breaks one condition: the extension's profile, its length of exactly 9 words, or
  // there being an extension at all. 1 + 31 bytes make 8 words, and 1 + 35 + 1 + 3 of padding make
  // 10.
  for (const Bytes& datagram : notBlobs) {
    EXPECT_FALSE(BlobDatagrams::readAudioGroupBlob(datagram.data(), datagram.size(), &blob));
  }
  Bytes wrongVersion = G::audioGroupBlob();
  // Byte 16 is the first byte of the blob header, after the 12 bytes of the RTP header and the 4
  // of the extension header.
  wrongVersion[16] = 2;
  EXPECT_FALSE(BlobDatagrams::readAudioGroupBlob(wrongVersion.data(), wrongVersion.size(), &blob));
}

// A notification is an audio-group blob whose data tells of another stream: its SSRC, its payload
// type and its talker header. The reader rebuilds from that data a packet of the announced stream,
// which can then go through readHalvexHeader like one that came from the talker.
TEST(DatagramGolden, TransmitBeginNotificationsBothWays) {
  const Bytes talker = G::transmitBeginTalkerHeader();
  RtpPacket notification;
  ASSERT_TRUE(BlobDatagrams::buildTransmitBeginNotification(&notification, 66, idOf(G::nodeId()), 0xA1B2C3D4, 98,
                                                            talker.data(), talker.size()));
  EXPECT_EQ(bytesOf(notification), G::transmitBeginNotification());
  const Bytes datagram = G::transmitBeginNotification();
  // The payload type asked about must be the carrier's, 66 here, not the 98 of the announced
  // stream.
  EXPECT_TRUE(BlobDatagrams::isTransmitBeginBlob(datagram.data(), datagram.size(), 66));
  EXPECT_FALSE(BlobDatagrams::isTransmitBeginBlob(datagram.data(), datagram.size(), 67));
  // A matching payload type is not enough: this blob is sent with 111 and asked about with 111,
  // but its data is no notification.
  const Bytes ordinary = G::audioGroupBlob();
  EXPECT_FALSE(BlobDatagrams::isTransmitBeginBlob(ordinary.data(), ordinary.size(), 111));

  BlobDatagrams::ReceivedBlob_t blob;
  ASSERT_TRUE(BlobDatagrams::readAudioGroupBlob(datagram.data(), datagram.size(), &blob));
  // 10 bytes come before the talker header, which has 5 words: 10 + 20 = 30. The count in bytes 2
  // and 3 leaves out the first four bytes, hence 20 + 6 = 26.
  EXPECT_EQ(blob.length, 30u);
  EXPECT_EQ((blob.data[2] << 8) | blob.data[3], 26) << "n + 6";
  RtpPacket header;
  ASSERT_EQ(BlobDatagrams::readTransmitBeginData(blob.data, blob.length, &header), BlobDatagrams::tbAccepted);
  // A header-only packet: PT 98, marker, the SSRC, sequence and time 0.
  EXPECT_EQ(bytesOf(header),
            G::concat({{0x90, 0xE2, 0, 0, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0x07, 0x78, 0x00, 0x05}, talker}));
  RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t parsed;
  ASSERT_TRUE(RtpUtils::readHalvexHeader(header.getBuffer(), header.getSize(), &parsed));
  EXPECT_EQ(parsed.flags, RtpUtils::kFlagBeginningOfTransmission);
  EXPECT_EQ(std::string(parsed.alias.text, 16), "Bob             ");

  const Bytes data = G::transmitBeginData();
  struct Case {
    const char* name;
    Bytes data;
    BlobDatagrams::TransmitBeginRead_t read;
  };
  // The rows cut or extend one notification around the limits: a talker header needs at least 1
  // byte (10 + 1 = 11) and may have at most 42 (10 + 42 = 52). Bytes 2 and 3 stay the same
  // throughout, so the outcome rests on the real length. Data without the 00 01 start is told
  // apart from a notification that is refused.
  const std::vector<Case> cases = {
      {"3 bytes", Bytes(data.begin(), data.begin() + 3), BlobDatagrams::tbNotANotification},
      {"not 00 01", G::concat({{0x00, 0x02}, Bytes(data.begin() + 2, data.end())}), BlobDatagrams::tbNotANotification},
      {"10 bytes", Bytes(data.begin(), data.begin() + 10), BlobDatagrams::tbRefused},
      {"11 bytes", Bytes(data.begin(), data.begin() + 11), BlobDatagrams::tbAccepted},
      {"52 bytes", G::concat({Bytes(data.begin(), data.begin() + 10), G::zeros(42)}), BlobDatagrams::tbAccepted},
      {"53 bytes", G::concat({Bytes(data.begin(), data.begin() + 10), G::zeros(43)}), BlobDatagrams::tbRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacket out;
    EXPECT_EQ(BlobDatagrams::readTransmitBeginData(c.data.data(), c.data.size(), &out), c.read);
  }
  uint8_t buffer[BlobDatagrams::kMaxTransmitBegin];
  // 43 bytes is one more than a talker header may have; the writer reports that with a length of
  // 0.
  const Bytes tooLong(43, 1);
  EXPECT_EQ(BlobDatagrams::writeTransmitBeginData(1, 2, tooLong.data(), tooLong.size(), buffer), 0u);
}

TEST(DatagramGolden, PresenceRawAndRangerDatagrams) {
  ConfigurationObjects::PresenceDescriptor descriptor;
  descriptor.comment = std::string(200, 'c');
  BlobPacket packet;
  ASSERT_TRUE(GroupDatagrams::buildPresenceDatagram(&packet, descriptor));
  const std::string json = descriptor.serialize(-1);
  EXPECT_EQ(packet.getSize(), json.size() + 1) << "compact JSON and one zero byte";
  EXPECT_EQ(packet.getBuffer()[json.size()], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.getBuffer()), json.size()), json);

  std::string text;
  ConfigurationObjects::PresenceDescriptor read;
  ASSERT_TRUE(GroupDatagrams::readPresenceDatagram(packet.getBuffer(), packet.getSize(), &text, &read));
  EXPECT_EQ(read.comment, descriptor.comment);
  ASSERT_TRUE(GroupDatagrams::readPresenceDatagram(packet.getBuffer(), json.size(), &text, &read))
      << "the sender's zero byte is not required";
  const Bytes garbage = G::text("{not json");
  EXPECT_FALSE(GroupDatagrams::readPresenceDatagram(garbage.data(), garbage.size(), &text, &read));

  const Bytes raw = {0x00, 0xFF, 0x10};
  // The packet last held the long presence text; comparing all its bytes shows that none of that
  // is left behind the three new ones.
  ASSERT_TRUE(GroupDatagrams::buildRawDatagram(&packet, raw.data(), raw.size()));
  EXPECT_EQ(bytesOf(packet), raw);

  GroupDatagrams::buildRanger(&packet);
  EXPECT_EQ(bytesOf(packet), G::ranger());
  const Bytes ranger = G::ranger();
  EXPECT_TRUE(GroupDatagrams::isRanger(ranger.data(), 5));
  // The length must match exactly, so one byte more is refused as well as one byte less.
  const Bytes longer = G::concat({ranger, {0}});
  EXPECT_FALSE(GroupDatagrams::isRanger(longer.data(), longer.size()));
  EXPECT_FALSE(GroupDatagrams::isRanger(ranger.data(), 4));
}

TEST(DatagramGolden, RtcpCompoundsGiveTheLastCname) {
  RtcpReader::RtcpCompound_t result;
  const Bytes compound = G::rtcpCompound();
  ASSERT_TRUE(RtcpReader::readCompound(compound.data(), compound.size(), &result));
  EXPECT_TRUE(result.hasSdes);
  EXPECT_EQ(result.ssrc, 0x0BADF00Du);
  ASSERT_TRUE(result.hasCname);
  EXPECT_EQ(std::string(result.cname, result.cnameLength), "alice");

  // The result object still holds the SDES findings of the compound; a sender report alone must
  // clear them, or a reader would credit it with a name it does not carry.
  const Bytes report = G::senderReport();
  ASSERT_TRUE(RtcpReader::readCompound(report.data(), report.size(), &result));
  EXPECT_FALSE(result.hasSdes);

  struct Case {
    const char* name;
    Bytes datagram;
  };
  Bytes version1 = compound;
  version1[0] = 0x40;
  Bytes longItem = G::sdesCname();
  // The item's length byte is at 9, after the 4-byte packet header, the 4-byte SSRC and the item's
  // type.
  longItem[9] = 7;                                        // 4 x 3 - 6 = 6 bytes fit
  Bytes shortSdes = {0x81, 202, 0x00, 0x01, 0, 0, 0, 1};  // no room for an item header
  const std::vector<Case> failures = {
      {"version 1", version1},
      {"length past the datagram", Bytes(compound.begin(), compound.end() - 4)},
      {"item past its packet", longItem},
      {"SDES without an item", shortSdes},
  };
  // A failure has to leave hasCname false even where a name could be read before the bad part, so
  // no caller takes a name from a refused compound.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(RtcpReader::readCompound(c.datagram.data(), c.datagram.size(), &result));
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(result.hasCname);
  }
}

}  // namespace
