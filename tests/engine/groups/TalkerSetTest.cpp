// A group's talkers on their own, through a double of their owner: the
// group reference the inbound-check timer and its tasks hold, retirement to
// zombies and revival, the talker cap, reception and the speaker list
// without an output, arbitration against our transmission, the receive
// levels that follow who talks, and bridging's cached codecs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/groups/RxStatus.h"
#include "engine/groups/TalkerSet.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/InboundRtpFixtures.h"
#include "support/TaskGate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Header = InboundRtpFixtures::TalkerHeader_t;

constexpr uint32_t kAlpha = 0xA1;
constexpr uint32_t kBravo = 0xB2;
constexpr uint32_t kOwnSsrc = 0x5000;
constexpr uint16_t kOwnSequence = 10;

// The group and engine as the talkers see them: every answer settable; the
// processors' own owner is InboundRtpFixtures' (PCM decodes).
class FakeTalkerOwner : public ITalkerSetOwner {
 public:
  // The engine is kept by reference and must outlive the owner, which the fixture ensures by
  // declaring it first.
  explicit FakeTalkerOwner(FakeGroupEngine& engine)
      : engine(engine), config(GroupFixtures::read(GroupFixtures::audioGroup("TS", "239.5.5.6", 41002))) {}

  const std::string& getGroupId() const override { return id; }
  const ConfigurationObjects::Group& getConfiguration() const override { return config; }
  IGroupNotifications* notifications() const override { return &engine.recorder; }
  uint64_t nowMs() const override { return static_cast<uint64_t>(engine.clock.nowMs()); }
  const IClock& clock() const override { return engine.clock; }
  // A running balance of the references taken on the group, so 0 means that nothing holds it. The
  // counter is atomic because a firing timer takes its hold outside the work queue, while the
  // posted check gives it back on the queue.
  void holdGroup() override { ++holds; }
  void releaseGroup() override { --holds; }
  TaskExecutor* workQueue() const override { return engine.getTaskExecutor(); }
  IInboundRtpProcessorOwner& processorOwner() override { return processors; }
  AudioOutput* audioOutput() const override { return nullptr; }
  bool hasBridgingTargets() const override { return false; }
  void countReceiveError() override { ++receiveErrors; }
  // The pointer leads into the map's own string, so it is good until that entry is changed or
  // erased. Null stands for an SSRC without a name.
  const char* rtcpAliasFor(uint32_t ssrc) const override {
    const auto found = rtcpNames.find(ssrc);
    return found != rtcpNames.end() ? found->second.c_str() : nullptr;
  }
  bool isTransmitting() const override { return transmitting; }
  // Priority and id read as 0 unless we transmit, whatever a test has stored in the fields.
  uint8_t txPriorityForArbitration() const override { return transmitting ? txPriority : 0; }
  uint32_t txIdForArbitration() const override { return transmitting ? txId : 0; }
  // SSRC in the upper 32 bits, sequence in the lower, so the SSRC decides before the sequence
  // does. A rival with SSRC 0x5001 and sequence 7 is larger than our 0x5000 with sequence 10.
  uint64_t ownStreamPosition() const override { return (static_cast<uint64_t>(kOwnSsrc) << 32) | kOwnSequence; }
  void requireRtpReset() override { resetRequired = true; }
  // Besides the status, it notes how many usurped events had been recorded by this moment. That
  // lets a test prove the event was raised before the transmission was ended.
  void endTransmission(int status) override {
    ends.push_back(status);
    usurpsBeforeEnd = engine.recorder.count("onGroupTxUsurpedByPriority");
  }
  void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override { ++providedInfo; }
  const ConfigurationObjects::EnginePolicy* enginePolicy() const override { return &engine.policy; }
  uint64_t setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs,
                    bool recurring) override {
    return engine.setTimer(callback, context, intervalMs, recurring);
  }
  void cancelTimer(uint64_t timer) override { engine.cancelTimer(timer); }
  // Uses the same fake decoders as the processors, so a payload type they don't know yields no
  // decoder here either.
  std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) override {
    return processors.createDecoderForPayloadType(payloadType);
  }
  const RtpPayloadManager* rtpPayloadManager() const override { return engine.payloadManager.get(); }

  FakeGroupEngine& engine;
  ConfigurationObjects::Group config;
  std::string id = "TS";
  std::map<uint32_t, std::string> rtcpNames;
  bool transmitting = false;
  uint8_t txPriority = 0;
  uint32_t txId = 0;
  bool resetRequired = false;
  std::vector<int> ends;
  size_t usurpsBeforeEnd = 0;
  size_t receiveErrors = 0;
  size_t providedInfo = 0;
  std::atomic<int> holds{0};
  // Declared last of the owner's state: the processors' packets come back to
  // its pool.
  InboundRtpFixtures::FakeOwner processors;
};

