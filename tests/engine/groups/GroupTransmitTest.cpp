// A group's transmissions end to end inside the engine queue: the capture
// pipeline of the group's microphone fed a tone, a PCM encoder, the fake
// engine's hand-ticked core timer and a scripted connection that keeps every
// datagram, read back with the packet-format reader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/audio/AudioInput.h"
#include "engine/codecs/Codec2Codec.h"
#include "engine/groups/Group.h"
#include "engine/groups/TxAdmission.h"
#include "engine/groups/TxRtpStream.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/config/AdvancedTxParams.h"
#include "shared/timeline/Timeline.h"
#include "support/AudioFakes.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/timeline/TimelineFixtures.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Status = ConfigurationObjects::GroupTxDetail::TxStatus_t;
using nlohmann::json;

// The encoder key is also the RTP payload type of the packets, which the numbering test checks.
constexpr uint32_t kCodecKey = 77;
constexpr uint16_t kMultiplier = 48;  // RTP ticks per ms
// One 20 ms frame moves the RTP timestamp on by 20 * 48 = 960.
constexpr uint32_t kFrameTicks = 20 * kMultiplier;
// 16 samples per ms * 20 ms * 2 channels = 640, so one block makes exactly one frame.
constexpr size_t kBlockSamples = 640;  // 20 ms of the 16 kHz stereo pipeline

// One sent datagram as receivers read it.
struct Sent {
  RtpUtils::RtpHeaderFields_t rtp;
  bool hasTalkerHeader = false;
  RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t talker;
  size_t payloadSize = 0;
};

// The talker header is optional, so its absence is noted and not a failure, while an unreadable
// RTP header is one. The header length covers the extension as well, which is how a trailer comes
// out with a payload of 0 bytes.
Sent readSent(const std::vector<uint8_t>& bytes) {
  Sent sent;
  EXPECT_TRUE(RtpUtils::readHeader(bytes.data(), bytes.size(), &sent.rtp));
  sent.hasTalkerHeader = RtpUtils::readHalvexHeader(bytes.data(), bytes.size(), &sent.talker);
  sent.payloadSize = bytes.size() - sent.rtp.headerLength;
  return sent;
}

// Audio blocks are pushed into the group's input, encoded by a counting encoder and sent to a
// scripted connection, whose datagrams are then parsed. Time moves only by the fake clock, and
// after each block the engine is drained, so the results can be read at once.
class GroupTransmitTest : public ::testing::Test {
 protected:
  GroupTransmitTest() {
    // The factory looks at refuseEncoders each time it is called, so a test can turn encoders off
    // after the group has been set up. Returning null is how it says that there is no encoder.
    engine.encoderFactory = [this](uint32_t key, bool) -> std::unique_ptr<IEncoder> {
      if (refuseEncoders) {
        return nullptr;
      }
      // Each encoder keeps a pointer to the fixture's log, so the encoders have to be gone before
      // the fixture's members are.
      auto encoder = std::make_unique<AudioFakes::CountingEncoder>(key, &encoders);
      encoder->setRtpTsMultiplier(kMultiplier);
      return encoder;
    };
    engine.registerNetworkDevice("net");
  }
  // The group is released here, ahead of the members its encoders and connection refer to. Tests
  // that release their group themselves set the pointer to null so that this does not do it a
  // second time.
  ~GroupTransmitTest() override {
    if (group != nullptr) {
      engine.run([this] { group->leave(false); });
      engine.releaseGroup(group);
    }
  }

  static Doc audioDocument() {
    Doc doc = GroupFixtures::read(GroupFixtures::audioGroup("G1", "239.1.2.3", 5000));
    doc.appTransport.enabled = true;
    doc.appTransport.id = "net";
    doc.alias = "Talker";
    doc.txAudio.encoderKey = kCodecKey;
    doc.txAudio.framingMs = 20;
    // Without smoothing a frame goes out while its block is handled, and no timer tick is needed.
    // The smoothing test turns it on again.
    doc.txAudio.enableSmoothing = false;
    // The transmit-begin notifications ahead of the voice have their own test.
    doc.txAudio.startTxNotifications = 0;
    return doc;
  }

  // Configured, and unless told otherwise joined and connected.
  void setUp(const std::function<void(Doc&)>& edit = nullptr, bool joinAndConnect = true) {
    Doc doc = audioDocument();
    if (edit) {
      edit(doc);
    }
    group = engine.makeGroup(doc.id);
    Group::CreationStatus_t status;
    engine.run([&] { ASSERT_TRUE(group->configure(&doc, &status)); });
    if (!joinAndConnect) {
      // For a group that is not joined the connection is not fetched, so sent() may not be used
      // after such a set-up.
      return;
    }
    engine.run([&] { ASSERT_TRUE(group->join()); });
    connection = engine.fakeConnection(Group::kMainContext);
    ASSERT_NE(connection, nullptr);
    connection->reportConnected();
    engine.drain();
    // The events of configuring and joining are dropped, so the lists of names in the tests begin
    // with the transmission.
    engine.recorder.clear();
  }

