// Playout of the jitter buffer: when it buffers and when it plays, underruns
// and what they do to the levels, packets lost at extraction, how a talker's
// volume, silencing and specializer mute reach the output, and the one
// drained report per end of transmission.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/core/EnginePools.h"
#include "engine/rtp/JitterBuffer.h"
#include "engine/rtp/RtpPacket.h"

namespace {

using ConfigurationObjects::RtpProfile;

constexpr int16_t kUntouched = 12345;

class JitterBufferTest : public ::testing::Test {
 protected:
  JitterBufferTest() { buffer.levels().recalculate(); }

  void queue(uint16_t sequence, size_t samples = 160, int16_t value = 1000) {
    RtpPacket* packet = pool.allocate();
    const std::vector<int16_t> pcm(samples, value);
    packet->loadPcm(pcm.data(), pcm.size());
    ASSERT_EQ(buffer.insert({packet, 0, sequence, sequence * 160u}), JitterQueue::irQueued);
  }
  void queueRun(uint16_t first, size_t packets, size_t samples = 160) {
    for (size_t i = 0; i < packets; ++i) queue(static_cast<uint16_t>(first + i), samples);
  }

  // A poll of `count` into a block that starts untouched.
  size_t poll(size_t count, bool mix = false, JitterBuffer::PlayStyle_t style = {}) {
    out.assign(count, kUntouched);
    const JitterBuffer::PollResult_t result = buffer.poll(out.data(), count, mix, style);
    drainedReports += result.drained ? 1 : 0;
    return result.produced;
  }

