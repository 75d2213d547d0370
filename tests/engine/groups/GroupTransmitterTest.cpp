// The transmitter and its send path on their own, through doubles of their
// owners: the order of a begin's reports and what it asks of its group, the
// refusals of the path, the numbering of frames and the trailer at the end,
// the smoothing queue on the hand-ticked core timer, and rangers on the
// manual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/IAudioEntityNotification.h"
#include "engine/groups/GroupSendPath.h"
#include "engine/groups/GroupTransmitter.h"
#include "engine/groups/TxAdmission.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/GroupDatagrams.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/timeline/TimelineEvent.h"
#include "support/AudioFakes.h"
#include "support/FakeGroupEngine.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Status = ConfigurationObjects::GroupTxDetail::TxStatus_t;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// 20 ms in nanoseconds. It has to match the setIntervalMs(20) of the smoothing test, because the
// core timer is ticked and its receivers are counted by this interval.
constexpr uint64_t kSmoothingNs = 20000000;

// The group side of the send path: a document, the fake engine's pools,
// core timer and manual clock, and a transport that keeps what reaches it.
class SendPathOwner : public IGroupSendPathOwner {
 public:
  struct Delivered {
    Bytes bytes;
    bool allowUdp;
  };

  SendPathOwner() {
    config.type = Doc::gtAudio;
    config.id = "G";
    config.txAudio.enableSmoothing = true;
  }

  const std::string& getId() const override { return config.id; }
  const Doc& getConfiguration() const override { return config; }
  IGroupEngine* getEngine() const override { return &engine; }
  uint64_t nowMs() const override { return static_cast<uint64_t>(engine.clock.nowMs()); }
  const void* logIdentity() const override { return this; }
  // The packet's reference comes with the call, so the bytes are copied first and the packet then
  // goes back to its pool. Without the release, the tests' packetsOutstanding() checks would not
  // come down to 0.
  void deliverToTransport(IPooledPacket* packet, bool allowUdp) override {
    delivered.push_back({Bytes(packet->getBuffer(), packet->getBuffer() + packet->getSize()), allowUdp});
    packet->release();
  }
  // A delayed packet is counted and given back at once. It does not enter `delivered`, so the
  // delivery lists hold only what was handed straight to the transport.
  void deliverLater(uint32_t, IPooledPacket* packet, bool, bool) override {
    ++delayed;
    packet->release();
  }
  // A plain count stands in for the group's lifetime here: the owner lives on the test's stack,
  // and a balanced timer brings the count back to 0.
  void retainForTimer() override { ++references; }
  void releaseForTimer() override { --references; }

  // The payload bytes of what was delivered, rangers as "R".
  std::vector<std::string> deliveredTexts() const {
    // A delivery counts as a ranger only if it matches the ranger content in full, length
    // included. Everything else is returned as text, so test payloads have to be readable and
    // differ from that content.
    const Bytes ranger(GroupDatagrams::RANGER_PACKET_CONTENT,
                       GroupDatagrams::RANGER_PACKET_CONTENT + GroupDatagrams::kRangerSize);
    std::vector<std::string> texts;
    for (const Delivered& d : delivered) {
      texts.push_back(d.bytes == ranger ? "R" : std::string(d.bytes.begin(), d.bytes.end()));
    }
    return texts;
  }

  // Mutable because the const getters hand out a non-const engine. Declared first, it is destroyed
  // after the other members here and after those of a derived owner, which may still hold things
  // from its pools.
  mutable FakeGroupEngine engine;
  Doc config;
  std::vector<Delivered> delivered;
  int delayed = 0;
  int references = 0;
};