// The content bits announce the alias alone. A caller that wants the node id read as well must add
// its bit and fill in the field.
Header talker(const char* alias, uint8_t priority, uint16_t flags = 0) {
  Header header;
  header.flags = flags;
  header.priority = priority;
  header.content = RtpUtils::kContentAlias;
  header.alias = RxLevels::aliasFromString(alias);
  return header;
}

// 10 ms of PCM from ssrc; header-only with the end flag when ending.
Bytes pcm(uint16_t sequence, uint32_t ssrc, const Header* header, bool ending = false) {
  // Works on a copy so that the caller's header stays free of the end flag and can be used for
  // further packets. Ending without a header starts from a blank one, as the flag needs a header
  // to travel in. Timestamps follow the sequence at 160 per packet, so sequence 3 gives 480.
  Header ended = header != nullptr ? *header : Header{};
  ended.flags |= RtpUtils::kFlagEndOfTransmission;
  const Bytes payload = ending ? Bytes{} : InboundRtpFixtures::markedPcm(sequence, 320);
  return InboundRtpFixtures::datagram(sequence, sequence * 160u, payload, InboundRtpFixtures::kPcmPayloadType, false,
                                      ending ? &ended : header, ssrc);
}

class TalkerSetTest : public ::testing::Test {
 protected:
  // The timer goes first so that no new check is posted, then the processors, both on the engine's
  // queue where talkers are handled. The drain lets tasks already posted finish while the talker
  // set and its owner still exist; the members are destroyed right after.
  ~TalkerSetTest() override {
    engine.run([this] {
      talkers->cancelInboundCheckTimer();
      talkers->deleteInboundProcessors();
    });
    engine.drain();
  }

  // Hands the datagram over on the engine's queue and waits for the result, which is why locals
  // can be captured by reference. The failing assertion inside the lambda leaves just the lambda,
  // so an unreadable header records a failure and still returns rxOk.
  uint32_t deliver(const Bytes& datagram, uint64_t ctx = 0) {
    uint32_t status = GroupRx::rxOk;
    engine.run([&] {
      RtpUtils::RtpHeaderFields_t fields;
      ASSERT_TRUE(RtpUtils::readHeader(datagram.data(), datagram.size(), &fields));
      status = talkers->processTalker(ctx, fields, datagram.data(), datagram.size(), owner.nowMs());
    });
    return status;
  }
  // The inbound check as the timer thread runs it: its hook posts the task.
  void check() {
    engine.fireTimers();
    engine.drain();
  }
  // Fetches a value on the engine's queue, so the test thread doesn't look at talkers while a task
  // changes them. Callers must spell out T, because it can't be deduced from a lambda passed as
  // std::function, and T needs a default value.
  template <typename T>
  T read(const std::function<T()>& reader) {
    T value{};
    engine.run([&] { value = reader(); });
    return value;
  }
  size_t active() {
    return read<size_t>([this] { return talkers->processors().size(); });
  }
  size_t zombies() {
    return read<size_t>([this] { return talkers->getZombieCount(); });
  }
  // Takes the aliases from the latest speaker event. The check for empty text is needed because
  // parsing an empty string throws.
  std::vector<std::string> speakers() {
    const std::string text = engine.recorder.last("onGroupRxSpeakersChanged").text;
    std::vector<std::string> aliases;
    if (!text.empty()) {
      const nlohmann::json parsed = nlohmann::json::parse(text);
      for (const auto& entry : parsed["list"]) aliases.push_back(entry["alias"]);
    }
    return aliases;
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // talkers before the owner they refer to, the owner before the engine, and the logger after
  // everything that may still write to it.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  FakeGroupEngine engine;
  FakeTalkerOwner owner{engine};
  std::unique_ptr<TalkerSet> talkers = std::make_unique<TalkerSet>(owner, &owner);
};

// The armed timer holds the group, and so does each check it posts; the
// timer goes with the last talker, whose zombie a new datagram revives.
TEST_F(TalkerSetTest, TheInboundCheckHoldsTheGroupWhileArmedAndRetiresQuietTalkersToZombies) {
  const Header alpha = talker("alpha", 1);
  deliver(pcm(1, kAlpha, &alpha));
  EXPECT_EQ(engine.armedTimers(), 1u);
  EXPECT_EQ(owner.holds.load(), 1);
  deliver(pcm(2, kAlpha, &alpha));
  EXPECT_EQ(engine.armedTimers(), 1u) << "armed once";

  // The gate keeps the queue busy, so the check posted by the timer can't run yet. Its hold is
  // then visible next to the timer's own, giving 2; once the gate opens and the check has run, the
  // count is back to 1.
  TaskGate gate;
  engine.getTaskExecutor()->submit("gate", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  engine.fireTimers();
  EXPECT_EQ(owner.holds.load(), 2) << "the posted check holds the group too";
  gate.open();
  engine.drain();
  EXPECT_EQ(owner.holds.load(), 1);
  EXPECT_EQ(active(), 1u) << "not quiet long enough";

  deliver(pcm(3, kAlpha, &alpha, true));
  // Advances 11 s per check and stops as soon as the talker has retired, with six rounds, or 66 s,
  // as the limit. The loop thus doesn't depend on the exact check that retires it.
  for (int step = 0; step < 6 && active() != 0; ++step) {
    engine.clock.advanceMs(11000);
    check();
  }
  // Retiring the last talker must also cancel the timer and return its hold. A hold left behind
  // would keep the group referenced with nobody talking.
  EXPECT_EQ(active(), 0u);
  EXPECT_EQ(zombies(), 1u);
  EXPECT_EQ(engine.armedTimers(), 0u);
  EXPECT_EQ(owner.holds.load(), 0);
  EXPECT_EQ(engine.recorder.count("onGroupRxEnded"), 1u);
  // The log prints the SSRC in decimal: 0xA1 is 161.
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "zombified inbound processor for 161"));