  bool begin(const json& params = json::object()) {
    bool result = false;
    // The text lives in a local variable until the call has returned, since beginTxAdvanced is
    // given only a pointer into it.
    const std::string text = params.dump();
    engine.run([&] { result = group->beginTxAdvanced(text.c_str()); });
    return result;
  }
  bool end() {
    bool result = false;
    engine.run([&] { result = group->endTx(Status::tsEnded); });
    return result;
  }

  // Blocks of a tone (or of a constant level) through the group's input, each
  // stepMs (a block's time) after the last.
  void speak(int blocks, int16_t amplitude = 8000, AudioInput* input = nullptr, int64_t stepMs = 20) {
    AudioInput* const source = input != nullptr ? input : group->getInput();
    std::vector<int16_t> block(kBlockSamples);
    for (int b = 0; b < blocks; ++b) {
      // The tone begins anew in each block, so all blocks of a call are equal; the tests look at
      // when frames come and not at what they hold.
      for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(amplitude * std::sin(0.3 * static_cast<double>(i)));
      }
      // The clock moves before the block is delivered, so the first block comes stepMs after the
      // call. A step of 0 makes a burst in which all blocks share one moment.
      engine.clock.advanceMs(stepMs);
      source->notifyTargets(block.data(), block.size());
      engine.drain();
    }
  }
  // A constant level in place of a tone, which the gate test uses as its background noise.
  void quiet(int blocks, int16_t level, int64_t stepMs) {
    std::vector<int16_t> block(kBlockSamples, level);
    for (int b = 0; b < blocks; ++b) {
      engine.clock.advanceMs(stepMs);
      group->getInput()->notifyTargets(block.data(), block.size());
      engine.drain();
    }
  }

  std::vector<Sent> sent() {
    std::vector<Sent> result;
    for (const std::vector<uint8_t>& bytes : connection->sentDatagrams()) {
      result.push_back(readSent(bytes));
    }
    return result;
  }
  // An event that has not been raised has an empty detail, and parsing that would throw, so a null
  // value is returned and the comparison in the test fails instead.
  json lastDetail(const std::string& event) {
    const std::string detail = engine.recorder.last(event).detail;
    return detail.empty() ? json() : json::parse(detail)["groupTxDetail"];
  }

  FakeGroupEngine engine;
  AudioFakes::EncoderLog encoders;
  bool refuseEncoders = false;
  Group* group = nullptr;
  FakeDatagramConnection* connection = nullptr;
};

// --- the talker header and the numbering ---------------------------------------------

