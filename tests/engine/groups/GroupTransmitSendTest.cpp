// The group's one send routine: the direct connection, the relay streams,
// rangers after the idle time, transmit impairment and the smoothing queue
// on the hand-ticked core timer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/groups/Group.h"
#include "engine/groups/TxPacketRing.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/GroupDatagrams.h"
#include "shared/net/PacketCapturer.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/FakeRelayLink.h"
#include "support/GroupFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Bytes = std::vector<uint8_t>;

// The whole ranger datagram as bytes, so that it can be compared directly with what the connection
// was given.
const Bytes kRanger(GroupDatagrams::RANGER_PACKET_CONTENT,
                    GroupDatagrams::RANGER_PACKET_CONTENT + GroupDatagrams::kRangerSize);

// Each test configures one group, over a scripted connection or over fake relay links, and pushes
// small blobs through sendToNetwork. What left is read from the connection or link, and the packet
// count tells whether each packet found its way back to the pool.
class GroupTransmitSendTest : public ::testing::Test {
 protected:
  // The group has to leave and be released while the engine still exists, and members are
  // destroyed only after this body. A test that made no group has nothing to give back.
  ~GroupTransmitSendTest() override {
    if (group != nullptr) {
      engine.run([this] { group->leave(false); });
      engine.releaseGroup(group);
    }
  }

  // An audio group over the scripted device "net", joined and connected.
  void joinDirect(const std::function<void(Doc&)>& edit = nullptr) {
    // The device is registered first because the document refers to it by the id "net", and the
    // join opens the connection over it.
    engine.registerNetworkDevice("net");
    Doc doc = GroupFixtures::read(GroupFixtures::audioGroup("G1", "239.1.2.3", 5000));
    doc.appTransport.enabled = true;
    doc.appTransport.id = "net";
    if (edit) {
      edit(doc);
    }
    configureAndJoin(doc);
    // The connection is made by the join, so it can be fetched only now. Reporting it connected
    // and draining lets the group handle that before the first send.
    connection = engine.fakeConnection(Group::kMainContext);
    ASSERT_NE(connection, nullptr);
    connection->reportConnected();
    engine.drain();
  }
  // The relay links are attached between configure and join, so that the join finds them in place.
  // A failed assertion inside the lambda leaves the lambda only, so the tests check their
  // connection or token again.
  void configureAndJoin(const Doc& doc, const std::vector<FakeRelayLink*>& links = {}) {
    group = engine.makeGroup(doc.id);
    Group::CreationStatus_t status;
    engine.run([&] {
      ASSERT_TRUE(group->configure(&doc, &status));
      for (FakeRelayLink* link : links) {
        group->addLeaf(link, "{MISSION}");
      }
      ASSERT_TRUE(group->join());
    });
  }

  // A blob datagram of those bytes through the send routine.
  void send(const Bytes& bytes, bool allowUdp = true, bool allowSmoothing = false, bool allowRangers = true) {
    engine.run([&] {
      // The packet is handed over to sendToNetwork, and the test does not release it. This is why
      // packetsOutstanding must be back at 0 once nothing is queued, whether the packet was sent
      // or dropped.
      BlobPacket* packet = engine.allocateBlobPacket();
      packet->loadFrom(bytes.data(), bytes.size());
      group->sendToNetwork(packet, allowUdp, allowSmoothing, allowRangers);
    });
  }

  // The links are declared ahead of the engine, so they are destroyed after it and outlive
  // whatever still refers to them.
  FakeRelayLink refused{"refused.test:7443"};
  FakeRelayLink live{"live.test:7443"};
  FakeGroupEngine engine;
  Group* group = nullptr;
  FakeDatagramConnection* connection = nullptr;
};