  // The same SSRC returns with a sequence far ahead, 40 after 3. It must get its old processor
  // back instead of a second one, and the timer is armed again with a new hold.
  deliver(pcm(40, kAlpha, &alpha));
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "resurrected inbound zombie processor for 161"));
  EXPECT_EQ(active(), 1u);
  EXPECT_EQ(zombies(), 0u);
  EXPECT_EQ(owner.holds.load(), 1);

  // The drained report retires at once; housekeeping deletes the zombie
  // once its lifetime is over.
  engine.run([this] { talkers->notifyInboundRtpProcessorDrained(kAlpha); });
  EXPECT_EQ(zombies(), 1u);
  // The time is passed in rather than waited for, which pins the limit exactly: one millisecond
  // short of the lifetime the zombie stays, at the full lifetime it goes.
  const uint64_t lifetime = static_cast<uint64_t>(owner.config.rtpProfile.zombieLifetimeMs);
  engine.run([this, lifetime] { talkers->removeZombieInbounds(owner.nowMs() + lifetime - 1); });
  EXPECT_EQ(zombies(), 1u);
  engine.run([this, lifetime] { talkers->removeZombieInbounds(owner.nowMs() + lifetime); });
  EXPECT_EQ(zombies(), 0u);
  // With neither talkers nor zombies left, one more check has to end with the timer gone and the
  // holds balanced.
  check();
  EXPECT_EQ(owner.holds.load(), 0);
  EXPECT_EQ(engine.armedTimers(), 0u);
}

TEST_F(TalkerSetTest, TheTalkerCapRefusesNewSsrcsUntilAZombieMakesRoom) {
  const size_t cap = InboundRtpProcessor::kMaxProcessorsPerGroup;
  // Two SSRCs more than the cap are tried. The refused ones still return rxOk, so a refusal shows
  // in the counters and not in the status, and two refusals log a single warning.
  for (uint32_t ssrc = 1; ssrc <= cap + 2; ++ssrc) {
    EXPECT_EQ(deliver(pcm(1, 0x7000 + ssrc, nullptr)), GroupRx::rxOk);
  }
  EXPECT_EQ(active(), cap);
  EXPECT_EQ(read<uint64_t>([this] { return talkers->getRefusedTalkers(); }), 2u);
  EXPECT_EQ(owner.receiveErrors, 2u);
  EXPECT_EQ(log.count(ILogger::warning, "Group", "refusing new talker"), 1u);

  // Zombies count towards the cap. After this call there are cap - 1 active talkers and one
  // zombie, so the new SSRC gets in by displacing the zombie, and the refusal counter stays at 2.
  engine.run([this] { talkers->notifyInboundRtpProcessorDrained(0x7001); });
  deliver(pcm(1, 0x8001, nullptr));
  EXPECT_EQ(active(), cap);
  EXPECT_EQ(zombies(), 0u) << "the zombie made room";
  EXPECT_NE(read<InboundRtpProcessor*>([this] { return talkers->findInboundProcessor(0x8001); }), nullptr);
  EXPECT_EQ(read<uint64_t>([this] { return talkers->getRefusedTalkers(); }), 2u);
}