// ...and of the transmitter: admission's state, a microphone of the fake
// engine, and a capture target that hands the input's reports on.
class TransmitterOwner : public SendPathOwner,
                         public IGroupTransmitterOwner,
                         public IAudioCapturedNotification,
                         public IAudioEntityNotification {
 public:
  TransmitterOwner() : admission(engine.clock) {
    // Set before any begin, so that encoders made through this factory write to the owner's own
    // log. The lambda holds `this`, which stays valid because the engine is part of the same
    // object.
    engine.encoderFactory = [this](uint32_t key, bool) -> std::unique_ptr<IEncoder> {
      return std::make_unique<AudioFakes::CountingEncoder>(key, &encoders);
    };
    config.alias = "Talker";
    config.txAudio.encoderKey = 77;
    config.txAudio.framingMs = 20;
    // The base double turns smoothing on; here it is off, so encoded frames reach `delivered`
    // within the call and can be counted without ticking the timer.
    config.txAudio.enableSmoothing = false;
    config.txAudio.startTxNotifications = 2;
    engine.run([this] { microphone = engine.createAudioInput(1); });
  }
  ~TransmitterOwner() override {
    // The transmitter gets the microphone through getInput(), so it must go before the input does.
    // Left to member destruction it would go after this body, when the microphone is already
    // destroyed.
    engine.run([this] {
      transmitter.reset();
      engine.destroyAudioInput(microphone);
    });
  }

  // IGroupSendPathOwner, through the send path's double.
  const std::string& getId() const override { return SendPathOwner::getId(); }
  // An override at this level is the final one for each base that declares the function. Calls
  // through either owner interface therefore end in the same document, engine and `delivered`
  // list.
  const Doc& getConfiguration() const override { return SendPathOwner::getConfiguration(); }
  IGroupEngine* getEngine() const override { return SendPathOwner::getEngine(); }
  uint64_t nowMs() const override { return SendPathOwner::nowMs(); }
  const void* logIdentity() const override { return SendPathOwner::logIdentity(); }
  void deliverToTransport(IPooledPacket* packet, bool allowUdp) override {
    SendPathOwner::deliverToTransport(packet, allowUdp);
  }
  void deliverLater(uint32_t ms, IPooledPacket* p, bool u, bool r) override {
    SendPathOwner::deliverLater(ms, p, u, r);
  }
  void retainForTimer() override { SendPathOwner::retainForTimer(); }
  void releaseForTimer() override { SendPathOwner::releaseForTimer(); }

  // IGroupTransmitterOwner.
  bool isJoined() const override { return joined; }
  int getActivePath() const override { return activePath; }
  bool isConnected() const override { return connected; }
  TxAdmission& txAdmission() override { return admission; }
  // Only the age is kept. It is in milliseconds, so a stickyTidHangSecs of 3 shows up as 3000.
  void forgetRememberedTxIdOlderThan(uint64_t ms, uint64_t) override { forgetCalls.push_back(ms); }
  // Null stands for a group without a usable input, which a begin has to answer with
  // tsSourceSubscriptionFailed.
  AudioInput* getInput() const override { return withMicrophone ? microphone : nullptr; }
  AudioUtils::AudioGate* getInputGate() const override { return nullptr; }
  // With no encryptor, the tests can parse the delivered bytes directly as RTP.
  Crypto::Transformer* getEncryptor() const override { return nullptr; }
  Timeline* getTimeline() const override { return nullptr; }
  IGroupNotifications* notifications() const override { return &engine.recorder; }
  ReferenceHandle<TimelineEvent> allocateAudioEvent(int32_t) override { return {}; }
  // The input is given this owner as its target, and the capture callbacks below pass each report
  // on to the transmitter, closing the loop the group would normally close.
  IAudioCapturedNotification* captureTarget() override { return this; }
  IAudioEntityNotification* entityTarget() override { return this; }
  // Records the question and answers false. That answer is no refusal: the begin test gets it and
  // still expects the transmission to start.
  bool chooseSender(bool priority) override {
    senderChoices.push_back(priority);
    return false;
  }
  bool hasSendTarget() const override { return true; }
  // The header is copied, so the tests can look at it after the call has returned, whatever the
  // transmitter does with its buffer.
  void sendTxBeginNotifications(const uint8_t* header, size_t size, uint32_t ssrc, uint16_t) override {
    beginHeaders.emplace_back(header, header + size);
    beginSsrcs.push_back(ssrc);
  }

  // IAudioCapturedNotification: what the input reports goes to the
  // transmitter, as the group forwards it.
  bool onAudioCapturePreEncode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t) override {
    return transmitter->onCapturePreEncode(samples, count);
  }
  void onEncodedAudioCaptured(const uint8_t* data, size_t size, size_t samples, AudioUtils::Vad::VadResult_t) override {
    transmitter->onEncodedCapture(data, size, samples);
  }
  uint32_t onAudioCaptureQueryEncoderKey() override { return config.txAudio.encoderKey; }
  uint32_t onAudioCaptureQueryEncoderFramingSize() override { return 20; }
  int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
  bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
  void onAudioCaptureProvidedInfo(uint16_t pt, uint16_t multiplier, uint16_t framingMs, uint16_t blocks,
                                  double smoothingMs) override {
    transmitter->onCaptureProvidedInfo(pt, multiplier, framingMs, blocks, smoothingMs);
  }
  void onAudioEntityNotification(AudioEntity*, NotificationEvent_t) override {}

  // Both the text and the result are locals captured by reference, so this relies on run()
  // finishing the work before it returns. The JSON text is kept in a variable to keep c_str()
  // valid throughout.
  bool begin(const json& params) {
    bool result = false;
    const std::string text = params.dump();
    engine.run([&] { result = transmitter->beginTxAdvanced(text.c_str()); });
    return result;
  }
  // Reads the latest report of that name, so after a second begin it shows the second answer.
  json detail(const std::string& event) { return json::parse(engine.recorder.last(event).detail)["groupTxDetail"]; }

  TxAdmission admission;
  AudioFakes::EncoderLog encoders;
  AudioInput* microphone = nullptr;
  bool withMicrophone = true;
  // The defaults from here to `connected` describe a group that can transmit; the refusal test
  // changes what each case needs and leaves the rest.
  bool joined = true;
  int activePath = 1;
  bool connected = true;
  std::vector<uint64_t> forgetCalls;
  std::vector<bool> senderChoices;
  std::vector<Bytes> beginHeaders;
  std::vector<uint32_t> beginSsrcs;
  // Declared last, so the other members exist when the transmitter receives the owner. The
  // constructor body fills in the document and the microphone only after this.
  std::unique_ptr<GroupTransmitter> transmitter = std::make_unique<GroupTransmitter>(*this);
};