  RtpProfile profile;  // mode 0, jitterMinMs 100 at 8 kHz mono: min 800
  ThreadsafeObjectPool<RtpPacket> pool;
  JitterBuffer buffer{profile, "IRP:test", 8};
  std::vector<int16_t> out;
  int drainedReports = 0;
};

TEST_F(JitterBufferTest, PlaybackStartsOnceTwiceTheFirstPollAndTheMinimumAreQueued) {
  queueRun(1, 7);  // 1120 samples: above min, below 2 x 640
  EXPECT_EQ(poll(640), 0u);
  EXPECT_FALSE(buffer.isReleased());
  EXPECT_EQ(out, std::vector<int16_t>(640, kUntouched)) << "a buffering poll writes nothing";
  queue(8);  // 1280
  EXPECT_EQ(poll(640), 640u);
  EXPECT_TRUE(buffer.isReleased());
  EXPECT_EQ(out, std::vector<int16_t>(640, 1000));
  EXPECT_EQ(buffer.samplesInQueue(), 640u);

  // The minimum counts too: polls of 100 ask for 200, min is 800.
  buffer.reset();
  buffer.levels().resetPlayback();
  queueRun(1, 4);  // 640
  EXPECT_EQ(poll(100), 0u);
  queue(5);  // 800
  EXPECT_EQ(poll(100), 100u);
}

// jitterMinMs is milliseconds of audio in whatever format the pipeline runs:
// 20-ms packets polled every 20 ms start playing at the fifth.
TEST(JitterBufferFormats, PlaybackStartsWithJitterMinMsQueued) {
  struct Case_t {
    int rate, channels;
  };
  const Case_t cases[] = {{16000, 2}, {8000, 1}, {16000, 1}};
  for (const Case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x " << c.channels);
    RtpProfile profile;  // jitterMinMs 100
    ThreadsafeObjectPool<RtpPacket> pool;
    JitterBuffer buffer(profile, "IRP:test", JitterLevels::samplesPerMsOf(c.rate, c.channels));
    const size_t twentyMs = static_cast<size_t>(c.rate / 50 * c.channels);
    const std::vector<int16_t> pcm(twentyMs, 1000);
    std::vector<int16_t> out(twentyMs);
    size_t queuedMs = 0;
    for (uint16_t sequence = 1; sequence <= 5; ++sequence) {
      RtpPacket* packet = pool.allocate();
      packet->loadPcm(pcm.data(), pcm.size());
      ASSERT_EQ(buffer.insert({packet, 0, sequence, sequence * 160u}), JitterQueue::irQueued);
      queuedMs += 20;
      const JitterBuffer::PollResult_t result = buffer.poll(out.data(), twentyMs, false, {});
      if (result.produced > 0) break;
    }
    EXPECT_EQ(queuedMs, 100u) << "the queue held this much when playback began";
    EXPECT_TRUE(buffer.isReleased());
    EXPECT_EQ(buffer.samplesInQueue(), 4 * twentyMs);
  }
}

TEST_F(JitterBufferTest, EveryPollReportsWhatItPlayedFromAPacketInHand) {
  queueRun(1, 2, 1920);
  std::vector<size_t> produced;
  for (int i = 0; i < 6; ++i) produced.push_back(poll(640));
  EXPECT_EQ(produced, std::vector<size_t>(6, 640u)) << "60-ms packets in 20-ms polls";
  EXPECT_EQ(buffer.levels().playedMs(), 6u * 80) << "polls served from the packet in hand count as played";
}

TEST_F(JitterBufferTest, RunningDryRaisesTheLevelsAndStartsBufferingAgain) {
  const size_t mins[] = {800, 800, 1600, 2400};
  const size_t maxes[] = {6400, 6400, 12800, 19200};
  for (int under = 1; under <= 3; ++under) {
    SCOPED_TRACE(under);
    // Enough for the optimal block of (640 + 640 x under) x 2 and the level.
    const size_t packets = (1280 * static_cast<size_t>(under) + 2400) / 160;
    queueRun(static_cast<uint16_t>(under * 1000), packets);
    size_t played = 0;
    while (const size_t n = poll(640)) played += n;
    EXPECT_EQ(played, packets * 160);
    EXPECT_EQ(buffer.levels().underruns(), static_cast<uint64_t>(under));
    EXPECT_FALSE(buffer.isReleased());
    EXPECT_EQ(buffer.levels().min(), mins[under]);
    EXPECT_EQ(buffer.levels().max(), maxes[under]);
  }
}

TEST_F(JitterBufferTest, GapsInTheSequenceCountAsLostAtExtraction) {
  struct Case_t {
    std::vector<uint16_t> sequences;
    uint64_t lost;
  };
  const Case_t cases[] = {{{100, 103}, 2}, {{100, 101}, 0}, {{65535, 0, 2}, 1}, {{7, 8, 9, 20}, 10}};
  for (const Case_t& c : cases) {
    buffer.reset();
    const uint64_t before = buffer.packetsLost();
    for (const uint16_t sequence : c.sequences) queue(sequence, 400);
    buffer.release();
    while (poll(400) > 0) {
    }
    EXPECT_EQ(buffer.packetsLost() - before, c.lost) << c.sequences.front();
  }
}

// A packet that never came plays as its time of silence while the buffer
// plays on; once it ran dry, the silence was that wait, and a jump past what
// the buffer could hold is a renumbering. Mixed, the silence adds nothing.
TEST_F(JitterBufferTest, ALostPacketPlaysAsItsTimeOfSilenceOnlyWhileTheBufferPlaysOn) {
  struct Case_t {
    const char* name;
    uint16_t next;  // after 1, 2, 3
    bool ranDry;    // between 3 and next
    bool mix;
    size_t silence;
  };
  const Case_t cases[] = {
      {"one lost", 5, false, false, 400},
      {"three lost", 7, false, false, 1200},
      {"one lost, mixed", 5, false, true, 400},
      {"a jump past the maximum level", 100, false, false, 0},
      {"lost while it ran dry", 5, true, false, 0},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.reset();
    buffer.levels().resetPlayback();
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) queue(sequence, 400, static_cast<int16_t>(sequence));
    buffer.release();
    EXPECT_EQ(poll(400), 400u);
    EXPECT_EQ(poll(400), 400u);
    if (c.ranDry) {
      EXPECT_EQ(poll(400), 400u);
      EXPECT_EQ(poll(400), 0u);
      EXPECT_FALSE(buffer.isReleased());
    }
    queue(c.next, 400, static_cast<int16_t>(c.next));
    buffer.release();
    std::vector<int16_t> played;
    while (const size_t n = poll(400, c.mix)) played.insert(played.end(), out.begin(), out.begin() + static_cast<long>(n));
    const int16_t quiet = c.mix ? kUntouched : 0;
    const std::vector<int16_t> last(400, static_cast<int16_t>(c.next + (c.mix ? kUntouched : 0)));
    ASSERT_GE(played.size(), 400u);
    EXPECT_EQ(std::vector<int16_t>(played.end() - 400, played.end()), last);
    EXPECT_EQ(static_cast<size_t>(std::count(played.begin(), played.end(), quiet)), c.silence);
    EXPECT_EQ(played.size(), (c.ranDry ? 400u : 800u) + c.silence) << "the silence counts as played";
  }
}

