// The playback mixer of an output: sources mixed with their gain, volume and
// mute into the device's buffer on the device's thread; the device started
// with the first source and stopped after a quiet spell; the queued-sample
// accounting; the raw save file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/Agc.h"
#include "shared/runtime/Clock.h"
#include "shared/utils/Files.h"
#include "support/AudioFakes.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/FakeAudioEngine.h"
#include "support/TaskGate.h"

namespace {

using AudioFakes::SignalSource;
using AudioFakes::TestOutput;

// Counts interleaved samples of both channels, not frames: 16000 / 50 * 2 = 640, so one block is
// 320 left/right pairs.
constexpr size_t kBlock = 640;  // 20 ms of the 16 kHz stereo pipeline

// Members are destroyed in reverse order, so the output's handle goes before the clock and the
// engine it was given. Tests move the clock by hand, which makes the quiet spell exact to the
// millisecond.
class PlaybackMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output = ReferenceHandle<TestOutput>(new TestOutput);
    output->setEngine(&engine);
    output->setPipelineFormat(16000, 2);
    output->setClock(clock);
  }
  // onQueue asserts that its work was run, so the cleanup is tried only while the executor is
  // running; one test stops the queue itself.
  void TearDown() override {
    if (engine.getTaskExecutor()->isRunning()) {
      onQueue([this] { output->unregisterAllSources(); });
    }
  }

  // Waits for the work to finish, so lambdas may capture the caller's locals by reference. A
  // failed assertion leaves only this helper; the calling test goes on.
  void onQueue(const std::function<void()>& work) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", work));
  }
  // Registers by address: the source stays the caller's and must outlive its registration.
  void add(SignalSource& source) {
    onQueue([&] { output->registerSource(&source); });
  }
  void remove(SignalSource& source) {
    onQueue([&] { output->unregisterSource(&source); });
  }
  // One mix of count samples through the task, as a device asks for it.
  std::vector<int16_t> mix(size_t count = kBlock) {
    // The filler is neither silence nor a value the sources here produce, so a sample the mixer
    // left unwritten shows up in the comparison.
    std::vector<int16_t> buffer(count, 12345);
    const size_t before = output->polledCount();
    output->requestMix(buffer.data(), count);
    onQueue([] {});
    // One request must give exactly one answer, otherwise polled.back() would belong to another
    // mix. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(output->polledCount(), before + 1);
    return output->polled.back().samples;
  }

  FakeAudioEngine engine;
  ManualClock clock;
  ReferenceHandle<TestOutput> output;
};

TEST_F(PlaybackMixerTest, WithoutSourcesTheDeviceGetsSilence) {
  EXPECT_EQ(mix(), std::vector<int16_t>(kBlock, 0));
}

TEST_F(PlaybackMixerTest, PlainSourcesAreWrittenThenAddedWithSaturation) {
  // The sources differ in length on purpose. For 100 samples the sum is 30000 + 10000 = 40000,
  // which must clip to 32767 and not wrap negative; the remaining 60 come from the longer source.
  SignalSource loud(std::vector<int16_t>(100, 30000)), quiet(std::vector<int16_t>(160, 10000));
  add(loud);
  add(quiet);
  const std::vector<int16_t> mixed = mix(160);
  ASSERT_EQ(mixed.size(), 160u);
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(mixed[i], 32767) << i;
  }
  for (size_t i = 100; i < 160; ++i) {
    ASSERT_EQ(mixed[i], 10000) << i;  // the second source alone
  }
  // Both ran dry: the next mix is silence of full length.
  EXPECT_EQ(mix(160), std::vector<int16_t>(160, 0));
}