TEST_F(GroupTransmitTest, TheTalkerHeaderFollowsItsSchedule) {
  struct Case {
    const char* name;
    json params;
    bool noHdrExt;
    std::vector<int> withHeader;  // 1-based packet numbers
  };
  std::vector<int> every(30);
  for (int i = 0; i < 30; ++i) {
    every[i] = i + 1;
  }
  // An alias goes out with the first 5 packets and then with every tenth, 15 and 25 of the 30 sent
  // here. A subchannel tag goes with each packet. Without header extensions nothing is sent, even
  // if there is an alias and a txId to carry.
  const std::vector<Case> cases = {
      {"an alias by default", {{"alias", "Talker"}}, false, {1, 2, 3, 4, 5, 15, 25}},
      {"a subchannel tag", {{"alias", "Talker"}, {"subchannelTag", 7}}, false, every},
      {"nothing to carry", json::object(), false, {}},
      {"no header extensions", {{"alias", "Talker"}, {"txId", 9}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setUp([&](Doc& doc) { doc.txAudio.noHdrExt = c.noHdrExt; });
    ASSERT_TRUE(begin(c.params));
    speak(30);
    const std::vector<Sent> packets = sent();
    ASSERT_EQ(packets.size(), 30u);
    std::vector<int> withHeader;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (packets[i].hasTalkerHeader) {
        withHeader.push_back(static_cast<int>(i) + 1);
      }
      // The payload is 640 * 2 = 1280 bytes with and without the header, so the extension does not
      // take room from the audio.
      EXPECT_EQ(packets[i].payloadSize, kBlockSamples * sizeof(int16_t));
    }
    EXPECT_EQ(withHeader, c.withHeader);
    if (!c.withHeader.empty()) {
      // The alias is compared over its 6 characters because it sits in a fixed array of the
      // header.
      EXPECT_EQ(std::string(packets[0].talker.alias.text, 6), "Talker");
      EXPECT_EQ(packets[0].talker.flags & RtpUtils::kFlagEndOfTransmission, 0);
    }
    engine.run([this] { group->leave(false); });
    engine.releaseGroup(group);
    // The group is released at the end of each case, and the null keeps the destructor from
    // releasing the last one again.
    group = nullptr;
  }
}

TEST_F(GroupTransmitTest, SequenceNumbersAndTimestampsFollowFramesAndTransmissions) {
  setUp([](Doc& doc) {
    // Keeping the stream across begins is what the second half tests. Without trailers the last
    // packet of a transmission is a voice packet, from which the next one can be counted.
    doc.txAudio.resetRtpOnTx = false;
    doc.txAudio.trailingHeaderBurst = 0;
  });
  ASSERT_TRUE(begin());
  speak(3);
  ASSERT_TRUE(end());
  std::vector<Sent> first = sent();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].rtp.marker);
  for (size_t i = 1; i < first.size(); ++i) {
    EXPECT_FALSE(first[i].rtp.marker);
    EXPECT_EQ(first[i].rtp.ssrc, first[0].rtp.ssrc);
    // The cast to 16 bits makes the difference right across the wrap as well: from 65535 to 0 it
    // is 1.
    EXPECT_EQ(static_cast<uint16_t>(first[i].rtp.sequence - first[i - 1].rtp.sequence), 1);
    EXPECT_EQ(first[i].rtp.timestamp - first[i - 1].rtp.timestamp, kFrameTicks);
    EXPECT_EQ(first[i].rtp.payloadType, kCodecKey);
  }

  struct Step {
    const char* name;
    int64_t idleMs;
    bool sameStream;
  };
  // A continued stream jumps past the late-packet range and moves the
  // timestamp on by the idle time.
  const uint32_t range = 5;  // latePacketSequenceRange
  Sent last = first.back();
  // A pause of 10 s continues the stream, and one of 30 s starts a new one under another SSRC.
  for (const Step& step : {Step{"10 s later", 10000, true}, Step{"30 s later", 30000, false}}) {
    SCOPED_TRACE(step.name);
    connection->clearSentDatagrams();
    engine.clock.advanceMs(step.idleMs);
    ASSERT_TRUE(begin());
    speak(1);
    const std::vector<Sent> packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    const Sent& next = packets[0];
    EXPECT_TRUE(next.rtp.marker);
    if (step.sameStream) {
      EXPECT_EQ(next.rtp.ssrc, last.rtp.ssrc);
      // The step is 1 + 5 + 1 = 7, one more than the late range, so a receiver cannot take the
      // first packet for a late one of the previous transmission.
      EXPECT_EQ(static_cast<uint16_t>(next.rtp.sequence - last.rtp.sequence), 1 + range + 1);
      // The 10 s pause gives 10000 * 48 = 480000 ticks and the frame itself 960, so the timestamp
      // moves on by 480960.
      EXPECT_EQ(next.rtp.timestamp - last.rtp.timestamp,
                kFrameTicks + static_cast<uint32_t>(step.idleMs) * kMultiplier);
    } else {
      EXPECT_NE(next.rtp.ssrc, last.rtp.ssrc);
    }
    ASSERT_TRUE(end());
    // The next step counts from this packet, not from the first transmission.
    last = next;
  }
}

TEST_F(GroupTransmitTest, EveryBeginStartsANewStreamByDefault) {
  setUp();
  ASSERT_TRUE(begin());
  speak(1);
  ASSERT_TRUE(end());
  engine.clock.advanceMs(1000);
  ASSERT_TRUE(begin());
  speak(1);
  const std::vector<Sent> packets = sent();
  // The first transmission may have sent trailers, so the number of packets is left open and only
  // the first and the last are compared.
  ASSERT_GE(packets.size(), 2u);
  EXPECT_NE(packets.front().rtp.ssrc, packets.back().rtp.ssrc);
}

TEST_F(GroupTransmitTest, AChangeOfSenderStartsANewStream) {
  // Real connections on loopback: the priority translation needs its own.
  const int port = freeUdpPort();
  const int priorityPort = freeUdpPort();
  Doc doc = GroupFixtures::read(GroupFixtures::audioGroup("G1", "127.0.0.1", port));
  doc.txAudio.encoderKey = kCodecKey;
  doc.txAudio.framingMs = 20;
  // With the reset on each begin turned off, and only a second between transmissions, a new SSRC
  // can come only from the change of sender.
  doc.txAudio.resetRtpOnTx = false;
  doc.priorityTranslation.rx.address = "127.0.0.1";
  doc.priorityTranslation.rx.port = priorityPort;
  doc.priorityTranslation.tx = doc.priorityTranslation.rx;
  group = engine.makeGroup(doc.id);
  Group::CreationStatus_t status;
  engine.run([&] { ASSERT_TRUE(group->configure(&doc, &status) && group->join()); });
  // These connections are real sockets and report in their own time, so the test waits for the
  // event and does not raise it by hand.
  ASSERT_TRUE(engine.recorder.waitFor("onGroupConnected"));
  engine.drain();
  IDatagramSocketConnection* const main = group->getSender();
  ASSERT_NE(main, nullptr);

  struct Step {
    int priority;
    bool viaPriorityConnection;
    bool newStream;
  };
  uint32_t ssrc = group->getRtpTxState().ssrc;
  // Priority 0 uses the main connection, 3 and 5 the priority one. Going from 3 to 5 stays on the
  // same connection and keeps the stream; going to it and coming back each start a new one.
  for (const Step& step : {Step{0, false, false}, Step{3, true, true}, Step{5, true, false}, Step{0, false, true}}) {
    SCOPED_TRACE(step.priority);
    ASSERT_TRUE(begin({{"priority", step.priority}}));
    EXPECT_EQ(group->getSender() != main, step.viaPriorityConnection);
    EXPECT_EQ(group->getRtpTxState().ssrc != ssrc, step.newStream);
    ssrc = group->getRtpTxState().ssrc;
    speak(1);
    ASSERT_TRUE(end());
    engine.clock.advanceMs(1000);
  }
}

