// The talkers of an audio group: reception started and ended, the speaker
// list, silencing by priority, retirement to zombies by the drained report
// or the inbound check, revival, the talker cap, specializer mute, and the
// receive tag and volume.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/groups/Group.h"
#include "engine/groups/GroupReceiver.h"
#include "engine/groups/TalkerSet.h"
#include "engine/groups/TxAdmission.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "support/AudioFakes.h"
#include "support/CapturingLogger.h"
#include "support/GroupReceiveFixtures.h"

namespace {

using namespace GroupReceiveFixtures;
using Header = InboundRtpFixtures::TalkerHeader_t;

// The log prints the SSRC in decimal, so the messages checked for "161" below mean this talker:
// 0xA1 is 10 * 16 + 1.
constexpr uint32_t kAlpha = 0xA1;
constexpr uint32_t kBravo = 0xB2;

// Each test joins its groups through the harness, delivers hand-made RTP packets and then reads
// the group back through the small readers here. A talker in service and a zombie are counted
// apart, so a retirement shows as one count falling and the other rising.
class GroupTalkersTest : public ::testing::Test {
 protected:
  // T is named at the call, as in on<size_t>, because a lambda argument does not let the compiler
  // work out the T of std::function. The reader is captured by reference, so it has to finish
  // before this returns, which the returned value requires anyway.
  template <typename T>
  T on(Group* g, const std::function<T(Group&)>& reader) {
    return h.read<T>([&] { return reader(*g); });
  }
  size_t talkers(Group* g) {
    return on<size_t>(g, [](Group& group) { return group.getInboundProcessorCount(); });
  }
  size_t zombies(Group* g) {
    return on<size_t>(g, [](Group& group) { return group.talkers().getZombieCount(); });
  }
  // The SSRC must belong to a talker in service, since the processor found is used directly. The
  // tests ask this before the talker is retired, or about the one that remains.
  bool silenced(Group* g, uint32_t ssrc) {
    return on<bool>(g, [ssrc](Group& group) { return group.findInboundProcessor(ssrc)->isSilenced(); });
  }
  // The aliases of the last speaker list, in order; empty for a null list.
  std::vector<std::string> speakers() {
    const std::string text = h.engine.recorder.last("onGroupRxSpeakersChanged").text;
    std::vector<std::string> aliases;
    // A null list is recorded with an empty text, and parsing an empty text would throw, so that
    // case gives an empty vector instead.
    if (!text.empty()) {
      const nlohmann::json parsed = nlohmann::json::parse(text);
      for (const auto& talker : parsed["list"]) {
        aliases.push_back(talker["alias"]);
      }
    }
    return aliases;
  }
  // Draining after each period lets the work that the mix queued, such as a drained report, be
  // handled before the next period is asked for.
  void mix(Group* g, int periods) {
    auto* output = static_cast<AudioFakes::TestOutput*>(g->getOutput());
    for (int period = 0; period < periods; ++period) {
      output->requestMix(m_mix.data(), m_mix.size());
      h.engine.drain();
    }
  }
  // Mixes the output until the talkers' drained reports have been handled
  // and the zombie count reaches want (a bounded number of periods).
  void playOutUntilZombies(Group* g, size_t want) {
    auto* output = static_cast<AudioFakes::TestOutput*>(g->getOutput());
    ASSERT_NE(output, nullptr);
    // The zombie count is read again before each period, so mixing stops as soon as it is reached.
    // The limit of 400 periods turns a report that does not come into a failed check below instead
    // of an endless loop.
    for (int period = 0; period < 400 && zombies(g) < want; ++period) {
      output->requestMix(m_mix.data(), m_mix.size());
      h.engine.drain();
    }
    // This asks for the exact count, so one retirement too many fails as well. A fatal failure
    // here leaves this helper but not the test that called it.
    ASSERT_EQ(zombies(g), want);
  }

  // The order of these three matters: scopedLogger holds the address of log, and members are
  // destroyed in reverse. The harness goes first, so what it logs while closing down still finds a
  // live logger.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  GroupReceiveHarness h;