TEST_F(PlaybackMixerTest, TheMixOfTwoTonesHoldsBoth) {
  // 8 * 640 / 2 = 2560 frames per source, exactly what the eight mixes below take, so no silence
  // gets into the measured signal.
  const size_t frames = 8 * kBlock / 2;
  SignalSource low(AudioSignals::tone(440, 16000, 2, frames, 8000));
  SignalSource high(AudioSignals::tone(1900, 16000, 2, frames, 8000));
  // A gain of 50 raises the amplitude from 8000 to 12000. The two peaks add up to 20000 at most,
  // so clipping can't add frequencies of its own.
  high.gainPercent = 50;  // through the scratch as well
  add(low);
  add(high);
  std::vector<int16_t> played;
  for (int block = 0; block < 8; ++block) {
    const std::vector<int16_t> mixed = mix();
    played.insert(played.end(), mixed.begin(), mixed.end());
  }
  for (int channel = 0; channel < 2; ++channel) {
    const std::vector<int16_t> mono = AudioSignals::channel(played, 2, channel);
    const double at440 = AudioSignals::goertzelPower(mono, 440, 16000);
    const double at1900 = AudioSignals::goertzelPower(mono, 1900, 16000);
    // Neither source contains 1100 Hz, so this power is the floor that both tones have to exceed a
    // thousandfold.
    const double between = AudioSignals::goertzelPower(mono, 1100, 16000);
    EXPECT_GT(at440, 1000 * between);
    EXPECT_GT(at1900, 1000 * between);
    // Power grows with the square of amplitude: 1.5 times the amplitude gives 2.25 times the
    // power.
    EXPECT_NEAR(at1900 / at440, 1.5 * 1.5, 0.2);  // the gain of 50 %
  }
}

TEST_F(PlaybackMixerTest, MuteVolumeAndGainActOnTheirSourceOnly) {
  struct Case {
    const char* name;
    bool muted;
    int left, right, gain;
    int16_t expectLeft, expectRight;
  };
  // Gain is added on top of the full level, volume scales it. With samples of 1000, a gain of 100
  // gives 2000, and volumes of 50 on top of that bring it back to 1000.
  const Case cases[] = {
      {"muted", true, 100, 100, 0, 0, 0},
      {"left at 50", false, 50, 100, 0, 500, 1000},
      {"right at 0", false, 100, 0, 0, 1000, 0},
      {"gain of 100", false, 100, 100, 100, 2000, 2000},
      {"gain and volume", false, 50, 50, 100, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onQueue([this] { output->unregisterAllSources(); });
    // The plain source adds 7 to every sample. Finding exactly that 7 in each sum shows that the
    // other source's settings did not touch it.
    SignalSource shaped(std::vector<int16_t>(kBlock, 1000)), plain(std::vector<int16_t>(kBlock, 7));
    shaped.muted = c.muted;
    shaped.leftPercent = c.left;
    shaped.rightPercent = c.right;
    shaped.gainPercent = c.gain;
    add(plain);
    add(shaped);
    const std::vector<int16_t> mixed = mix();
    EXPECT_EQ(shaped.handedOver, kBlock);  // polled whether heard or not
    EXPECT_EQ(mixed[0], c.expectLeft + 7);
    EXPECT_EQ(mixed[1], c.expectRight + 7);
    // Left samples have even indexes and right ones odd, so 638 and 639 are the last frame;
    // checking both ends shows the settings hold for the whole block.
    EXPECT_EQ(mixed[kBlock - 2], c.expectLeft + 7);
    EXPECT_EQ(mixed[kBlock - 1], c.expectRight + 7);
  }
  // Outputs have no mute or volume of their own.
  CapturingLogger log;
  ScopedLogger scoped(&log);
  // These calls return normally and only leave a log entry, even at the fatal level.
  output->mute();
  output->unmute();
  output->setVolumePercentage(10, 10);
  EXPECT_TRUE(log.contains(ILogger::fatal, "cannot call mute on this device!"));
  EXPECT_TRUE(log.contains(ILogger::fatal, "cannot call unmute on this device!"));
  EXPECT_TRUE(log.contains(ILogger::fatal, "cannot set volume levels on this device!"));
}

TEST_F(PlaybackMixerTest, TheFirstSourceStartsTheDeviceAndAQuietSpellStopsIt) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  SignalSource a, b;
  add(a);
  add(b);
  // Registering a source twice neither counts it again nor starts the device again.
  add(a);
  EXPECT_EQ(output->getSourceCount(), 2u);
  EXPECT_EQ(output->deviceStarts, 1);
  remove(a);
  remove(b);
  clock.advanceMs(2000);
  add(a);  // back before the spell was over: keeps playing
  remove(a);
  // The spell runs from the latest removal. Counted from the first one, 2000 ms more would have
  // passed and the device would stop here; at exactly the limit it still plays, and one
  // millisecond later it stops.
  clock.advanceMs(AudioOutput::kInactivityStopMs);
  onQueue([this] { output->performHousekeeping(); });
  EXPECT_EQ(output->deviceStops, 0);
  clock.advanceMs(1);
  onQueue([this] { output->performHousekeeping(); });
  EXPECT_EQ(output->deviceStops, 1);
  EXPECT_TRUE(log.contains(ILogger::debug, "AudioOutput", "stopping audio output device 0 due to inactivity"));
  onQueue([this] { output->performHousekeeping(); });
  EXPECT_EQ(output->deviceStops, 1);
  // A new source starts it again.
  add(b);
  // The second start of the whole test, which also shows that the return of a source during the
  // spell caused none.
  EXPECT_EQ(output->deviceStarts, 2);
}

