// A talker's inbound processor driven with datagrams from the packet writer
// and decoded by real PCM and Opus decoders: playout order under reordering,
// duplicates, late packets and sequence wraps; talk spurts; the talker
// header's start, end and restart with the one drained report; the refusals
// and hostile datagrams; trimming after a burst; removal, the time line and
// the packet log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/codecs/G711Codec.h"
#include "engine/codecs/OpusCodec.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/Timeline.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/CodecHarness.h"
#include "support/InboundRtpFixtures.h"
#include "support/ScopedEnv.h"
#include "support/TaskGate.h"
#include "support/crypto/TestPki.h"
#include "support/timeline/TimelineFixtures.h"

namespace {

using namespace InboundRtpFixtures;
using ConfigurationObjects::RtpProfile;
using Flags = InboundRtpProcessor::ProcessFlags_t;
using Status = InboundRtpProcessor::Status_t;

// Also seen as text in the anonymous alias test, where its 8 hex digits are padded to 12 behind
// the letters SSRC to fill the 16 characters of an alias.
constexpr uint32_t kSsrc = 0x1234ABCD;
// Samples of a millisecond in the fixture's pipeline, 16 kHz stereo.
constexpr size_t kPerMs = kRate / 1000 * kChannels;
// The fixture's buffering level: 25 ms, 800 samples, which two or three
// short packets fill.
constexpr int32_t kShortLevelMs = 25;

TalkerHeader_t headerWithFlags(uint16_t flags, uint8_t priority = 0) {
  TalkerHeader_t header;
  header.flags = flags;
  header.priority = priority;
  return header;
}

// The header is copied into a local first because the conversion takes a pointer to its alias. The
// text comes back with its padding, so expectations spell out the trailing spaces up to 16
// characters.
std::string aliasOf(InboundRtpProcessor& processor) {
  const InboundRtpProcessor::TalkerHeader_t header = processor.talkerHeader();
  return Utils::stringFromHalvexAlias(&header.alias);
}

// A PCM decoder whose decodes, once armed, wait for the gate: a decode that
// takes its time, as Opus's does on a loaded machine.
class HeldPcmDecoder : public PcmDecoder {
 public:
  // Gate and flag are held by reference and belong to the test, which arms the decoder after it
  // has fed the packets that should decode at once.
  HeldPcmDecoder(TaskGate& gate, std::atomic<bool>& armed) : m_gate(gate), m_armed(armed) {}

 protected:
  // The flag is read at every decode, so arming takes effect with the next packet. Running the
  // gate's task marks it as entered and blocks this thread until the test opens it; after that the
  // payload is decoded as usual.
  int decodePayload(const uint8_t* payload, size_t length, int16_t* out, size_t maxSamples) override {
    if (m_armed.load()) {
      m_gate.task()();
    }
    return PcmDecoder::decodePayload(payload, length, out, maxSamples);
  }

 private:
  TaskGate& m_gate;
  std::atomic<bool>& m_armed;
};

// Holds the surroundings of one processor. The owner and the clock are declared before it and so
// outlive it, and TearDown destroys it first in any case, because it hands packets back to the
// owner's pool. Many tests call makeProcessor again to start a case from a clean buffer, while the
// log, the clock and the owner's counters carry on.
class InboundRtpProcessorTest : public ::testing::Test {
 protected:
  // The processor with a profile of the given mode (groups give mode 2).
  void makeProcessor(RtpProfile::JitterMode_t mode = RtpProfile::jmStandard, int32_t jitterMinMs = kShortLevelMs) {
    // The old processor has to go before the new one is constructed. With the assignment alone
    // both would exist for a moment, and the old one would still hold its queued packets and
    // decoder.
    processor.reset();
    processor = std::make_unique<InboundRtpProcessor>(owner, kSsrc, clock);
    RtpProfile profile;
    profile.mode = mode;
    profile.jitterMinMs = jitterMinMs;
    processor->setRtpProfile(profile);
  }

  void SetUp() override { makeProcessor(); }
  void TearDown() override { processor.reset(); }

  // Gives the status of one datagram and leaves its flags in the fixture's member, where they stay
  // valid until the next feed.
  uint32_t feed(const std::vector<uint8_t>& bytes) {
    // An exact-size copy: a read past the end is the sanitizer's to see.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    // An empty datagram still gets an allocation of one byte, but the processor is told the true
    // size of 0.
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // Flags are carried in and out by process, so they start afresh here and an expectation after
    // a feed speaks of that datagram alone.
    flags = Flags{};
    return processor->process(exact.get(), bytes.size(), &flags);
  }
  // Every packet gets a timestamp 400 after its predecessor's, however many samples it carries.
  // The samples hold the sequence number as their value, which is how the tests recognise a packet
  // once it has been played.
  uint32_t feedPcm(uint16_t sequence, size_t samples = 400, bool marker = false,
                   const TalkerHeader_t* header = nullptr) {
    return feed(
        datagram(sequence, sequenceTimestamp(sequence), markedPcm(sequence, samples), kPcmPayloadType, marker, header));
  }
  // Timestamps that follow the sequence number, wrapping with it.
  static uint32_t sequenceTimestamp(uint16_t sequence) { return 5000000u + sequence * 400u; }