 private:
  // The size stands in round brackets on purpose; in braces it would make a vector of one sample
  // with the value 1920.
  std::vector<int16_t> m_mix = std::vector<int16_t>(1920);
};

// Two talkers of different priority follow each other out of service. Reception is an event of the
// group, not of a talker, so it starts with alpha and ends only when both have been played out.
TEST_F(GroupTalkersTest, ReceptionStartsOnceAndEndsAfterTheLastTalkerHasPlayedOut) {
  Group* g = h.joined(Doc::gtAudio);
  const Header alpha = talker("alpha", 2);
  const Header bravo = talker("bravo", 4);
  Header bravoEnd = bravo;
  bravoEnd.flags = RtpUtils::kFlagEndOfTransmission;
  Header alphaEnd = alpha;
  alphaEnd.flags = RtpUtils::kFlagEndOfTransmission;

  h.deliver(g, rtp(1, kAlpha, &alpha));
  h.deliver(g, rtp(2, kAlpha, &alpha));
  h.deliver(g, rtp(1, kBravo, &bravo));
  h.deliver(g, rtp(2, kBravo, &bravo));
  EXPECT_EQ(h.engine.recorder.count("onGroupRxStarted"), 1u);
  EXPECT_EQ(speakers(), (std::vector<std::string>{"alpha", "bravo"}));
  // Bravo's priority 4 beats alpha's 2, so alpha is silenced although it still receives and stays
  // on the speaker list.
  EXPECT_TRUE(silenced(g, kAlpha));
  EXPECT_FALSE(silenced(g, kBravo));
  // Transmit admission sees who talks.
  EXPECT_FALSE(on<bool>(g, [](Group& group) { return group.txAdmission().canTxBeginBasedOnInbounds(1, false); }));
  EXPECT_EQ(on<uint8_t>(g, [](Group& group) { return group.talkers().results().getLastInboundPriority(); }), 4);

  // The end flag takes bravo off the list at once, but its processor stays until its audio has
  // been mixed out. That is why the list is checked before the play-out and the silencing after
  // it.
  h.deliver(g, rtp(3, kBravo, &bravoEnd, kUlaw, 0));
  EXPECT_EQ(speakers(), (std::vector<std::string>{"alpha"}));
  playOutUntilZombies(g, 1);
  // With bravo retired nothing of a higher priority is left, so alpha is heard again. Alpha still
  // counts as a talker, hence no end of reception yet.
  EXPECT_FALSE(silenced(g, kAlpha));
  EXPECT_EQ(h.engine.recorder.count("onGroupRxEnded"), 0u);

  h.deliver(g, rtp(3, kAlpha, &alphaEnd, kUlaw, 0));
  playOutUntilZombies(g, 2);
  EXPECT_EQ(h.engine.recorder.count("onGroupRxEnded"), 1u);
  EXPECT_TRUE(on<bool>(g, [](Group& group) { return group.txAdmission().canTxBeginBasedOnInbounds(1, false); }));
  EXPECT_TRUE(speakers().empty());
  EXPECT_EQ(h.engine.recorder.last("onGroupRxSpeakersChanged").text, "");
  // The last inbound tick goes back to 0 when no talker is left, which is the state of a group
  // that hears nobody.
  EXPECT_EQ(on<uint64_t>(g, [](Group& group) { return group.talkers().results().getLastInboundTickMs(); }), 0u);
  const std::vector<std::string> names = h.engine.recorder.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "onGroupRxEnded"), 1);
  // The end of reception comes after the empty speaker list, so a listener has the final list
  // before it is told of the end.
  EXPECT_EQ(names.back(), "onGroupRxEnded");

  // The same talker within the zombie lifetime is the same processor again.
  h.engine.clock.advanceMs(1000);
  h.deliver(g, rtp(40, kAlpha, &alpha));
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "resurrected inbound zombie processor for 161"));
  // Of the two zombies only alpha came back; bravo's is untouched. A new processor for alpha would
  // have left the count at 2.
  EXPECT_EQ(zombies(g), 1u);
  EXPECT_EQ(talkers(g), 1u);
  EXPECT_EQ(h.engine.recorder.count("onGroupRxStarted"), 2u);
}

