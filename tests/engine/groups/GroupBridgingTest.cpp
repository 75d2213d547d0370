// Bridged audio groups: forwarding each talker to the targets re-encoded in
// their codecs under their passwords, the modes that drop and mix, the mixed
// transmission with its hang, trailers and new stream, and its end when the
// wiring goes. Groups run over a scripted network device whose sent
// datagrams the tests read; ticks and the clock are driven by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/groups/Group.h"
#include "engine/groups/GroupBridging.h"
#include "engine/groups/TxRtpStream.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/crypto/Transformer.h"
#include "support/AudioFakes.h"
#include "support/CapturingLogger.h"
#include "support/FakeDatagramConnection.h"
#include "support/FakeGroupEngine.h"
#include "support/GroupFixtures.h"
#include "support/GroupReceiveFixtures.h"

namespace {

using Doc = ConfigurationObjects::Group;
using Bytes = std::vector<uint8_t>;
using ConfigurationObjects::TxAudio;

constexpr uint64_t kTick = GroupBridging::kTickNs;
constexpr uint8_t kUlawSilence = 0xFF;

// One datagram a target sent, read back (deciphered when it has a password).
struct Sent {
  RtpUtils::RtpHeaderFields_t fields;
  Bytes bytes;
  bool hasTalkerHeader() const { return fields.hasExtension && fields.profile == RtpUtils::kTalkerHeaderProfile; }
  size_t payloadLength() const { return bytes.size() - fields.headerLength; }
  const uint8_t* payload() const { return bytes.data() + fields.headerLength; }
  RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t header() const {
    RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t parsed;
    RtpUtils::readHalvexHeader(bytes.data(), bytes.size(), &parsed);
    return parsed;
  }
};

class GroupBridgingTest : public ::testing::Test {
 protected:
  GroupBridgingTest() {
    engine.useBuiltInRtpMap();
    engine.registerNetworkDevice("net");
  }
  ~GroupBridgingTest() override {
    engine.run([this] {
      for (Group* group : m_groups) group->clearBridgingTargets();
    });
    for (Group* group : m_groups) {
      engine.run([group] { group->leave(false); });
      engine.releaseGroup(group);
    }
  }

  // Joined and connected over "net"; G.711 at 20 ms without smoothing unless
  // the edit says otherwise.
  Group* joined(const std::function<void(Doc&)>& edit = {}, Doc::Type_t type = Doc::gtAudio) {
    const std::string id = "B" + std::to_string(m_groups.size() + 1);
    Doc doc = GroupFixtures::read(type == Doc::gtPresence ? GroupFixtures::presenceGroup(id, "239.1.2.3", 5000)
                                                          : GroupFixtures::audioGroup(id, "239.1.2.3", 5000));
    doc.appTransport.enabled = true;
    doc.appTransport.id = "net";
    doc.txAudio.encoder = TxAudio::ctG711ulaw;
    doc.txAudio.framingMs = 20;
    doc.txAudio.enableSmoothing = false;
    if (edit) edit(doc);
    if (type == Doc::gtAudio) {
      doc.txAudio.encoderKey = engine.payloadManager->determineKey(doc.txAudio.encoder, doc.txAudio.encoderName.c_str());
    }
    Group* group = engine.makeGroup(id);
    m_groups.push_back(group);
    IDatagramSocketConnection* sender = nullptr;
    engine.run([&] {
      Group::CreationStatus_t status;
      ASSERT_TRUE(group->configure(&doc, &status));
      ASSERT_TRUE(group->join());
      sender = group->getSender();
    });
    auto* fake = dynamic_cast<FakeDatagramConnection*>(sender);
    EXPECT_NE(fake, nullptr);
    if (fake != nullptr) {
      fake->reportConnected();
      m_connections[group] = fake;
    }
    engine.drain();
    return group;
  }

  // As the engine wires a bridge: every group targets every other.
  void bridge(const std::vector<Group*>& groups) {
    engine.run([&] {
      for (Group* group : groups)
        for (Group* other : groups)
          if (other != group) group->addBridgingTarget(other);
    });
  }
  void unbridge(const std::vector<Group*>& groups) {
    engine.run([&] {
      for (Group* group : groups) group->clearBridgingTargets();
    });
  }