  // Polls of `block` until one plays nothing; every sample played.
  std::vector<int16_t> playOut(size_t block = 400) {
    // Only the n samples a poll reports are kept, as the rest of the block is left over from
    // before. A poll of 0 ends the loop, and that also happens while the buffer is still filling,
    // so an empty result does not prove an empty queue.
    std::vector<int16_t> played, out(block);
    while (const size_t n = processor->pollSourceAudio(out.data(), block, false)) {
      played.insert(played.end(), out.begin(), out.begin() + static_cast<long>(n));
    }
    return played;
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  ManualClock clock;
  FakeOwner owner;
  Flags flags;
  std::unique_ptr<InboundRtpProcessor> processor;
};

// ---- order ----------------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, PacketsPlayInSequenceOrder) {
  struct Case_t {
    const char* name;
    std::vector<uint16_t> arrivals;
    std::vector<uint16_t> played;
  };
  // Three packets of 400 samples pass the level of 800, so playing starts without further help. In
  // the wrap row 0 comes two after 65534 and not 65534 before it. In the gap row the 0 among the
  // played numbers is silence in the place of packet 22.
  const Case_t cases[] = {
      {"in order", {10, 11, 12}, {10, 11, 12}},
      {"reordered", {10, 12, 11}, {10, 11, 12}},
      {"a wrap while filling", {65534, 0, 65535, 1}, {65534, 65535, 0, 1}},
      {"a gap, its packet's time silent", {20, 21, 23}, {20, 21, 0, 23}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    makeProcessor();
    for (const uint16_t sequence : c.arrivals) {
      ASSERT_EQ(feedPcm(sequence), Status::psDecoded);
      EXPECT_TRUE(flags.audioAccepted);
    }
    EXPECT_EQ(playedOrder(playOut()), c.played);
  }
  // Each case has its own processor, so the figures here are those of the last row, the one with
  // the gap.
  EXPECT_EQ(processor->figures().packetsLost, 1u) << "the gap's missing packet";
}

TEST_F(InboundRtpProcessorTest, DuplicateAndLatePacketsAreDiscarded) {
  ASSERT_EQ(feedPcm(100), Status::psDecoded);
  ASSERT_EQ(feedPcm(101), Status::psDecoded);
  // Packet 101 is still queued, so its place is taken; once a packet has been played, a repeat is
  // judged against the last played one instead.
  EXPECT_EQ(feedPcm(101), Status::psDuplicateOrNoPlace);
  EXPECT_FALSE(flags.audioAccepted);
  EXPECT_TRUE(log.contains(ILogger::debug, "duplicate packet 101, discarding"));

  // After 100 (ts 16000) has played, 99 (160 ticks before it) is late.
  std::vector<int16_t> out(400);
  makeProcessor();
  ASSERT_EQ(feed(datagram(100, 16000, markedPcm(100, 400))), Status::psDecoded);
  ASSERT_EQ(feed(datagram(101, 16160, markedPcm(101, 400))), Status::psDecoded);
  // Takes exactly the 400 samples of packet 100, which makes it the last packet played while 101
  // stays queued. Lateness is judged against the packet played, not against the newest one that
  // arrived.
  ASSERT_EQ(processor->pollSourceAudio(out.data(), 400, false), 400u);
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(processor->figures().underruns, 0u);
  EXPECT_EQ(feed(datagram(99, 15840, markedPcm(99, 400))), Status::psLatePacket);
  // A late packet counts twice, as an underrun and as a discard: its audio was wanted earlier and
  // is now thrown away.
  EXPECT_EQ(processor->figures().underruns, 1u);
  EXPECT_EQ(processor->figures().packetsDiscarded, 1u);
  EXPECT_TRUE(log.contains(ILogger::warning, "late packet (timestamp before already-extracted packet), discarding"));
  EXPECT_EQ(playedOrder(playOut()), std::vector<uint16_t>({101}));
}

// Past the last packet played, numbers compare modulo their width: a wrap
// while playing is neither a new spurt nor late.
TEST_F(InboundRtpProcessorTest, AWrapWhilePlayingKeepsPlaying) {
  std::vector<int16_t> played, out(400);
  // The two wraps fall on different packets. The timestamp starts 512 below its wrap and passes it
  // with the third packet (2 x 400 = 800), while the sequence passes 65535 with the fifth.
  for (uint32_t n = 0; n < 8; ++n) {
    const uint16_t sequence = static_cast<uint16_t>(65532 + n);
    ASSERT_EQ(feed(datagram(sequence, 0xFFFFFE00u + n * 400u, markedPcm(sequence, 400))), Status::psDecoded) << n;
    // The first poll gives nothing because 400 samples are below the level, so k may be 0. Playing
    // then stays a packet behind, and the rest is fetched after the loop.
    const size_t k = processor->pollSourceAudio(out.data(), 400, false);
    played.insert(played.end(), out.begin(), out.begin() + static_cast<long>(k));
  }
  const std::vector<int16_t> rest = playOut();
  played.insert(played.end(), rest.begin(), rest.end());
  EXPECT_EQ(playedOrder(played), std::vector<uint16_t>({65532, 65533, 65534, 65535, 0, 1, 2, 3}));
  EXPECT_FALSE(log.contains(ILogger::debug, "new talk spurt"));
}

TEST_F(InboundRtpProcessorTest, TalkSpurtsResetTheBuffer) {
  // Five marked packets: each of the first four starts a spurt.
  for (uint16_t sequence = 1; sequence <= 5; ++sequence) {
    // Nothing is polled in between, so the packets still queued afterwards are those that no spurt
    // has cleared.
    ASSERT_EQ(feedPcm(sequence, 160, true), Status::psDecoded);
  }
  EXPECT_EQ(log.count(ILogger::debug, "InboundRtpProcessor", "new talk spurt based on marker bit"), 4u);
  EXPECT_EQ(processor->figures().queuedPackets, 2u) << "the fourth and fifth";

  // After 100/16000 has played: the same sequence with another timestamp, the
  // same timestamp with another sequence, and a jump back by the ranges.
  struct Case_t {
    const char* name;
    uint16_t sequence;
    uint32_t timestamp;
    const char* line;
  };
  // The first two rows change just one of the two numbers, which a continuing stream does not do.
  // The third goes back 5 packets, and the fourth goes back 2000 x 64 = 128000 units, which wraps
  // below 0 because 16000 is smaller than that.
  const Case_t cases[] = {
      {"same sequence", 100, 16400, "new talk spurt based on same sequence but different timestamp"},
      {"same timestamp", 102, 16000, "new talk spurt based on same timestamp but different sequence"},
      {"sequence range", 95, 16400, "new talk spurt based on range difference"},
      // latePacketTimestampRangeMs 2000 is 2000 x 8 x 8 timestamp units.
      {"timestamp range", 102, 16000u - 128000u, "new talk spurt based on range difference"},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    makeProcessor();
    std::vector<int16_t> out(400);
    ASSERT_EQ(feed(datagram(100, 16000, markedPcm(100, 400))), Status::psDecoded);
    ASSERT_EQ(feed(datagram(101, 16400, markedPcm(101, 400))), Status::psDecoded);
    ASSERT_EQ(processor->pollSourceAudio(out.data(), 400, false), 400u);
    // Two rows expect the same line, so the log is emptied before the packet under test; otherwise
    // the third row's line would satisfy the fourth.
    log.clear();
    EXPECT_EQ(feed(datagram(c.sequence, c.timestamp, markedPcm(c.sequence, 400))), Status::psDecoded);
    EXPECT_TRUE(log.contains(ILogger::debug, c.line));
    // Packet 101 was queued and not yet played; the reset dropped it, so the new packet stands
    // alone.
    EXPECT_EQ(processor->figures().queuedPackets, 1u) << "only the spurt's first packet";
  }
  // One tick short of the timestamp range is merely late.
  makeProcessor();
  std::vector<int16_t> out(400);
  feed(datagram(100, 200000, markedPcm(100, 400)));
  feed(datagram(101, 200400, markedPcm(101, 400)));
  processor->pollSourceAudio(out.data(), 400, false);
  // The timestamp goes back by 127999, one less than 2000 x 64, and the base of 200000 keeps it
  // from wrapping. The sequence differs from the 100 last played, so neither of the equality rules
  // applies either.
  EXPECT_EQ(feed(datagram(101, 200000u - 127999u, markedPcm(101, 400))), Status::psLatePacket);
}

// ---- the talker header ------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, AnEndOfTransmissionPlaysOutAndReportsOnceThenARestart) {
  // Two packets of 160 samples stay below the level of 800, so in this mode nothing but the end of
  // the transmission can release them. That separates the release by the trailer from an ordinary
  // one.
  makeProcessor(RtpProfile::jmReleaseOnTxEnd);
  const TalkerHeader_t start = headerWithFlags(RtpUtils::kFlagBeginningOfTransmission, 3);
  ASSERT_EQ(feedPcm(1, 160, true, &start), Status::psDecoded);
  EXPECT_TRUE(flags.headerFlagsChanged);
  EXPECT_TRUE(flags.priorityChanged);
  EXPECT_FALSE(flags.ended);
  EXPECT_TRUE(log.contains(ILogger::debug, "received notification of start of TX"));
  ASSERT_EQ(feedPcm(2, 160), Status::psDecoded);
  EXPECT_FALSE(flags.headerFlagsChanged) << "a packet without a header changes nothing";

  // The trailer: header only, flags 0x02. Too little is queued to play on
  // its own; the end releases it.
  std::vector<int16_t> out(400);
  // Shows that the queue is holding its audio back before the end arrives; without this check the
  // later playout could not be credited to the trailer.
  EXPECT_EQ(processor->pollSourceAudio(out.data(), 400, false), 0u);
  const TalkerHeader_t end = headerWithFlags(RtpUtils::kFlagEndOfTransmission, 3);
  // A second trailer, with the next sequence number, follows below: it repeats the flags already
  // known, so it reports no change and must not lead to another drained report.
  EXPECT_EQ(feed(datagram(3, sequenceTimestamp(3), {}, kPcmPayloadType, false, &end)), Status::psHeaderOnly);
  EXPECT_TRUE(flags.ended);
  EXPECT_TRUE(flags.headerFlagsChanged);
  EXPECT_TRUE(processor->isEnded());
  EXPECT_TRUE(log.contains(ILogger::debug, "rtp profile caused jitter buffer to release based on end of TX"));
  EXPECT_EQ(feed(datagram(4, sequenceTimestamp(4), {}, kPcmPayloadType, false, &end)), Status::psHeaderOnly);
  EXPECT_TRUE(flags.ended) << "the ended state goes in and out with every packet";
  EXPECT_FALSE(flags.headerFlagsChanged);

  // 320 samples in blocks of 100 take three full polls and one of 20, and the next finds nothing.
  EXPECT_EQ(playedOrder(playOut(100)), std::vector<uint16_t>({1, 2}));
  out.assign(100, 0);
  // Polls of an empty, ended queue go on in practice as long as the talker is attached, so the
  // report has to be made once and not at every empty poll.
  processor->pollSourceAudio(out.data(), 100, false);
  processor->pollSourceAudio(out.data(), 100, false);
  EXPECT_EQ(owner.drained, std::vector<uint32_t>({kSsrc})) << "exactly one drained report";

