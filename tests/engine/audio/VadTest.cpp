/*
 * Checks voice detection at two levels: the thin Fvad detector, which answers for one frame of a
 * permitted length, and Vad, which judges a whole block and keeps a talking flag. Vad reads time
 * from a clock handed to it, so the tests move a ManualClock by hand instead of sleeping. The
 * result of process concerns the current block, while inVoice stays true for a hang time after the
 * voice has gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio/Fvad.h"
#include "engine/audio/Vad.h"
#include "support/AudioSignals.h"

namespace {

using AudioUtils::Vad;

TEST(Fvad, SpeaksLibfvadsModel) {
  auto detector = AudioUtils::Fvad::create();
  ASSERT_TRUE(detector);
  EXPECT_EQ(detector->setMode(3), 0);
  EXPECT_EQ(detector->setMode(4), -1);
  // The refused rate must leave the detector at its initial 8000 Hz, because the frame lengths
  // below are judged at that rate.
  EXPECT_EQ(detector->setSampleRate(44100), -1);
  const std::vector<int16_t> silence(480, 0);
  // A new detector runs at 8000 Hz: 10, 20 and 30 ms frames.
  for (const size_t length : {80u, 160u, 240u}) {
    EXPECT_EQ(detector->process(silence.data(), length), 0) << length;
  }
  // At 8000 Hz, 100 samples are 12.5 ms and 320 are 40 ms; neither is a permitted frame length.
  EXPECT_EQ(detector->process(silence.data(), 100), -1);
  EXPECT_EQ(detector->process(silence.data(), 320), -1);
  EXPECT_EQ(detector->process(nullptr, 160), -1);
  // The rate survives a reset: 320 samples stay a valid 20 ms at 16 kHz.
  EXPECT_EQ(detector->setSampleRate(16000), 0);
  detector->reset();
  EXPECT_EQ(detector->process(silence.data(), 320), 0);
  // 240 samples were a valid 30 ms at 8000 Hz but are 15 ms at 16 kHz, so the refusal shows that
  // the new rate is the one in force.
  EXPECT_EQ(detector->process(silence.data(), 240), -1);
}

TEST(Vad, TellsSpeechFromSilence) {
  struct Case_t {
    int rate, channels;
    Vad::AggressiveMode_t mode;
  };
  const Case_t cases[] = {
      {8000, 1, ConfigurationObjects::Vad::vamQuality},
      {16000, 1, ConfigurationObjects::Vad::vamQuality},
      {16000, 1, ConfigurationObjects::Vad::vamVeryAggressive},
      {16000, 2, ConfigurationObjects::Vad::vamAggressive},  // interleaved, judged as mono
      {8000, 2, ConfigurationObjects::Vad::vamLowBitrate},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, mode " +
                 std::to_string(c.mode));
    const size_t frames = static_cast<size_t>(c.rate / 50);  // 20 ms blocks
    ManualClock clock;
    Vad silent(clock);
    silent.initialize(c.rate, c.mode);
    // The vector holds interleaved samples: 16 kHz stereo gives 320 frames x 2 = 640. Vad is told
    // the rate but not the channel count.
    const std::vector<int16_t> silence(frames * static_cast<size_t>(c.channels), 0);
    for (int block = 0; block < 10; ++block) {
      EXPECT_EQ(silent.process(silence.data(), silence.size()), Vad::vrNoVoice);
    }
    EXPECT_FALSE(silent.inVoice());

    Vad speaking(clock);
    speaking.initialize(c.rate, c.mode);
    for (int block = 0; block < 10; ++block) {
      // The last argument moves the start on by one block each time, so the ten blocks form one
      // continuous signal. Voice is expected from the very first block, with no warm-up.
      const auto speech = AudioSignals::speechLike(c.rate, c.channels, frames, 3000.0, frames * block);
      EXPECT_EQ(speaking.process(speech.data(), speech.size()), Vad::vrVoice) << block;
    }
    EXPECT_TRUE(speaking.inVoice());
  }
}

TEST(Vad, TieShortBlockAndBadInputAreNoVoice) {
  const auto speech = AudioSignals::speechLike(16000, 1, 160, 3000.0);
  // 320 samples at 16 kHz split into two frames of 160. One voiced frame out of two is no
  // majority, so the block counts as no voice.
  std::vector<int16_t> tie(320, 0);
  std::copy(speech.begin(), speech.end(), tie.begin() + 160);  // a quiet frame, then a voiced one

  ManualClock clock;
  Vad vad(clock);
  vad.initialize(16000, ConfigurationObjects::Vad::vamQuality);
  EXPECT_EQ(vad.process(tie.data(), tie.size()), Vad::vrNoVoice);
  EXPECT_EQ(vad.process(speech.data(), 100), Vad::vrNoVoice);
  EXPECT_EQ(vad.process(nullptr, 320), Vad::vrNoVoice);
  // None of the three blocks was judged as voice, so the talking flag was never raised.
  EXPECT_FALSE(vad.inVoice());
}

// The talking flag through a sequence of blocks, on a manual clock. Quiet
// blocks are 100 samples long, too short for the detector to judge, so the
// library's own hangover does not blur when the quiet period begins.
TEST(Vad, TalkingOutlastsVoiceByTheHangTime) {
  enum Step_t { kVoice, kQuiet, kCheck, kReset };
  // One step of a scenario: the clock moves on by advanceMs, the step runs, then inVoice is
  // compared with talkingAfter. A kCheck step feeds nothing, so it shows the flag expiring through
  // the clock alone.
  struct Action_t {
    int64_t advanceMs;
    Step_t step;
    bool talkingAfter;
  };
  struct Case_t {
    const char* name;
    uint64_t hangMs;
    std::vector<Action_t> actions;
  };
  // The hang time ends when the elapsed time reaches it, not one millisecond later. In the first
  // case quiet begins at 20 ms; 14000 + 999 ms later the flag still holds, and 1 ms more makes
  // 15000 and clears it. In the fourth case quiet restarts at 950 ms, so talking still holds at
  // 1850 and ends by 1950.
  const Case_t cases[] = {
      {"expires in inVoice at the default hang", Vad::kDefaultHangMs,
       {{0, kQuiet, false}, {0, kVoice, true}, {20, kQuiet, true}, {14000, kQuiet, true},
        {999, kCheck, true}, {1, kCheck, false}, {5000, kQuiet, false}}},
      {"expires in process", Vad::kDefaultHangMs,
       {{0, kVoice, true}, {20, kQuiet, true}, {15000, kQuiet, false}}},
      {"counted from the first quiet block", 1000,
       {{0, kVoice, true}, {20, kQuiet, true}, {500, kQuiet, true}, {499, kQuiet, true}, {1, kQuiet, false}}},
      {"a voiced block in between starts it afresh", 1000,
       {{0, kVoice, true}, {0, kQuiet, true}, {900, kVoice, true}, {50, kQuiet, true}, {900, kCheck, true},
        {100, kCheck, false}}},
      {"reset ends talking at once", 1000, {{0, kVoice, true}, {10, kReset, false}, {10, kQuiet, false}}},
  };
  const auto speech = AudioSignals::speechLike(16000, 1, 320, 3000.0);
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Vad vad(clock);
    vad.initialize(16000, ConfigurationObjects::Vad::vamQuality);
    vad.setHangMs(c.hangMs);
    for (size_t i = 0; i < c.actions.size(); ++i) {
      const Action_t& a = c.actions[i];
      clock.advanceMs(a.advanceMs);
      switch (a.step) {
        case kVoice:
          EXPECT_EQ(vad.process(speech.data(), speech.size()), Vad::vrVoice) << i;
          break;
        case kQuiet:
          // These are the same loud samples as in kVoice; only the length of 100 makes the block
          // quiet.
          EXPECT_EQ(vad.process(speech.data(), 100), Vad::vrNoVoice) << i;
          break;
        case kReset:
          vad.reset();
          break;
        case kCheck:
          break;
      }
      EXPECT_EQ(vad.inVoice(), a.talkingAfter) << "after action " << i;
    }
  }
}

}  // namespace