TEST_F(PlaybackMixerTest, AnOutputThatNeverLostASourceIsNeverStoppedForQuiet) {
  // No source has been registered or removed yet, so no quiet spell has begun and housekeeping
  // must not see one as long over.
  onQueue([this] { output->performHousekeeping(); });
  SignalSource a;
  add(a);
  clock.advanceMs(60000);
  onQueue([this] { output->performHousekeeping(); });
  EXPECT_EQ(output->deviceStops, 0);
}

TEST_F(PlaybackMixerTest, AFailedDeviceStartIsTriedAgainWithTheNextSource) {
  SignalSource a, b, c;
  output->startSucceeds = false;
  add(a);
  output->startSucceeds = true;
  add(b);
  add(c);
  // Failed attempts count too: the first source's start fails, the second source's succeeds, and
  // the third finds the device running.
  EXPECT_EQ(output->deviceStarts, 2);
}

// A mix and the queued-sample accounting are made on the device's thread:
// they need no engine queue, post nothing to it and hold no reference.
TEST_F(PlaybackMixerTest, AMixIsMadeOnTheCallersThreadWithoutTheEngineQueue) {
  // Two blocks long: one for the mix while the queue is blocked, one for the mix after it has
  // stopped.
  SignalSource source(std::vector<int16_t>(2 * kBlock, 4321));
  add(source);
  const uint32_t baseline = output->getRefCount();
  TaskGate gate;
  ASSERT_TRUE(engine.getTaskExecutor()->submit("gate", gate.task()));
  // Only once the gate task occupies the executor would work posted by the mix stay in the queue,
  // where the size check below can see it.
  ASSERT_TRUE(gate.waitUntilEntered());
  std::vector<int16_t> buffer(kBlock, 999);
  output->requestMix(buffer.data(), kBlock, &buffer);
  output->onBufferSubmitted(kBlock);
  ASSERT_EQ(output->polledCount(), 1u) << "mixed while the engine queue is busy elsewhere";
  EXPECT_EQ(output->polled[0].samples, std::vector<int16_t>(kBlock, 4321));
  EXPECT_EQ(output->polled[0].context2, &buffer);
  EXPECT_EQ(output->polled[0].thread, std::this_thread::get_id());
  // The count comes from onBufferSubmitted alone; had the mix added its samples as well, it would
  // be 1280.
  EXPECT_EQ(output->getQueuedSampleCount(), static_cast<int32_t>(kBlock));
  EXPECT_EQ(output->getRefCount(), baseline);
  EXPECT_EQ(engine.getTaskExecutor()->getStatistics().normalQueueSize, 0u);
  // The gate task has to be let go before the queue is stopped, as it holds the executor until
  // then.
  gate.open();

  engine.stopQueue();
  output->requestMix(buffer.data(), kBlock);
  ASSERT_EQ(output->polledCount(), 2u);
  EXPECT_EQ(output->polled[1].samples, std::vector<int16_t>(kBlock, 4321)) << "and with the queue stopped";
}