// Without the drained report (lazy closure), the inbound check takes quiet
// talkers out of service; housekeeping deletes zombies once their lifetime
// is over, and the timer stops with the last talker.
TEST_F(GroupTalkersTest, TheInboundCheckRetiresQuietTalkersAndHousekeepingDeletesTheirZombies) {
  // The policy is set before the group is made and joined, so it holds from the group's first
  // packet.
  h.engine.policy.internals.enableLazySpeakerClosure = true;
  Group* g = h.joined(Doc::gtAudio);
  const Header alpha = talker("alpha", 1);
  Header alphaEnd = alpha;
  alphaEnd.flags = RtpUtils::kFlagEndOfTransmission;
  h.deliver(g, rtp(1, kAlpha, &alpha));
  h.deliver(g, rtp(2, kAlpha, &alphaEnd, kUlaw, 0));
  EXPECT_EQ(h.engine.armedTimers(), 1u);
  // These periods would be enough for a drained report, but under lazy closure the report leaves
  // the talker in service, and the log says so.
  mix(g, 50);
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "due to enableLazySpeakerClosure"));
  EXPECT_EQ(talkers(g), 1u);

  // Timers are fired by hand here, and the drain then runs what the firing has queued. Time does
  // not move unless the test advances the clock.
  auto check = [&] {
    h.engine.fireTimers();
    h.engine.drain();
  };
  check();
  EXPECT_EQ(talkers(g), 1u) << "not quiet long enough yet";
  // The talker may need more than one check, so up to 4 steps of 11 s are allowed, and the loop
  // ends early once it is gone.
  for (int step = 0; step < 4 && talkers(g) != 0; ++step) {
    h.engine.clock.advanceMs(11000);  // past the signalled inactivity, and five times it once released
    check();
  }
  EXPECT_EQ(talkers(g), 0u);
  EXPECT_EQ(zombies(g), 1u);
  EXPECT_EQ(h.engine.armedTimers(), 0u);
  EXPECT_EQ(h.engine.recorder.count("onGroupRxEnded"), 1u);

  // The zombie has only just been made, so this housekeeping has to keep it; the one 15 s later
  // deletes it.
  h.engine.run([g] { g->performHousekeeping(); });
  EXPECT_EQ(zombies(g), 1u);
  h.engine.clock.advanceMs(15000);
  h.engine.run([g] { g->performHousekeeping(); });
  EXPECT_EQ(zombies(g), 0u);
  EXPECT_TRUE(log.contains(ILogger::debug, "Group", "removed zombie inbound processor for 161"));
}

TEST_F(GroupTalkersTest, EqualTalkersAreListedOnceWithTheirDuplicateCount) {
  Group* g = h.joined(Doc::gtAudio);
  // The spaces around the alias are there to be trimmed: the list below reports "twin".
  Header same = talker("  twin  ", 3);
  // The content bits say which fields of the header hold a value, so nodeId and txId are announced
  // here. The header of "solo" does not announce a node id, and its entry reports an empty one.
  same.content |= RtpUtils::kContentNodeId | RtpUtils::kContentTxId;
  same.nodeId.bytes[3] = 0x33;
  same.txId = 9;
  const Header other = talker("solo", 3);
  h.deliver(g, rtp(1, 0x10, &same));
  h.deliver(g, rtp(1, 0x20, &same));
  h.deliver(g, rtp(1, 0x30, &other));
  const nlohmann::json list = nlohmann::json::parse(h.engine.recorder.last("onGroupRxSpeakersChanged").text)["list"];
  // Three SSRCs give two entries. The duplicate count holds the extra talkers beyond the first, so
  // two equal ones give 1 and a single one gives 0.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["alias"], "twin");
  EXPECT_EQ(list[0]["duplicateCount"], 1);
  EXPECT_EQ(list[0]["txId"], 9);
  EXPECT_EQ(list[0]["nodeId"], "{00000033-0000-0000-0000-000000000000}");
  EXPECT_EQ(list[1]["alias"], "solo");
  EXPECT_EQ(list[1]["duplicateCount"], 0);
  EXPECT_EQ(list[1]["nodeId"], "");
  // An unchanged list is not reported again.
  const size_t reports = h.engine.recorder.count("onGroupRxSpeakersChanged");
  h.deliver(g, rtp(2, 0x30, &other));
  EXPECT_EQ(h.engine.recorder.count("onGroupRxSpeakersChanged"), reports);
}

TEST_F(GroupTalkersTest, AFloodOfNewSsrcsStopsAtTheTalkerCapWithOneWarning) {
  Group* g = h.joined(Doc::gtAudio);
  const size_t cap = InboundRtpProcessor::kMaxProcessorsPerGroup;
  // The loop offers cap + 36 different SSRCs, so exactly 36 are over the limit. They are only
  // queued here and handled together by the drain after the loop.
  for (uint32_t ssrc = 1; ssrc <= cap + 36; ++ssrc) {
    h.arrive(g, rtp(1, 0x50000 + ssrc));
  }
  h.engine.drain();
  EXPECT_EQ(talkers(g), cap);
  EXPECT_EQ(on<uint64_t>(g, [](Group& group) { return group.talkers().getRefusedTalkers(); }), 36u);
  // A refused talker also counts as a receive error, so the two counters agree, while the 36
  // refusals share a single warning.
  EXPECT_EQ(on<uint64_t>(g, [](Group& group) { return group.receiver().health().traffic().errors; }), 36u);
  EXPECT_EQ(log.count(ILogger::warning, "Group", "refusing new talker"), 1u);
  // A talker the group already has is still heard.
  h.deliver(g, rtp(2, 0x50001));
  EXPECT_EQ(on<uint64_t>(g, [](Group& group) { return group.talkers().getRefusedTalkers(); }), 36u);
}