// Run dry while playing on, the buffer plays on at once with the packet after
// a loss that came before its moment (the wait was the lost packets' time, and
// the underrun is withdrawn); one that came later, or a renumbering, waits for
// the level as after any underrun.
TEST_F(JitterBufferTest, AfterRunningDryThePacketAfterALossPlaysOnOnlyBeforeItsMoment) {
  struct Case_t {
    const char* name;
    int dryPolls;  // of 400 samples, the lost packets being 400 each
    uint16_t next;
    size_t silence;  // what the first poll after it plays as silence; 0: it buffers
  };
  const Case_t cases[] = {
      {"two lost, one poll dry", 1, 6, 400},
      {"two lost, as long dry as their time", 2, 6, 0},
      {"a renumbering", 1, 3000, 0},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.reset();
    buffer.levels().resetPlayback();
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) queue(sequence, 400, static_cast<int16_t>(sequence));
    buffer.release();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(400), 400u);
    for (int i = 0; i < c.dryPolls; ++i) EXPECT_EQ(poll(400), 0u);
    EXPECT_EQ(buffer.levels().underruns(), 1u);
    queue(c.next, 400, static_cast<int16_t>(c.next));
    const size_t produced = poll(400);
    if (c.silence > 0) {
      EXPECT_EQ(produced, 400u);
      EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + static_cast<long>(c.silence)),
                std::vector<int16_t>(c.silence, 0));
      EXPECT_EQ(buffer.levels().underruns(), 0u) << "withdrawn";
      EXPECT_EQ(poll(400), 400u);
      EXPECT_EQ(out, std::vector<int16_t>(400, static_cast<int16_t>(c.next))) << "then the packet, at its moment";
    } else {
      EXPECT_EQ(produced, 0u) << "buffering";
      EXPECT_EQ(buffer.levels().underruns(), 1u);
    }
  }
}

TEST_F(JitterBufferTest, VolumeSilenceAndMuteShapeWhatReachesTheOutput) {
  struct Case_t {
    const char* name;
    JitterBuffer::PlayStyle_t style;
    bool mix;
    size_t produced;
    int16_t written;  // every sample of the block afterwards
  };
  // Mixing adds to the untouched 12345; the packets hold 1000.
  const Case_t cases[] = {
      {"as received", {false, false, 100}, false, 640, 1000},
      {"half volume", {false, false, 50}, false, 640, 500},
      {"half volume mixed", {false, false, 50}, true, 640, kUntouched + 500},
      {"mixed", {false, false, 100}, true, 640, kUntouched + 1000},
      {"specializer-muted", {false, true, 100}, false, 640, 0},
      {"specializer-muted mixed", {false, true, 100}, true, 640, kUntouched},
      {"silenced", {true, false, 50}, false, 0, kUntouched},
      {"silenced mixed", {true, false, 100}, true, 0, kUntouched},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.reset();
    queueRun(1, 6, 320);  // straddles packets: each poll takes from two
    buffer.release();
    const size_t before = buffer.samplesInQueue();
    EXPECT_EQ(poll(640, c.mix, c.style), c.produced);
    EXPECT_EQ(out, std::vector<int16_t>(640, c.written));
    EXPECT_EQ(buffer.samplesInQueue(), before - 640) << "polling consumes the audio whatever is played";
  }
}

TEST_F(JitterBufferTest, AnEndOfTransmissionReportsOnceWhenNothingIsLeftToPlay) {
  queueRun(1, 3, 1000);
  buffer.release();
  buffer.setNotifyWhenDrained(true);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(poll(640), 640u);
  EXPECT_EQ(buffer.queuedPackets(), 0u);
  EXPECT_EQ(drainedReports, 0) << "the last packet is still playing";
  EXPECT_EQ(poll(640), 440u);
  EXPECT_EQ(drainedReports, 1);
  poll(640);
  poll(640);
  EXPECT_EQ(drainedReports, 1);
  EXPECT_FALSE(buffer.notifyWhenDrained());
}

TEST_F(JitterBufferTest, AQueueHoldingTheMaximumTimeTakesNoMore) {
  profile.jitterMaxMs = 100;
  const size_t level = buffer.levels().samplesOfMs(profile.jitterMaxMs);
  uint16_t sequence = 1;
  while (buffer.samplesInQueue() < level) {
    queue(sequence++, 300);
  }
  EXPECT_LT(buffer.samplesInQueue(), level + 300) << "the packet that reached the level was the last one taken";
  RtpPacket* refused = pool.allocate();
  const std::vector<int16_t> pcm(300, 1);
  refused->loadPcm(pcm.data(), pcm.size());
  EXPECT_EQ(buffer.insert({refused, 0, sequence, sequence * 160u}), JitterQueue::irFull);
  refused->release();

  // Once played down below the level, the queue takes packets again.
  buffer.release();
  poll(600);
  queue(static_cast<uint16_t>(sequence + 1), 300);
}

TEST_F(JitterBufferTest, APollOfNothingProducesNothing) {
  queueRun(1, 20);
  buffer.release();
  EXPECT_EQ(poll(0), 0u);
  EXPECT_EQ(buffer.samplesInQueue(), 3200u);
}

}  // namespace