  void deliver(Group* group, const Bytes& bytes) {
    ReferencedBuffer* buffer = engine.allocateInboundReferencedBuffer(bytes.data(), bytes.size());
    ASSERT_NE(buffer, nullptr);
    group->onPacketReceived(Group::kMainContext, buffer);
    engine.drain();
  }
  // count bridging ticks, 10 ms of the clock each.
  void tick(int count) {
    for (int i = 0; i < count; ++i) {
      engine.clock.advanceMs(10);
      engine.tickCoreTimer(kTick);
    }
  }

  // The RTP datagrams the group sent since the last call (a presence group's
  // announcements are not).
  std::vector<Sent> sent(Group* group, bool clear = true) {
    std::vector<Sent> out;
    FakeDatagramConnection* connection = m_connections[group];
    for (Bytes bytes : connection->sentDatagrams()) {
      if (Crypto::Transformer* decryptor = group->getDecryptor()) {
        Bytes clearText(bytes.size());
        clearText.resize(decryptor->transform(bytes.data(), bytes.size(), 0, clearText.data()));
        bytes = clearText;
      }
      Sent one;
      one.bytes = bytes;
      if (RtpUtils::readHeader(bytes.data(), bytes.size(), &one.fields)) out.push_back(one);
    }
    if (clear) connection->clearSentDatagrams();
    return out;
  }

  FakeGroupEngine engine;

 private:
  std::vector<Group*> m_groups;
  std::map<Group*, FakeDatagramConnection*> m_connections;
};

Bytes talkerPacket(uint16_t sequence, uint32_t ssrc, const char* alias = nullptr) {
  const InboundRtpFixtures::TalkerHeader_t header = GroupReceiveFixtures::talker(alias != nullptr ? alias : "", 0);
  return GroupReceiveFixtures::rtp(sequence, ssrc, alias != nullptr ? &header : nullptr);
}

// Forwarding: each talker goes to each target with its own SSRC, in the
// target's codec and under the target's password; a talker's header goes on
// the next frame after the packet that carried it, once; the source plays
// nothing.
TEST_F(GroupBridgingTest, ForwardingReencodesEachTalkerForEachTarget) {
  Group* source = joined();
  Group* ulaw = joined();
  Group* opus = joined([](Doc& doc) {
    doc.txAudio.encoder = TxAudio::ctOpus8000;
    doc.cryptoPassword = "5A17C0DE5A17C0DE5A17C0DE5A17C0DE";
  });
  bridge({source, ulaw, opus});
  const uint16_t packets = 8;
  for (uint16_t seq = 1; seq <= packets; ++seq) {
    deliver(source, talkerPacket(seq, 0x1111, seq == 1 ? "alpha" : nullptr));
    deliver(source, talkerPacket(seq, 0x2222));
  }
  EXPECT_EQ(sent(source).size(), 0u);
  const struct {
    Group* target;
    uint8_t payloadType;
    uint32_t timestampStep;  // 20 ms at the codec's RTP clock
  } cases[] = {{ulaw, 0, 160}, {opus, 118, 960}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target->getId());
    const std::vector<Sent> out = sent(c.target);
    std::map<uint32_t, std::vector<const Sent*>> bySsrc;
    for (const Sent& one : out) bySsrc[one.fields.ssrc].push_back(&one);
    ASSERT_EQ(bySsrc.size(), 2u);
    for (uint32_t ssrc : {0x1111u, 0x2222u}) {
      const std::vector<const Sent*>& stream = bySsrc[ssrc];
      // The codec's resampler holds back up to two frames.
      ASSERT_GE(stream.size(), packets - 2u) << ssrc;
      EXPECT_LE(stream.size(), packets + 0u) << ssrc;
      EXPECT_TRUE(stream.front()->fields.marker);
      for (size_t i = 0; i < stream.size(); ++i) {
        EXPECT_EQ(stream[i]->fields.payloadType, c.payloadType);
        EXPECT_GT(stream[i]->payloadLength(), 0u);
        if (i > 0) {
          EXPECT_FALSE(stream[i]->fields.marker);
          EXPECT_EQ(static_cast<uint16_t>(stream[i]->fields.sequence - stream[i - 1]->fields.sequence), 1);
          EXPECT_EQ(stream[i]->fields.timestamp - stream[i - 1]->fields.timestamp, c.timestampStep);
        }
      }
      // Only the talker that sent a header has one, on its first frame.
      EXPECT_EQ(stream.front()->hasTalkerHeader(), ssrc == 0x1111u);
      if (ssrc == 0x1111u) {
        EXPECT_EQ(std::string(stream.front()->header().alias.text, 5), "alpha");
      }
      for (size_t i = 1; i < stream.size(); ++i) EXPECT_FALSE(stream[i]->hasTalkerHeader());
    }
  }
  EXPECT_EQ(source->getInboundProcessorCount(), 0u);
}