TEST_F(GroupTransmitSendTest, TheDirectConnectionTakesEveryDatagramAndItIsCounted) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  joinDirect();
  send({1, 2, 3});
  send({4, 5, 6, 7});
  EXPECT_EQ(connection->sentDatagrams(), (std::vector<Bytes>{{1, 2, 3}, {4, 5, 6, 7}}));
  EXPECT_EQ(engine.packetsOutstanding(), 0);
  // The last send time is taken from the engine's clock, which the idle time before rangers is
  // measured by.
  EXPECT_EQ(group->getLastSendMs(), static_cast<uint64_t>(engine.clock.nowMs()));

  engine.run([&] { group->generateStatsReport(); });
  const nlohmann::json stats = nlohmann::json::parse(engine.recorder.last("onGroupStatsReport").text);
  // The traffic counts the datagrams' own bytes: 2 packets with 3 + 4 = 7 bytes.
  EXPECT_EQ(stats["groupStats"]["txTraffic"]["packets"], 2);
  EXPECT_EQ(stats["groupStats"]["txTraffic"]["bytes"], 7);
  // Without rangers configured none go out, however long the silence.
  EXPECT_FALSE(logger.contains(ILogger::info, "ranger"));
}

TEST_F(GroupTransmitSendTest, TheTransmitCaptureRecordsEveryDatagramSent) {
  joinDirect([](Doc& doc) {
    // The group id becomes the name of the folder the capture is written to, as the path below
    // shows.
    doc.id = "capture-tx";
    doc.txCapture.enabled = true;
    doc.rangerPackets.count = 2;
    doc.rangerPackets.hangTimerSecs = 11;
  });
  ASSERT_TRUE(group->isCapturingTx());
  send({1, 2, 3});
  send({4, 5});
  // The capture is closed before its size is read, so that everything recorded is in the file. The
  // size then gives 4 records: the second datagram follows without any idle time and brings no
  // rangers of its own.
  engine.run([&] { group->closeCappers(); });
  const std::string file = engine.policy.dataDirectory + "/capture/capture-tx/tx.pcap";
  // Two rangers ahead of the first, then the two datagrams.
  const size_t expected = PCapper::kGlobalHeaderSize + 4 * PCapper::kRecordHeaderSize +
                          2 * GroupDatagrams::kRangerSize + 3 + 2;
  EXPECT_EQ(std::filesystem::file_size(file), expected);
}

TEST_F(GroupTransmitSendTest, WithoutAConnectionOrRelayTheDatagramGoesBackToItsPool) {
  joinDirect();
  engine.run([&] { group->leave(false); });
  // The group has left, so its old connection must not be used any more. The send below has
  // neither a connection nor a relay, and the packet still has to be given back.
  connection = nullptr;
  send({1, 2, 3});
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

TEST_F(GroupTransmitSendTest, RelayStreamsEachGetACopyAndATokenOfZeroIsSkippedWithAWarning) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // The refusal is set before the join, when the links are asked to register.
  refused.refuseRegistrations = true;  // its entry keeps token 0
  configureAndJoin(GroupFixtures::read(GroupFixtures::relayGroup("G1", "relay.test", 7443)), {&refused, &live});
  ASSERT_NE(live.lastToken(), 0);
  // There is no direct connection in this set-up, so whatever goes out goes through the links.
  ASSERT_EQ(group->getSender(), nullptr);

  send({9, 8, 7}, true);
  send({6, 5}, false);
  const std::vector<FakeRelayLink::Frame> frames = live.framesSent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].token, live.lastToken());
  EXPECT_EQ(frames[0].bytes, (Bytes{9, 8, 7}));
  EXPECT_TRUE(frames[0].allowUdp);
  EXPECT_EQ(frames[1].bytes, (Bytes{6, 5}));
  // The allowUdp flag of the send is passed on with each frame: true for the first, false for the
  // second.
  EXPECT_FALSE(frames[1].allowUdp);
  EXPECT_TRUE(refused.framesSent().empty());
  // The warning comes with each datagram and not once per link, so two sends give two. The refused
  // link does not keep the live one from getting its copy.
  EXPECT_EQ(logger.count(ILogger::warning, Group::kLogTag, "cannot send media, stream token = 0"), 2u);
  // The packet went back at once; the link took its own reference on the copy.
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