// A header that can't be read is recorded as a failure and the test goes on, since gtest's ASSERT
// macros can't be used in a function that returns a value.
RtpUtils::RtpHeaderFields_t rtpOf(const Bytes& bytes) {
  RtpUtils::RtpHeaderFields_t fields;
  EXPECT_TRUE(RtpUtils::readHeader(bytes.data(), bytes.size(), &fields));
  return fields;
}

TEST(GroupTransmitterTest, ABeginReportsInOrderAndAsksItsGroupForSenderAndBeginNotifications) {
  TransmitterOwner owner;
  owner.config.stickyTidHangSecs = 3;
  EXPECT_TRUE(owner.begin({{"priority", 5}, {"txId", 9}, {"alias", "Bob"}}));
  EXPECT_EQ(owner.engine.recorder.names(), (std::vector<std::string>{"onGroupTxUnmuted", "onGroupTxStarted"}));
  EXPECT_EQ(owner.detail("onGroupTxStarted")["status"], Status::tsStarted);
  EXPECT_EQ(owner.detail("onGroupTxStarted")["localPriority"], 5);
  EXPECT_EQ(owner.forgetCalls, std::vector<uint64_t>{3000});
  EXPECT_EQ(owner.senderChoices, std::vector<bool>{true});
  ASSERT_EQ(owner.beginHeaders.size(), 1u);
  EXPECT_FALSE(owner.beginHeaders[0].empty());
  const TxRtpState_t& rtp = owner.transmitter->rtp().state();
  EXPECT_EQ(owner.beginSsrcs[0], rtp.ssrc);
  EXPECT_TRUE(owner.transmitter->session().transmitting);

  // A second begin answers with the running transmission and asks nothing.
  owner.engine.recorder.clear();
  EXPECT_TRUE(owner.begin({{"priority", 1}}));
  EXPECT_EQ(owner.engine.recorder.names(), std::vector<std::string>{"onGroupTxStarted"});
  EXPECT_EQ(owner.detail("onGroupTxStarted")["status"], Status::tsAlreadyTransmitting);
  // The running transmission keeps its priority of 5, although the second begin asked for 1.
  EXPECT_EQ(owner.detail("onGroupTxStarted")["localPriority"], 5);
  EXPECT_EQ(owner.senderChoices.size(), 1u);
}

