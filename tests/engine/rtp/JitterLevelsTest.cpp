// The jitter buffer's levels to the sample: the buffering and clip levels
// from the jitter and the underruns, the playback block size, and the
// forgiveness of underruns after smooth playback. Millisecond settings are
// samples at 8 a millisecond whatever the pipeline.
#include <gtest/gtest.h>

#include "engine/rtp/JitterLevels.h"

namespace {

using ConfigurationObjects::RtpProfile;

// A jitter of exactly `ms`: the first arrival sets nothing, the second adds a
// sixteenth of its gap.
void jitterOf(JitterLevels& levels, double ms) {
  levels.resetJitter();
  levels.observeArrival(1000);
  levels.setLastArrival(1000);
  levels.observeArrival(1000 + static_cast<uint64_t>(ms * 16));
}

TEST(JitterLevels, LevelsFollowTheJitterUpToTenMilliseconds) {
  RtpProfile profile;  // jitterMinMs 100, factor 8
  JitterLevels levels(profile);
  struct Case_t {
    double jitterMs;
    size_t min, max;
  };
  const Case_t cases[] = {{0, 800, 6400}, {2, 848, 6784}, {3, 872, 6976}, {20, 880, 7040}, {0.25, 800, 6400}};
  for (const Case_t& c : cases) {
    jitterOf(levels, c.jitterMs);
    EXPECT_DOUBLE_EQ(levels.jitterMs(), c.jitterMs);
    levels.recalculate();
    EXPECT_EQ(levels.min(), c.min) << c.jitterMs << " ms";
    EXPECT_EQ(levels.max(), c.max) << c.jitterMs << " ms";
  }

  profile.jitterMinMs = 20;  // what a profile read from a document starts with
  profile.jitterMaxFactor = 3;
  jitterOf(levels, 0);
  levels.recalculate();
  EXPECT_EQ(levels.min(), 160u);
  EXPECT_EQ(levels.max(), 480u);
  EXPECT_EQ(JitterLevels::samplesOfMs(10000), 80000u) << "8 samples a millisecond";
  EXPECT_EQ(JitterLevels::samplesOfMs(-5), 0u);
}

TEST(JitterLevels, UnderrunsFromTheSecondOnMultiplyTheLevels) {
  RtpProfile profile;
  JitterLevels levels(profile);
  const size_t expected[][2] = {{800, 6400}, {800, 6400}, {1600, 12800}, {2400, 19200}};
  for (int under = 0; under < 4; ++under) {
    if (under > 0) levels.onUnderrun();
    levels.recalculate();
    EXPECT_EQ(levels.underruns(), static_cast<uint64_t>(under));
    EXPECT_EQ(levels.min(), expected[under][0]) << under << " underruns";
    EXPECT_EQ(levels.max(), expected[under][1]) << under << " underruns";
  }
  levels.onLatePacket();
  EXPECT_EQ(levels.underruns(), 4u) << "a late packet counts as one";
}

TEST(JitterLevels, TheBlockSizeComesFromThePollsOnceThereAreAny) {
  RtpProfile profile;
  JitterLevels levels(profile);
  EXPECT_EQ(levels.optimalOutputBlockSize(), 4800u) << "no polls and no forced size";
  profile.jitterForceTrimAtMs = 50;
  EXPECT_EQ(levels.optimalOutputBlockSize(), 400u);

  levels.countPoll(640);
  EXPECT_EQ(levels.optimalOutputBlockSize(), 1280u) << "twice the average poll";
  levels.countPoll(1280);
  EXPECT_EQ(levels.optimalOutputBlockSize(), 1920u);
  levels.onUnderrun();
  EXPECT_EQ(levels.optimalOutputBlockSize(), 3840u) << "(avg + avg x under) x 2";

  levels.resetPlayback();
  levels.countPoll(0);
  EXPECT_EQ(levels.optimalOutputBlockSize(), 400u) << "polls of nothing do not count";
  // The count starts again at 1 on its thousandth poll, with that poll's size.
  for (int i = 0; i < 998; ++i) levels.countPoll(100);
  EXPECT_EQ(levels.pollCount(), 999u);
  levels.countPoll(960);
  EXPECT_EQ(levels.pollCount(), 1u);
  EXPECT_EQ(levels.optimalOutputBlockSize(), 1920u);
}

TEST(JitterLevels, SmoothPlaybackForgivesOneUnderrunPerAgerPolls) {
  RtpProfile profile;  // threshold 1500 ms, ager 100
  JitterLevels levels(profile);
  levels.onUnderrun();
  levels.onUnderrun();
  // 640 samples are 80 ms at 8 a millisecond: the threshold falls in the
  // 19th poll, which also counts the ager down.
  int polls = 0;
  while (levels.underruns() == 2) {
    levels.onPlayed(640);
    ++polls;
    ASSERT_LT(polls, 1000);
  }
  EXPECT_EQ(polls, 18 + 100);
  EXPECT_EQ(levels.playedMs(), 118u * 80);
  polls = 0;
  while (levels.underruns() == 1) {
    levels.onPlayed(640);
    ++polls;
  }
  EXPECT_EQ(polls, 100) << "then one underrun every ager polls";
  levels.onPlayed(640);
  EXPECT_EQ(levels.underruns(), 0u);

  // Played time starts over at a buffering or an underrun.
  levels.onUnderrun();
  levels.resetPlayedTime();
  levels.onPlayed(640);
  EXPECT_EQ(levels.playedMs(), 80u);
  EXPECT_EQ(levels.underruns(), 1u);
}

}  // namespace