TEST_F(GroupTransmitSendTest, RangersPrecedeTheFirstDatagramAfterTheIdleTime) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  joinDirect([](Doc& doc) {
    doc.rangerPackets.count = 3;
    doc.rangerPackets.hangTimerSecs = 11;
  });
  struct Step {
    int64_t advanceMs;
    bool allowRangers;
    size_t rangers;
  };
  // The first after the join; 2 s later; 11 s after that; idle but not allowed.
  for (const Step& step : {Step{0, true, 3}, Step{2000, true, 0}, Step{11000, true, 3}, Step{11000, false, 0}}) {
    SCOPED_TRACE(std::to_string(step.advanceMs) + (step.allowRangers ? " allowed" : " not allowed"));
    // Clearing first leaves only this step's datagrams, so the comparison also shows that the
    // rangers go ahead of the data.
    connection->clearSentDatagrams();
    engine.clock.advanceMs(step.advanceMs);
    send({42}, true, false, step.allowRangers);
    std::vector<Bytes> expected(step.rangers, kRanger);
    expected.push_back({42});
    EXPECT_EQ(connection->sentDatagrams(), expected);
  }
  // One line is logged for each group of rangers, and two of the four steps send them.
  EXPECT_EQ(logger.count(ILogger::info, Group::kLogTag, "sending 3 ranger packets"), 2u);
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

TEST_F(GroupTransmitSendTest, FullLossImpairmentDropsEveryDatagramBackToItsPool) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  joinDirect([](Doc& doc) {
    // With both percentages at 100 no chance is left in the outcome, so each of the 50 sends has
    // to be dropped.
    doc.txImpairment.applicationPercentage = 100;
    doc.txImpairment.lossPercentage = 100;
    doc.rangerPackets.count = 2;
    doc.rangerPackets.hangTimerSecs = 1;
  });
  for (int i = 0; i < 50; ++i) {
    send({static_cast<uint8_t>(i)});
  }
  // Rangers are configured and nothing has been sent before, yet none go out: a dropped datagram
  // does not send its rangers ahead either.
  EXPECT_TRUE(connection->sentDatagrams().empty());
  EXPECT_EQ(engine.packetsOutstanding(), 0);
  EXPECT_EQ(group->getLastSendMs(), 0u);  // nothing went out
  EXPECT_EQ(logger.count(ILogger::warning, Group::kLogTag, "enforced tx loss impairment - dropping packet"),
            50u);
}