TEST_F(GroupTransmitTest, ATransmissionIsOneAudioEventOfTheTimeline) {
  RecordingNotifier notifier;
  // The factory is set before the set-up because the group gets its timeline there. The timeline
  // shares the engine's clock and reports to the recording notifier.
  engine.timelineFactory = [&](const std::string& id, const std::string& name) {
    Timeline::Settings_t settings;
    settings.notifier = &notifier;
    settings.clock = &engine.clock;
    return ReferenceHandle<Timeline>(new Timeline(id, name, settings));
  };
  setUp([](Doc& doc) { doc.timeline.enabled = true; });
  ASSERT_NE(group->getTimeline(), nullptr);
  ASSERT_TRUE(begin({{"alias", "Talker"}, {"priority", 4}, {"txId", 31}}));
  EXPECT_EQ(group->getTimeline()->activeCount(), 1u);
  speak(2);
  ASSERT_TRUE(end());
  EXPECT_EQ(group->getTimeline()->activeCount(), 0u);
  const auto calls = notifier.calls();
  // The transmission is one event reported twice, at its start and at its end. The members are
  // checked on the second report, which describes the finished event.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, RecordingNotifier::started);
  EXPECT_EQ(calls[1].kind, RecordingNotifier::ended);
  const json event = json::parse(calls[1].json);
  EXPECT_EQ(event["type"], 1);
  EXPECT_EQ(event["direction"], 2);
  EXPECT_EQ(event["groupId"], "G1");
  // The alias, the priority and the txId come from the parameters of the begin, not from the
  // group's document.
  EXPECT_EQ(event["alias"], "Talker");
  EXPECT_EQ(event["rxTxPriority"], 4);
  EXPECT_EQ(event["txId"], 31);
}

// --- admission -------------------------------------------------------------------------

TEST_F(GroupTransmitTest, EachRefusalReportsItsStatusAndDetail) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> edit;
    bool join;
    std::function<void(Group*)> prepare;  // on the engine queue
    json params;
    Status status;
    json extra;  // members the detail must hold besides id and status
  };
  // The cases differ in what stops the begin. Priority 3 against an active talker of 3 is refused,
  // so being equal is not enough. A last talker heard 300 ms ago leaves 450 ms of hang time, 750
  // ms in all. One of priority 6 heard 100 ms ago refuses priority 4 as too low.
  const std::vector<Case> cases = {
      {"not an audio group", [](Doc& d) { d.type = Doc::gtPresence; }, true, nullptr, json::object(),
       Status::tsNotAnAudioGroup, json::object()},
      {"no specializer", nullptr, true, nullptr, {{"alias", "A"}, {"receiverRxMuteForAliasSpecializer", true}},
       Status::tsInvalidParameters, json::object()},
      {"active equal talker", nullptr, true,
       [](Group* g) { g->txAdmission().setInboundTalker(0x1234, 3, false); }, {{"priority", 3}},
       Status::tsOthersActive, {{"localPriority", 3}}},
      {"not joined", nullptr, false, nullptr, {{"priority", 2}, {"txId", 44}}, Status::tsNotJoined,
       {{"localPriority", 2}, {"txId", 44}}},
      {"receive hang", nullptr, true,
       [this](Group* g) { g->txAdmission().noteLastTalker(4, engine.clock.nowMs() - 300); }, {{"priority", 4}},
       Status::tsInHangTime, {{"nonFdxMsHangRemaining", 450}}},
      {"lower than the last talker", nullptr, true,
       [this](Group* g) { g->txAdmission().noteLastTalker(6, engine.clock.nowMs() - 100); }, {{"priority", 4}},
       Status::tsPriorityTooLow, {{"remotePriority", 6}}},
      {"no microphone", [](Doc& d) { d.txAudio.enabled = false; }, true, nullptr, json::object(),
       Status::tsSourceSubscriptionFailed, json::object()},
      {"no such audio uri", nullptr, true, [this](Group*) { engine.missingUris.insert("file://gone.wav"); },
       {{"audioUri", {{"uri", "file://gone.wav"}}}}, Status::tsSourceSubscriptionFailed, json::object()},
      {"no encoder", nullptr, true, [this](Group*) { refuseEncoders = true; }, json::object(),
       Status::tsSourceSubscriptionFailed, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One of the cases turns encoders off, and the flag would otherwise stay set for those after
    // it.
    refuseEncoders = false;
    setUp(c.edit, c.join);
    if (c.prepare) {
      // The preparation runs after the join, so that it works on the admission state which the
      // begin will look at.
      engine.run([&] { c.prepare(group); });
    }
    engine.recorder.clear();
    EXPECT_FALSE(begin(c.params));
    const json detail = lastDetail("onGroupTxFailed");
    EXPECT_EQ(detail["id"], "G1");
    EXPECT_EQ(detail["status"], c.status);
    for (const auto& member : c.extra.items()) {
      EXPECT_EQ(detail[member.key()], member.value()) << member.key();
    }
    // The two members are also checked for absence: each may appear only with the status it
    // explains.
    EXPECT_EQ(detail.contains("remotePriority"), c.status == Status::tsPriorityTooLow);
    EXPECT_EQ(detail.contains("nonFdxMsHangRemaining"), c.status == Status::tsInHangTime);
    EXPECT_EQ(engine.recorder.count("onGroupTxStarted"), 0u);
    EXPECT_FALSE(group->isTransmitting());
    // The group's own microphone counts as one use, and a group without an input has none. An
    // input or a subscription kept by a refused begin would raise the number.
    EXPECT_EQ(engine.inputUses(), group->getInput() != nullptr ? 1 : 0) << "a refused begin keeps nothing";
    engine.run([this] { group->leave(false); });
    engine.releaseGroup(group);
    group = nullptr;
  }
}

