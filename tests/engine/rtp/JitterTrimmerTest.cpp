// Trimming a jitter buffer that holds too much: when each mode trims and by
// how much (shares in floating point, so 10 % is not 0), the overflow and the
// clip, the cap, and that the oldest audio is what goes.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/EnginePools.h"
#include "engine/rtp/JitterLevels.h"
#include "engine/rtp/JitterQueue.h"
#include "engine/rtp/JitterTrimmer.h"
#include "engine/rtp/RtpPacket.h"

namespace {

using ConfigurationObjects::RtpProfile;

class JitterTrimmerTest : public ::testing::Test {
 protected:
  ~JitterTrimmerTest() override { queue.clear(); }

  // Packets of `each` samples until the queue holds `total`; sample values
  // count up from 0 across the packets.
  void fill(size_t total, size_t each = 160) {
    queue.clear();
    std::vector<int16_t> pcm(each);
    for (size_t at = 0, sequence = 1; at < total; at += each, ++sequence) {
      const size_t n = std::min(each, total - at);
      for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>((at + i) % 30000);
      RtpPacket* packet = pool.allocate();
      packet->loadPcm(pcm.data(), n);
      queue.insert({packet, 0, static_cast<uint16_t>(sequence), 0});
    }
  }

  JitterTrimmer::Outcome_t trim(uint64_t nowMs = 10000) { return trimmer.trimIfNecessary(queue, levels, nowMs); }

  // jitterMinMs 100 at 8 kHz mono: min 800, max 6400; opt 4800 before polls
  RtpProfile profile;
  ThreadsafeObjectPool<RtpPacket> pool;
  JitterQueue queue;
  JitterLevels levels{profile, 8};
  JitterTrimmer trimmer{profile};
};

TEST_F(JitterTrimmerTest, EachModeTrimsItsShareAboveItsThreshold) {
  struct Case_t {
    const char* name;
    RtpProfile::JitterMode_t mode;
    int trimPercentage;
    size_t queued;
    size_t removed;
  };
  const Case_t cases[] = {
      // Standard: above max(mid 3600, opt 4800), 10 % of mid.
      {"standard at opt", RtpProfile::jmStandard, 10, 4800, 0},
      {"standard above opt", RtpProfile::jmStandard, 10, 4960, 360},
      {"standard 25 %", RtpProfile::jmStandard, 25, 6000, 900},
      {"standard without a share", RtpProfile::jmStandard, 0, 6000, 0},
      // To target: 10 % of what lies above opt.
      {"to target above opt", RtpProfile::jmTrimToTarget, 10, 6000, 120},
      {"to target at opt", RtpProfile::jmTrimToTarget, 10, 4800, 0},
      {"to target below one sample", RtpProfile::jmTrimToTarget, 10, 4805, 0},
      // Release on end of transmission (the groups' mode): only an overflow.
      {"release-on-end below overflow", RtpProfile::jmReleaseOnTxEnd, 10, 79999, 0},
      {"release-on-end at overflow", RtpProfile::jmReleaseOnTxEnd, 10, 80000, 360},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    profile.mode = c.mode;
    profile.jitterTrimPercentage = c.trimPercentage;
    profile.jitterMaxExceededClipPerc = 0;  // the clip is its own case
    fill(c.queued);
    const JitterTrimmer::Outcome_t outcome = trim();
    EXPECT_EQ(outcome.removed, c.removed);
    EXPECT_EQ(queue.samples(), c.queued - c.removed);
    EXPECT_EQ(outcome.overflow, c.queued >= 80000);
    EXPECT_EQ(outcome.outOfSync, 0);
  }
}

TEST_F(JitterTrimmerTest, NothingIsTrimmedAfterAnUnderrunOrWithoutATrimAllowance) {
  fill(6000);
  levels.onUnderrun();
  EXPECT_EQ(trim().removed, 0u);
  levels.resetPlayback();
  profile.jitterMaxTrimMs = 0;
  EXPECT_EQ(trim().removed, 0u);
  // An overflow trims anyway, but with no allowance nothing can go.
  fill(80000, 1000);
  const JitterTrimmer::Outcome_t outcome = trim();
  EXPECT_TRUE(outcome.overflow);
  EXPECT_TRUE(outcome.capped);
  EXPECT_EQ(outcome.removed, 0u);
}

TEST_F(JitterTrimmerTest, TheOldestAudioGoesAndTheCapHoldsEachPass) {
  profile.mode = RtpProfile::jmTrimToTarget;
  profile.jitterTrimPercentage = 100;
  profile.jitterMaxExceededClipPerc = 0;
  fill(6400);
  const JitterTrimmer::Outcome_t outcome = trim();
  EXPECT_FALSE(outcome.capped) << "1600 asked, jitterMaxTrimMs 250 allows 2000";
  EXPECT_EQ(outcome.removed, 1600u);
  profile.jitterMaxTrimMs = 100;  // 800 samples
  fill(6400);
  const JitterTrimmer::Outcome_t capped = trim();
  EXPECT_TRUE(capped.capped);
  EXPECT_EQ(capped.cappedFrom, 1600u);
  EXPECT_EQ(capped.removed, 800u);
  // Five whole packets went, and the next begins where the audio resumes.
  EXPECT_EQ(queue.size(), 35u);
  EXPECT_EQ(queue.at(0).sequence, 6);
  EXPECT_EQ(queue.at(0).packet->getPcmReadPosition()[0], 800);
  EXPECT_EQ(trimmer.trimmed(), 1600u + 800) << "the running total of both passes";

  // The running total may pass what is queued without any alarm.
  for (int pass = 0; pass < 10; ++pass) {
    fill(6400);
    EXPECT_EQ(trim().outOfSync, 0);
  }
  EXPECT_GT(trimmer.trimmed(), queue.samples());
}

TEST_F(JitterTrimmerTest, ABufferFarAboveItsMaximumIsClippedAfterTheHang) {
  profile.mode = RtpProfile::jmStandard;
  profile.jitterTrimPercentage = 0;  // only the clip trims
  profile.jitterMaxTrimMs = 10000;
  // The clip limit is 110 % of max: 7040.
  fill(7039);
  EXPECT_FALSE(trim(1000).clipped);
  EXPECT_EQ(trimmer.clipHangStartMs(), 0u);
  fill(8000);
  EXPECT_FALSE(trim(1000).clipped) << "the hang starts";
  EXPECT_EQ(trimmer.clipHangStartMs(), 1000u);
  EXPECT_FALSE(trim(2499).clipped);
  const JitterTrimmer::Outcome_t clipped = trim(2500);
  ASSERT_TRUE(clipped.clipped);
  EXPECT_EQ(clipped.clipQueued, 8000u);
  EXPECT_EQ(clipped.clipMax, 6400u);
  EXPECT_EQ(clipped.clipAmount, (8000u - 6400) + (6400 - 800) / 2);
  EXPECT_EQ(clipped.removed, clipped.clipAmount);
  EXPECT_EQ(trimmer.clipHangStartMs(), 0u);
  // Falling below the limit ends a hang.
  fill(8000);
  trim(3000);
  fill(100);
  trim(3100);
  EXPECT_EQ(trimmer.clipHangStartMs(), 0u);
}

}  // namespace
