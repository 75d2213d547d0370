/*
 * Exercises the echo canceller through its public calls: initialize first, then bufferFarEnd for
 * the speaker's samples and process for the microphone's. What the latest process call produced is
 * read back through getSampleCount and getSamples. Audio that does not fill a frame waits inside
 * the object, so the result of one call depends on the calls before it.
 */
#include "engine/audio/SpeexAec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "shared/memory/ReferenceHandle.h"

namespace {

using AudioUtils::SpeexAec;

// Mean square of the samples. The cast makes the multiplication run in double, so the sum cannot
// overflow an integer; an empty block gives 0 instead of a division by zero.
double powerOf(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return count ? sum / static_cast<double>(count) : 0;
}

TEST(SpeexAec, InitialisesForMonoOnly) {
  struct Case {
    int rate;
    int channels;
    bool made;
  };
  const Case cases[] = {{8000, 1, true}, {16000, 1, true}, {16000, 2, false}, {0, 1, false}};
  for (const Case& c : cases) {
    const ReferenceHandle<SpeexAec> aec(new SpeexAec());
    EXPECT_EQ(aec->initialize(c.rate, c.channels, false, SpeexAec::amDefault), c.made) << c.rate << "/" << c.channels;
    const int16_t block[160] = {};
    // A failed initialize must leave process refusing blocks, so both calls share one expected
    // result.
    EXPECT_EQ(aec->process(block, nullptr, 160), c.made);
  }
}

// Whole frames come out in order; a remainder waits for the next block.
TEST(SpeexAec, NearEndFramesComeOutWholeAndInOrder) {
  const ReferenceHandle<SpeexAec> aec(new SpeexAec());
  ASSERT_TRUE(aec->initialize(16000, 1, false, SpeexAec::amDefault));
  std::vector<int16_t> nearEnd(400, 0);
  ASSERT_TRUE(aec->process(nearEnd.data(), nullptr, 100));
  EXPECT_EQ(aec->getSampleCount(), 0u) << "under one frame";
  ASSERT_TRUE(aec->process(nearEnd.data(), nullptr, 300));
  EXPECT_EQ(aec->getSampleCount(), 320u) << "400 samples make two frames";
  ASSERT_TRUE(aec->process(nearEnd.data(), nullptr, 80));
  // The count covers the latest call only: 100 + 300 gave 320 and left 80, and 80 + 80 now gives
  // 160, not a running total of 480.
  EXPECT_EQ(aec->getSampleCount(), 160u) << "the 80 left and 80 more";
}

// The speaker's signal picked up by the microphone is cancelled once the
// filter has learnt the echo: the residual is far below what came in.
TEST(SpeexAec, AnEchoOfTheFarEndIsCancelled) {
  const ReferenceHandle<SpeexAec> aec(new SpeexAec());
  ASSERT_TRUE(aec->initialize(16000, 1, false, SpeexAec::amDefault));
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-8000, 8000);
  std::vector<int16_t> farEnd(320);
  std::vector<int16_t> nearEnd(320);
  double inPower = 0;
  double outPower = 0;
  for (int block = 0; block < 300; ++block) {  // 6 s of 20 ms blocks
    for (size_t i = 0; i < farEnd.size(); ++i) {
      farEnd[i] = static_cast<int16_t>(noise(random));
      nearEnd[i] = static_cast<int16_t>(farEnd[i] / 2);  // an attenuated echo, no delay
    }
    // The far end goes in before the microphone block that holds its echo, so the canceller has
    // the reference when it processes that block.
    aec->bufferFarEnd(farEnd.data(), farEnd.size());
    ASSERT_TRUE(aec->process(nearEnd.data(), nullptr, nearEnd.size()));
    ASSERT_EQ(aec->getSampleCount(), nearEnd.size());
    // The first 250 blocks (5 s) are left for adaptation; only the last second is measured.
    if (block >= 250) {
      inPower += powerOf(nearEnd.data(), nearEnd.size());
      outPower += powerOf(aec->getSamples(), aec->getSampleCount());
    }
  }
  EXPECT_LT(outPower, inPower / 10) << "at least 10 dB of the echo taken out";
}

TEST(SpeexAec, AChangeOfInputActivityForgetsWhatWaited) {
  const ReferenceHandle<SpeexAec> aec(new SpeexAec());
  ASSERT_TRUE(aec->initialize(8000, 1, false, SpeexAec::amDefault));
  std::vector<int16_t> block(100, 5);
  ASSERT_TRUE(aec->process(block.data(), block.data(), block.size()));
  aec->setInputActive(true);
  EXPECT_TRUE(aec->getInputActive());
  ASSERT_TRUE(aec->process(block.data(), nullptr, 100));
  // Had the first 100 samples been kept, 200 would be waiting, enough for a 160-sample frame.
  EXPECT_EQ(aec->getSampleCount(), 0u) << "the earlier remainder went with the reset";
  aec->cleanup();
  EXPECT_FALSE(aec->process(block.data(), nullptr, 100));
}

}  // namespace
