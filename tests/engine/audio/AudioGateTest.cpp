#include <gtest/gtest.h>

#include <vector>

#include "engine/audio/AudioGate.h"
#include "support/AudioSignals.h"

namespace {

using AudioUtils::AudioGate;

// Power mode judges 80-sample blocks; one such block of a constant value has
// exactly that value as its level. At 16 kHz mono a block is 5 ms.
std::vector<int16_t> level(int16_t value) { return std::vector<int16_t>(AudioGate::kLevelBlockSamples, value); }

class PowerGate : public ::testing::Test {
 protected:
  ManualClock clock;
  AudioGate gate{false, 25, 125, 1.75, 1500, clock};

  bool feed(int16_t value, int64_t advanceMs = 5) {
    clock.advanceMs(advanceMs);
    const auto block = level(value);
    return gate.process(block.data(), block.size());
  }
};

TEST_F(PowerGate, JudgesOnlyOnceWindowMinimumBlocksAreKept) {
  for (int block = 0; block < 23; ++block) {
    EXPECT_FALSE(feed(0));
  }
  EXPECT_FALSE(feed(20000)) << "24 blocks are not enough, however loud";
  EXPECT_TRUE(feed(20000)) << "the 25th block is judged";
  EXPECT_DOUBLE_EQ(gate.getLastLevel(), 20000.0);
  EXPECT_DOUBLE_EQ(gate.getFloor(), 1.75 * 40000.0 / 25.0);

  gate.restart();
  EXPECT_FALSE(gate.isOpen());
  EXPECT_EQ(gate.getFloor(), 0.0);
  for (int block = 0; block < 24; ++block) {
    EXPECT_FALSE(feed(20000)) << block;
  }
}

TEST_F(PowerGate, ConstantLevelNeverOpensAndABurstOpensAtOnce) {
  for (int block = 0; block < 300; ++block) {
    ASSERT_FALSE(feed(1000)) << block;
  }
  EXPECT_DOUBLE_EQ(gate.getFloor(), 1750.0);
  EXPECT_TRUE(feed(5000));
}

TEST_F(PowerGate, ClosesOnlyAfterTheHangTimeAtOrBelowTheFloor) {
  for (int block = 0; block < 125; ++block) {
    feed(1000);
  }
  ASSERT_TRUE(feed(8000));
  // The first quiet block starts the hang time; a louder one in between
  // stops it, so the next quiet period starts afresh.
  EXPECT_TRUE(feed(1000));
  EXPECT_TRUE(feed(1000, 1000));
  EXPECT_TRUE(feed(9000, 400));
  EXPECT_TRUE(feed(1000, 5));
  EXPECT_TRUE(feed(1000, 1499));
  EXPECT_FALSE(feed(1000, 1));
  EXPECT_FALSE(feed(1000, 5000));
}

TEST_F(PowerGate, JudgesEveryWholeBlockOfALongerBuffer) {
  // 24 quiet blocks and one loud in one buffer, plus a remainder of 79 that is ignored.
  std::vector<int16_t> samples(25 * 80 + 79, 0);
  std::fill(samples.begin() + 24 * 80, samples.begin() + 25 * 80, 12000);
  std::fill(samples.begin() + 25 * 80, samples.end(), 32000);
  EXPECT_TRUE(gate.process(samples.data(), samples.size()));
  EXPECT_DOUBLE_EQ(gate.getLastLevel(), 12000.0);
  EXPECT_FALSE(AudioGate(false, 25, 125, 1.75, 1500, clock).process(samples.data(), 24 * 80 + 79));
}

TEST(VoiceGate, FollowsItsDetectorAndSurvivesRestart) {
  ManualClock clock;
  AudioGate gate(true, 25, 125, 1.75, 1500, clock);
  // The gate's detector runs at 8000 Hz whatever the pipeline gives it.
  const auto speech = AudioSignals::speechLike(8000, 1, 160, 3000.0);
  const std::vector<int16_t> silence(160, 0);
  EXPECT_FALSE(gate.process(silence.data(), silence.size()));
  EXPECT_TRUE(gate.process(speech.data(), speech.size()));

  // Blocks too short to judge are quiet: the hang time runs from the first.
  clock.advanceMs(20);
  EXPECT_TRUE(gate.process(speech.data(), 100));
  clock.advanceMs(1499);
  EXPECT_TRUE(gate.process(speech.data(), 100));
  clock.advanceMs(1);
  EXPECT_FALSE(gate.process(speech.data(), 100));

  EXPECT_TRUE(gate.process(speech.data(), speech.size()));
  EXPECT_TRUE(gate.isOpen());
  gate.restart();
  EXPECT_FALSE(gate.isOpen());
  EXPECT_TRUE(gate.process(speech.data(), speech.size())) << "no history to rebuild in voice mode";

  // Real silence closes it too, once the detector's own hangover is over.
  bool open = true;
  for (int block = 0; block < 200 && open; ++block) {
    clock.advanceMs(20);
    open = gate.process(silence.data(), silence.size());
  }
  EXPECT_FALSE(open);
}

}  // namespace
