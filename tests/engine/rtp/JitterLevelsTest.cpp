// The jitter buffer's levels to the sample: the buffering and clip levels
// from the jitter and the underruns, the playback block size, and the
// forgiveness of underruns after smooth playback. Millisecond settings are
// samples of the pipeline format: most cases run at 8 kHz mono, 8 samples a
// millisecond.
#include <gtest/gtest.h>

#include "engine/rtp/JitterLevels.h"

namespace {

using ConfigurationObjects::RtpProfile;

constexpr size_t kMono8k = 8;  // samples a millisecond at 8 kHz mono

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
  JitterLevels levels(profile, kMono8k);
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
  EXPECT_EQ(levels.samplesOfMs(10000), 80000u) << "8 samples a millisecond";
  EXPECT_EQ(levels.samplesOfMs(-5), 0u);
}

TEST(JitterLevels, MillisecondsAreCountedInThePipelineFormat) {
  struct Case_t {
    int rate, channels;
    size_t perMs;
  };
  const Case_t cases[] = {{8000, 1, 8}, {8000, 2, 16}, {16000, 1, 16}, {16000, 2, 32}, {0, 2, 1}, {16000, -1, 1}};
  RtpProfile profile;  // jitterMinMs 100, factor 8, threshold 1500 ms
  for (const Case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x " << c.channels);
    const size_t perMs = JitterLevels::samplesPerMsOf(c.rate, c.channels);
    EXPECT_EQ(perMs, c.perMs);
    JitterLevels levels(profile, perMs);
    EXPECT_EQ(levels.min(), 100 * c.perMs) << "jitterMinMs of audio";
    EXPECT_EQ(levels.max(), 800 * c.perMs);
    levels.onPlayed(20 * c.perMs);
    EXPECT_EQ(levels.playedMs(), 20u) << "a 20 ms poll plays 20 ms";
  }
}

TEST(JitterLevels, UnderrunsFromTheSecondOnMultiplyTheLevels) {
  RtpProfile profile;
  JitterLevels levels(profile, kMono8k);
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
  JitterLevels levels(profile, kMono8k);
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
  JitterLevels levels(profile, kMono8k);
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