// An anonymous alias replaces the talkers' own headers and goes on the first
// frame and then every extensionSendInterval frames.
TEST_F(GroupBridgingTest, AnAnonymousAliasGoesOnTheFirstFrameAndThenOnTheTargetsInterval) {
  Group* source = joined([](Doc& doc) { doc.anonymousAlias = "dispatch"; });
  Group* target = joined([](Doc& doc) { doc.txAudio.extensionSendInterval = 3; });
  bridge({source, target});
  for (uint16_t seq = 1; seq <= 10; ++seq) deliver(source, talkerPacket(seq, 0x3333, "caller"));
  const std::vector<Sent> out = sent(target);
  ASSERT_GE(out.size(), 8u);
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].fields.ssrc, 0x3333u);
    EXPECT_EQ(out[i].hasTalkerHeader(), i % 3 == 0);
    if (out[i].hasTalkerHeader()) {
      EXPECT_EQ(out[i].fields.extensionWords, 5);
      EXPECT_EQ(out[i].header().content, RtpUtils::kContentAlias);
      EXPECT_EQ(std::string(out[i].header().alias.text, 16), "dispatch        ");
    }
  }
}

// What reaches nothing: mode 1 drops, and a presence target is refused with
// its warning.
TEST_F(GroupBridgingTest, ModeOneDropsAndAPresenceTargetIsRefused) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  Group* dropping = joined([](Doc& doc) { doc.bom = static_cast<Doc::BridgingOpMode_t>(1); });
  Group* audio = joined();
  bridge({dropping, audio});
  for (uint16_t seq = 1; seq <= 4; ++seq) deliver(dropping, talkerPacket(seq, 0x4444));
  EXPECT_TRUE(sent(audio).empty());
  EXPECT_EQ(dropping->getInboundProcessorCount(), 0u);

  Group* forwarding = joined();
  Group* presence = joined({}, Doc::gtPresence);
  engine.run([&] { forwarding->addBridgingTarget(presence); });
  deliver(forwarding, talkerPacket(1, 0x5555));
  EXPECT_TRUE(log.contains(ILogger::warning, "Group", "failed forward RTP packet - not an audio group"));
  EXPECT_TRUE(sent(presence).empty());
}