// Codec2 encodes only at its own 8 kHz mono: at any other pipeline format the
// transmission fails as for an encoder that cannot start, and says why.
TEST_F(GroupTransmitTest, ACodec2TransmissionStartsOnlyAtItsOwnPipelineFormat) {
  struct Case {
    int rate;
    int channels;
    bool starts;
  };
  // The last case has the right rate and fails for its channels alone, so the two conditions are
  // tested apart.
  for (const Case& c : {Case{8000, 1, true}, Case{16000, 2, false}, Case{8000, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
    // The case is captured by value because the factory stays in the engine after this round of
    // the loop.
    engine.encoderFactory = [c](uint32_t, bool) -> std::unique_ptr<IEncoder> {
      auto encoder = std::make_unique<Codec2Encoder>(3200);
      encoder->setSamplingRate(c.rate);
      encoder->setChannels(c.channels);
      encoder->setPipelineFormat(c.rate, c.channels);
      return encoder;
    };
    // A logger for each case, so a message from the case before cannot satisfy the check.
    CapturingLogger log;
    ScopedLogger scoped(&log);
    setUp();
    EXPECT_EQ(begin(), c.starts);
    EXPECT_EQ(engine.recorder.count("onGroupTxStarted"), c.starts ? 1u : 0u);
    EXPECT_EQ(group->isTransmitting(), c.starts);
    if (c.starts) {
      EXPECT_TRUE(end());
    } else {
      EXPECT_EQ(lastDetail("onGroupTxFailed")["status"], Status::tsSourceSubscriptionFailed);
      EXPECT_TRUE(log.contains(ILogger::error, "codec2 needs a pipeline of 8000 Hz mono, not " +
                                                   std::to_string(c.rate) + " Hz with " +
                                                   std::to_string(c.channels) + " channels"));
    }
    engine.run([this] { group->leave(false); });
    engine.releaseGroup(group);
    group = nullptr;
  }
}

TEST_F(GroupTransmitTest, ASecondBeginAnswersWithTheRunningTransmission) {
  setUp();
  ASSERT_TRUE(begin({{"priority", 3}, {"txId", 12}}));
  EXPECT_EQ(lastDetail("onGroupTxStarted")["status"], Status::tsStarted);
  speak(2);
  // The second begin answers true, but its parameters are not taken over: the event carries the
  // priority 3 and the txId 12 of the running transmission.
  EXPECT_TRUE(begin({{"priority", 9}, {"txId", 99}}));
  const json detail = lastDetail("onGroupTxStarted");
  EXPECT_EQ(detail["status"], Status::tsAlreadyTransmitting);
  EXPECT_EQ(detail["localPriority"], 3);
  EXPECT_EQ(detail["txId"], 12);
  speak(1);
  const std::vector<Sent> packets = sent();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(static_cast<uint16_t>(packets[2].rtp.sequence - packets[1].rtp.sequence), 1) << "undisturbed";
  // The second begin adds just one more started event and does not raise the unmuted one again.
  EXPECT_EQ(engine.recorder.names(),
            (std::vector<std::string>{"onGroupTxUnmuted", "onGroupTxStarted", "onGroupTxStarted"}));
}

TEST_F(GroupTransmitTest, BeginTxTakesTheGroupAliasAndThePolicyMute) {
  // The policy is set before the group begins to transmit, so the transmission starts out muted.
  engine.policy.audio.muteTxOnTx = true;
  setUp();
  bool started = false;
  engine.run([&] { started = group->beginTx(2, 0xFFFF); });
  ASSERT_TRUE(started);
  EXPECT_EQ(group->getTxParams().alias, "Talker");
  EXPECT_EQ(group->getTxParams().priority, 2);
  // From 0xFFFF the bits 0x72 are taken away, which leaves 0xFF8D; the other flags of the caller
  // pass unchanged.
  EXPECT_EQ(group->getTxParams().flags, 0xFF8D) << "the group's own flags are cleared";
  EXPECT_TRUE(group->isTxMuted());
  // The mute state is reported ahead of the start, in the place where an unmuted begin reports
  // onGroupTxUnmuted.
  EXPECT_EQ(engine.recorder.names(), (std::vector<std::string>{"onGroupTxMuted", "onGroupTxStarted"}));
  speak(2);
  EXPECT_TRUE(sent().empty()) << "a muted transmission sends nothing";
}

// --- the audio-URI input ---------------------------------------------------------------

TEST_F(GroupTransmitTest, AnAudioUriInputIsGivenBackOnEveryRefusalAndAtTheEnd) {
  setUp(nullptr, false);  // not joined: refused after the input was taken
  const json params = {{"audioUri", {{"uri", "file://tone.wav"}, {"repeatCount", 2}}}};
  // Three attempts show that nothing adds up: if each refusal kept its input, the count would
  // reach 4.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(begin(params));
    EXPECT_EQ(lastDetail("onGroupTxFailed")["status"], Status::tsNotJoined);
    EXPECT_EQ(engine.inputUses(), 1) << "only the microphone's";
  }
  // Each attempt makes a new input, and the repeat count is passed on to it.
  EXPECT_EQ(engine.uriInputsMade.size(), 3u);
  EXPECT_EQ(engine.uriInputsMade[0], (std::pair<std::string, int>{"file://tone.wav", 2}));

  engine.run([&] { ASSERT_TRUE(group->join()); });
  // The set-up stopped before the join, so the fixture's connection is not set and the new one is
  // fetched directly.
  engine.fakeConnection(Group::kMainContext)->reportConnected();
  engine.drain();
  ASSERT_TRUE(begin(params));
  // During the transmission there are two uses, the microphone that the group keeps and the audio
  // URI. The end gives back only the second.
  EXPECT_EQ(engine.inputUses(), 2);
  ASSERT_TRUE(end());
  EXPECT_EQ(engine.inputUses(), 1);
  engine.run([this] { group->leave(false); });
  engine.releaseGroup(group);
  group = nullptr;
  EXPECT_EQ(engine.liveDevices(), 0);
}

TEST_F(GroupTransmitTest, ReconfiguringTheInputWhileTransmittingIsRefused) {
  setUp();
  ASSERT_TRUE(begin());
  // The document is the one the group was configured with, so the input id is the only change that
  // can be the reason for the refusal.
  Doc changed = audioDocument();
  changed.audio.inputId = 3;
  bool result = true;
  Group::ReconfigurationStatus_t status;
  engine.run([&] { result = group->reconfigure(&changed, &status); });
  EXPECT_FALSE(result);
  EXPECT_EQ(status, ConfigurationObjects::GroupReconfigurationDetail::rsInputChangeWhileTransmitting);
  // The number is checked as well as the name, so moving the value within the enumeration fails
  // here.
  EXPECT_EQ(static_cast<int>(status), -7);
}

// --- ends and trailers -----------------------------------------------------------------

TEST_F(GroupTransmitTest, TheEndSendsTheTrailerThatReceiversReadAsAnEnd) {
  setUp([](Doc& doc) { doc.txAudio.trailingHeaderBurst = 3; });
  ASSERT_TRUE(begin({{"priority", 5}, {"txId", 77}}));
  speak(2);
  ASSERT_TRUE(end());
  const std::vector<Sent> packets = sent();
  // 2 voice packets and 3 copies of the trailer.
  ASSERT_EQ(packets.size(), 5u);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(packets[i].hasTalkerHeader);
    EXPECT_EQ(packets[i].talker.flags, RtpUtils::kFlagEndOfTransmission);
    // The trailer says only that the transmission has ended. The priority and the txId given to
    // the begin are not in it; the event below reports them.
    EXPECT_EQ(packets[i].talker.content, 0);
    EXPECT_EQ(packets[i].payloadSize, 0u);
    EXPECT_EQ(packets[i].rtp.ssrc, packets[1].rtp.ssrc);
    // All copies carry the same sequence number, one after the last voice packet, so a receiver
    // that gets several sees a single packet repeated.
    EXPECT_EQ(static_cast<uint16_t>(packets[i].rtp.sequence - packets[1].rtp.sequence), 1);
  }
  const json detail = lastDetail("onGroupTxEnded");
  EXPECT_EQ(detail["status"], Status::tsEnded);
  EXPECT_EQ(detail["localPriority"], 5);
  EXPECT_EQ(detail["txId"], 77);
  EXPECT_FALSE(group->isTransmitting());
  // The group has taken itself off its input, so no block reaches it after the end.
  EXPECT_EQ(group->getInput()->getTargetCount(), 0u);

  // Nothing running and no trailer due: nothing sent, nothing raised.
  engine.recorder.clear();
  connection->clearSentDatagrams();
  // Ending when nothing runs counts as success, so a caller may end twice; the raw group in the
  // last test gets false.
  EXPECT_TRUE(end());
  EXPECT_TRUE(connection->sentDatagrams().empty());
  EXPECT_TRUE(engine.recorder.names().empty());
}

