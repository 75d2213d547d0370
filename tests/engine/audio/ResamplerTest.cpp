/*
 * Checks that the resampler converts rate and channel count without losing length, pitch or stream
 * state. Synthetic tones go through it block by block, and the output is judged by sample counts,
 * by its strongest frequency or against a second resampler given the same input. One converter
 * carries state from block to block, so tests of the steady state first feed it past its delay,
 * and tests that compare two outputs use separate instances. Buffers filled with a marker value,
 * or sized exactly to the capacity, show writes that should not happen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/audio/Resampler.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"

namespace {

using AudioUtils::Resampler;

struct Format_t {
  int inRate, inChannels, outRate, outChannels;
};

// Gives a trace label such as "8000x1->16000x2".
std::string describe(const Format_t& f) {
  return std::to_string(f.inRate) + "x" + std::to_string(f.inChannels) + "->" + std::to_string(f.outRate) + "x" +
         std::to_string(f.outChannels);
}

// Feeds `blocks` 20 ms blocks of a 1 kHz tone and returns every sample out,
// with the count of each block.
std::vector<int16_t> convertTone(Resampler& resampler, const Format_t& f, int blocks, std::vector<size_t>* counts) {
  const size_t frames = static_cast<size_t>(f.inRate / 50);
  std::vector<int16_t> all, out(8192);
  for (int b = 0; b < blocks; ++b) {
    // The last argument is the start frame, so the tone runs on across blocks; a jump in phase at
    // every block would blur its frequency.
    const auto in = AudioSignals::tone(1000.0, f.inRate, f.inChannels, frames, 12000.0, frames * b);
    const size_t written = resampler.process(in.data(), in.size(), out.data(), out.size());
    counts->push_back(written);
    all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(written));
  }
  return all;
}

TEST(Resampler, RateChangesKeepLengthAndToneFrequency) {
  // Covers raising and lowering the rate, each with the channels kept and with them changed.
  const Format_t formats[] = {
      {8000, 1, 16000, 1},  {16000, 1, 8000, 1},  {8000, 2, 16000, 2},  {16000, 2, 8000, 2},
      {8000, 1, 16000, 2},  {16000, 2, 8000, 1},  {16000, 1, 48000, 2}, {48000, 2, 16000, 1},
  };
  for (const Format_t& f : formats) {
    SCOPED_TRACE(describe(f));
    Resampler resampler(f.inRate, f.inChannels, f.outRate, f.outChannels);
    ASSERT_TRUE(resampler.isUsable());
    constexpr int kBlocks = 50;  // one second
    std::vector<size_t> counts;
    const auto out = convertTone(resampler, f, kBlocks, &counts);

    // Once the converter's delay has passed, each block brings its length.
    const size_t perBlock = static_cast<size_t>(f.outRate / 50 * f.outChannels);
    for (int b = kBlocks / 2; b < kBlocks; ++b) {
      // A block may be up to two frames off, as the converter need not finish on a block boundary.
      // From 16 kHz mono to 48 kHz stereo that is 1920 samples, give or take 4.
      EXPECT_NEAR(static_cast<double>(counts[b]), static_cast<double>(perBlock), 2.0 * f.outChannels) << b;
    }
    // In all, a second in gives a second out, less the converter's delay.
    const size_t second = static_cast<size_t>(f.outRate * f.outChannels);
    EXPECT_LE(out.size(), second);
    // The delay may cost up to a twentieth: 91200 of 96000 samples are enough at 48 kHz stereo.
    EXPECT_GE(out.size(), second - second / 20);

    const auto left = AudioSignals::channel(out, f.outChannels, 0);
    if (f.outChannels == 2) {
      // Both output channels come from the same tone, so they must be identical and checking the
      // frequency of one is enough.
      EXPECT_EQ(left, AudioSignals::channel(out, 2, 1));
    }
    // Only the second half is measured, so the converter's start-up can't affect the result.
    const std::vector<int16_t> settled(left.begin() + static_cast<long>(left.size() / 2), left.end());
    EXPECT_EQ(AudioSignals::dominantFrequency(settled, f.outRate, 200.0, 3800.0, 50.0), 1000.0);
  }
}

TEST(Resampler, EqualRatesChangeOnlyTheChannels) {
  struct Case_t {
    int inChannels, outChannels;
    std::vector<int16_t> in, expected;
  };
  // A pair becomes its average, cut toward zero: (100 + 300) / 2 = 200, and (-5 - 6) / 2 = -5.5
  // becomes -5. With equal formats nothing is written and zero returned, so a caller has to go on
  // using its own input.
  const Case_t cases[] = {
      {2, 1, {100, 300, -5, -6}, {200, -5}},
      {2, 1, {100, 300, -5}, {200}},  // a lone trailing sample has no pair
      {1, 2, {7, 8}, {7, 7, 8, 8}},
      {1, 1, {7, 8}, {}},
      {2, 2, {7, 8}, {}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.inChannels) + "->" + std::to_string(c.outChannels));
    Resampler separate(16000, c.inChannels, 16000, c.outChannels);
    std::vector<int16_t> out(16, 0);
    const size_t written = separate.process(c.in.data(), c.in.size(), out.data(), out.size());
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + static_cast<long>(written)), c.expected);

    // The same in place, as decoders convert.
    Resampler inPlace(16000, c.inChannels, 16000, c.outChannels);
    // Larger than the input because mono to stereo doubles it. In place this is the delicate
    // direction: written from the front, the pair 7, 7 would overwrite the 8 before it was read.
    std::vector<int16_t> buffer(16, 0);
    std::copy(c.in.begin(), c.in.end(), buffer.begin());
    const size_t again = inPlace.process(buffer.data(), c.in.size(), buffer.data(), buffer.size());
    EXPECT_EQ(std::vector<int16_t>(buffer.begin(), buffer.begin() + static_cast<long>(again)), c.expected);
  }
}

TEST(Resampler, NoPathWritesPastTheCapacity) {
  const Format_t paths[] = {
      {16000, 1, 48000, 2}, {48000, 2, 16000, 1}, {8000, 1, 16000, 1},
      {16000, 2, 8000, 2},  {16000, 1, 16000, 2}, {16000, 2, 16000, 1},
  };
  for (const Format_t& f : paths) {
    // Warm the converter past its delay, so a block yields its full length.
    Resampler resampler(f.inRate, f.inChannels, f.outRate, f.outChannels);
    std::vector<size_t> counts;
    convertTone(resampler, f, 10, &counts);
    // The steady length of a block in this format, from which the capacities below are derived.
    const size_t full = counts.back();
    ASSERT_GT(full, 4u) << describe(f);

    // A capacity of 1 is less than one stereo frame, so those paths must write nothing; the values
    // around the full length test the edge between a cut and a complete block.
    for (const size_t capacity : {size_t{1}, size_t{2}, size_t{3}, full / 2 + 1, full - 1, full, full + 7}) {
      SCOPED_TRACE(describe(f) + " capacity " + std::to_string(capacity));
      const size_t frames = static_cast<size_t>(f.inRate / 50);
      const auto in = AudioSignals::tone(1000.0, f.inRate, f.inChannels, frames, 12000.0, frames * 10);
      // Exactly the capacity on the heap: a write past it trips ASan.
      std::vector<int16_t> out(capacity);
      const size_t written = resampler.process(in.data(), in.size(), out.data(), capacity);
      EXPECT_LE(written, capacity);
      // A cut must never separate the left sample from its right one.
      EXPECT_EQ(written % static_cast<size_t>(f.outChannels), 0u);
      // A cut keeps whole frames up to the capacity; a block's own length
      // may differ from the last one's by a frame.
      const size_t channels = static_cast<size_t>(f.outChannels);
      const size_t wholeFrames = capacity / channels * channels;
      // More than two frames below the full length the cut is certain, so the count is exact:
      // capacity 3 gives 2 samples in stereo and 3 in mono. Closer to it, the block itself may be
      // shorter, so two frames are allowed: with 1920 full and a capacity of 1919, at least 1914
      // are needed.
      if (capacity + 2 * channels < full) {
        EXPECT_EQ(written, wholeFrames);
      } else {
        EXPECT_GE(written + 2 * channels, std::min(wholeFrames, full));
      }
    }
  }
}

TEST(Resampler, ChunkedConversionMatchesOneBlock) {
  const int rate = 16000;
  const auto signal = AudioSignals::tone(700.0, rate, 1, 8000, 9000.0);
  std::vector<int16_t> whole(40000);
  Resampler oneShot(rate, 1, 48000, 1);
  // The conversion runs before the resize, so it still sees room for all 40000 samples; afterwards
  // the vector holds just what was written.
  whole.resize(oneShot.process(signal.data(), signal.size(), whole.data(), whole.size()));

  Resampler chunked(rate, 1, 48000, 1);
  std::vector<int16_t> pieces, out(8192);
  // Uneven sizes, down to a single sample, put the block boundaries at changing positions in the
  // converter's state.
  const size_t sizes[] = {160, 37, 1, 500, 321, 160};
  for (size_t offset = 0, i = 0; offset < signal.size(); ++i) {
    // The last piece is shortened to what is left of the signal.
    const size_t n = std::min(sizes[i % 6], signal.size() - offset);
    const size_t written = chunked.process(signal.data() + offset, n, out.data(), out.size());
    pieces.insert(pieces.end(), out.begin(), out.begin() + static_cast<long>(written));
    offset += n;
  }
  const size_t common = std::min(whole.size(), pieces.size());
  // The two may end differently, but the chunked output must be less than 64 samples short, so the
  // comparison covers nearly all of the signal.
  ASSERT_GT(common, whole.size() - 64);
  int worst = 0;
  for (size_t i = 0; i < common; ++i) {
    worst = std::max(worst, std::abs(whole[i] - pieces[i]));
  }
  // Small rounding differences are allowed; a click at a chunk boundary would be far larger.
  EXPECT_LE(worst, 2);
}

TEST(Resampler, RateChangeInPlaceMatchesSeparateBuffers) {
  const auto in = AudioSignals::tone(440.0, 8000, 1, 160, 10000.0);
  Resampler separate(8000, 1, 16000, 2), inPlace(8000, 1, 16000, 2);
  std::vector<int16_t> expected(2048), buffer(2048);
  for (int block = 0; block < 4; ++block) {
    // The conversion overwrites its own input, so the block is copied in again each time. 160 mono
    // samples grow to about 640, which is why the buffer is far larger than the input.
    std::copy(in.begin(), in.end(), buffer.begin());
    const size_t a = separate.process(in.data(), in.size(), expected.data(), expected.size());
    const size_t b = inPlace.process(buffer.data(), in.size(), buffer.data(), buffer.size());
    // Several blocks are compared because the state carried between them must also be the same in
    // place.
    ASSERT_EQ(a, b);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + static_cast<long>(a), buffer.begin()));
  }
}

// A restarted resampler holds nothing of the stream before: its output is a
// new resampler's, sample for sample, with no tail of the earlier audio.
TEST(Resampler, RestartConvertsAsANewResampler) {
  // The earlier tone differs in pitch and level from the later one, so any remainder of it would
  // show in the comparison.
  const auto earlier = AudioSignals::tone(1000.0, 8000, 1, 800, 12000.0);
  const auto later = AudioSignals::tone(300.0, 8000, 1, 160, 6000.0);
  Resampler used(8000, 1, 16000, 2), fresh(8000, 1, 16000, 2);
  std::vector<int16_t> out(4096), expected(4096);
  used.process(earlier.data(), earlier.size(), out.data(), out.size());
  used.restart();
  for (int block = 0; block < 3; ++block) {
    const size_t a = fresh.process(later.data(), later.size(), expected.data(), expected.size());
    const size_t b = used.process(later.data(), later.size(), out.data(), out.size());
    // Equal counts from the first block on show that the restarted converter also has a new one's
    // delay.
    ASSERT_EQ(a, b) << "block " << block;
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + static_cast<long>(a), out.begin())) << "block " << block;
  }
}

TEST(Resampler, BadInputReturnsZeroAndWritesNothing) {
  Resampler resampler(16000, 2, 8000, 1);
  const std::vector<int16_t> in(640, 1000);
  std::vector<int16_t> out(640, 77);
  EXPECT_EQ(resampler.process(nullptr, in.size(), out.data(), out.size()), 0u);
  EXPECT_EQ(resampler.process(in.data(), in.size(), nullptr, out.size()), 0u);
  EXPECT_EQ(resampler.process(in.data(), 0, out.data(), out.size()), 0u);
  EXPECT_EQ(resampler.process(in.data(), in.size(), out.data(), 0), 0u);
  EXPECT_EQ(resampler.process(in.data(), 1, out.data(), out.size()), 0u);  // half a stereo frame
  // Checked after all five calls, so one write by any of them would be found.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 77; }));
}

TEST(Resampler, UnsupportedFormatsConvertNothingAndLogOnce) {
  // In order: three input channels, no output channels, a rate of zero, a negative rate, and a
  // ratio of 300, which is refused although each number is positive.
  const Format_t formats[] = {{16000, 3, 8000, 1}, {16000, 1, 8000, 0}, {0, 1, 8000, 1},
                              {16000, 1, -8000, 1}, {8000, 1, 8000 * 300, 1}};
  for (const Format_t& f : formats) {
    SCOPED_TRACE(describe(f));
    CapturingLogger logger;
    ScopedLogger installed(&logger);
    Resampler resampler(f.inRate, f.inChannels, f.outRate, f.outChannels);
    EXPECT_FALSE(resampler.isUsable());
    const std::vector<int16_t> in(960, 1000);
    std::vector<int16_t> out(4096, 77);
    EXPECT_EQ(resampler.process(in.data(), in.size(), out.data(), out.size()), 0u);
    // The second call must fail as quietly as it does harmlessly: one log line covers construction
    // and both calls. The logger is new for each format, so the count belongs to this resampler
    // alone.
    EXPECT_EQ(resampler.process(in.data(), in.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(out[0], 77);
    EXPECT_EQ(logger.count(ILogger::error, Resampler::kLogTag, "cannot convert"), 1u);
  }
}

}  // namespace