// Mixed bridging moves 10 ms of the pipeline per tick whatever its format:
// the target re-sends about as much audio as arrived, one frame per 20 ms,
// then holds the stream with silence for the hang time, ends it with
// trailers, and its next transmission is a new stream.
class GroupMixedBridgingTest : public GroupBridgingTest,
                               public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(GroupMixedBridgingTest, MixesOneBlockPerTickThenHangsAndEnds) {
  engine.policy.audio.internalRate = std::get<0>(GetParam());
  engine.policy.audio.internalChannels = std::get<1>(GetParam());
  auto mixed = [](Doc& doc) {
    doc.bom = static_cast<Doc::BridgingOpMode_t>(2);
    doc.txAudio.smoothedHangTimeMs = 500;
    doc.txAudio.trailingHeaderBurst = 3;
  };
  Group* source = joined(mixed);
  Group* target = joined(mixed);
  bridge({source, target});
  const uint32_t firstSsrc = target->getRtpTxState().ssrc;

  // 400 ms of talk at its own pace, one 20 ms packet per two ticks, then
  // long enough for the jitter buffer to play out and the hang to expire.
  const int packets = 20;
  for (uint16_t seq = 1; seq <= packets; ++seq) {
    deliver(source, talkerPacket(seq, 0x6666));
    tick(2);
  }
  EXPECT_TRUE(target->isMixedBridgingTxRunning());
  tick(150);
  const std::vector<Sent> out = sent(target);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.front().fields.marker);
  auto quiet = [](const Sent& one) {
    return std::all_of(one.payload(), one.payload() + one.payloadLength(),
                       [](uint8_t b) { return b == kUlawSilence || b == 0x7F; });
  };
  // Frames, then the trailers.
  std::vector<const Sent*> frames;
  std::vector<const Sent*> trailers;
  for (const Sent& one : out) {
    EXPECT_EQ(one.fields.ssrc, firstSsrc);
    (one.payloadLength() == 0 ? trailers : frames).push_back(&one);
    if (one.payloadLength() == 0) continue;
    EXPECT_TRUE(trailers.empty()) << "a frame after the trailers";
    EXPECT_EQ(one.payloadLength(), 160u);
  }
  size_t voiced = 0;
  for (const Sent* frame : frames) {
    voiced += static_cast<size_t>(std::count_if(frame->payload(), frame->payload() + frame->payloadLength(),
                                                [](uint8_t b) { return b != kUlawSilence && b != 0x7F; }));
  }
  const size_t arrived = packets * 160u;
  EXPECT_GE(voiced, arrived * 3 / 4);
  EXPECT_LE(voiced, arrived + 160u);
  ASSERT_EQ(trailers.size(), 3u);
  for (const Sent* trailer : trailers) EXPECT_EQ(trailer->header().flags, RtpUtils::kFlagEndOfTransmission);
  EXPECT_EQ(static_cast<uint16_t>(trailers[2]->fields.sequence - trailers[0]->fields.sequence), 2);
  // The hang: 500 ms of silent frames between the last sound and the end.
  size_t silent = 0;
  for (auto it = frames.rbegin(); it != frames.rend() && quiet(**it); ++it) ++silent;
  // (the codec's resampler smears the edges by a frame or two).
  EXPECT_GE(silent, 500u / 20u - 3);
  EXPECT_LE(silent, 500u / 20u + 2);
  EXPECT_FALSE(target->isMixedBridgingTxRunning());
  tick(10);
  EXPECT_TRUE(sent(target).empty());

  // The next talk starts a new stream with the marker set: 200 ms, more than
  // the jitter buffer's 100 ms level, so that it plays before any end.
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    deliver(source, talkerPacket(seq, 0x7777));
    tick(2);
  }
  tick(10);
  const std::vector<Sent> again = sent(target);
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again.front().fields.ssrc, firstSsrc);
  EXPECT_TRUE(again.front().fields.marker);
  EXPECT_TRUE(sent(source).empty());
}

INSTANTIATE_TEST_SUITE_P(PipelineFormats, GroupMixedBridgingTest,
                         ::testing::Values(std::make_tuple(8000, 1), std::make_tuple(16000, 1),
                                           std::make_tuple(16000, 2), std::make_tuple(48000, 2)));

// A mixing group plays its talkers on its own output as well, and the output
// and the target each get the talker's whole audio: the tick reads each
// talker's buffer once and the output hears its copy. A talker already on the
// output when the bridge comes is taken off it rather than read twice. The
// playout leaves the output when the talker has gone, as a talker would.
TEST_F(GroupBridgingTest, AMixingGroupPlaysItsTalkersOnItsOwnOutputWhileTheTargetSendsThem) {
  const size_t perMs =
      static_cast<size_t>(engine.policy.audio.internalRate / 1000 * engine.policy.audio.internalChannels);
  std::vector<int16_t> read(20 * perMs);
  for (const int alreadyTalking : {0, 5}) {
    SCOPED_TRACE(alreadyTalking);
    auto mixed = [&](Doc& doc) {
      doc.bom = static_cast<Doc::BridgingOpMode_t>(2);
      doc.txAudio.smoothedHangTimeMs = 100;
      doc.audio.outputId = 10 + alreadyTalking;
    };
    Group* source = joined(mixed);
    Group* target = joined([&](Doc& doc) {
      mixed(doc);
      doc.audio.outputId = 20 + alreadyTalking;
    });
    auto* output = static_cast<AudioFakes::TestOutput*>(source->getOutput());
    ASSERT_NE(output, nullptr);
    size_t played = 0;
    // 20 ms of talk, then 20 ms of the clock: two ticks and one read of the
    // output, at the pace of a speaker.
    auto talkFor = [&](uint16_t from, uint16_t to) {
      for (uint16_t seq = from; seq <= to; ++seq) {
        deliver(source, talkerPacket(seq, 0xB0B));
        tick(2);
        engine.run([&] {
          const size_t mixedCount = output->pollIntoV2(read.data(), read.size(), read.data(), nullptr);
          played +=
              static_cast<size_t>(std::count_if(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(mixedCount),
                                                [](int16_t sample) { return sample != 0; }));
        });
      }
    };
    talkFor(1, static_cast<uint16_t>(alreadyTalking));
    bridge({source, target});
    const uint16_t packets = 25;
    talkFor(static_cast<uint16_t>(alreadyTalking + 1), packets);
    EXPECT_EQ(output->getSourceCount(), 1u) << "the talker is read by the tick alone";
    for (int i = 0; i < 20; ++i) talkFor(0, 0);  // nothing new arrives: the buffers play out
    const size_t arrived = packets * 20u * perMs;
    EXPECT_GE(played, arrived * 3 / 4);
    EXPECT_LE(played, arrived + 20u * perMs);

    size_t voiced = 0;
    for (const Sent& one : sent(target)) {
      voiced += static_cast<size_t>(std::count_if(one.payload(), one.payload() + one.payloadLength(),
                                                  [](uint8_t b) { return b != kUlawSilence && b != 0x7F; }));
    }
    const size_t bridged = (packets - static_cast<size_t>(alreadyTalking)) * 160u;
    EXPECT_GE(voiced, bridged * 3 / 4);
    EXPECT_LE(voiced, packets * 160u + 160u);

    engine.clock.advanceMs(5000);
    engine.fireTimers();
    engine.drain();
    tick(1);
    EXPECT_EQ(source->getInboundProcessorCount(), 0u);
    EXPECT_EQ(output->getSourceCount(), 0u);
    unbridge({source, target});
  }
}