TEST_F(GroupTransmitTest, AClosingGateSendsTheTrailerOnceAndTheNextSpurtStartsAfresh) {
  setUp([](Doc& doc) {
    doc.gateIn.enabled = true;
    doc.gateIn.windowMin = 5;
    doc.gateIn.windowMax = 50;
    // A hang time of 100 ms is 5 blocks of 20 ms, and the 10 quiet blocks after the speech are 200
    // ms, enough for the gate to close.
    doc.gateIn.hangMs = 100;
    doc.txAudio.trailingHeaderBurst = 2;
  });
  ASSERT_TRUE(begin({{"alias", "Talker"}}));
  quiet(10, 500, 20);  // builds the floor; the gate stays closed
  EXPECT_TRUE(sent().empty());
  speak(3, 12000);
  quiet(10, 500, 20);  // closes once the hang time has passed
  speak(2, 12000);
  const std::vector<Sent> packets = sent();
  // At least 3 voice packets, 2 trailers and 2 voice packets. Frames of the hang time may go out
  // as well, so the total is a lower bound.
  ASSERT_GE(packets.size(), 7u);
  size_t firstTrailer = 0;
  // The first packet without a payload is the first trailer, as voice packets here have one.
  while (firstTrailer < packets.size() && packets[firstTrailer].payloadSize != 0) {
    ++firstTrailer;
  }
  ASSERT_GE(firstTrailer, 3u);
  ASSERT_LE(firstTrailer + 2, packets.size());
  std::vector<size_t> trailers;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].payloadSize == 0) {
      trailers.push_back(i);
      EXPECT_EQ(packets[i].talker.flags, RtpUtils::kFlagEndOfTransmission);
      EXPECT_EQ(packets[i].rtp.sequence, packets[firstTrailer].rtp.sequence) << "the copies are identical";
    }
  }
  // Just one pair is expected, side by side, although quiet blocks go on arriving after the gate
  // has closed.
  EXPECT_EQ(trailers, (std::vector<size_t>{firstTrailer, firstTrailer + 1})) << "once per closing";
  // The two copies are skipped, which leads to the first packet of the second spurt.
  const Sent& reopened = packets[firstTrailer + 2];
  EXPECT_TRUE(reopened.rtp.marker);
  EXPECT_TRUE(reopened.hasTalkerHeader) << "the header bursts start again";
}

