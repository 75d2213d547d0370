// Whole-datagram encryption of every kind with the group password's key,
// decrypted by an independently made transformer as a receiver would, with
// and without a shared IV pool; and what a wrong password yields.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/rtp/BlobDatagrams.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/GroupDatagrams.h"
#include "engine/rtp/RtcpReader.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/Transformer.h"
#include "support/RtpGoldenVectors.h"

namespace {

namespace G = RtpGoldenVectors;
using G::Bytes;

// What a group makes of its password: the key and, with lbCrypto, the IV
// pool both ends derive from it.
struct GroupCrypto {
  std::unique_ptr<uint8_t[]> key;
  std::unique_ptr<uint8_t[]> pool;
  size_t poolLength = 0;

  GroupCrypto(const char* password, bool withPool) {
    uint8_t* derived = nullptr;
    EXPECT_TRUE(Crypto::aesKeyFromPasswordhexString(password, &derived));
    key.reset(derived);
    if (withPool) {
      poolLength = (key[0] + key[1] + key[2] + key[4]) | 0x2000;
      uint8_t* bytes = nullptr;
      EXPECT_TRUE(Crypto::createRandomBytesFromPassphrase(key.get(), 32, poolLength, &bytes, nullptr, nullptr));
      pool.reset(bytes);
    }
  }

  std::unique_ptr<Crypto::Transformer> make(bool encrypt) const {
    auto transformer = encrypt ? Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key.get(), 256)
                               : Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key.get(), 256);
    transformer->setIvPool(pool.get(), poolLength);
    return transformer;
  }
};

constexpr const char* kPassword = "00112233445566778899AABBCCDDEEFF";
constexpr const char* kWrongPassword = "00112233445566778899AABBCCDDEEF0";

// One datagram of each kind, in the packet its sender would use.
struct Kind {
  const char* name;
  Bytes clear;
  bool rtp;  // sent in an RtpPacket, else a BlobPacket
};

std::vector<Kind> kinds() {
  ConfigurationObjects::PresenceDescriptor descriptor;
  descriptor.comment = "here";
  const std::string presence = descriptor.serialize(-1);
  Bytes presenceBytes(presence.begin(), presence.end());
  presenceBytes.push_back(0);
  return {
      {"voice with talker header", G::withExtension(0x0778, G::allFieldsBody(), G::text("opus")), true},
      {"trailer", G::withExtension(0x0778, G::trailerBody()), true},
      {"audio-group blob", G::audioGroupBlob(), true},
      {"transmit-begin notification", G::transmitBeginNotification(), true},
      {"presence-group blob", G::presenceGroupBlob(), false},
      {"presence datagram", presenceBytes, false},
      {"raw datagram", Bytes{0x00, 0x01, 0x02, 0xFE}, false},
  };
}

bool encryptAs(const Kind& kind, Crypto::Transformer* encryptor, Bytes* cipher) {
  SmartBuffer<unsigned char> scratch;
  RtpPacket rtp;
  BlobPacket blob;
  IPooledPacket* packet = kind.rtp ? static_cast<IPooledPacket*>(&rtp) : &blob;
  packet->assignBuffer(kind.clear.data(), kind.clear.size());
  if (!packet->encrypt(encryptor, &scratch)) {
    return false;
  }
  cipher->assign(packet->getBuffer(), packet->getBuffer() + packet->getSize());
  return true;
}

TEST(DatagramEncryption, EveryKindRoundTripsThroughAnIndependentReceiver) {
  for (bool withPool : {false, true}) {
    const GroupCrypto sender(kPassword, withPool);
    const GroupCrypto receiver(kPassword, withPool);
    auto encryptor = sender.make(true);
    auto decryptor = receiver.make(false);
    for (const Kind& kind : kinds()) {
      SCOPED_TRACE(std::string(kind.name) + (withPool ? " with an IV pool" : ""));
      Bytes cipher;
      ASSERT_TRUE(encryptAs(kind, encryptor.get(), &cipher));
      EXPECT_NE(cipher, kind.clear);
      EXPECT_LE(cipher.size(), kind.clear.size() + Crypto::Transformer::kMaxExpansion);
      EXPECT_EQ(cipher.size() % 16, withPool ? 2u : 0u) << "IV field, then whole cipher blocks";
      Bytes clear(cipher.size());
      clear.resize(decryptor->transform(cipher.data(), cipher.size(), 0, clear.data()));
      EXPECT_EQ(clear, kind.clear);
    }
  }
}

TEST(DatagramEncryption, NoTransformerOrAnEmptyPacketLeavesThePacketAlone) {
  SmartBuffer<unsigned char> scratch;
  BlobPacket blob;
  EXPECT_FALSE(blob.encrypt(nullptr, &scratch));
  const GroupCrypto crypto(kPassword, false);
  auto encryptor = crypto.make(true);
  EXPECT_FALSE(blob.encrypt(encryptor.get(), &scratch)) << "nothing to encrypt";
  const Bytes raw = {1, 2, 3};
  blob.loadFrom(raw.data(), raw.size());
  EXPECT_FALSE(blob.encrypt(nullptr, &scratch));
  EXPECT_EQ(Bytes(blob.getBuffer(), blob.getBuffer() + blob.getSize()), raw);
}

// Runs every reader a receiver would over the bytes; none may crash or read
// past them (ASan), whatever they hold.
void readAsReceiversDo(const Bytes& bytes) {
  RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t talker;
  RtpUtils::readHalvexHeader(bytes.data(), bytes.size(), &talker);
  BlobDatagrams::ReceivedBlob_t blob;
  if (BlobDatagrams::readAudioGroupBlob(bytes.data(), bytes.size(), &blob)) {
    RtpPacket header;
    BlobDatagrams::readTransmitBeginData(blob.data, blob.length, &header);
  }
  BlobDatagrams::readPresenceGroupBlob(bytes.data(), bytes.size(), &blob);
  std::string text;
  ConfigurationObjects::PresenceDescriptor descriptor;
  GroupDatagrams::readPresenceDatagram(bytes.data(), bytes.size(), &text, &descriptor);
  RtcpReader::RtcpCompound_t rtcp;
  RtcpReader::readCompound(bytes.data(), bytes.size(), &rtcp);
}

// AES-CBC without a MAC lets about 1 in 256 wrong-key decryptions through
// the padding check; what comes through is noise that never equals the
// datagram, and the readers survive it.
TEST(DatagramEncryption, AWrongPasswordIsRefusedOrYieldsNoise) {
  const GroupCrypto sender(kPassword, false);
  const GroupCrypto wrong(kWrongPassword, false);
  auto encryptor = sender.make(true);
  auto decryptor = wrong.make(false);
  size_t passedPadding = 0;
  size_t tries = 0;
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    for (int i = 0; i < 300; ++i, ++tries) {
      Bytes cipher;
      ASSERT_TRUE(encryptAs(kind, encryptor.get(), &cipher));
      Bytes clear(cipher.size());
      clear.resize(decryptor->transform(cipher.data(), cipher.size(), 0, clear.data()));
      if (clear.empty()) {
        continue;
      }
      ++passedPadding;
      EXPECT_NE(clear, kind.clear);
      readAsReceiversDo(clear);
    }
  }
  EXPECT_LT(passedPadding, tries / 20) << "most wrong-key decryptions are refused";
}

}  // namespace