TEST(GroupTransmitterTest, ThePathAndTheSourceAreAskedOfTheGroupAndEachRefusalGivesTheUriInputBack) {
  struct Case {
    const char* name;
    bool joined;
    int activePath;
    bool connected;
    bool microphone;
    bool uri;
    Status status;
  };
  const std::vector<Case> cases = {
      {"not joined", false, 1, true, true, false, Status::tsNotJoined},
      {"no usable path", true, 0, true, true, false, Status::tsNotConnected},
      {"path not connected", true, 2, false, true, true, Status::tsNotConnected},
      {"no microphone", true, 1, true, false, false, Status::tsSourceSubscriptionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransmitterOwner owner;
    owner.joined = c.joined;
    owner.activePath = c.activePath;
    owner.connected = c.connected;
    owner.withMicrophone = c.microphone;
    // Taken after the owner has made its microphone, so the later comparison sees only what the
    // begin itself took. In the URI case, an input opened for the file must have been given back.
    const int usesBefore = owner.engine.inputUses();
    json params = json::object();
    if (c.uri) {
      params["audioUri"] = {{"uri", "file://tone.wav"}};
    }
    EXPECT_FALSE(owner.begin(params));
    EXPECT_EQ(owner.engine.recorder.names(), std::vector<std::string>{"onGroupTxFailed"});
    EXPECT_EQ(owner.detail("onGroupTxFailed")["status"], c.status);
    EXPECT_EQ(owner.engine.inputUses(), usesBefore);
    EXPECT_FALSE(owner.transmitter->session().transmitting);
    // Each refusal comes before the group is asked to choose a sender.
    EXPECT_TRUE(owner.senderChoices.empty());
  }
}

TEST(GroupTransmitterTest, FramesAreNumberedOnFromTheBeginAndTheEndSendsTheTrailer) {
  TransmitterOwner owner;
  owner.config.txAudio.trailingHeaderBurst = 2;
  ASSERT_TRUE(owner.begin(json::object()));
  const uint8_t frame[40] = {1, 2, 3};
  owner.engine.run([&] {
    for (int i = 0; i < 3; ++i) {
      owner.transmitter->onEncodedCapture(frame, sizeof(frame), 320);
    }
  });
  ASSERT_EQ(owner.delivered.size(), 3u);
  const RtpUtils::RtpHeaderFields_t first = rtpOf(owner.delivered[0].bytes);
  EXPECT_TRUE(first.marker);
  for (size_t i = 1; i < 3; ++i) {
    const RtpUtils::RtpHeaderFields_t next = rtpOf(owner.delivered[i].bytes);
    EXPECT_FALSE(next.marker);
    EXPECT_EQ(next.ssrc, first.ssrc);
    // The cast follows the 16-bit wrap of RTP sequence numbers: from a first number of 65534, the
    // frame at i = 2 has to carry 0.
    EXPECT_EQ(next.sequence, static_cast<uint16_t>(first.sequence + i));
    EXPECT_GT(next.timestamp - first.timestamp, 0u);
  }

  owner.engine.recorder.clear();
  owner.engine.run([&] { EXPECT_TRUE(owner.transmitter->endTx(Status::tsEnded)); });
  // Three frames plus a trailingHeaderBurst of 2 make five deliveries; those at indexes 3 and 4
  // are the trailers.
  ASSERT_EQ(owner.delivered.size(), 5u);
  for (size_t i = 3; i < 5; ++i) {
    RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t talker;
    ASSERT_TRUE(RtpUtils::readHalvexHeader(owner.delivered[i].bytes.data(), owner.delivered[i].bytes.size(), &talker));
    EXPECT_EQ(talker.flags & RtpUtils::kFlagEndOfTransmission, RtpUtils::kFlagEndOfTransmission);
    // Both trailers carry the same number, one past the last frame: with frames at first, first +
    // 1 and first + 2, each trailer has first + 3.
    EXPECT_EQ(rtpOf(owner.delivered[i].bytes).sequence, static_cast<uint16_t>(first.sequence + 3));
  }
  EXPECT_EQ(owner.engine.recorder.names(), std::vector<std::string>{"onGroupTxEnded"});
  EXPECT_EQ(owner.engine.packetsOutstanding(), 0);
}

// The smoothing queue and its tick, on the hand-ticked core timer.
TEST(GroupTransmitterTest, SmoothedPacketsLeaveOnePerTickWhileTheTimerHoldsTheGroup) {
  SendPathOwner owner;
  GroupSendPath path(owner);
  const auto send = [&](const std::string& text, bool allowSmoothing) {
    owner.engine.run([&] {
      BlobPacket* const packet = owner.engine.allocateBlobPacket();
      packet->loadFrom(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      // The path takes over the packet, so nothing is released here. Whether it is sent, queued or
      // dropped, the path must see that it gets back to the pool, as the last check confirms.
      path.send(packet, true, allowSmoothing, false);
    });
  };
  send("now", true);  // no interval yet: nothing waits
  path.smoothing().setIntervalMs(20);
  send("a", true);
  send("b", true);
  send("unsmoothed", false);
  send("c", true);
  // The unsmoothed packet does not wait behind the queue: it overtakes "a" and "b", which were
  // sent before it.
  EXPECT_EQ(owner.deliveredTexts(), (std::vector<std::string>{"now", "unsmoothed"}));
  EXPECT_EQ(path.smoothing().depth(), 3u);
  EXPECT_TRUE(path.smoothing().isTimerRunning());
  // One reference for the running timer, not one for each of the three queued packets.
  EXPECT_EQ(owner.references, 1);

  owner.engine.tickCoreTimer(kSmoothingNs);
  owner.engine.tickCoreTimer(kSmoothingNs);
  EXPECT_EQ(owner.deliveredTexts(), (std::vector<std::string>{"now", "unsmoothed", "a", "b"}));
  owner.engine.run([&] {
    // Stopping the timer gives up its reference to the group and its place on the core timer; the
    // flush then sends "c", which the two ticks had left queued.
    path.smoothing().stopTimer();
    path.smoothing().flush();
  });
  EXPECT_EQ(owner.deliveredTexts(), (std::vector<std::string>{"now", "unsmoothed", "a", "b", "c"}));
  EXPECT_EQ(owner.references, 0);
  EXPECT_EQ(owner.engine.coreTimerReceivers(kSmoothingNs), 0u);

  // What a leave finds queued goes back unsent.
  send("d", true);
  owner.engine.run([&] {
    path.smoothing().stopTimer();
    path.smoothing().releaseQueued();
  });
  EXPECT_EQ(owner.delivered.size(), 5u);
  EXPECT_EQ(owner.engine.packetsOutstanding(), 0);
}

// Rangers on the manual clock: ahead of the first datagram since the join,
// then only after the hang time without traffic.
TEST(GroupTransmitterTest, RangersGoAheadOfTrafficAfterTheHangTimeOnTheManualClock) {
  SendPathOwner owner;
  owner.config.rangerPackets.count = 2;
  owner.config.rangerPackets.hangTimerSecs = 5;
  GroupSendPath path(owner);
  struct Step {
    int64_t advanceMs;
    bool allowRangers;
    std::vector<std::string> delivered;
  };
  // The steps share one path and build on each other, because each send restarts the hang time.
  // After the send at 4999 ms, the third step's send at 9999 ms carries no rangers but still
  // counts as traffic, so the fourth is due at 14999 ms. Exactly 5000 ms is enough, 4999 is not.
  const std::vector<Step> steps = {
      {0, true, {"R", "R", "x"}},  // nothing sent since the join
      {4999, true, {"x"}},
      {5000, false, {"x"}},  // not for a datagram that allows none
      {5000, true, {"R", "R", "x"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    // Cleared for each step, so the expected list covers that step's datagram and its rangers
    // alone.
    owner.delivered.clear();
    owner.engine.clock.advanceMs(step.advanceMs);
    owner.engine.run([&] {
      BlobPacket* const packet = owner.engine.allocateBlobPacket();
      packet->loadFrom(reinterpret_cast<const uint8_t*>("x"), 1);
      path.send(packet, true, false, step.allowRangers);
    });
    EXPECT_EQ(owner.deliveredTexts(), step.delivered);
  }
  EXPECT_EQ(path.getLastSendMs(), static_cast<uint64_t>(owner.engine.clock.nowMs()));
  // A new join forgets the last send; the time goes back to 0 even though the clock has moved on.
  path.resetForJoin();
  EXPECT_EQ(path.getLastSendMs(), 0u);
}

}  // namespace