TEST_F(PlaybackMixerTest, QueuedSamplesAreCountedInSamplesAndMilliseconds) {
  struct Step {
    const char* name;
    std::function<void(AudioOutput&)> act;
    int32_t samples, ms;
  };
  // Steps build on each other, so their order matters. At 32 samples per millisecond, 4800 samples
  // are 150 ms; returning 1600 when 800 are left stops at zero.
  const std::vector<Step> steps = {
      {"set", [](AudioOutput& o) { o.setQueuedSampleCount(3200); }, 3200, 100},
      {"submitted", [](AudioOutput& o) { o.onBufferSubmitted(1600); }, 4800, 150},
      {"returned", [](AudioOutput& o) { o.onBufferReturned(4000); }, 800, 25},
      {"returned past zero", [](AudioOutput& o) { o.onBufferReturned(1600); }, 0, 0},
      {"below one", [](AudioOutput& o) { o.setQueuedSampleCount(-5); }, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*output);
    onQueue([] {});
    EXPECT_EQ(output->getQueuedSampleCount(), step.samples);
    EXPECT_EQ(output->getQueuedMs(), step.ms);
  }
}

TEST_F(PlaybackMixerTest, SavingAppendsEveryMixToAnAoFile) {
  std::string directory = Utils::getTempDirectory() + "/halvex-mixer-save-XXXXXX";
  // mkdtemp writes the unique name over the X characters in place, hence the mutable data().
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  // Saving and its path are set before the source is added, because adding it starts the device
  // and with it the file.
  output->setSave(true);
  output->setSavePath(directory.c_str());
  SignalSource source(std::vector<int16_t>(2 * kBlock, 3));
  add(source);
  mix();
  mix(100);
  onQueue([this] { output->unregisterAllSources(); });
  output->stop();  // closes the file
  const std::vector<std::string> files = Utils::getDirectoryFiles(directory.c_str(), nullptr, false);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("ao-", 0), 0u);
  EXPECT_EQ(files[0].size(), 9u);  // "ao-" and six unique characters
  const std::string path = directory + "/" + files[0];
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Two bytes per sample and no header: 2 * (640 + 100) = 1480.
  EXPECT_EQ(info.st_size, static_cast<off_t>(2 * (kBlock + 100)));
  Utils::recursiveDelete(directory.c_str());

  CapturingLogger log;
  ScopedLogger scoped(&log);
  // The parent directory has just been deleted, so no file can be created when the source starts
  // the device again.
  output->setSavePath((directory + "/gone").c_str());
  add(source);
  EXPECT_TRUE(log.contains(ILogger::error, "AudioOutput", "failed to create an output file name in ["));
  mix();  // saving is off for this run, the mix goes on
}

TEST_F(PlaybackMixerTest, TheOutputGainControlMayHoldTheWholeMixBack) {
  onQueue([this] { ASSERT_TRUE(output->createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3)); });
  // 10 ms of stereo at 16 kHz is 320 samples, so 100 yield nothing. The helper still sees its
  // poll: the device gets an empty answer, not none. The 640 samples that follow come out as two
  // full frames.
  EXPECT_TRUE(mix(100).empty());  // less than one 10-ms frame per channel
  EXPECT_EQ(mix(kBlock).size(), kBlock);
}

}  // namespace
