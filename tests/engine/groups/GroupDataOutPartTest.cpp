// Data out on its own, through a double of its owner: which way each kind of
// datagram asks to leave (UDP stream of a relay, rangers ahead of it), that
// its sent event comes before it leaves, and the transmit-begin
// notifications it sends for the transmitter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/groups/GroupDataOut.h"
#include "engine/rtp/BlobDatagrams.h"
#include "engine/rtp/RtpUtils.h"
#include "support/FakeGroupEngine.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Bytes = std::vector<uint8_t>;

// The group side of data out: a document, a joined flag and a send routine
// that keeps what reaches it, with the events raised before each datagram.
class DataOutOwner : public IGroupDataOutOwner {
 public:
  struct Sent {
    Bytes bytes;
    // The two flags are kept as data out passed them; this double makes no routing decision of its
    // own.
    bool allowUdp;
    bool allowRangers;
    size_t eventsBefore;  // events raised by the time it left
  };

  explicit DataOutOwner(Doc::Type_t type) {
    config.type = type;
    config.id = "G";
  }

  const std::string& getId() const override { return config.id; }
  const Doc& getConfiguration() const override { return config; }
  bool isJoined() const override { return joined; }
  // With no encryptor the datagrams stay in plain form, which lets the tests compare payload bytes
  // and recognise blobs directly.
  Crypto::Transformer* getEncryptor() const override { return nullptr; }
  IGroupEngine* getEngine() const override { return &engine; }
  // The same recorder whose events sendDatagram counts, which is what makes the order of event and
  // datagram visible.
  IGroupNotifications* notifications() const override { return &engine.recorder; }
  const void* logIdentity() const override { return this; }
  // Takes over the packet: the bytes are copied out first, because the buffer must not be read
  // after release. Without the release the packetsOutstanding check would fail.
  void sendDatagram(IPooledPacket* packet, bool allowUdp, bool allowRangers) override {
    sent.push_back({Bytes(packet->getBuffer(), packet->getBuffer() + packet->getSize()), allowUdp, allowRangers,
                    engine.recorder.names().size()});
    packet->release();
  }

  // Mutable because the const getters hand out non-const pointers to the engine and its recorder.
  mutable FakeGroupEngine engine;
  Doc config;
  bool joined = true;
  std::vector<Sent> sent;
};

TEST(GroupDataOutPartTest, EachKindLeavesByItsOwnWayAfterItsSentEvent) {
  const Bytes data(20, 0x5A);
  struct Case {
    const char* name;
    Doc::Type_t type;
    std::function<bool(GroupDataOut&)> send;
    bool allowUdp;
    bool allowRangers;
    const char* event;
  };
  // A blob's way depends on the kind of group: both flags are set for audio, rangers alone for
  // presence. Raw data gets neither, even on an audio group, where the last argument of sendRaw
  // lets it through despite the kind.
  const std::vector<Case> cases = {
      {"audio blob", Doc::gtAudio,
       [&](GroupDataOut& out) {
         return out.sendBlob(data.data(), data.size(), R"({"rtpHeader":{"pt":66}})", false, false);
       },
       true, true, "onGroupBlobSent"},
      {"presence blob", Doc::gtPresence,
       [&](GroupDataOut& out) { return out.sendBlob(data.data(), data.size(), "{}", false, false); }, false, true,
       "onGroupBlobSent"},
      {"application rtp", Doc::gtAudio,
       [&](GroupDataOut& out) { return out.sendRtp(data.data(), data.size(), R"({"pt":101})", false); }, true, true,
       "onGroupRtpSent"},
      {"raw", Doc::gtRaw, [&](GroupDataOut& out) { return out.sendRaw(data.data(), data.size(), false, false); }, false,
       false, "onGroupRawSent"},
      {"raw forwarded by a bridged audio group", Doc::gtAudio,
       [&](GroupDataOut& out) { return out.sendRaw(data.data(), data.size(), false, true); }, false, false,
       "onGroupRawSent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataOutOwner owner(c.type);
    GroupDataOut out(owner);
    EXPECT_TRUE(c.send(out));
    // Fatal on a mismatch, since the checks below index the first entry.
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0].allowUdp, c.allowUdp);
    EXPECT_EQ(owner.sent[0].allowRangers, c.allowRangers);
    // One event had been recorded when the datagram reached the owner; raising it after the send
    // would leave 0 here.
    EXPECT_EQ(owner.sent[0].eventsBefore, 1u);
    // Comparing the whole list also rules out a second or a failure event.
    EXPECT_EQ(owner.engine.recorder.names(), std::vector<std::string>{c.event});
    // Looks at the last 20 bytes, so the check holds whatever header the kind puts in front: an
    // audio blob, plain RTP and raw data share it.
    EXPECT_EQ(Bytes(owner.sent[0].bytes.end() - 20, owner.sent[0].bytes.end()), data);
    EXPECT_EQ(owner.engine.packetsOutstanding(), 0);
  }
}

TEST(GroupDataOutPartTest, TransmitBeginNotificationsAreSilentBlobsOfTheTalkerHeader) {
  uint8_t header[RtpUtils::kMaxTalkerHeaderBytes];
  // The returned size is what the cases pass on, since the buffer is dimensioned for the largest
  // header and may be only partly filled.
  const size_t headerSize =
      RtpUtils::buildHalvexHeader(RtpUtils::kFlagBeginningOfTransmission, 3, 0, header, nullptr, nullptr, 0, 0);
  struct Case {
    const char* name;
    int32_t count;
    bool noHdrExt;
    size_t headerSize;
    size_t expected;
  };
  // Each later case changes one condition of the first, and each alone is enough to stop the
  // notifications: a count of 0, header extensions turned off, or a header of 0 bytes.
  const std::vector<Case> cases = {
      {"three asked", 3, false, headerSize, 3},
      {"none asked", 0, false, headerSize, 0},
      {"no header extension", 3, true, headerSize, 0},
      {"no talker header", 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataOutOwner owner(Doc::gtAudio);
    owner.config.txAudio.startTxNotifications = c.count;
    owner.config.txAudio.noHdrExt = c.noHdrExt;
    GroupDataOut out(owner);
    out.sendTxBeginNotifications(header, c.headerSize, 0x01020304, 96);
    // Fatal, and it matters for the empty cases: with nothing sent the loop below checks nothing,
    // so the count carries the result.
    ASSERT_EQ(owner.sent.size(), c.expected);
    for (const DataOutOwner::Sent& sent : owner.sent) {
      // The payload type comes from the same document data out reads, narrowed to the one byte the
      // check takes.
      EXPECT_TRUE(BlobDatagrams::isTransmitBeginBlob(sent.bytes.data(), sent.bytes.size(),
                                                     static_cast<uint8_t>(owner.config.blobRtpPayloadType)));
      EXPECT_TRUE(sent.allowUdp);
      EXPECT_TRUE(sent.allowRangers);
    }
    // Unlike blobs sent by the application, these leave without a sent event.
    EXPECT_TRUE(owner.engine.recorder.names().empty());
  }
}

}  // namespace
