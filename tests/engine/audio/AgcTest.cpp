/*
 * Feeds generated tones and syllables to Agc and checks its framing, its gain and what it refuses.
 * Settings_t holds a working configuration that each test changes in a few fields before
 * initialize passes it on. After that, feed collects samples into 10 ms frames and extract hands
 * out the finished ones; without a successful initialize both do nothing. The level tests push a
 * whole signal through level and compare the loudness of single seconds with secondDbfs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/audio/Agc.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"

namespace {

using AudioUtils::Agc;

struct Settings_t {
  int rate = 16000;
  int channels = 1;
  Agc::AgcMode_t mode = Agc::amAdaptiveDigital;
  int minLevel = 0;
  int maxLevel = 255;
  int compressionGainDb = 25;
  bool limiter = false;
  int targetLevelDb = 3;
};

bool initialize(Agc& agc, const Settings_t& s) {
  return agc.initialize(s.rate, s.channels, s.mode, s.minLevel, s.maxLevel, s.compressionGainDb, s.limiter,
                        s.targetLevelDb);
}

// Runs a signal through in 20 ms blocks, extracting after each as the
// capture pipeline does, and returns everything that came out.
std::vector<int16_t> level(Agc& agc, const std::vector<int16_t>& signal, size_t block) {
  // A tail shorter than one block is never fed. The output is as long as the input only if the
  // signal is a whole number of blocks and each block a whole number of 10 ms frames. A block of 0
  // would loop forever.
  std::vector<int16_t> out, buffer(block);
  for (size_t offset = 0; offset + block <= signal.size(); offset += block) {
    agc.feed(signal.data() + offset, block);
    const size_t n = agc.extract(buffer.data(), buffer.size());
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
  }
  return out;
}

TEST(Agc, OutputComesInWholeFrames) {
  Agc mono;
  ASSERT_TRUE(initialize(mono, {}));
  EXPECT_EQ(mono.getFrameSamples(), 160u);
  const auto tone = AudioSignals::tone(440.0, 16000, 1, 160, 3000.0);
  std::vector<int16_t> out(400, 0);
  mono.feed(tone.data(), 100);
  EXPECT_EQ(mono.extract(out.data(), out.size()), 0u);
  EXPECT_EQ(mono.getCachedSamples(), 100u);
  mono.feed(tone.data() + 100, 60);
  // The cached count covers only samples still waiting for a full frame. 100 + 60 completes the
  // 160 of one frame, so it drops to 0 although the finished frame has not been extracted yet.
  EXPECT_EQ(mono.getCachedSamples(), 0u);
  EXPECT_EQ(mono.extract(out.data(), out.size()), 160u);

  Settings_t narrow;
  narrow.rate = 8000;
  Agc at8000;
  ASSERT_TRUE(initialize(at8000, narrow));
  EXPECT_EQ(at8000.getFrameSamples(), 80u);
  // The tone was made for 16 kHz, which does not matter here because only sample counts are
  // checked: 8000 / 100 = 80 per frame.
  at8000.feed(tone.data(), 80);
  EXPECT_EQ(at8000.extract(out.data(), out.size()), 80u);

  // extract hands out at most max, the rest on the next call.
  mono.feed(tone.data(), 160);
  EXPECT_EQ(mono.extract(out.data(), 100), 100u);
  EXPECT_EQ(mono.extract(out.data(), 100), 60u);
  EXPECT_EQ(mono.extract(out.data(), 100), 0u);
}

TEST(Agc, StereoKeepsTheChannelsInTheirPlaces) {
  Settings_t stereo;
  stereo.channels = 2;
  Agc agc;
  ASSERT_TRUE(initialize(agc, stereo));
  // A tone on the left, silence on the right.
  const auto mono = AudioSignals::tone(440.0, 16000, 1, 320 * 10, 3000.0);
  std::vector<int16_t> interleaved(mono.size() * 2, 0);
  for (size_t i = 0; i < mono.size(); ++i) interleaved[2 * i] = mono[i];
  std::vector<int16_t> out(640);
  for (size_t block = 0; block < 10; ++block) {
    agc.feed(interleaved.data() + block * 640, 640);
    ASSERT_EQ(agc.extract(out.data(), out.size()), 640u) << block;
  }
  // out holds only the last of the ten blocks. The silent channel must be exactly zero, so even a
  // slight leak from the left or a swap of the channels fails.
  EXPECT_EQ(AudioSignals::channel(out, 2, 1), std::vector<int16_t>(320, 0));
  // A peak of 3000 is about 2121 RMS, or -23.8 dBFS, so the tone passes this bound even without
  // gain.
  EXPECT_GT(AudioSignals::rmsDbfs(AudioSignals::channel(out, 2, 0).data(), 320), -30.0);

  // A lone trailing sample has no pair and is dropped.
  agc.feed(interleaved.data(), 321);
  // 321 samples are 160 pairs and one left over. The pairs fill a frame and come out as 320
  // samples; keeping the odd one would shift left and right in everything fed later.
  EXPECT_EQ(agc.getCachedSamples(), 0u);
  EXPECT_EQ(agc.extract(out.data(), out.size()), 320u);
}

// Speech-like syllables: 250 ms swelling and fading, 120 ms of silence.
std::vector<int16_t> syllables(int rate, int channels, size_t frames, double amplitude) {
  auto samples = AudioSignals::speechLike(rate, channels, frames, amplitude);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Dividing by the channel count gives both samples of a pair the same time, and so the same
    // envelope. Mono sample 1000 at 16 kHz lies at 62.5 ms, where the factor is sin(pi / 4), about
    // 0.71.
    const double ms = std::fmod(static_cast<double>(i / static_cast<size_t>(channels)) * 1000.0 / rate, 370.0);
    samples[i] = ms >= 250.0 ? 0 : static_cast<int16_t>(samples[i] * std::sin(AudioSignals::kPi * ms / 250.0));
  }
  return samples;
}

// Counts seconds from 0 and assumes 16 kHz. The samples must reach to the end of the second asked
// for: second 9 in mono reads 144000 to 159999.
double secondDbfs(const std::vector<int16_t>& samples, int channels, int second) {
  const size_t length = 16000 * static_cast<size_t>(channels);
  return AudioSignals::rmsDbfs(samples.data() + length * static_cast<size_t>(second), length);
}

// The gain adapts while the core hears speech; a steady tone, which it does
// not take for speech, gets the compressor's fixed gain.
TEST(Agc, RaisesQuietSignalsTowardItsTarget) {
  for (const int channels : {1, 2}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    Settings_t s;
    s.channels = channels;
    const size_t block = 320 * static_cast<size_t>(channels);

    Agc speechAgc;
    ASSERT_TRUE(initialize(speechAgc, s));
    const auto speech = syllables(16000, channels, 16000 * 10, 300.0);
    const auto levelled = level(speechAgc, speech, block);
    ASSERT_EQ(levelled.size(), speech.size());
    const double in = secondDbfs(speech, channels, 9);
    const double first = secondDbfs(levelled, channels, 0), last = secondDbfs(levelled, channels, 9);
    // Checks the test signal itself, since the gains expected below only mean something from this
    // starting level.
    EXPECT_NEAR(in, -40.0, 2.0);
    EXPECT_GT(last, first + 4.0) << "the gain grows while speech goes on";
    EXPECT_GT(last, in + 10.0);
    // The target counts in dB below full scale, so the default of 3 means the output must stay
    // under -3 dBFS.
    EXPECT_LT(last, -s.targetLevelDb);

    Agc toneAgc;
    ASSERT_TRUE(initialize(toneAgc, s));
    // A sine's peak is its RMS times the square root of 2: 1% of 32768 is 327.68, which gives a
    // peak of about 463.
    const double amplitude = 32768.0 * 0.01 * 1.41421356;  // -40 dBFS RMS
    const auto tone = AudioSignals::tone(300.0, 16000, channels, 16000 * 3, amplitude);
    const auto raised = level(toneAgc, tone, block);
    EXPECT_GT(secondDbfs(raised, channels, 2), secondDbfs(tone, channels, 2) + 5.0);
  }
}

TEST(Agc, SettingsReachTheCore) {
  const auto input = AudioSignals::tone(300.0, 16000, 1, 16000, 800.0);
  // Each run gets a new Agc, so no gain carries over and two outputs can differ only through their
  // settings. EXPECT is used because ASSERT cannot stand in a lambda that returns a value.
  auto run = [&input](const Settings_t& s) {
    Agc agc;
    EXPECT_TRUE(initialize(agc, s));
    return level(agc, input, 320);
  };
  const Settings_t defaults;
  Settings_t levels = defaults, gain = defaults, limiter = defaults;
  levels.minLevel = 10;
  levels.maxLevel = 100;
  gain.compressionGainDb = 0;
  limiter.limiter = true;
  EXPECT_EQ(run(levels), run(defaults)) << "adaptive digital mode replaces the level range";
  EXPECT_NE(run(gain), run(defaults));
  EXPECT_NE(run(limiter), run(defaults));
}

TEST(Agc, RefusesWhatTheCoreCannotServe) {
  struct Case_t {
    const char* name;
    Settings_t settings;
    const char* reason;
  };
  auto with = [](auto change) {
    Settings_t s;
    change(s);
    return s;
  };
  // Target levels just outside both ends of the range are refused. 65539 is 65536 + 3, so cutting
  // it to 16 bits before the check would turn it into a valid 3.
  const Case_t cases[] = {
      {"44.1 kHz", with([](Settings_t& s) { s.rate = 44100; }), "unsupported format"},
      {"3 channels", with([](Settings_t& s) { s.channels = 3; }), "unsupported format"},
      {"0 channels", with([](Settings_t& s) { s.channels = 0; }), "unsupported format"},
      {"target 32", with([](Settings_t& s) { s.targetLevelDb = 32; }), "target level"},
      {"target -1", with([](Settings_t& s) { s.targetLevelDb = -1; }), "target level"},
      {"target wrapping to 3", with([](Settings_t& s) { s.targetLevelDb = 65539; }), "target level"},
      {"target 32 on the second channel too", with([](Settings_t& s) { s.targetLevelDb = 32, s.channels = 2; }),
       "target level"},
      {"mode 4", with([](Settings_t& s) { s.mode = static_cast<Agc::AgcMode_t>(4); }), "mode or level range"},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger logger;
    ScopedLogger installed(&logger);
    Agc agc;
    EXPECT_FALSE(initialize(agc, c.settings));
    // Exactly one message is expected, also for the stereo case, so a refusal must not be reported
    // once per channel.
    EXPECT_EQ(logger.count(ILogger::error, Agc::kLogTag, c.reason), 1u);
    // An Agc that failed to initialise passes nothing and keeps nothing.
    const std::vector<int16_t> block(640, 1000);
    // The 7 marks the buffer as untouched: a refused Agc must not even write silence into it.
    std::vector<int16_t> out(640, 7);
    agc.feed(block.data(), block.size());
    EXPECT_EQ(agc.getCachedSamples(), 0u);
    EXPECT_EQ(agc.extract(out.data(), out.size()), 0u);
    EXPECT_EQ(out[0], 7);
  }
}

TEST(Agc, BadInputDoesNothing) {
  Agc agc;
  std::vector<int16_t> out(160, 7);
  EXPECT_EQ(agc.extract(out.data(), out.size()), 0u) << "never initialised";
  ASSERT_TRUE(initialize(agc, {}));
  const std::vector<int16_t> block(160, 1000);
  agc.feed(nullptr, 160);
  agc.feed(block.data(), 0);
  EXPECT_EQ(agc.getCachedSamples(), 0u);
  agc.feed(block.data(), block.size());
  // Refused extracts must not use up the finished frame, which the last extract below still gets
  // in full.
  EXPECT_EQ(agc.extract(nullptr, 160), 0u);
  EXPECT_EQ(agc.extract(out.data(), 0), 0u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(agc.extract(out.data(), out.size()), 160u) << "what was refused stays for the next call";

  // Initialising again starts afresh.
  agc.feed(block.data(), 100);
  // The 100 samples fed just before are part of a frame, and they must not leak into the first
  // frame after the new start.
  ASSERT_TRUE(initialize(agc, {}));
  EXPECT_EQ(agc.getCachedSamples(), 0u);
}

}  // namespace