  // A header without 0x02 after the end restarts reception with a clean
  // talker state.
  const TalkerHeader_t voice = headerWithFlags(0, 1);
  // A header is needed for the restart, since the end flag has to be seen gone. The start flag is
  // not: flags of 0 are enough. The priority then comes from this header, 1 and not the earlier 3.
  ASSERT_EQ(feedPcm(5, 160, false, &voice), Status::psDecoded);
  EXPECT_TRUE(log.contains(ILogger::debug, "RX restarted after previous end"));
  EXPECT_FALSE(flags.ended);
  EXPECT_TRUE(flags.restarted);
  EXPECT_TRUE(flags.priorityChanged);
  EXPECT_FALSE(processor->isEnded());
  EXPECT_EQ(processor->talkerHeader().priority, 1);
  ASSERT_EQ(feedPcm(6, 160, false, &voice), Status::psDecoded);
  EXPECT_FALSE(flags.headerFlagsChanged) << "the restart kept the flags it came with";
  EXPECT_FALSE(flags.restarted);
}

TEST_F(InboundRtpProcessorTest, HeaderFieldsReportTheirChanges) {
  TalkerHeader_t header;
  // The content bits say which fields the header carries; alias, node id and transmission id are
  // all set here, so the first packet reports three changes at once.
  header.content = RtpUtils::kContentAlias | RtpUtils::kContentNodeId | RtpUtils::kContentTxId;
  std::memcpy(header.alias.text, "alice", 5);
  ASSERT_TRUE(Utils::nodeIdFromString("{11111111-2222-3333-4444-555555555555}", &header.nodeId));
  header.txId = 77;
  ASSERT_EQ(feedPcm(1, 160, false, &header), Status::psDecoded);
  EXPECT_TRUE(flags.aliasChanged);
  EXPECT_TRUE(flags.nodeIdChanged);
  EXPECT_TRUE(flags.txIdChanged);
  ASSERT_EQ(feedPcm(2, 160, false, &header), Status::psDecoded);
  EXPECT_FALSE(flags.aliasChanged || flags.nodeIdChanged || flags.txIdChanged);
  // Only the transmission id differs now, which shows that each field is compared with the one
  // kept from the last header.
  header.txId = 78;
  ASSERT_EQ(feedPcm(3, 160, false, &header), Status::psDecoded);
  EXPECT_TRUE(flags.txIdChanged);
  EXPECT_EQ(processor->talkerHeader().txId, 78u);

  // A forced priority takes effect with the next packet, and is reported with it, although packet
  // 4 has no talker header at all.
  processor->setForcedPriority(6);
  ASSERT_EQ(feedPcm(4), Status::psDecoded);
  EXPECT_TRUE(flags.priorityChanged);
  EXPECT_EQ(processor->talkerHeader().priority, 6);
  // The text is longer than an alias and is cut to its first 16 characters. It replaces the alias
  // from the header above, and the change shows up with the next packet.
  processor->setCachedAlias("from-rtcp-cname-that-is-long");
  ASSERT_EQ(feedPcm(5), Status::psDecoded);
  EXPECT_TRUE(flags.aliasChanged);
  EXPECT_EQ(aliasOf(*processor), "from-rtcp-cname-");
}

TEST_F(InboundRtpProcessorTest, ATalkerWithoutAliasGetsTheGroupsAnonymousOne) {
  // The alias is made from the SSRC when a packet finds the talker without one. The second packet
  // finds it in place and reports nothing, so the group is told once.
  processor->setAnonymousAliasMode(1);
  ASSERT_EQ(feedPcm(1), Status::psDecoded);
  EXPECT_TRUE(flags.aliasChanged);
  EXPECT_EQ(aliasOf(*processor), "SSRC00001234ABCD");
  ASSERT_EQ(feedPcm(2), Status::psDecoded);
  EXPECT_FALSE(flags.aliasChanged);

  makeProcessor();
  // Starting from an alias of spaces matters: 5 letters are copied over it and the other 11
  // characters stay spaces, which the expected text shows.
  _HalvexAlias_t anonymous = RtpUtils::EMPTY_ALIAS_SPACES;
  std::memcpy(anonymous.text, "guest", 5);
  processor->setAnonymousAlias(anonymous);
  ASSERT_EQ(feedPcm(1), Status::psDecoded);
  EXPECT_TRUE(flags.aliasChanged);
  EXPECT_EQ(aliasOf(*processor), "guest           ");

  makeProcessor();
  ASSERT_EQ(feedPcm(1), Status::psDecoded);
  EXPECT_FALSE(flags.aliasChanged) << "no anonymous alias: nothing changes";
}

// ---- refusals -------------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, AnIgnoredTalkerIsIgnoredForGood) {
  TalkerHeader_t header;
  header.content = RtpUtils::kContentAlias;
  std::memcpy(header.alias.text, "blocked", 7);
  owner.ignore = [](const RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t& h) {
    return std::memcmp(h.alias.text, "blocked", 7) == 0;
  };
  // A packet without a header is accepted although the owner already refuses this alias, since
  // there is no alias yet to refuse. The refusal comes with the header of packet 2.
  ASSERT_EQ(feedPcm(1), Status::psDecoded);
  EXPECT_EQ(feedPcm(2, 160, false, &header), Status::psIgnoredSource);
  // After the refusal the owner is not asked again. The empty datagram proves the order of the
  // checks: for another talker it gives psLoadFailed, but here the stored refusal answers before
  // the bytes are looked at.
  const size_t questions = owner.ignoreQuestions;
  EXPECT_EQ(feedPcm(3), Status::psIgnoredSource);
  EXPECT_EQ(feed({}), Status::psIgnoredSource) << "not even parsed";
  EXPECT_EQ(owner.ignoreQuestions, questions);
}

TEST_F(InboundRtpProcessorTest, EachRefusalHasItsStatusAndKeepsNothing) {
  struct FailingDecoder : PcmDecoder {
    // Makes start fail after the decoder has been created and handed over, which is a different
    // refusal from having no decoder for the payload type.
    bool createLibraryState() override { return false; }
    bool logsStateRelease() const override { return false; }
  };
  struct Case_t {
    const char* name;
    std::function<void()> arrange;
    std::vector<uint8_t> bytes;
    uint32_t status;
  };
  TalkerHeader_t tagged;
  tagged.content = RtpUtils::kContentSubchannelTag;
  tagged.subchannelTag = 5;
  // Each row changes one thing. The payload of one byte is half a 16-bit sample, so the decoder
  // runs but gives nothing. A packet without a tag is refused once a tag of 5 is set, and the last
  // row shows that the same tag in the header lets it through.
  const Case_t cases[] = {
      {"no decoder for the type", [] {}, datagram(1, 160, levelPcmBytes(1, 160), 55), Status::psNoDecoder},
      {"a decoder that will not start",
       [this] { owner.decoderFactory = [](uint16_t) { return inPipeline(std::make_unique<FailingDecoder>()); }; },
       datagram(1, 160, levelPcmBytes(1, 160)), Status::psDecoderStartFailed},
      {"no packet to be had", [this] { owner.packetsAvailable = false; }, datagram(1, 160, levelPcmBytes(1, 160)),
       Status::psNoPacket},
      {"a payload that decodes to nothing", [] {}, datagram(1, 160, {7}), Status::psDecodedNothing},
      {"another subchannel", [this] { processor->setRxTag(5); }, datagram(1, 160, levelPcmBytes(1, 160)),
       Status::psSubchannelTagMismatch},
      {"the subchannel's own", [this] { processor->setRxTag(5); },
       datagram(1, 160, levelPcmBytes(1, 160), kPcmPayloadType, false, &tagged), Status::psDecoded},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner itself cannot be exchanged, as the processors refer to it, so a new one lends its
    // default factory. Without this the failing decoder of the second row would stay for the rows
    // after it.
    FakeOwner fresh;
    owner.decoderFactory = fresh.decoderFactory;
    owner.packetsAvailable = true;
    makeProcessor();
    // Runs after makeProcessor because some rows set the tag on the new processor; done earlier,
    // the setting would be lost with the old one.
    c.arrange();
    EXPECT_EQ(feed(c.bytes), c.status);
    const bool decoded = c.status == Status::psDecoded;
    EXPECT_EQ(flags.audioAccepted, decoded);
    EXPECT_EQ(processor->figures().queuedPackets, decoded ? 1u : 0u);
    // Received packets are counted when their audio is accepted, so a refused datagram leaves no
    // trace in the figures.
    EXPECT_EQ(processor->figures().packetsReceived, decoded ? 1u : 0u);
  }
  // The last row's packet was accepted and is still queued, so the processor has to go before the
  // pool can be complete. One idle packet means that every refusal returned its packet before the
  // next row took one.
  processor.reset();
  EXPECT_EQ(owner.pool.idleCount(), 1u) << "the one packet the cases took in turn is back";
}