TEST_F(GroupTransmitTest, TheMaximumTransmitTimeEndsTheTransmission) {
  struct Case {
    int32_t engineSecs;
    int32_t groupSecs;
    int64_t stopsAtSecs;  // 0: never
  };
  // A limit of 0 means none. 30 s from the engine stop a group that allows 60, the group's 60 s
  // hold when the engine sets nothing, and with neither the transmission still runs after an hour.
  for (const Case& c : {Case{30, 60, 30}, Case{0, 60, 60}, Case{0, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.engineSecs) + "/" + std::to_string(c.groupSecs));
    engine.policy.internals.maxTxSecs = c.engineSecs;
    setUp([&](Doc& doc) { doc.txAudio.maxTxSecs = c.groupSecs; });
    ASSERT_TRUE(begin());
    const int64_t checkAt = c.stopsAtSecs != 0 ? c.stopsAtSecs : 3600;
    // For a limit of 30 s the clock goes to 29960 ms, so the first block comes at 29980 and is
    // sent. The next two come at 30000 and 30020 and are not: reaching the limit already ends it.
    engine.clock.advanceMs(checkAt * 1000 - 40);  // the next block comes 20 ms later
    speak(1);
    EXPECT_EQ(sent().size(), 1u) << "still inside the limit";
    speak(2);
    if (c.stopsAtSecs != 0) {
      EXPECT_EQ(sent().size(), 1u);
      EXPECT_EQ(engine.recorder.count("onGroupMaxTxTimeExceeded"), 1u);
      // The group asks the engine to end the transmission and does not do so itself. Until that
      // happens it refuses further capture, so nothing more is sent.
      EXPECT_EQ(engine.endTxRequests().back(), "G1");
      EXPECT_FALSE(group->isCaptureAccepted());
    } else {
      EXPECT_EQ(sent().size(), 3u);
      EXPECT_EQ(engine.recorder.count("onGroupMaxTxTimeExceeded"), 0u);
    }
    engine.recorder.clear();
    engine.run([this] { group->leave(false); });
    engine.releaseGroup(group);
    group = nullptr;
  }
  // One request for each of the two cases with a limit, although two blocks arrived after it was
  // reached.
  EXPECT_EQ(engine.endTxRequests().size(), 2u);
}

// --- smoothing -------------------------------------------------------------------------