TEST_F(GroupTalkersTest, ASpecializerTheGroupHasAnAffinityForMutesItsTalker) {
  Group* g = h.joined(Doc::gtAudio, [](nlohmann::json& d) { d["specializerAffinities"] = {7}; });
  // Up to 13 characters, a zero byte and the specializer, as senders write it.
  auto withSpecializer = [](uint16_t specializer) {
    // The alias starts out empty so that the bytes written next are its whole content. Five
    // characters are copied without a terminator, and the zero byte after them is what parts the
    // name from the specializer.
    Header header = talker("", 1, RtpUtils::kFlagAliasSpecializer);
    std::memcpy(header.alias.text, "medic", 5);
    header.alias.text[5] = 0;
    // The specializer is written high byte first: 7 becomes the bytes 0x00 and 0x07.
    header.alias.text[6] = static_cast<char>(specializer >> 8);
    header.alias.text[7] = static_cast<char>(specializer);
    return header;
  };
  const Header muted = withSpecializer(7);
  const Header other = withSpecializer(8);
  h.deliver(g, rtp(1, 0x71, &muted));
  h.deliver(g, rtp(1, 0x72, &other));
  EXPECT_TRUE(on<bool>(g, [](Group& group) { return group.findInboundProcessor(0x71)->isSpecializerMuted(); }));
  EXPECT_FALSE(on<bool>(g, [](Group& group) { return group.findInboundProcessor(0x72)->isSpecializerMuted(); }));
  EXPECT_TRUE(log.contains(ILogger::info, "Group", "received specializer of 7 which requires local rx mute"));
  const nlohmann::json list = nlohmann::json::parse(h.engine.recorder.last("onGroupRxSpeakersChanged").text)["list"];
  ASSERT_EQ(list.size(), 2u);
  // Muting does not take a talker off the list. Both are listed, and only the one whose
  // specializer 7 matches the group's affinity is marked.
  EXPECT_EQ(list[0]["rxMuted"], true);
  EXPECT_EQ(list[1]["rxMuted"], false);
}

TEST_F(GroupTalkersTest, ReceiveTagAndVolumeAreForAudioGroupsOnly) {
  Group* audio = h.joined(Doc::gtAudio);
  Group* presence = h.joined(Doc::gtPresence);
  // The result starts as true, so the false expected below can only come from the call itself.
  bool result = true;
  h.engine.run([&] { result = presence->setRxVolume(10, 20); });
  EXPECT_FALSE(result);
  h.engine.run([&] { result = presence->setRxTag(5); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(h.engine.recorder.names().empty());
  EXPECT_TRUE(log.contains(ILogger::warning, "Group", "failed to set rx volume - not an audio group"));

  h.engine.run([&] { result = audio->setRxVolume(10, 20); });
  EXPECT_TRUE(result);
  // The event text holds the two levels as left, then right; the second is also found in the
  // group's configuration below.
  EXPECT_EQ(h.engine.recorder.last("onGroupRxVolumeChanged").text, "10,20");
  EXPECT_EQ(audio->getConfiguration().audio.outputLevelRight, 20);

  // A talker on another subchannel is kept but not played.
  h.deliver(audio, rtp(1, 0x81));
  h.engine.run([&] { result = audio->setRxTag(5); });
  EXPECT_TRUE(result);
  // The talker 0x81 was there before the call and came without a header, so its tag of 5 is the
  // one handed on by setRxTag. The next talker arrives after the call and has to report the same
  // tag.
  EXPECT_EQ(on<uint16_t>(audio, [](Group& group) { return group.findInboundProcessor(0x81)->getRxTag(); }), 5);
  Header tagged = talker("tagged", 1);
  tagged.content |= RtpUtils::kContentSubchannelTag;
  tagged.subchannelTag = 5;
  h.deliver(audio, rtp(1, 0x82, &tagged));
  EXPECT_EQ(on<uint16_t>(audio, [](Group& group) { return group.findInboundProcessor(0x82)->getRxTag(); }), 5);
}

}  // namespace
