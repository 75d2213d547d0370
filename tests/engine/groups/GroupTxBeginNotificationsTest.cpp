// The transmit-begin notifications of a transmission: as many as the group
// asks for, ahead of its first voice packet, silent in the events, and read
// by a peer as the talker's header.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/audio/AudioInput.h"
#include "engine/groups/Group.h"
#include "engine/groups/TxRtpStream.h"
#include "engine/rtp/BlobDatagrams.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "support/AudioFakes.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

using Doc = ConfigurationObjects::Group;

constexpr uint32_t kCodecKey = 77;
constexpr size_t kBlockSamples = 640;  // 20 ms of the 16 kHz stereo pipeline

class TxBeginNotificationsTest : public ::testing::Test {
 protected:
  // The factory writes through a pointer to encoders, so whatever the engine builds with it must
  // be finished with before that member is destroyed. The destructor body sees to this by
  // releasing the groups while all members still exist.
  TxBeginNotificationsTest() {
    engine.encoderFactory = [this](uint32_t key, bool) -> std::unique_ptr<IEncoder> {
      auto encoder = std::make_unique<AudioFakes::CountingEncoder>(key, &encoders);
      // Gives 48 timestamp ticks per millisecond, so a 20 ms frame advances the RTP timestamp by
      // 960.
      encoder->setRtpTsMultiplier(48);
      return encoder;
    };
    engine.registerNetworkDevice("net");
  }
  ~TxBeginNotificationsTest() override {
    // Leaving has to run on the engine's queue, and it comes before the release. The first test
    // has already left its groups by then, so leave must bear being called twice.
    for (Group* group : groups) {
      engine.run([group] { group->leave(false); });
      engine.releaseGroup(group);
    }
  }

  // The 20 ms framing matches the length of the blocks that speak() feeds, so one block carries
  // one frame's worth of audio.
  static Doc talkerDocument(const std::string& id, const std::string& address, int port) {
    Doc doc = GroupFixtures::read(GroupFixtures::audioGroup(id, address, port));
    doc.txAudio.encoderKey = kCodecKey;
    doc.txAudio.framingMs = 20;
    doc.txAudio.enableSmoothing = false;
    return doc;
  }
  // The group is remembered before it is configured, so the destructor releases it even when
  // configure or join fails. Those failures are reported as expectations and the group is returned
  // all the same.
  Group* add(const Doc& doc) {
    Group* group = engine.makeGroup(doc.id);
    groups.push_back(group);
    Group::CreationStatus_t status;
    engine.run([&] {
      EXPECT_TRUE(group->configure(&doc, &status));
      EXPECT_TRUE(group->join());
    });
    return group;
  }
  // Feeds the same sine block again and again as if captured in real time. The clock moves 20 ms
  // ahead of each block, and the queue is drained before the next, so frames are handled one at a
  // time and in order.
  void speak(Group* group, int blocks) {
    std::vector<int16_t> block(kBlockSamples);
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<int16_t>(8000 * std::sin(0.3 * static_cast<double>(i)));
    }
    for (int b = 0; b < blocks; ++b) {
      engine.clock.advanceMs(20);
      group->getInput()->notifyTargets(block.data(), block.size());
      engine.drain();
    }
  }

  FakeGroupEngine engine;
  AudioFakes::EncoderLog encoders;
  std::vector<Group*> groups;
};