TEST_F(InboundRtpProcessorTest, HostileDatagramsAreRefusedWithinTheirBytes) {
  // 160 samples make 320 bytes of payload behind the 12-byte header, which is why cutting 320
  // bytes off the end leaves headers alone further down.
  std::vector<uint8_t> voice = datagram(1, 160, levelPcmBytes(1, 160));
  TalkerHeader_t full;
  full.content = RtpUtils::kContentAlias | RtpUtils::kContentNodeId;
  std::vector<uint8_t> withHeader = datagram(1, 160, levelPcmBytes(1, 160), kPcmPayloadType, false, &full);
  struct Case_t {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t status;
  };
  // Takes the vector by value, so each row changes its own copy and the two good datagrams stay as
  // they were.
  auto changed = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  // 0x40 has version 1 in its top two bits, and 0x81 has version 2 with one CSRC. Byte 15 is the
  // low byte of the extension's length in words, so 0xFF claims 255 x 4 = 1020 bytes. The cut at
  // 14 ends inside the 4-byte extension header, and the one at 11 is a byte short of the fixed
  // header.
  const Case_t cases[] = {
      {"empty", {}, Status::psLoadFailed},
      {"shorter than a header", std::vector<uint8_t>(voice.begin(), voice.begin() + 11), Status::psLoadFailed},
      {"version 1", changed(voice, 0, 0x40), Status::psLoadFailed},
      {"a CSRC count", changed(voice, 0, 0x81), Status::psLoadFailed},
      {"an extension past the end", changed(withHeader, 15, 0xFF), Status::psLoadFailed},
      {"an extension header cut short", std::vector<uint8_t>(withHeader.begin(), withHeader.begin() + 14),
       Status::psLoadFailed},
      {"a fixed header alone", std::vector<uint8_t>(voice.begin(), voice.begin() + 12), Status::psHeaderOnly},
      {"a talker header alone", std::vector<uint8_t>(withHeader.begin(), withHeader.end() - 320), Status::psHeaderOnly},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    makeProcessor();
    EXPECT_EQ(feed(c.bytes), c.status);
    EXPECT_EQ(processor->figures().queuedPackets, 0u);
    // Holds for the two header-only rows too: they are valid, but carry no audio and are not
    // counted as received.
    EXPECT_EQ(processor->figures().packetsReceived, 0u);
  }
  // A talker header whose content claims more than its words is no header;
  // the voice behind it still plays.
  makeProcessor();
  std::vector<uint8_t> overclaiming = withHeader;
  overclaiming[12 + 4 + 3] = 0x0F;  // content: every field, in the words of two
  EXPECT_EQ(feed(overclaiming), Status::psDecoded);
  EXPECT_FALSE(flags.headerFlagsChanged || flags.aliasChanged);
}

TEST_F(InboundRtpProcessorTest, ACodecChangeReplacesTheDecoderAndEmptiesTheBuffer) {
  ASSERT_EQ(feedPcm(1), Status::psDecoded);
  ASSERT_EQ(feedPcm(2), Status::psDecoded);
  // One decoder serves both packets; it is made with the first and kept while the payload type
  // stays the same.
  EXPECT_EQ(owner.decodersMade, 1u);
  // G.711 at the 16 kHz pipeline: one byte converts to nothing yet, which is
  // accepted (a conversion that yields no samples is not a failure).
  owner.decoderFactory = [](uint16_t) { return inPipeline(std::make_unique<G711Decoder>(G711Base::ulaw)); };
  EXPECT_EQ(feed(datagram(3, 1360, {0xFF}, 0)), Status::psDecoded);
  EXPECT_TRUE(log.contains(ILogger::warning, "transmitter has switched codecs, compensating"));
  EXPECT_EQ(owner.decodersMade, 2u);
  // The packet is queued although it has no samples yet: the byte was decoded, and its output is
  // still inside the rate converter. Packets and samples are therefore separate figures.
  EXPECT_EQ(processor->figures().queuedPackets, 1u) << "the earlier codec's audio is gone";
  EXPECT_EQ(processor->figures().samplesInQueue, 0u);
  // The owner maps payload type 8 to 0 before the decoder is chosen, so the comparison is between
  // 0 and 0 and no switch is seen.
  owner.translateFrom = 8;
  owner.translateTo = 0;
  EXPECT_EQ(feed(datagram(4, 1520, std::vector<uint8_t>(160, 0xFF), 8)), Status::psDecoded);
  EXPECT_EQ(owner.decodersMade, 2u) << "the translated type is the decoder's";
}

// A talker that switches back to a codec it used takes that decoder back
// instead of having one made; only the last one it left is kept, and each
// switch still empties the buffer.
TEST_F(InboundRtpProcessorTest, SwitchingBackTakesTheDecoderLeftLast) {
  struct Case_t {
    std::vector<uint8_t> payloadTypes;
    size_t decodersMade;
  };
  // In 99, 0, 8, 0, 8 the first three types cost a decoder each. Going back to 0 then takes the
  // spare and leaves 8 in its place, so the last switch finds that one too: 3 in all.
  const Case_t cases[] = {
      {{99, 0, 99, 0, 99, 0}, 2u},
      {{99, 0, 0, 0, 99}, 2u},
      {{99, 0, 8, 99}, 4u},  // 8 left 0 kept, so 99's had gone
      {{99, 0, 8, 0, 8}, 3u},
  };
  for (const Case_t& c : cases) {
    makeProcessor();
    // The counter belongs to the owner and would otherwise add up over the rows.
    owner.decodersMade = 0;
    owner.decoderFactory = [](uint16_t payloadType) -> std::unique_ptr<IDecoder> {
      if (payloadType == kPcmPayloadType) return inPipeline(std::make_unique<PcmDecoder>());
      return inPipeline(std::make_unique<G711Decoder>(payloadType == 0 ? G711Base::ulaw : G711Base::alaw));
    };
    uint16_t sequence = 1;
    // Starts as the first type, so that the first packet is not taken for a switch.
    uint8_t previous = c.payloadTypes.front();
    for (const uint8_t payloadType : c.payloadTypes) {
      const std::vector<uint8_t> payload =
          payloadType == kPcmPayloadType ? markedPcm(sequence, 160) : std::vector<uint8_t>(160, 0x55);
      ASSERT_EQ(feed(datagram(sequence, sequence * 160u, payload, payloadType)), Status::psDecoded);
      if (payloadType != previous) {
        // A switch back to a kept decoder clears the queue like any other, leaving only the packet
        // that brought the switch.
        EXPECT_EQ(processor->figures().queuedPackets, 1u) << "a switch empties the buffer";
      }
      previous = payloadType;
      ++sequence;
    }
    EXPECT_EQ(owner.decodersMade, c.decodersMade) << ::testing::PrintToString(c.payloadTypes);
  }
}

