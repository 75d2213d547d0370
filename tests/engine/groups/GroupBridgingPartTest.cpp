// Bridging on its own, through doubles of its owner: the wiring and the tick
// it holds the group with, the fan-out of forwarded packets and raw
// datagrams, and a mixed transmission on a target from its first block
// through its hang time to its trailer and new stream, on the fake engine's
// hand-ticked core timer and manual clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/groups/GroupBridging.h"
#include "engine/groups/TxRtpStream.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "support/FakeGroupEngine.h"

namespace {

using Doc = ConfigurationObjects::Group;
using ConfigurationObjects::TxAudio;
constexpr uint64_t kTick = GroupBridging::kTickNs;

// A bridged group as its bridging sees it: a document, talkers that give a
// constant block when there are any, its own stream and send path, and what
// reached it as the target of other groups.
class BridgingOwner : public IGroupBridgingOwner {
 public:
  BridgingOwner(FakeGroupEngine& engine, const std::string& id, Doc::Type_t type = Doc::gtAudio) : m_engine(engine) {
    config.id = id;
    config.type = type;
    config.bom = static_cast<Doc::BridgingOpMode_t>(2);  // mixing
    config.txAudio.encoder = TxAudio::ctG711ulaw;
    config.txAudio.framingMs = 20;
    config.txAudio.trailingHeaderBurst = 2;
    config.txAudio.smoothedHangTimeMs = 50;
    config.txAudio.encoderKey = engine.payloadManager->determineKey(config.txAudio.encoder, "");
    rtp.reset(config.rtpProfile);
  }
  ~BridgingOwner() override {
    m_engine.run([this] {
      bridging->clearTargets();
      bridging.reset();
    });
  }

  const std::string& getId() const override { return config.id; }
  const Doc& getConfiguration() const override { return config; }
  bool isJoined() const override { return true; }
  IGroupEngine* getEngine() const override { return &m_engine; }
  uint64_t nowMs() const override { return static_cast<uint64_t>(m_engine.clock.nowMs()); }
  const void* logIdentity() const override { return this; }
  Crypto::Transformer* getEncryptor() const override { return nullptr; }
  AudioUtils::AudioGate* getInputGate() const override { return nullptr; }
  void retainForTimer() override { ++references; }
  void releaseForTimer() override { --references; }

  bool hasTalkers() const override { return talkerLevel != 0; }
  AudioOutput* audioOutput() const override { return output; }
  bool isTransmitting() const override { return transmitting; }
  size_t pollTalkersInto(int16_t* mix, size_t block) override {
    std::fill_n(mix, block, talkerLevel);
    return talkerLevel != 0 ? block : 0;
  }
  BridgedTalkerOutput_t* bridgingOutputFor(uint32_t ssrc) override {
    std::unique_ptr<BridgedTalkerOutput_t>& output = outputs[ssrc];
    if (!output) {
      output = std::make_unique<BridgedTalkerOutput_t>();
      output->encoder = m_engine.payloadManager->getEncoderByKey(config.txAudio.encoderKey, false);
      output->encoder->setFramingMs(20);
      output->encoder->start();
      output->sequence = 100;
      output->marker = 1;
    }
    return output.get();
  }

  TxRtpStream& txRtp() override { return rtp; }
  SmartBuffer<unsigned char>& txEncryptionScratch() override { return scratch; }
  void onAudioCaptureProvidedInfo(uint16_t pt, uint16_t multiplier, uint16_t framingMs, uint16_t blocks,
                                  double) override {
    rtp.setEncoding(pt, multiplier, framingMs, blocks);
  }
  void sendToNetwork(IPooledPacket* packet, bool, bool allowSmoothing, bool) override {
    keep(packet, allowSmoothing ? "smoothed" : "now");
  }
  void sendDatagram(IPooledPacket* packet, bool, bool) override { keep(packet, "now"); }
  void sendTrailer(int count, bool numberEach) override {
    steps.push_back("trailer " + std::to_string(count) + (numberEach ? " numbered" : ""));
  }
  void closeBridgedTransmission() override { steps.push_back("closed"); }

  void forwardRtpPacket(RtpPacket* packet, const _HalvexAlias_t* alias) override {
    forwarded.push_back(alias != nullptr ? std::string(alias->text, sizeof(alias->text)) : "");
    bridging->forwardRtpPacket(packet, alias);
  }
  void takeBridgedBlock(const int16_t* mix, size_t count) override { bridging->takeBridgedBlock(mix, count); }
  bool forwardRawBuffer(const uint8_t* data, size_t size) override {
    raw.emplace_back(reinterpret_cast<const char*>(data), size);
    return true;
  }

  Doc config;
  TxRtpStream rtp;
  SmartBuffer<unsigned char> scratch;
  int16_t talkerLevel = 0;
  AudioOutput* output = nullptr;
  bool transmitting = false;
  int references = 0;
  std::map<uint32_t, std::unique_ptr<BridgedTalkerOutput_t>> outputs;
  std::vector<RtpUtils::RtpHeaderFields_t> sent;
  std::vector<std::string> steps;  // "smoothed", "now", "trailer ...", "closed", in order
  std::vector<std::string> forwarded;
  std::vector<std::string> raw;
  std::unique_ptr<GroupBridging> bridging = std::make_unique<GroupBridging>(*this);