TEST_F(TxBeginNotificationsTest, AsManyAsAskedGoAheadOfTheFirstVoicePacket) {
  // The expected member differs from count where header extensions are off: five are asked for and
  // none goes out.
  struct Case {
    int count;
    bool noHdrExt;
    size_t expected;
  };
  for (const Case& c : {Case{5, false, 5}, Case{1, false, 1}, Case{0, false, 0}, Case{5, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + (c.noHdrExt ? " without header extensions" : ""));
    // The list of groups grows by one per row, so the ids run T0, T1, T2, T3 and no row meets the
    // group of an earlier one.
    Doc doc = talkerDocument("T" + std::to_string(groups.size()), "239.1.2.3", 5000);
    // The application transport points at the device registered as "net" in the constructor. This
    // is what lets the test fetch a fake connection and read back what was sent.
    doc.appTransport.enabled = true;
    doc.appTransport.id = "net";
    doc.txAudio.startTxNotifications = c.count;
    doc.txAudio.noHdrExt = c.noHdrExt;
    Group* group = add(doc);
    FakeDatagramConnection* const connection = engine.fakeConnection(Group::kMainContext);
    ASSERT_NE(connection, nullptr);
    connection->reportConnected();
    engine.drain();
    // Drops the events of configuring, joining and connecting, so the search for names further
    // down sees this transmission alone.
    engine.recorder.clear();

    bool began = false;
    engine.run([&] { began = group->beginTxAdvanced("{}"); });
    ASSERT_TRUE(began);
    speak(group, 3);
    const auto sent = connection->sentDatagrams();
    // Strictly more than expected: at least one datagram must follow the notifications. Without
    // this, a row expecting none would pass with nothing sent at all.
    ASSERT_GT(sent.size(), c.expected);
    const Group::RtpTxState_t rtp = group->getRtpTxState();
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      BlobDatagrams::ReceivedBlob_t blob;
      const bool isBlob = BlobDatagrams::readAudioGroupBlob(sent[i].data(), sent[i].size(), &blob);
      // One comparison checks both number and order. With five expected, datagrams 0 to 4 must
      // read as blobs and each one from 5 on must not, so a late, extra or interleaved
      // notification fails.
      EXPECT_EQ(isBlob, i < c.expected);
      if (!isBlob) {
        continue;
      }
      EXPECT_EQ(blob.header.payloadType, BlobDatagrams::kTransmitBeginPayloadType);
      EXPECT_EQ(blob.rtpHeader.pt, doc.blobRtpPayloadType);
      // The blob's data is itself an RTP packet. The outer header has the document's blob payload
      // type, while the inner one must show the SSRC and payload type of the voice stream and
      // carry a readable talker extension.
      RtpPacket header;
      ASSERT_EQ(BlobDatagrams::readTransmitBeginData(blob.data, blob.length, &header), BlobDatagrams::tbAccepted);
      RtpUtils::RtpHeaderFields_t fields;
      ASSERT_TRUE(RtpUtils::readHeader(header.getBuffer(), header.getSize(), &fields));
      EXPECT_EQ(fields.ssrc, rtp.ssrc);
      EXPECT_EQ(fields.payloadType, rtp.payloadType);
      RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t talker;
      ASSERT_TRUE(RtpUtils::readHalvexHeader(header.getBuffer(), header.getSize(), &talker));
    }
    for (const std::string& name : engine.recorder.names()) {
      EXPECT_EQ(name.find("Blob"), std::string::npos) << name;
    }
    engine.run([&] { group->endTx(ConfigurationObjects::GroupTxDetail::tsEnded); });
    engine.run([&] { group->leave(false); });
  }
}

// Talker and listener are two groups of one engine on the same address and port. The talker never
// gets any audio here, so an alias at the listener can't have come from a voice packet.
TEST_F(TxBeginNotificationsTest, APeerKnowsTheTalkerBeforeItsFirstVoicePacket) {
  engine.useBuiltInRtpMap();
  const std::string address = testGroup(70);
  const int port = freeUdpPort();
  Doc doc = talkerDocument("T", address, port);
  doc.txAudio.customRtpPayloadType = 0;  // G.711, which the listener can decode
  Group* talker = add(doc);
  add(talkerDocument("L", address, port));
  // Both groups must be connected before the transmission begins, since a listener that joins
  // later would miss notifications already sent.
  ASSERT_TRUE(engine.recorder.waitFor("onGroupConnected", 2));
  engine.drain();

  bool began = false;
  engine.run([&] { began = talker->beginTxAdvanced(R"({"alias":"Talker"})"); });
  ASSERT_TRUE(began);
  // No frame has left: only the notifications tell the listener.
  ASSERT_TRUE(engine.recorder.waitFor("onGroupRxSpeakersChanged"));
  const GroupEventRecorder::Event event = engine.recorder.last("onGroupRxSpeakersChanged");
  // The event must come from the listening group, not from the talker reporting on itself.
  EXPECT_EQ(event.id, "L");
  const nlohmann::json list = nlohmann::json::parse(event.text)["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["alias"], "Talker");
}

}  // namespace