// A talker that goes quiet keeps only the decoder it used last: switching
// back afterwards makes a new one.
TEST_F(InboundRtpProcessorTest, AZombieKeepsNoSpareDecoder) {
  owner.decoderFactory = [](uint16_t payloadType) -> std::unique_ptr<IDecoder> {
    if (payloadType == kPcmPayloadType) return inPipeline(std::make_unique<PcmDecoder>());
    return inPipeline(std::make_unique<G711Decoder>(G711Base::ulaw));
  };
  // The first packet makes the PCM decoder. The second switches to type 0, so from then on the PCM
  // decoder is the spare one.
  ASSERT_EQ(feedPcm(1, 160), Status::psDecoded);
  ASSERT_EQ(feed(datagram(2, 320, std::vector<uint8_t>(160, 0x55), 0)), Status::psDecoded);
  // Going quiet drops the spare and keeps the one in use. Packet 3 goes on with type 0 and makes
  // nothing; packet 4 needs PCM again and brings the count to 3.
  processor->onTransitionedToZombieState();
  processor->onTransitionedFromZombieState();
  ASSERT_EQ(feed(datagram(3, 480, std::vector<uint8_t>(160, 0x55), 0)), Status::psDecoded);
  EXPECT_EQ(owner.decodersMade, 2u) << "the one in use stays";
  ASSERT_EQ(feedPcm(4, 160), Status::psDecoded);
  EXPECT_EQ(owner.decodersMade, 3u);
}

// The decoder taken back converts as a new one would: nothing of its earlier
// stretch, still in its converter, plays before the new audio.
TEST_F(InboundRtpProcessorTest, ADecoderTakenBackStartsItsConversionAfresh) {
  owner.decoderFactory = [](uint16_t payloadType) -> std::unique_ptr<IDecoder> {
    if (payloadType == kPcmPayloadType) return inPipeline(std::make_unique<PcmDecoder>());
    return inPipeline(std::make_unique<G711Decoder>(G711Base::ulaw));
  };
  const std::vector<uint8_t> loud(160, 0x80);
  const std::vector<uint8_t> quiet(160, 0xFF);
  // A decoder that has never run gives the reference: the number of samples its first packet
  // yields, which is fewer than a converter in full flow would give because some stay inside it.
  // It is made straight from the factory and is not counted by the owner.
  std::unique_ptr<IDecoder> fresh = owner.decoderFactory(0);
  ASSERT_TRUE(fresh->start());
  std::vector<int16_t> expected(4000);
  const int firstCount = fresh->decode(quiet.data(), quiet.size(), expected.data(), expected.size());

  for (uint16_t sequence = 1; sequence <= 5; ++sequence) {
    // Five packets bring the rate converter into full flow, so that it holds audio of this stretch
    // when the talker leaves the codec.
    ASSERT_EQ(feed(datagram(sequence, sequence * 160u, loud, 0)), Status::psDecoded);
  }
  // Moves the G.711 decoder into the spare place; the packet after it takes that decoder back.
  // That switch also empties the queue, so the sample count below is what the one packet yielded.
  ASSERT_EQ(feedPcm(6, 160), Status::psDecoded);
  ASSERT_EQ(feed(datagram(7, 7 * 160u, quiet, 0)), Status::psDecoded);
  EXPECT_EQ(owner.decodersMade, 2u);
  EXPECT_EQ(processor->figures().samplesInQueue, static_cast<size_t>(firstCount))
      << "a converter that went on would give the loud stretch's tail first";
}

// A talker switching at every packet writes the switch line once per
// interval, not once per packet.
TEST_F(InboundRtpProcessorTest, SwitchLinesAreBoundedPerTalker) {
  const std::string line = "transmitter has switched codecs, compensating";
  owner.decoderFactory = [](uint16_t payloadType) -> std::unique_ptr<IDecoder> {
    if (payloadType == kPcmPayloadType) return inPipeline(std::make_unique<PcmDecoder>());
    return inPipeline(std::make_unique<G711Decoder>(G711Base::ulaw));
  };
  uint16_t sequence = 1;
  // One call brings two switches, to type 0 and back to PCM, and leaves the talker on PCM as it
  // found it, so calls can follow each other.
  const auto switchTwice = [&] {
    ASSERT_EQ(feed(datagram(sequence, sequence * 160u, std::vector<uint8_t>(160, 0x55), 0)), Status::psDecoded);
    ++sequence;
    ASSERT_EQ(feedPcm(sequence, 160), Status::psDecoded);
    ++sequence;
  };
  ASSERT_EQ(feedPcm(sequence++, 160), Status::psDecoded);
  switchTwice();
  EXPECT_EQ(log.count(ILogger::warning, InboundRtpProcessor::kLogTag, line), 1u) << "the first switch is told";
  // 40 switches over 20 x 200 = 4000 ms of the clock, all within the interval that began with the
  // first line, so none of them is told.
  for (int i = 0; i < 20; ++i) {
    switchTwice();
    clock.advanceMs(200);
  }
  EXPECT_EQ(log.count(ILogger::warning, InboundRtpProcessor::kLogTag, line), 1u);
  // A full interval on top of those 4 seconds lets the next switch be told. It starts a new
  // interval, which is why the second switch of the pair stays silent.
  clock.advanceMs(static_cast<int64_t>(InboundRtpProcessorDecoders::kSwitchLineIntervalMs));
  switchTwice();
  EXPECT_EQ(log.count(ILogger::warning, InboundRtpProcessor::kLogTag, line), 2u);
}

// ---- trimming and levels -------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, ABurstAfterALongSilenceTrimsBackToTarget) {
  makeProcessor(RtpProfile::jmTrimToTarget);
  std::vector<int16_t> out(640);
  uint16_t sequence = 1;
  // A packet of 640 samples is 20 ms of the pipeline's audio, the same as a poll takes and the
  // clock advances, so the steady stretches neither fill nor empty the buffer.
  auto arrive = [&] {
    ASSERT_EQ(feedPcm(sequence, 640), Status::psDecoded);
    ++sequence;
  };
  // Steady: a packet and a poll every 20 ms.
  for (int i = 0; i < 50; ++i) {
    arrive();
    processor->pollSourceAudio(out.data(), 640, false);
    clock.advanceMs(20);
  }
  const InboundRtpProcessor::Figures_t steady = processor->figures();
  EXPECT_EQ(steady.underruns, 0u);
  EXPECT_EQ(steady.optimal, 1280u);
  // Five seconds without packets or polls, then everything held back at once.
  clock.advanceMs(5000);
  // 100 packets are 64000 samples, two seconds of audio, arriving with no poll and no time in
  // between. Trimming therefore has to happen as packets come in, and must keep less than a
  // quarter of them, 16000 samples.
  for (int i = 0; i < 100; ++i) arrive();
  const InboundRtpProcessor::Figures_t burst = processor->figures();
  EXPECT_GT(burst.trimmed, 0u);
  EXPECT_LT(burst.samplesInQueue, 100u * 640 / 4) << "each packet trimmed its share";
  // Steady again: back to the target within a few packets.
  for (int i = 0; i < 60; ++i) {
    arrive();
    processor->pollSourceAudio(out.data(), 640, false);
    clock.advanceMs(20);
  }
  const InboundRtpProcessor::Figures_t after = processor->figures();
  // One packet above the target is allowed because packets arrive whole. The underrun count must
  // also stay at 0: the long pause had no polls, and trimming must not cut so deep that a later
  // poll runs dry.
  EXPECT_LE(after.samplesInQueue, after.optimal + 640);
  EXPECT_EQ(after.underruns, 0u);
}