TEST_F(GroupTransmitTest, SmoothedFramesLeaveOnePerTickAndTheEndFlushesTheRest) {
  setUp([](Doc& doc) {
    doc.txAudio.enableSmoothing = true;
    doc.txAudio.trailingHeaderBurst = 0;
  });
  ASSERT_TRUE(begin());
  const uint64_t intervalNs = 20000000;  // the encoder's framing
  // A burst, as from a capture that fell behind: frames that came at their
  // pace would each be due at their own tick.
  speak(5, 8000, nullptr, 0);
  // Smoothed frames wait for the timer, so without a tick nothing has left yet.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(engine.coreTimerReceivers(intervalNs), 1u);
  engine.tickCoreTimer(intervalNs);
  engine.tickCoreTimer(intervalNs);
  EXPECT_EQ(sent().size(), 2u);
  ASSERT_TRUE(end());
  const std::vector<Sent> packets = sent();
  // Two by ticks and three by the flush at the end. There is no trailer, so these are all voice.
  ASSERT_EQ(packets.size(), 5u);
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(packets[i].rtp.sequence - packets[i - 1].rtp.sequence), 1) << "in order";
  }
  EXPECT_EQ(engine.coreTimerReceivers(intervalNs), 0u);
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

// --- mutes -----------------------------------------------------------------------------

TEST_F(GroupTransmitTest, MutingMidTransmissionStopsTheFramesAndUnmutingFollowsOn) {
  setUp();
  ASSERT_TRUE(begin());
  speak(2);
  engine.run([this] { EXPECT_TRUE(group->muteTx()); });
  // The group is off its input while muted, so these three blocks do not become frames for it.
  speak(3);
  engine.run([this] { EXPECT_TRUE(group->unmuteTx()); });
  speak(1);
  const std::vector<Sent> packets = sent();
  ASSERT_EQ(packets.size(), 3u);
  // The muted time leaves no trace in the stream: the sequence goes on by 1 and the timestamp by
  // one frame, 960, although three blocks went by. The marker stays off because no new spurt has
  // begun.
  EXPECT_EQ(static_cast<uint16_t>(packets[2].rtp.sequence - packets[1].rtp.sequence), 1);
  EXPECT_FALSE(packets[2].rtp.marker);
  EXPECT_EQ(packets[2].rtp.timestamp - packets[1].rtp.timestamp, kFrameTicks);
}

TEST_F(GroupTransmitTest, FramesThatReachAMutedGroupRestartItsNumbering) {
  setUp();
  // Another target of the same input takes every block, so frames still come.
  AudioFakes::RecordingTarget other(kCodecKey, 20);
  // With this second target the input goes on encoding while the group is muted, which is the
  // difference from the test before.
  engine.run([&] {
    bool added = false;
    bool failed = false;
    group->getInput()->registerNotificationTarget(&other, &added, &failed);
  });
  ASSERT_TRUE(begin());
  speak(2);
  engine.run([this] { group->muteTx(); });
  // These frames do reach the group. It sends none of them, but they reset its numbering, so that
  // the next packet is a start.
  speak(2);
  engine.run([this] { group->unmuteTx(); });
  speak(2);
  const std::vector<Sent> packets = sent();
  // Two packets from before the mute and two from after it. The third starts over with the marker,
  // sequence 1 and timestamp 1.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_TRUE(packets[2].rtp.marker);
  EXPECT_EQ(packets[2].rtp.sequence, 1);
  EXPECT_EQ(packets[2].rtp.timestamp, 1u);
  EXPECT_EQ(packets[3].rtp.sequence, 2);
  // The target is a local variable and the input keeps a pointer to it, so it has to be taken off
  // before the test returns; the group lives on until the fixture's destructor.
  engine.run([&] {
    bool removed = false;
    group->getInput()->unregisterNotificationTarget(&other, &removed);
  });
}

TEST_F(GroupTransmitTest, MuteOperationsRaiseTheirEventsAndRefreshPresence) {
  setUp();
  // The join may have refreshed presence already, so only the increase is checked: one refresh for
  // each of the four operations.
  const size_t presenceBefore = engine.callsOf("updatePresenceForGroup");
  engine.run([this] {
    EXPECT_TRUE(group->muteRx());
    EXPECT_TRUE(group->getConfiguration().audio.outputMuted);
    EXPECT_TRUE(group->unmuteRx());
    EXPECT_FALSE(group->getConfiguration().audio.outputMuted);
    EXPECT_TRUE(group->muteTx());
    EXPECT_TRUE(group->unmuteTx());
  });
  EXPECT_EQ(engine.recorder.names(),
            (std::vector<std::string>{"onGroupRxMuted", "onGroupRxUnmuted", "onGroupTxMuted", "onGroupTxUnmuted"}));
  EXPECT_EQ(engine.callsOf("updatePresenceForGroup"), presenceBefore + 4);

  engine.run([this] { group->leave(false); });
  engine.releaseGroup(group);
  // A raw group has no audio, so the operations return false and raise no event. Even ending a
  // transmission fails here, while an idle audio group answers it with true.
  setUp([](Doc& doc) { doc.type = Doc::gtRaw; });
  engine.recorder.clear();
  engine.run([this] {
    EXPECT_FALSE(group->muteRx());
    EXPECT_FALSE(group->unmuteTx());
    EXPECT_FALSE(group->endTx(Status::tsEnded));
  });
  EXPECT_TRUE(engine.recorder.names().empty());
}

}  // namespace