// Without an output no talker is attached: reception starts with the first
// accepted audio and ends once every talker has ended.
TEST_F(TalkerSetTest, ReceptionAndTheSpeakerListFollowTheTalkersWithoutAnOutput) {
  const Header alpha = talker("alpha", 2);
  const Header bravo = talker("bravo", 4);
  deliver(pcm(1, kAlpha, &alpha));
  deliver(pcm(1, kBravo, &bravo));
  deliver(pcm(2, kBravo, &bravo));
  // Three datagrams from two talkers make one reception, so the start is reported once.
  EXPECT_EQ(engine.recorder.count("onGroupRxStarted"), 1u);
  EXPECT_EQ(speakers(), (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_TRUE(read<bool>([this] { return talkers->findInboundProcessor(kAlpha)->isSilenced(); }));
  // Bravo sent the latest datagram, so its priority 4 is the one remembered. Our priority 1 is
  // above neither talker's, which is why a transmission may not begin.
  EXPECT_EQ(read<uint8_t>([this] { return talkers->results().getLastInboundPriority(); }), 4);
  EXPECT_FALSE(read<bool>([this] { return talkers->txAdmission().canTxBeginBasedOnInbounds(1, false); }));

  // Bravo's end shortens the speaker list, but reception goes on while alpha still talks. Alpha's
  // end then closes it, with the end event as the last one raised and the last inbound tick
  // cleared to 0.
  deliver(pcm(3, kBravo, &bravo, true));
  EXPECT_EQ(speakers(), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(engine.recorder.count("onGroupRxEnded"), 0u);
  deliver(pcm(2, kAlpha, &alpha, true));
  EXPECT_EQ(engine.recorder.count("onGroupRxEnded"), 1u);
  EXPECT_EQ(engine.recorder.names().back(), "onGroupRxEnded");
  EXPECT_TRUE(speakers().empty());
  EXPECT_EQ(read<uint64_t>([this] { return talkers->results().getLastInboundTickMs(); }), 0u);
}

// A higher priority usurps us in either duplex mode. On equal priority in half duplex the larger
// stream position wins: the rival at SSRC 0x5001 ends our transmission, the one at 0x4FFF doesn't.
// Full duplex has no such tie-break. Losing the tie also requires an RTP reset and reports both
// priorities as 0, whereas losing on priority reports the real ones.
TEST_F(TalkerSetTest, AReceivedTalkerArbitratesAgainstOurTransmission) {
  struct Case {
    const char* name;
    bool transmitting;
    bool fdx;
    uint8_t theirs;
    uint32_t theirSsrc;  // against kOwnSsrc, at our priority 3
    bool usurped;
    int32_t local;
    int32_t remote;
    bool reset;
  };
  const Case cases[] = {
      {"higher in half duplex", true, false, 5, kOwnSsrc - 1, true, 3, 5, false},
      {"equal, larger stream", true, false, 3, kOwnSsrc + 1, true, 0, 0, true},
      {"equal, smaller stream", true, false, 3, kOwnSsrc - 1, false, 0, 0, false},
      {"lower", true, false, 2, kOwnSsrc + 1, false, 0, 0, false},
      {"higher in full duplex", true, true, 4, kOwnSsrc - 1, true, 3, 4, false},
      {"equal in full duplex", true, true, 3, kOwnSsrc + 1, false, 0, 0, false},
      {"while we do not transmit", false, false, 5, kOwnSsrc + 1, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one recorder, so events of the previous row would otherwise be counted in
    // this one.
    engine.recorder.clear();
    FakeTalkerOwner rowOwner(engine);
    rowOwner.config.txAudio.fdx = c.fdx;
    rowOwner.transmitting = c.transmitting;
    rowOwner.txPriority = 3;
    rowOwner.txId = 0xAB;
    // Declared after its owner, so it is destroyed first and never refers to an owner that is
    // gone.
    TalkerSet rowTalkers(rowOwner, &rowOwner);
    const Header rival = talker("rival", c.theirs);
    const Bytes datagram = pcm(7, c.theirSsrc, &rival);
    engine.run([&] {
      RtpUtils::RtpHeaderFields_t fields;
      ASSERT_TRUE(RtpUtils::readHeader(datagram.data(), datagram.size(), &fields));
      rowTalkers.processTalker(0, fields, datagram.data(), datagram.size(), rowOwner.nowMs());
    });
    EXPECT_EQ(rowOwner.resetRequired, c.reset);
    // The expected list holds one status, 2, or nothing at all, so ending the transmission twice
    // would fail as well.
    EXPECT_EQ(rowOwner.ends, c.usurped ? std::vector<int>{2} : std::vector<int>{});
    EXPECT_EQ(engine.recorder.count("onGroupTxUsurpedByPriority"), c.usurped ? 1u : 0u);
    if (c.usurped) {
      EXPECT_EQ(rowOwner.usurpsBeforeEnd, 1u) << "reported before the transmission ends";
      const nlohmann::json detail =
          nlohmann::json::parse(engine.recorder.last("onGroupTxUsurpedByPriority").detail)["groupTxDetail"];
      EXPECT_EQ(detail["status"], -6);
      EXPECT_EQ(detail["localPriority"], c.local);
      EXPECT_EQ(detail["remotePriority"], c.remote);
      EXPECT_EQ(detail["txId"], 0xAB);
    }
    // The row's talkers and owner vanish at the end of this pass while the engine lives on. The
    // timer and the processors have to be cleared on the queue before that.
    engine.run([&] {
      rowTalkers.cancelInboundCheckTimer();
      rowTalkers.deleteInboundProcessors();
    });
  }
}

TEST_F(TalkerSetTest, ReceiveLevelsFollowWhoTalksByAliasThenNodeId) {
  _HalvexNodeId_t node{};
  node.bytes[0] = 0x5A;
  // Two rules that lead to different levels, 40 by alias and 70 by node id, so the result tells
  // which rule was applied.
  engine.run([&] {
    talkers->levels().setAliasLevel(RxLevels::aliasFromString("alpha"), 40);
    talkers->levels().setNodeIdLevel(node, 70);
  });
  Header byNode = talker("bravo", 1);
  byNode.content |= RtpUtils::kContentNodeId;
  byNode.nodeId = node;
  // Matches both rules, alias alpha and the node id, and must end at 40. The talker named bravo
  // matches by node id alone and gets 70; charlie matches neither and stays at 100.
  Header both = talker("alpha", 1);
  both.content |= RtpUtils::kContentNodeId;
  both.nodeId = node;
  const Header neither = talker("charlie", 1);
  deliver(pcm(1, 0x11, &both));
  deliver(pcm(1, 0x12, &byNode));
  deliver(pcm(1, 0x13, &neither));
  // This talker sends no header extension, so its alias can come only from the RTCP name. It must
  // then fall under the same alias rule and get 40.
  owner.rtcpNames[0x14] = "alpha";
  deliver(pcm(1, 0x14, nullptr));  // named only by RTCP
  const auto level = [this](uint32_t ssrc) {
    return read<int>([this, ssrc] { return talkers->levels().getRxVolumePerc(talkers->findInboundProcessor(ssrc)); });
  };
  EXPECT_EQ(level(0x11), 40) << "the alias comes first";
  EXPECT_EQ(level(0x12), 70);
  EXPECT_EQ(level(0x13), 100);
  EXPECT_EQ(level(0x14), 40);
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "for ssrc 20 with rtcp cname 'alpha'"));
}

// A speaker's thread reads a talker's level and the group's playback
// settings on every mix while the engine queue changes them: each read sees
// one whole state (the settings are written with both levels equal).
TEST_F(TalkerSetTest, LevelsAndPlaybackSettingsAreReadWholeWhileTheyChange) {
  deliver(pcm(1, 0x21, nullptr));
  // The raw pointer stays usable during the whole test, because no inbound check is fired that
  // could retire this talker.
  InboundRtpProcessor* const processor = read<InboundRtpProcessor*>([this] { return talkers->findInboundProcessor(0x21); });
  ASSERT_NE(processor, nullptr);
  RxLevels& levels = talkers->levels();
  std::atomic<bool> stop{false};
  // The reading thread counts bad values instead of asserting; the result is judged on the test
  // thread after the join.
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread speaker([&] {
    while (!stop.load()) {
      const RxLevels::PlaybackSettings_t settings = levels.playbackSettings();
      if (settings.outputLevelLeft != settings.outputLevelRight) {
        ++torn;
      }
      const int level = levels.getRxVolumePerc(processor);
      // These are the two legal levels: 100 while no rule applies and 40 while the alias rule
      // does. Anything else would be a value caught halfway through a change.
      if (level != 100 && level != 40) {
        ++torn;
      }
      ++reads;
    }
  });
  const _HalvexAlias_t alias = RxLevels::aliasFromString("alpha");
  // Each pass takes the talker through a full cycle: the rule is set, its identity becomes known
  // and it moves to 40, then clearing the rules returns it to 100. Both output levels are written
  // as the same i, so a reader that sees them differ has mixed two passes.
  for (int i = 0; i < 2000; ++i) {
    RxLevels::PlaybackSettings_t settings;
    settings.outputLevelLeft = settings.outputLevelRight = i;
    settings.transmitting = i % 2 == 0;
    levels.setPlaybackSettings(settings);
    levels.setAliasLevel(alias, 40);
    levels.rememberIdentity(0x21, alias, _HalvexNodeId_t{});
    levels.clearRules();
    levels.forgetIdentity(0x21);
  }
  // Makes sure the reader has done at least 100 rounds, so that zero torn reads can't come from a
  // thread that hardly ran.
  while (reads.load() < 100) {
    std::this_thread::yield();
  }
  stop = true;
  speaker.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(TalkerSetTest, BridgingCodecsAreKeptPerTalkerUntilTheyGoStale) {
  engine.useBuiltInRtpMap();
  // The key is worked out from the configured encoder's type and name against the built-in map,
  // which therefore has to be loaded first.
  owner.config.txAudio.encoderKey =
      engine.payloadManager->determineKey(owner.config.txAudio.encoder, owner.config.txAudio.encoderName.c_str());
  TalkerCodecCache& codecs = talkers->codecs();
  const uint64_t inactivity = static_cast<uint64_t>(owner.config.rtpProfile.inboundProcessorInactivityMs);
  engine.run([&] {
    // A decoder is found by SSRC and payload type together, the SSRC in the upper 32 bits, so one
    // talker can have several. An output is found by the SSRC alone.
    TalkerCodecCache::_CachedDecoder_t* decoder = codecs.addCachedDecoder(kAlpha, InboundRtpFixtures::kPcmPayloadType);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(codecs.findCachedDecoder((uint64_t{kAlpha} << 32) | InboundRtpFixtures::kPcmPayloadType), decoder);
    EXPECT_EQ(codecs.addCachedDecoder(kAlpha, 55), nullptr) << "no decoder for that payload type";
    TalkerCodecCache::_CachedOutput_t* output = codecs.addCachedOutput(kBravo);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(codecs.findCachedOutput(kBravo), output);
    EXPECT_EQ(output->marker, 1);
    EXPECT_EQ(owner.providedInfo, 1u) << "the group takes the encoder's stream settings";

    // The times are set by hand one millisecond apart. At 1000 + inactivity the decoder has been
    // idle for exactly the limit and is dropped, while the output is one millisecond short of it
    // and stays.
    decoder->lastUsed = 1000;
    output->lastUsed = 1001;
    codecs.removeStaleCachedDecoders(1000 + inactivity - 1);
    codecs.removeStaleCachedOutputs(1000 + inactivity - 1);
    EXPECT_NE(codecs.findCachedDecoder((uint64_t{kAlpha} << 32) | InboundRtpFixtures::kPcmPayloadType), nullptr);
    codecs.removeStaleCachedDecoders(1000 + inactivity);
    codecs.removeStaleCachedOutputs(1000 + inactivity);
    EXPECT_EQ(codecs.findCachedDecoder((uint64_t{kAlpha} << 32) | InboundRtpFixtures::kPcmPayloadType), nullptr);
    EXPECT_EQ(codecs.findCachedOutput(kBravo), output) << "used later, still fresh";
    // Clearing removes the entry regardless of its age; the output was still fresh a moment ago.
    codecs.clear();
    EXPECT_EQ(codecs.findCachedOutput(kBravo), nullptr);
  });
}

}  // namespace