// A group's talker at the default level, 60-ms frames and 20-ms polls on the
// clock: frames that never come cost their own time of audio and nothing more.
// One lost plays as 60 ms of silence in its place; more in a row than the
// buffer holds run it dry for the rest of their time, and the frame after them
// plays at its moment, with no rebuffering. Either way there is no underrun and
// every later frame keeps its moment.
TEST_F(InboundRtpProcessorTest, LostFramesInASteadyStreamAreTheirOwnSilenceWithoutAnUnderrun) {
  // The row's name and count belong together: 8 frames of 60 ms are the outage of 480 ms.
  struct Case_t {
    const char* name;
    uint16_t lost;  // frames lost in a row from frame 20 on
  };
  const Case_t cases[] = {{"one lost", 1}, {"two in a row", 2}, {"three in a row", 3}, {"an outage of 480 ms", 8}};
  constexpr uint16_t kFirstLost = 20;
  constexpr uint16_t kFrames = 40;
  // 60 x 32 = 1920 samples in a frame and 640 in a poll, so three polls play one frame.
  const size_t frame = 60 * kPerMs;
  const size_t block = 20 * kPerMs;
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // A level of 100 ms is 3200 samples, which takes two frames (3840). Playing therefore starts
    // when the second frame arrives and stays one frame behind from then on.
    makeProcessor(RtpProfile::jmReleaseOnTxEnd, 100);
    const auto isLost = [&](uint16_t sequence) { return sequence >= kFirstLost && sequence < kFirstLost + c.lost; };
    std::vector<int16_t> out(block), heard;  // what a speaker plays: a short poll's rest is silence
    size_t shortPolls = 0;
    for (uint16_t sequence = 1; sequence <= kFrames; ++sequence) {
      if (!isLost(sequence)) {
        ASSERT_EQ(feed(datagram(sequence, 960u * sequence, markedPcm(sequence, frame))), Status::psDecoded);
      }
      for (int poll = 0; poll < 3; ++poll) {
        const size_t n = processor->pollSourceAudio(out.data(), block, false);
        // Empty polls before the first sound are the buffer filling and are left out. From the
        // first sound on every poll counts, and one that falls short is filled up with silence, so
        // that positions in what was heard stand for time.
        if (n > 0 || !heard.empty()) {
          shortPolls += n < block ? 1 : 0;
          heard.insert(heard.end(), out.begin(), out.begin() + static_cast<long>(n));
          heard.insert(heard.end(), block - n, 0);
        }
        clock.advanceMs(20);
      }
    }
    const InboundRtpProcessor::Figures_t figures = processor->figures();
    EXPECT_EQ(figures.underruns, 0u);
    EXPECT_EQ(figures.packetsLost, c.lost);
    // Each frame plays in the three polls after the next one arrived, those
    // after the loss too: the stream stays as far from its talker as before,
    // and the last frame is still queued.
    std::vector<uint16_t> expected;
    // A run of silence counts once in the played order however long it is, so only the first lost
    // frame adds a 0. The last frame is left out because it is still queued when the loop ends.
    for (uint16_t sequence = 1; sequence < kFrames; ++sequence) {
      if (!isLost(sequence) || sequence == kFirstLost) expected.push_back(isLost(sequence) ? 0 : sequence);
    }
    EXPECT_EQ(playedOrder(heard), expected) << "what arrived, in order, the lost frames' time silent";
    EXPECT_EQ(static_cast<size_t>(std::count(heard.begin(), heard.end(), 0)), c.lost * frame) << "their time, no more";
    // The silence for one lost frame comes from the buffer itself, in full polls. Each further one
    // costs three polls that fall short: 8 lost frames give 7 x 3 = 21.
    EXPECT_EQ(shortPolls, (c.lost - 1) * 3u) << "the polls while it ran dry, beyond the frame it held";
    EXPECT_EQ(figures.samplesInQueue, frame);
  }
}

TEST_F(InboundRtpProcessorTest, GroupsModeTrimsOnlyAtOverflow) {
  makeProcessor(RtpProfile::jmReleaseOnTxEnd);
  uint16_t sequence = 1;
  const size_t overflow = 10000 * kPerMs;  // jitterMaxMs
  // 10000 ms are 320000 samples. The loop stops at 316000, after 79 packets, because one more
  // would reach the limit. The packet fed after the checks is that one.
  while (processor->figures().samplesInQueue + 4000 < overflow) {
    ASSERT_EQ(feedPcm(sequence++, 4000), Status::psDecoded);
  }
  EXPECT_EQ(processor->figures().trimmed, 0u);
  // Nothing polls in this test, so the release seen at the end comes from the overflow and from no
  // playback.
  EXPECT_FALSE(processor->figures().released);
  ASSERT_EQ(feedPcm(sequence++, 4000), Status::psDecoded);
  EXPECT_TRUE(log.contains(ILogger::warning, "jitter buffer overflow detected - forcing trim & release"));
  EXPECT_TRUE(processor->figures().released);
  EXPECT_GT(processor->figures().trimmed, 0u);
}

TEST_F(InboundRtpProcessorTest, ArrivalJitterRaisesTheBufferingLevel) {
  // Profile values are milliseconds of the pipeline's audio: jitterMinMs 100
  // is 3200 samples at 16 kHz stereo.
  makeProcessor(RtpProfile::jmStandard, 100);
  // Before any packet the level is the profile's minimum alone, 100 x 32 = 3200 samples.
  EXPECT_EQ(processor->figures().min, 100 * kPerMs);
  ASSERT_EQ(feedPcm(1, 160), Status::psDecoded);
  clock.advanceMs(32);
  ASSERT_EQ(feedPcm(2, 160), Status::psDecoded);
  // A sixteenth of the 32 ms between the packets goes into the jitter, 2.0 ms. The level then
  // rises by three times the jitter: 100 + 3 x 2 = 106 ms.
  EXPECT_DOUBLE_EQ(processor->figures().jitterMs, 2.0);
  EXPECT_EQ(processor->figures().min, 106 * kPerMs);
  clock.advanceMs(5000);
  ASSERT_EQ(feedPcm(3, 160), Status::psDecoded);
  EXPECT_EQ(processor->figures().min, 110 * kPerMs) << "the jitter term stops at 10 ms";
  // The upper bound is eight times the raised level, not of the profile's minimum, so both move
  // together.
  EXPECT_EQ(processor->figures().max, 110 * kPerMs * 8);
}

// ---- playback -----------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, PlaybackFollowsTheGroupsSettings) {
  // Two packets of 400 samples reach the level of 800, so the first poll plays, and 1000 at 50
  // percent comes out as 500.
  owner.volumePercent = 50;
  feed(datagram(1, 400, levelPcmBytes(1000, 400)));
  feed(datagram(2, 800, levelPcmBytes(1000, 400)));
  std::vector<int16_t> out(400);
  ASSERT_EQ(processor->pollSourceAudio(out.data(), 400, false), 400u);
  EXPECT_EQ(out, std::vector<int16_t>(400, 500)) << "half amplitude from the first sample";
  processor->setSilenced(true);
  // The poll reports 0 samples and yet takes the second packet out of the queue. If it stayed
  // there, old audio would be played once the talker is no longer silenced.
  EXPECT_EQ(processor->pollSourceAudio(out.data(), 400, false), 0u);
  EXPECT_EQ(processor->figures().samplesInQueue, 0u) << "a silenced talker still drains";

  // The starting values are all different from the expected ones, so each of the four has to be
  // written by the call.
  bool muted = true;
  int left = 0, right = 0, gain = -1;
  owner.audio.outputLevelLeft = 70;
  owner.audio.outputLevelRight = 30;
  owner.audio.outputGain = 5;
  processor->getSourceAudioTraits(muted, left, right, gain);
  EXPECT_FALSE(muted);
  EXPECT_EQ(left, 70);
  EXPECT_EQ(right, 30);
  EXPECT_EQ(gain, 5);
  // The muting is worked out at each call from the owner's current state. Transmitting mutes
  // unless the group is full duplex, while the group's own mute holds in both cases, as the last
  // step shows.
  owner.transmitting = true;
  processor->getSourceAudioTraits(muted, left, right, gain);
  EXPECT_TRUE(muted) << "half duplex while transmitting";
  owner.fullDuplex = true;
  processor->getSourceAudioTraits(muted, left, right, gain);
  EXPECT_FALSE(muted);
  owner.audio.outputMuted = true;
  processor->getSourceAudioTraits(muted, left, right, gain);
  EXPECT_TRUE(muted);
}