 private:
  void keep(IPooledPacket* packet, const char* how) {
    RtpUtils::RtpHeaderFields_t fields;
    EXPECT_TRUE(RtpUtils::readHeader(packet->getBuffer(), packet->getSize(), &fields));
    sent.push_back(fields);
    steps.push_back(how);
    packet->release();
  }

  FakeGroupEngine& m_engine;
};

class GroupBridgingPartTest : public ::testing::Test {
 protected:
  GroupBridgingPartTest() { engine.useBuiltInRtpMap(); }
  void tick(int count) {
    for (int i = 0; i < count; ++i) {
      engine.clock.advanceMs(10);
      engine.tickCoreTimer(kTick);
    }
  }

  FakeGroupEngine engine;
};

TEST_F(GroupBridgingPartTest, AnAudioGroupHoldsItsGroupOnTheTickWhileItHasTargets) {
  BridgingOwner source(engine, "S");
  BridgingOwner target(engine, "T");
  BridgingOwner presence(engine, "P", Doc::gtPresence);
  engine.run([&] {
    source.bridging->addTarget(&target);
    source.bridging->addTarget(&target);
    source.bridging->addTarget(&source);
    source.bridging->addTarget(nullptr);
    presence.bridging->addTarget(&target);
  });
  EXPECT_EQ(source.bridging->targets(), std::vector<IGroupBridgingOwner*>{&target});
  EXPECT_TRUE(source.bridging->isTickRegistered());
  EXPECT_EQ(source.references, 1);
  EXPECT_FALSE(presence.bridging->isTickRegistered());
  EXPECT_EQ(presence.references, 0);
  EXPECT_EQ(engine.coreTimerReceivers(kTick), 1u);

  engine.run([&] {
    source.bridging->clearTargets();
    presence.bridging->clearTargets();
  });
  EXPECT_TRUE(source.bridging->targets().empty());
  EXPECT_FALSE(source.bridging->isTickRegistered());
  EXPECT_EQ(source.references, 0);
  EXPECT_EQ(engine.coreTimerReceivers(kTick), 0u);
}

TEST_F(GroupBridgingPartTest, ForwardedPacketsAndRawDatagramsReachEveryTargetWithTheAliasGiven) {
  BridgingOwner source(engine, "S");
  BridgingOwner first(engine, "T1");
  BridgingOwner second(engine, "T2");
  engine.run([&] {
    source.bridging->addTarget(&first);
    source.bridging->addTarget(&second);
    RtpPacket* const packet = engine.allocateRtpPacket();
    const uint8_t payload[160] = {};
    packet->buildSkeleton(nullptr, 0, payload, sizeof(payload));
    packet->buildHeader(0, false, 0x1234, 7, 1000, nullptr, 0, 0);
    const _HalvexAlias_t alias = RtpUtils::EMPTY_ALIAS_SPACES;
    source.bridging->forwardToTargets(packet, &alias);
    source.bridging->forwardToTargets(packet, nullptr);
    packet->release();
    const uint8_t raw[] = {'r', 'a', 'w'};
    source.bridging->forwardRaw(raw, sizeof(raw));
    source.bridging->clearTargets();
  });
  for (BridgingOwner* target : {&first, &second}) {
    EXPECT_EQ(target->forwarded, (std::vector<std::string>{std::string(16, ' '), ""}));
    EXPECT_EQ(target->raw, std::vector<std::string>{"raw"});
  }
  EXPECT_EQ(engine.packetsOutstanding(), 0);
}

// A target's mixed transmission: its own stream, smoothed, while its
// sources give blocks; silence through the hang time; then the trailer, a
// new stream and the close, in that order.
TEST_F(GroupBridgingPartTest, AMixedTransmissionHangsThenEndsWithItsTrailerAndANewStream) {
  BridgingOwner source(engine, "S");
  BridgingOwner target(engine, "T");
  source.talkerLevel = 1000;
  engine.run([&] {  // as the engine wires a bridge: each targets the other
    source.bridging->addTarget(&target);
    target.bridging->addTarget(&source);
  });
  const uint32_t firstSsrc = target.rtp.state().ssrc;

  tick(6);  // frames of 20 ms, the first once the encoder has a whole one
  EXPECT_TRUE(target.bridging->isMixedTxRunning());
  EXPECT_TRUE(target.bridging->hasEncoder());
  ASSERT_GE(target.sent.size(), 2u);
  EXPECT_EQ(target.sent[0].ssrc, firstSsrc);
  EXPECT_EQ(target.sent[1].sequence, static_cast<uint16_t>(target.sent[0].sequence + 1));
  EXPECT_EQ(target.steps, std::vector<std::string>(target.sent.size(), "smoothed"));

  source.talkerLevel = 0;
  target.steps.clear();
  tick(10);  // the hang of 50 ms, and beyond
  EXPECT_FALSE(target.bridging->isMixedTxRunning());
  ASSERT_GE(target.steps.size(), 3u);
  const std::vector<std::string> end(target.steps.end() - 2, target.steps.end());
  EXPECT_EQ(end, (std::vector<std::string>{"trailer 2 numbered", "closed"}));
  EXPECT_NE(target.rtp.state().ssrc, firstSsrc);
  EXPECT_EQ(target.rtp.state().marker, 1);
  EXPECT_EQ(source.sent.size(), 0u);  // a source sends nothing of its own

  target.steps.clear();
  tick(4);
  EXPECT_TRUE(target.steps.empty());
}

}  // namespace
