// The RTP packet's life: loading, building, decoding into its sample area,
// playout bookkeeping and encryption.
#include <gtest/gtest.h>

#include <vector>

#include "engine/codecs/PcmCodec.h"
#include "engine/rtp/RtpPacket.h"
#include "shared/crypto/Transformer.h"
#include "support/RtpGoldenVectors.h"

namespace {

namespace G = RtpGoldenVectors;

// The limit is the 12-byte fixed header: 11 bytes are refused and 12 are taken, with no payload
// required. loadFrom reports a refusal by its result; the constructor has none to give, so it
// leaves an empty packet instead.
TEST(RtpPacket, LoadRefusesLessThanAFixedHeader) {
  RtpPacket packet;
  const G::Bytes voice = G::plainVoice();
  ASSERT_TRUE(packet.loadFrom(voice.data(), voice.size()));
  EXPECT_FALSE(packet.loadFrom(voice.data(), 11));
  EXPECT_EQ(packet.getSize(), voice.size()) << "a refused load leaves the packet as it was";
  EXPECT_TRUE(packet.loadFrom(voice.data(), 12));
  EXPECT_EQ(packet.getSize(), 12u);
  RtpPacket shortOne(voice.data(), 11);
  EXPECT_EQ(shortOne.getSize(), 0u);
}

// A pooled packet takes datagrams of many sizes over its life: one the size
// of a link's datagram, after a small first one, must not move its bytes
// (an allocation on the receive path).
TEST(RtpPacket, LoadsUpToALinksDatagramIntoTheArrayOfItsFirst) {
  RtpPacket packet;
  const G::Bytes voice = G::plainVoice();
  ASSERT_TRUE(packet.loadFrom(voice.data(), voice.size()));
  // Kept to compare addresses later: the first load, of 14 bytes, must already have reserved room
  // for kLoadRoom bytes.
  const uint8_t* const array = packet.getBuffer();
  G::Bytes large(RtpPacket::kLoadRoom, 0x5A);
  // A real fixed header goes in front of the filler, and the 0x5A at the far end then shows that
  // the load copied the full length.
  std::copy(voice.begin(), voice.begin() + RtpPacket::kFixedHeaderSize, large.begin());
  ASSERT_TRUE(packet.loadFrom(large.data(), large.size()));
  EXPECT_EQ(packet.getBuffer(), array);
  EXPECT_EQ(packet.getSize(), large.size());
  EXPECT_EQ(packet.getBuffer()[large.size() - 1], 0x5A);
}

TEST(RtpPacket, DecodesItsPayloadAndPlaysOutFromTheFront) {
  PcmDecoder decoder;
  decoder.setPipelineFormat(16000, 2);
  ASSERT_TRUE(decoder.start());
  std::vector<int16_t> samples(960);
  // Each sample holds its own index, so a value read from the packet tells its offset in the
  // sample area.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i);
  const auto* payload = reinterpret_cast<const uint8_t*>(samples.data());
  const G::Bytes body = G::trailerBody();

  RtpPacket packet;
  packet.buildSkeleton(body.data(), body.size(), payload, samples.size() * 2);
  ASSERT_TRUE(packet.buildHeader(0, false, 1, 2, 3, body.data(), body.size(), 0x0778));
  // The trailer extension takes 8 bytes. Were they decoded as payload, the count would be 964
  // instead of 960.
  EXPECT_EQ(packet.decodeToPcm(&decoder), 960u) << "the payload starts after the extension";
  EXPECT_EQ(packet.getPcmCount(), 960u);
  ASSERT_NE(packet.getPcmReadPosition(), nullptr);
  EXPECT_EQ(packet.getPcmReadPosition()[5], 5);

  // Trimming moves the read position forward and leaves the samples where they are: after 100, the
  // front sample is 100 and 860 remain. It returns how many it really dropped.
  EXPECT_EQ(packet.trimPcmBuffer(100), 100u);
  EXPECT_EQ(packet.getPcmRemaining(), 860u);
  EXPECT_EQ(packet.getPcmReadPosition()[0], 100);
  EXPECT_EQ(packet.trimPcmBuffer(10000), 860u) << "no more than remains";
  EXPECT_EQ(packet.getPcmRemaining(), 0u);

  // The trims of 100 and 860 have moved the read position to the end, so stepping back 960 gives
  // the start of the area.
  const int16_t* area = packet.getPcmReadPosition() - 960;
  packet.initForUse();
  EXPECT_EQ(packet.getPcmCount(), 0u);
  EXPECT_EQ(packet.getPcmRemaining(), 0u);
  packet.loadPcm(samples.data(), 10);
  EXPECT_EQ(packet.getPcmReadPosition(), area) << "the sample area is kept across reuse";
  EXPECT_EQ(packet.getPcmRemaining(), 10u);
  // Loading 10 samples does not shrink the area; it keeps the 960 that the earlier decode needed.
  EXPECT_EQ(packet.getPcmCapacity(), 960u) << "a packet pins what it held, not the longest frame";

  std::vector<int16_t> tooMany(RtpPacket::kPcmCapacity + 5, 7);
  packet.loadPcm(tooMany.data(), tooMany.size());
  EXPECT_EQ(packet.getPcmCount(), RtpPacket::kPcmCapacity) << "a load stops at the area's size";
  EXPECT_EQ(packet.getPcmReadPosition()[RtpPacket::kPcmCapacity - 1], 7) << "the area grew to hold it";

  RtpPacket notRtp;
  const G::Bytes garbage(20, 0xFF);
  // Twenty bytes are enough for a fixed header, but a first byte of 0xFF claims version 3, so
  // decoding must yield no samples.
  notRtp.assignBuffer(garbage.data(), garbage.size());
  EXPECT_EQ(notRtp.decodeToPcm(&decoder), 0u);
  EXPECT_EQ(notRtp.decodeToPcm(nullptr), 0u);
}

TEST(RtpPacket, BuildingReusesTheBufferUntilItMustGrow) {
  RtpPacket packet;
  const G::Bytes payload(100, 1);
  packet.buildSkeleton(nullptr, 0, payload.data(), payload.size());
  const uint8_t* first = packet.getBuffer();
  EXPECT_EQ(packet.getSize(), 112u);
  // A smaller packet, 12 + 50 = 62 bytes, fits the array of the 112-byte one and must stay in it.
  packet.buildSkeleton(nullptr, 0, payload.data(), 50);
  EXPECT_EQ(packet.getBuffer(), first);
  EXPECT_EQ(packet.getSize(), 62u);
  const G::Bytes body(42, 2);
  // The 42-byte body is padded to 44 and gets a 4-byte header, hence 48. The total of 160 exceeds
  // the first array, so the address may change and is not compared.
  packet.buildSkeleton(body.data(), body.size(), payload.data(), payload.size());
  EXPECT_EQ(packet.getSize(), 12u + 48u + 100u);
  // The vector holds 42 bytes while 400 are claimed, so the refusal has to come before the body is
  // read.
  EXPECT_FALSE(packet.buildHeader(0, false, 0, 0, 0, body.data(), 400, 0x0778))
      << "a header larger than the built skeleton is refused, not written past the buffer";
}

TEST(RtpPacket, EncryptionReplacesTheWholeDatagram) {
  // The key is 32 bytes, and the factory functions take its length in bits, hence 256.
  const std::vector<uint8_t> key(32, 0x11);
  auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key.data(), 256);
  auto decryptor = Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key.data(), 256);
  const G::Bytes voice = G::withExtension(0x0778, G::allFieldsBody(), G::text("voice"));
  RtpPacket packet(voice.data(), voice.size());
  SmartBuffer<unsigned char> scratch;

  // Without an encryptor the call fails and must leave the datagram in clear and unchanged, as the
  // next check confirms.
  EXPECT_FALSE(packet.encrypt(nullptr, &scratch));
  EXPECT_EQ(G::Bytes(packet.getBuffer(), packet.getBuffer() + packet.getSize()), voice);

  ASSERT_TRUE(packet.encrypt(encryptor.get(), &scratch));
  EXPECT_GT(packet.getSize(), voice.size());
  EXPECT_LE(packet.getSize(), voice.size() + Crypto::Transformer::kMaxExpansion);
  // Sized for the ciphertext, which is longer than the clear text, then cut to the length that
  // transform returns.
  std::vector<uint8_t> clear(packet.getSize());
  clear.resize(decryptor->transform(packet.getBuffer(), packet.getSize(), 0, clear.data()));
  // Decryption starts at the first byte of the packet and gives back the RTP header and the
  // extension too, so both were encrypted along with the payload.
  EXPECT_EQ(clear, voice);
}

}  // namespace