// The playback runs on a speaker's thread while the engine queue feeds the
// talker and the group silences and mutes it: the lock keeps the buffer
// whole (every sample played is one that was fed, or the mute's silence)
// and the two settings the playback reads are safe to change meanwhile.
TEST_F(InboundRtpProcessorTest, PlaybackOnASpeakersThreadWhileTheQueueFeedsAndSilences) {
  std::atomic<bool> stop{false};
  // Samples are judged on the speaker's thread but only counted there; the expectations run on the
  // test's thread after the join.
  std::atomic<int> strange{0};
  std::atomic<size_t> played{0};
  std::thread speaker([&] {
    std::vector<int16_t> out(320);
    while (!stop.load()) {
      const size_t n = processor->pollSourceAudio(out.data(), out.size(), false);
      for (size_t i = 0; i < n; ++i) {
        if (out[i] != 0 && out[i] != 1000) {
          ++strange;
        }
      }
      played += n;
    }
  });
  // The two settings switch at different steps, every 7th and every 5th packet, so the speaker
  // meets them on, off and both together while packets keep coming.
  for (uint16_t sequence = 1; sequence <= 3000; ++sequence) {
    feed(datagram(sequence, sequenceTimestamp(sequence), levelPcmBytes(1000, 400)));
    processor->setSilenced(sequence % 7 == 0);
    processor->setSpecializerMuted(sequence % 5 == 0);
  }
  processor->setSilenced(false);
  // 4000 samples are well above the level, so the speaker gets something even if it had no turn
  // during the loop. The wait for it is bounded at 30 seconds so that a failure ends the test
  // instead of hanging it.
  feed(datagram(3001, sequenceTimestamp(3001), levelPcmBytes(1000, 4000)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (played.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Must come before the join, since the speaker's loop has no other way out.
  stop = true;
  speaker.join();
  EXPECT_GT(played.load(), 0u);
  EXPECT_EQ(strange.load(), 0);
}

// A speaker's read takes the buffer's lock only: it plays what is queued
// while a datagram is still being decoded, and sees none of that datagram's
// steps (here the end of the transmission, whose drained report waits for
// the datagram's own audio) until the datagram is queued.
TEST_F(InboundRtpProcessorTest, ASpeakersReadDoesNotWaitForADecodeNorSeeItHalfDone) {
  TaskGate gate;
  std::atomic<bool> armed{false};
  owner.decoderFactory = [&](uint16_t) -> std::unique_ptr<IDecoder> {
    return inPipeline(std::make_unique<HeldPcmDecoder>(gate, armed));
  };
  makeProcessor(RtpProfile::jmReleaseOnTxEnd, kShortLevelMs);
  // These packets decode at once, as the decoder is not armed yet, and their 1200 samples pass the
  // level, so the speaker has audio to play during the held decode.
  for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
    ASSERT_EQ(feedPcm(sequence, 400), Status::psDecoded);
  }
  armed = true;
  const TalkerHeader_t end = headerWithFlags(RtpUtils::kFlagEndOfTransmission);
  uint32_t lastStatus = 0;
  // The feed blocks in the decoder, so it needs a thread of its own. Its status is a plain
  // variable, read only after the join.
  std::thread queue([&] { lastStatus = feedPcm(4, 400, false, &end); });
  // From here on the datagram with the end flag is known to be inside its decode, so what the
  // speaker does next falls in that time and is not just earlier.
  ASSERT_TRUE(gate.waitUntilEntered());

  std::vector<int16_t> played;
  std::atomic<bool> readsDone{false};
  std::thread speaker([&] {
    played = playOut(400);
    readsDone = true;
  });
  // The wait has a limit because a read that needed the decode's lock would never finish while the
  // gate is shut. The outcome is kept and judged only after the gate is open and both threads are
  // joined; failing earlier would leave them running.
  const bool readWhileDecoding = waitUntil([&] { return readsDone.load(); }, std::chrono::seconds(20));
  gate.open();
  speaker.join();
  queue.join();
  EXPECT_TRUE(readWhileDecoding) << "the read waited for the decode";
  EXPECT_EQ(playedOrder(played), std::vector<uint16_t>({1, 2, 3}));
  EXPECT_TRUE(owner.drained.empty()) << "the end was seen before its datagram was queued";

  EXPECT_EQ(lastStatus, Status::psDecoded);
  // Packet 4 has 400 samples, half the level, and plays at once; the end that came with it lets a
  // short remainder out.
  EXPECT_EQ(playedOrder(playOut(400)), std::vector<uint16_t>({4}));
  std::vector<int16_t> out(400);
  // One more poll of the empty queue; after it there must be exactly one drained report, made
  // after packet 4's audio.
  processor->pollSourceAudio(out.data(), out.size(), false);
  EXPECT_EQ(owner.drained, std::vector<uint32_t>({kSsrc}));
}

TEST_F(InboundRtpProcessorTest, AnOpusToneComesBackThroughTheBuffer) {
  auto encoder = std::make_unique<OpusCodecEncoder>(16000);
  encoder->setSamplingRate(kRate);
  encoder->setChannels(kChannels);
  encoder->setPipelineFormat(kRate, kChannels);
  encoder->setFramingMs(60);
  ASSERT_TRUE(encoder->start());
  const std::vector<int16_t> signal = AudioSignals::tone(1000, kRate, kChannels, kRate * 2, 10000);
  std::vector<uint8_t> packet(4096);
  std::vector<int16_t> played, out(640);
  uint16_t sequence = 40000;
  uint32_t timestamp = 7;
  // Each step feeds 20 ms and polls 20 ms. The encoder collects 60 ms per packet, so most steps
  // bring no packet and the third brings one, and the buffer has to bridge that rhythm.
  for (size_t at = 0; at + 640 <= signal.size(); at += 640) {
    encoder->feed(signal.data() + at, 640, AudioUtils::Vad::vrNoDetector);
    size_t samples = 0;
    while (const size_t bytes = encoder->extract(packet.data(), packet.size(), &samples)) {
      const std::vector<uint8_t> payload(packet.begin(), packet.begin() + static_cast<long>(bytes));
      ASSERT_EQ(feed(datagram(sequence++, timestamp, payload, kOpusPayloadType)), Status::psDecoded);
      // The RTP clock of Opus runs at 48 kHz whatever the audio's rate, so 60 ms are 2880 units
      // here and not the 960 of a 16 kHz clock.
      timestamp += 60 * 48;
    }
    const size_t n = processor->pollSourceAudio(out.data(), out.size(), false);
    played.insert(played.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  // Less than the whole signal comes back, because polls give nothing while the buffer fills and
  // the last packets are never polled.
  ASSERT_GT(played.size(), signal.size() / 2);
  const size_t frames = played.size() / kChannels;
  // Measured on a quarter of the audio from its middle on, away from the codec's and the buffer's
  // start. The offset is counted in frames and then multiplied by the channels, so it begins with
  // the first channel.
  EXPECT_GT(CodecHarness::toneShare(played.data() + frames / 2 * kChannels, frames / 4, kChannels, 0, kRate, 1000),
            0.9);
}

// ---- the group's bookkeeping ------------------------------------------------------

TEST_F(InboundRtpProcessorTest, RemovalWaitsForTheInactivityLimitAndForAudioStillQueued) {
  const uint64_t t0 = static_cast<uint64_t>(clock.nowMs());
  ASSERT_EQ(feedPcm(1, 160), Status::psDecoded);
  // The limit itself is still within bounds and one millisecond more is past it. The aging check
  // works the same way with a factor: 2 x 500 = 1000 keeps the talker, 1001 does not.
  EXPECT_FALSE(processor->canBeRemoved(t0 + 500)) << "inactivityMs 500 without a header";
  EXPECT_TRUE(processor->canBeRemoved(t0 + 501)) << "not attached: the queue does not matter";
  EXPECT_FALSE(processor->isLastTsAgedAway(t0 + 1000, 2));
  EXPECT_TRUE(processor->isLastTsAgedAway(t0 + 1001, 2));

  makeProcessor(RtpProfile::jmReleaseOnTxEnd);
  processor->setAttachedToOutput(true);
  const TalkerHeader_t header = headerWithFlags(RtpUtils::kFlagBeginningOfTransmission);
  // 160 samples are below the level, so the attached talker has audio that is waiting. Asking past
  // the limit then releases the queue instead of allowing the removal, which gives a speaker the
  // chance to play it.
  ASSERT_EQ(feedPcm(1, 160, false, &header), Status::psDecoded);
  EXPECT_FALSE(processor->canBeRemoved(t0 + 2000)) << "signalledInactivityMs 2000 with a header";
  EXPECT_FALSE(processor->canBeRemoved(t0 + 2001)) << "queued and waiting: released instead";
  EXPECT_TRUE(log.contains(ILogger::debug, "queue not released but no recent activity - forcing queue release"));
  EXPECT_TRUE(processor->figures().released);
  EXPECT_FALSE(processor->canBeRemoved(t0 + 10000));
  // Nothing polls the released queue, so it stays full; 5 x 2000 = 10000 ms is the point after
  // which it no longer prevents the removal.
  EXPECT_TRUE(processor->canBeRemoved(t0 + 10001)) << "five times the limit";
  EXPECT_TRUE(log.contains(ILogger::debug, "queue has aged away"));

  // A header-only start: the reference is the start of transmission.
  makeProcessor();
  // Moves the clock away from t0, so that a reference time left over from before would show in the
  // two checks.
  clock.advanceMs(100);
  const uint64_t t1 = static_cast<uint64_t>(clock.nowMs());
  EXPECT_EQ(feed(datagram(1, 0, {}, kPcmPayloadType, false, &header)), Status::psHeaderOnly);
  EXPECT_FALSE(processor->canBeRemoved(t1 + 2000));
  EXPECT_TRUE(processor->canBeRemoved(t1 + 2001));
}

TEST_F(InboundRtpProcessorTest, AZombieComesBackWithACleanTalkerAndBuffer) {
  TalkerHeader_t header = headerWithFlags(RtpUtils::kFlagEndOfTransmission, 4);
  // Audio together with the end flag sets as much state as one packet can: a queued packet, an
  // ended transmission and a priority of 4. Silencing is added by hand, and the way through both
  // transitions has to undo all of it.
  ASSERT_EQ(feedPcm(1, 160, false, &header), Status::psDecoded);
  processor->setSilenced(true);
  EXPECT_TRUE(processor->isEnded());
  processor->onTransitionedToZombieState();
  processor->onTransitionedFromZombieState();
  EXPECT_FALSE(processor->isEnded());
  EXPECT_FALSE(processor->isSilenced());
  EXPECT_EQ(processor->talkerHeader().priority, 0);
  EXPECT_EQ(processor->figures().underruns, 0u);
  EXPECT_FALSE(processor->figures().released);
}

TEST_F(InboundRtpProcessorTest, AReceptionIsRecordedOnTheTimeLine) {
  RecordingNotifier notifier;
  TimelineSettings_t settings;
  settings.notifier = &notifier;
  settings.clock = &clock;
  ReferenceHandle<Timeline> timeline(new Timeline(owner.groupId, owner.groupName, settings));
  // A recording event as the group gives it: in the pipeline's format.
  owner.eventFactory = [&timeline](int32_t direction) {
    // The factory captures the time line by reference and is called when a recording begins, so
    // the local time line has to live as long as the processor may call it.
    ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(1, TimelineEvent::atAudioRecording, direction);
    event->getRecordingBuffer()->setFormat(kRate, kChannels);
    return event;
  };

  TalkerHeader_t header = headerWithFlags(RtpUtils::kFlagBeginningOfTransmission, 2);
  header.content = RtpUtils::kContentAlias;
  // The two leading spaces are there to be removed: the started event must show the alias as bob.
  std::memcpy(header.alias.text, "  bob", 5);
  ASSERT_EQ(feedPcm(1, 160, false, &header), Status::psDecoded);
  ASSERT_EQ(notifier.calls().size(), 1u);
  EXPECT_EQ(notifier.calls()[0].kind, RecordingNotifier::started);
  EXPECT_NE(notifier.calls()[0].json.find("\"alias\":\"bob\""), std::string::npos) << notifier.calls()[0].json;
  EXPECT_NE(notifier.calls()[0].json.find("\"direction\":1"), std::string::npos);
  // A packet without a header is recorded but changes nothing about the talker, so no notification
  // goes out for it. The changed priority in the next one does bring an update.
  ASSERT_EQ(feedPcm(2), Status::psDecoded);
  EXPECT_EQ(notifier.calls().size(), 1u) << "nothing changed";
  header.priority = 5;
  ASSERT_EQ(feedPcm(3, 160, false, &header), Status::psDecoded);
  ASSERT_EQ(notifier.calls().size(), 2u);
  EXPECT_EQ(notifier.calls()[1].kind, RecordingNotifier::updated);

  header.flags = RtpUtils::kFlagEndOfTransmission;
  // The trailer closes the recording without adding audio: 160 + 400 + 160 = 720 samples from the
  // three packets before it.
  EXPECT_EQ(feed(datagram(4, 0, {}, kPcmPayloadType, false, &header)), Status::psHeaderOnly);
  ASSERT_EQ(notifier.calls().size(), 3u);
  EXPECT_EQ(notifier.calls()[2].kind, RecordingNotifier::ended);
  // Every decoded sample of the three packets went into the recording.
  EXPECT_NE(notifier.calls()[2].json.find("\"samples\":720}"), std::string::npos) << notifier.calls()[2].json;
  // The processor is a member of the fixture and would outlive the time line, the notifier and the
  // factory's capture, which are locals. It is destroyed here while they still exist.
  processor.reset();
  owner.eventFactory = nullptr;
}

TEST_F(InboundRtpProcessorTest, ThePacketLogWritesOneLinePerPacketToAFreshFile) {
  TestPki::TempDir directory;
  const std::string path = directory.path() + "/rtp.csv";
  // Set before the processors are made and restored at the end of the scope, so other tests write
  // no packet log.
  ScopedEnv variable(InboundRtpProcessor::kCsvLogVariable, path.c_str());
  for (int run = 0; run < 2; ++run) {
    makeProcessor();
    ASSERT_EQ(feed(datagram(9, 3600, levelPcmBytes(1, 160), kPcmPayloadType, true)), Status::psDecoded);
    clock.advanceMs(16);
    ASSERT_EQ(feed(datagram(10, 4000, levelPcmBytes(1, 160))), Status::psDecoded);
    // Ends this run's use of the file, so that its lines are complete when the next processor
    // starts it afresh or the test reads it.
    processor.reset();
  }
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << "the second processor started the file afresh";
  EXPECT_EQ(lines[0], "wallclock,wallclock_delta,jitter,marker,seq,ts");
  // The clock has not moved since the last packet, so the current time is that of the last line.
  // The line before it was written 16 ms earlier, so it is compared from its first comma on. The
  // jitter of 1.0 is a sixteenth of the 16 ms gap.
  const std::string now = std::to_string(clock.nowMs());
  EXPECT_EQ(lines[2], now + ",16,1.000000,0,10,4000");
  EXPECT_EQ(lines[1].substr(lines[1].find(',')), ",0,0.000000,1,9,3600");
  EXPECT_TRUE(log.contains(ILogger::info, "logging rtp packets to csv file [" + path + "]"));
}

TEST_F(InboundRtpProcessorTest, StatisticsLinesFollowThePolicy) {
  owner.logStatistics = true;
  makeProcessor();
  ASSERT_EQ(feedPcm(1, 160), Status::psDecoded);
  EXPECT_TRUE(log.contains(ILogger::debug, "#JBSI#: process -"));
  std::vector<int16_t> out(400);
  // 160 samples are below the level, so the poll gives nothing and writes the buffering line
  // instead.
  processor->pollSourceAudio(out.data(), 400, false);
  EXPECT_TRUE(log.contains(ILogger::debug, "pollSourceAudio - queue is buffering"));
  processor->showInfo("checking");
  EXPECT_TRUE(log.contains(ILogger::debug, "#JBSI#: checking"));
  processor->logStats();
  EXPECT_TRUE(log.contains(ILogger::debug, "logStats: pktsRx=1, pktsLost=0 (0.0000%), pktsDiscarded=0"));

  owner.logStatistics = false;
  makeProcessor();
  // The lines of the first half are still in the log and would be found by the check below. With
  // the policy off, even showInfo writes nothing, although it is called directly.
  log.clear();
  ASSERT_EQ(feedPcm(1, 160), Status::psDecoded);
  processor->showInfo("checking");
  EXPECT_FALSE(log.contains(ILogger::debug, "#JBSI#"));
}

}  // namespace
