/*
 * Checks the arithmetic on 16-bit and float samples: gain, volume, mixing, noise, buffer sizes,
 * channel layout and frame statistics, plus a denoiser that leaves its input alone. The tests
 * share no state, and several walk a table of literal inputs and results. Two rules recur: 16-bit
 * results stop at the limits of the type instead of wrapping, and fractions are dropped toward
 * zero. Lengths need care, because some functions count frames and others count samples over both
 * channels. Extra samples behind several buffers reveal a write past the requested length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/audio/AudioUtils.h"
#include "engine/audio/Denoiser.h"
#include "engine/audio/PcmMeasures.h"

namespace {

TEST(AudioUtils, GainSaturatesAndTruncatesTowardZero) {
  struct Case_t {
    int gain;
    int16_t in, expected;
  };
  // Gain is a percentage change, so the factor is (100 + gain) / 100. 30000 at +50 would be 45000
  // and stops at 32767, and 16384 at +100 would be 32768, just one too many. 101 at -50 is 50.5
  // and gives 50, while -101 gives -50, not -51.
  const Case_t cases[] = {
      {50, 30000, 32767}, {50, -30000, -32768}, {-50, 101, 50}, {-50, -101, -50},
      {0, 12345, 12345},  {100, 16384, 32767},  {-100, 500, 0}, {25, 1000, 1250},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE("gain " + std::to_string(c.gain) + " on " + std::to_string(c.in));
    int16_t sample = c.in;
    AudioUtils::applyGain(&sample, 1, 1, c.gain);
    EXPECT_EQ(sample, c.expected);
  }
  // count x channels samples, and no more.
  std::vector<int16_t> block(5, 1000);
  AudioUtils::applyGain(block.data(), 2, 2, 100);
  EXPECT_EQ(block, (std::vector<int16_t>{2000, 2000, 2000, 2000, 1000}));
  // Passes if the null buffer is left alone despite the nonzero counts.
  AudioUtils::applyGain(nullptr, 2, 2, 100);
}

TEST(AudioUtils, Volume) {
  struct Case_t {
    const char* name;
    int channels;
    size_t frames;
    int left, right;
    std::vector<int16_t> in, expected;
  };
  // Volumes are percentages of the sample, and the length is in frames, so the 9 behind two stereo
  // frames survives. Mono uses the mean of both volumes: 50 and 100 give 75, which turns 7 into
  // 5.25 and then 5. That mean is itself a whole number: 50 and 51 give 50, so 1000 becomes 500
  // and not 505.
  const Case_t cases[] = {
      {"silence", 2, 2, 0, 0, {100, -100, 300, 7, 9}, {0, 0, 0, 0, 9}},
      {"unity", 2, 2, 100, 100, {100, -100, 300, 7}, {100, -100, 300, 7}},
      {"stereo halves only the left", 2, 2, 50, 100, {100, -100, 301, 7}, {50, -100, 150, 7}},
      {"stereo saturates", 2, 2, 100, 300, {100, 20000, 1, -20000}, {100, 32767, 1, -32768}},
      {"mono by the mean", 1, 3, 50, 100, {100, -100, 7}, {75, -75, 5}},
      {"mono mean truncates", 1, 1, 50, 51, {1000, 3}, {500, 3}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> samples = c.in;
    AudioUtils::applyVolume(samples.data(), c.frames, c.channels, c.left, c.right);
    EXPECT_EQ(samples, c.expected);
  }
  AudioUtils::applyVolume(nullptr, 4, 2, 0, 0);
}

TEST(AudioUtils, MixingSaturatesInsteadOfWrapping) {
  const std::vector<int16_t> source{20000, -20000, 100, 32767, -1};
  // The first two sums, 40000 and -40000, stop at the limits. 32767 + -1 = 32766 shows that a sum
  // within range is not touched, even next to the limit.
  const std::vector<int16_t> expected{32767, -32768, 50, 32766, 9};
  // Both functions must give identical results for the same flat run of samples, so one body tests
  // them through a pointer.
  for (auto mix : {&AudioUtils::mixAudio, &AudioUtils::mixMonoAudio}) {
    std::vector<int16_t> destination{20000, -20000, -50, -1, 10, 555};
    mix(source.data(), destination.data(), source.size());
    EXPECT_EQ(std::vector<int16_t>(destination.begin(), destination.end() - 1), expected);
    // The destination is one sample longer than the source, and this last one lies beyond the
    // count.
    EXPECT_EQ(destination.back(), 555);
    mix(nullptr, destination.data(), 3);
    mix(source.data(), nullptr, 3);
  }
}

TEST(AudioUtils, WhiteNoiseIsQuietAndWritesOnlyCount) {
  std::vector<int16_t> samples(12, 999);
  AudioUtils::createWhiteNoise(samples.data(), 10, 2);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 10, [](int16_t s) { return s >= -65 && s <= 65; }));
  EXPECT_EQ(samples[10], 999);
  EXPECT_EQ(samples[11], 999);

  std::vector<int16_t> untouched(4, 999);
  // A zero level and a zero count each have to leave the buffer as it was, not fill it with zeros.
  AudioUtils::createWhiteNoise(untouched.data(), 4, 0);
  AudioUtils::createWhiteNoise(untouched.data(), 0, 2);
  EXPECT_EQ(untouched, std::vector<int16_t>(4, 999));

  // Both signs show up over a longer run.
  std::vector<int16_t> many(4000);
  AudioUtils::createWhiteNoise(many.data(), many.size(), 1);
  // The noise is random, so the long run matters: among only a few samples, none might pass 30 on
  // one of the sides.
  EXPECT_LT(*std::min_element(many.begin(), many.end()), -30);
  EXPECT_GT(*std::max_element(many.begin(), many.end()), 30);
}

TEST(AudioUtils, BufferSamplesCount) {
  EXPECT_EQ(AudioUtils::getBufferSamplesCountFor(16000, 2, 50), 1600u);
  // The multiplication has to come before the division: 44100 * 50 / 1000 is 2205 frames, or 4410
  // samples. Taking 44 whole frames per millisecond first would give only 4400.
  EXPECT_EQ(AudioUtils::getBufferSamplesCountFor(44100, 2, 50), 4410u);
  EXPECT_EQ(AudioUtils::getBufferSamplesCountFor(8000, 1, 20), 160u);
  EXPECT_EQ(AudioUtils::getBufferSamplesCountFor(11025, 1, 10), 110u);
  EXPECT_EQ(AudioUtils::getBufferSamplesCountFor(0, 2, 50), 0u);
  EXPECT_EQ(AudioUtils::getBufferSamplesCountFor(16000, 0, 50), 0u);
}

TEST(AudioUtils, BufferMsIsTheInverseTruncated) {
  struct Case {
    int rate;
    int channels;
    size_t samples;
    size_t ms;
  };
  // 1599 samples are just short of 50 ms and count as 49. The truncation also means a round trip
  // can lose a millisecond: 10 ms at 11025 Hz is 110 samples, which come back as 9. A zero rate or
  // channel count yields 0 instead of a division by zero.
  const Case cases[] = {
      {16000, 2, 1600, 50}, {16000, 2, 1599, 49}, {8000, 1, 160, 20}, {44100, 2, 4410, 50},
      {11025, 1, 110, 9},   {48000, 2, 0, 0},     {0, 2, 100, 0},     {16000, 0, 100, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioUtils::getBufferMsFor(c.rate, c.channels, c.samples), c.ms)
        << c.rate << " Hz x " << c.channels << ", " << c.samples << " samples";
  }
}

TEST(AudioUtils, StereoAndMonoConversions) {
  // The pairs are picked for their means: -5 and -6 give -5.5, cut to -5, and -32768 and -32767
  // give -32767.5, cut to -32767. The last two pairs have sums that do not fit in 16 bits.
  const std::vector<int16_t> stereo{100, 300, -5, -6, 32767, 32767, -32768, -32767};
  std::vector<int16_t> left(4);
  std::vector<int16_t> right(4);
  AudioUtils::splitStereo(stereo.data(), stereo.size(), left.data(), right.data());
  EXPECT_EQ(left, (std::vector<int16_t>{100, -5, 32767, -32768}));
  EXPECT_EQ(right, (std::vector<int16_t>{300, -6, 32767, -32767}));

  std::vector<int16_t> joined(8);
  // Takes the length of one channel, 4, whereas splitStereo() above takes the 8 samples of both.
  AudioUtils::createStereo(left.data(), right.data(), 4, joined.data());
  EXPECT_EQ(joined, stereo);

  // The mean of each pair toward zero, in place and into another buffer,
  // without overflow at the extremes.
  const std::vector<int16_t> mono{200, -5, 32767, -32767};
  std::vector<int16_t> out(4);
  AudioUtils::deflateToMono(stereo.data(), stereo.size(), out.data());
  EXPECT_EQ(out, mono);
  std::vector<int16_t> inPlace = stereo;
  // In place, the means fill the first half of the buffer. The vector keeps its size, so a caller
  // must go on with half the length.
  AudioUtils::deflateToMono(inPlace.data(), inPlace.size());
  EXPECT_EQ(std::vector<int16_t>(inPlace.begin(), inPlace.begin() + 4), mono);

  std::vector<float> floats{1.0f, 2.0f, -3.0f, 4.0f};
  std::vector<float> floatsOut(2);
  AudioUtils::deflateToMono(floats.data(), floats.size(), floatsOut.data());
  EXPECT_EQ(floatsOut, (std::vector<float>{1.5f, 0.5f}));
  AudioUtils::deflateToMono(floats.data(), floats.size());
  EXPECT_EQ(floats[0], 1.5f);
  EXPECT_EQ(floats[1], 0.5f);

  // From the end, so that the first samples are not overwritten early.
  std::vector<int16_t> grown{7, 8, 9, 0, 0, 0};
  AudioUtils::inflateToStereo(grown.data(), 3);
  EXPECT_EQ(grown, (std::vector<int16_t>{7, 7, 8, 8, 9, 9}));
  std::vector<float> grownFloats{0.5f, -1.0f, 0, 0};
  AudioUtils::inflateToStereo(grownFloats.data(), 2);
  EXPECT_EQ(grownFloats, (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f}));

  std::vector<int16_t> mixed{20000, -20000, 1, 2};
  // The length is 2 frames, so 4 samples are mixed. The temporary source vector lives until the
  // end of this statement, long enough for the call.
  AudioUtils::mixStereoAudio(std::vector<int16_t>{20000, -20000, 1, 2}.data(), mixed.data(), 2);
  EXPECT_EQ(mixed, (std::vector<int16_t>{32767, -32768, 2, 4}));
}

TEST(AudioUtils, FrameDataAndWindowedPower) {
  const std::vector<int16_t> block{-100, 50, 3000, -16384};
  AudioUtils::FrameData frame;
  frame.calculate(block.data(), block.size());
  EXPECT_EQ(frame.samples, block.data());
  EXPECT_EQ(frame.count, 4u);
  EXPECT_EQ(frame.largest, 3000);
  EXPECT_EQ(frame.smallest, -16384);
  // The mean keeps the signs: -13434 / 4 = -3358.5. The peak is the largest magnitude, here taken
  // from the negative side, and 16384 / 32767 is about half of full scale, or -6.02 dB.
  EXPECT_DOUBLE_EQ(frame.mean, (-100 + 50 + 3000 - 16384) / 4.0);
  EXPECT_DOUBLE_EQ(frame.peak, 16384 / 32767.0);
  EXPECT_NEAR(frame.peakDb, -6.02, 0.01);
  const std::vector<int16_t> silence(8, 0);
  frame.calculate(silence.data(), silence.size());
  EXPECT_EQ(frame.peak, 0.0);
  // Silence has a peak of 0, whose logarithm is minus infinity, so users of peakDb must be ready
  // for a value that is not finite.
  EXPECT_TRUE(std::isinf(frame.peakDb) && frame.peakDb < 0);

  AudioUtils::WindowedPcmPower power(160);
  power.feed(block.data(), block.size());
  double value = 1;
  // A false return leaves the caller's variable as it was, so the result has to be checked before
  // the value is used.
  EXPECT_FALSE(power.get(&value));
  EXPECT_EQ(value, 1) << "nothing is measured";
}

TEST(AudioUtils, DenoiserPassesThrough) {
  std::vector<int16_t> samples{1, -2, 3};
  AudioUtils::Denoiser denoiser;
  EXPECT_EQ(denoiser.process(samples.data(), samples.size()), 0);
  EXPECT_EQ(samples, (std::vector<int16_t>{1, -2, 3}));
}

}  // namespace