// A source with an input gate bridges only while the gate is open, and says
// when its answer changes.
TEST_F(GroupBridgingTest, AGatedSourceBridgesOnlyWhatOpensItsGate) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  auto mixed = [](Doc& doc) {
    doc.bom = static_cast<Doc::BridgingOpMode_t>(2);
    doc.txAudio.smoothedHangTimeMs = 200;
  };
  Group* source = joined([&](Doc& doc) {
    mixed(doc);
    doc.gateIn.enabled = true;
    doc.gateIn.windowMin = 4;
    doc.gateIn.windowMax = 1000;
    doc.gateIn.hangMs = 100;
  });
  Group* target = joined(mixed);
  bridge({source, target});
  uint16_t seq = 0;
  auto talk = [&](uint8_t ulaw, int packets) {
    for (int i = 0; i < packets; ++i, ++seq) {
      deliver(source, InboundRtpFixtures::datagram(seq, seq * 160u, Bytes(160, ulaw), 0, false, nullptr, 0xA11));
      tick(2);
    }
  };
  talk(kUlawSilence, 15);
  EXPECT_TRUE(sent(target).empty()) << "silence passed a closed gate";
  talk(0x55, 10);
  talk(kUlawSilence, 15);
  tick(50);
  const std::vector<Sent> out = sent(target);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "- audio detected, will bridge"));
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "- no audio, not bridging"));
  EXPECT_EQ(out.back().payloadLength(), 0u) << "the transmission ended";
}

// Two talking sources mix into one target; taking the bridge away in the
// middle ends the target's transmission at once, trailers included, and
// stops its tick.
TEST_F(GroupBridgingTest, DeletingTheBridgeEndsARunningMixedTransmission) {
  auto mixed = [](Doc& doc) {
    doc.bom = static_cast<Doc::BridgingOpMode_t>(2);
    doc.txAudio.smoothedHangTimeMs = 500;
    doc.txAudio.trailingHeaderBurst = 2;
  };
  Group* first = joined(mixed);
  Group* second = joined(mixed);
  Group* target = joined(mixed);
  bridge({first, second, target});
  EXPECT_EQ(engine.coreTimerReceivers(kTick), 3u);
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    deliver(first, talkerPacket(seq, 0x8888));
    deliver(second, talkerPacket(seq, 0x9999));
    tick(2);
  }
  const std::vector<Sent> before = sent(target);
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(target->isMixedBridgingTxRunning());
  unbridge({first, second, target});
  const std::vector<Sent> after = sent(target);
  ASSERT_EQ(after.size(), 2u);
  for (const Sent& trailer : after) {
    EXPECT_EQ(trailer.payloadLength(), 0u);
    EXPECT_EQ(trailer.header().flags, RtpUtils::kFlagEndOfTransmission);
    EXPECT_EQ(trailer.fields.ssrc, before.front().fields.ssrc);
  }
  EXPECT_EQ(engine.coreTimerReceivers(kTick), 0u);
  EXPECT_FALSE(target->isMixedBridgingTxRunning());
  EXPECT_FALSE(target->hasBridgingEncoder());
}

}  // namespace