TEST_F(GroupTransmitSendTest, SmoothingSendsOneQueuedPacketPerTickAndTheFlushSendsTheRest) {
  joinDirect();
  // 20 ms in nanoseconds, the interval under which the core timer is ticked and its receivers are
  // counted.
  constexpr uint64_t kIntervalNs = 20000000;
  // The capture information comes before the first smoothed send, because the interval of the
  // smoothing timer belongs to the capture's framing.
  engine.run([&] { group->onAudioCaptureProvidedInfo(111, 8, 20, 1, 20.0); });
  for (uint8_t i = 1; i <= 5; ++i) {
    send({i}, true, true);
  }
  send({99}, true, false);  // not to be smoothed: out at once
  // The packet sent last is the first out: one that may not be smoothed does not wait behind the
  // five in the queue.
  EXPECT_EQ(connection->sentDatagrams(), (std::vector<Bytes>{{99}}));
  EXPECT_EQ(group->getTxSmoothingQueueDepth(), 5u);
  EXPECT_TRUE(group->isTxSmoothingTimerRunning());
  EXPECT_EQ(engine.coreTimerReceivers(kIntervalNs), 1u);

  engine.tickCoreTimer(kIntervalNs);
  engine.tickCoreTimer(kIntervalNs);
  EXPECT_EQ(connection->sentDatagrams(), (std::vector<Bytes>{{99}, {1}, {2}}));

  // The flush sends 3, 4 and 5 in their order without waiting for ticks. The timer is ended by its
  // own call further down.
  engine.run([&] { group->flushTxSmoothingQueue(); });
  EXPECT_EQ(connection->sentDatagrams(), (std::vector<Bytes>{{99}, {1}, {2}, {3}, {4}, {5}}));
  engine.tickCoreTimer(kIntervalNs);  // an empty queue sends nothing
  EXPECT_EQ(connection->sentDatagrams().size(), 6u);

  engine.run([&] { group->endSmoothingTxTimer(); });
  EXPECT_FALSE(group->isTxSmoothingTimerRunning());
  EXPECT_EQ(engine.coreTimerReceivers(kIntervalNs), 0u);
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

// A frame a tick and the clock moving: when one tick comes an interval late
// (with no catch-up tick), it sends the frame that missed it with its own,
// and the stream is back to one packet per tick with nothing left standing.
TEST_F(GroupTransmitSendTest, ASmoothingTickAnIntervalLateLeavesNoStandingPacket) {
  joinDirect();
  constexpr uint64_t kIntervalNs = 20000000;
  engine.run([&] { group->onAudioCaptureProvidedInfo(111, 8, 20, 1, 20.0); });
  std::vector<size_t> sentPerTick, depthAfterTick;
  std::vector<Bytes> frames;
  size_t sentBefore = 0;
  // One interval of the stream: the clock moves on by 20 ms, one frame is queued and, unless the
  // tick is late, the timer ticks. The frame holds its own number from 1, so that a lost or
  // swapped one would show.
  auto interval = [&](bool tick) {
    engine.clock.advanceMs(20);
    frames.push_back({static_cast<uint8_t>(frames.size() + 1)});
    send(frames.back(), true, true);
    // An interval without its tick leaves its frame queued and records nothing, so 8 frames give 7
    // entries in each list.
    if (!tick) return;
    engine.tickCoreTimer(kIntervalNs);
    const size_t sent = connection->sentDatagrams().size();
    sentPerTick.push_back(sent - sentBefore);
    sentBefore = sent;
    depthAfterTick.push_back(group->getTxSmoothingQueueDepth());
  };
  for (int i = 0; i < 3; ++i) interval(true);
  interval(false);  // this frame's tick is late ...
  for (int i = 0; i < 4; ++i) interval(true);  // ... and comes with the next frame's
  // The fourth tick sends frames 4 and 5 together. The entries add up to the 8 frames, and the
  // ticks after it send one each again.
  EXPECT_EQ(sentPerTick, (std::vector<size_t>{1, 1, 1, 2, 1, 1, 1}));
  // The depth is 0 after the late tick too; a packet left behind there would delay each later
  // frame by an interval.
  EXPECT_EQ(depthAfterTick, std::vector<size_t>(7, 0));
  EXPECT_EQ(connection->sentDatagrams(), frames) << "every frame, in order";
}

TEST_F(GroupTransmitSendTest, ALeaveGivesBackWhatIsStillQueuedAndStopsTheTimer) {
  joinDirect();
  engine.run([&] { group->onAudioCaptureProvidedInfo(111, 8, 20, 1, 20.0); });
  for (uint8_t i = 1; i <= 3; ++i) {
    send({i}, true, true);
  }
  engine.run([&] { group->leave(false); });
  // A timer that went on after the leave would tick for a group that has no connection any more.
  EXPECT_EQ(engine.coreTimerReceivers(20000000), 0u);
  EXPECT_EQ(group->getTxSmoothingQueueDepth(), 0u);
  // The three packets still in the queue are returned to the pool by the leave and not left to the
  // destructor of the group.
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

TEST_F(GroupTransmitSendTest, AFullSmoothingQueueSendsItsOldestAtOnce) {
  joinDirect();
  engine.run([&] { group->onAudioCaptureProvidedInfo(111, 8, 20, 1, 20.0); });
  // Two packets more than the ring holds: the first overflow pushes out packet 0 and the second
  // packet 1, both without a tick.
  for (size_t i = 0; i < TxPacketRing::kCapacity + 2; ++i) {
    send({static_cast<uint8_t>(i)}, true, true);
  }
  EXPECT_EQ(connection->sentDatagrams(), (std::vector<Bytes>{{0}, {1}}));
  // Each overflow takes one out and puts one in, so the queue stays full and the newest packet is
  // kept.
  EXPECT_EQ(group->getTxSmoothingQueueDepth(), TxPacketRing::kCapacity);
}

}  // namespace
