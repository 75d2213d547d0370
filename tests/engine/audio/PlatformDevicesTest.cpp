// The platform microphone and speaker over the virtual backend, driven by the
// manual clock one period at a time, and the enumeration of platform devices.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "engine/audio/Agc.h"
#include "engine/audio/AudioDeviceList.h"
#include "engine/audio/PlatformMicrophone.h"
#include "engine/audio/PlatformSpeaker.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "shared/utils/Files.h"
#include "support/AudioFakes.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/FakeAudioEngine.h"
#include "support/TaskGate.h"

namespace {

using AudioFakes::CountingEncoder;
using AudioFakes::EncoderLog;
using AudioFakes::GatedSource;
using AudioFakes::RecordingTarget;
using AudioFakes::SignalSource;

// 320 frames of two channels; also the default buffer of make(), 20 ms at 16 kHz.
constexpr size_t kPeriod = 640;  // 20 ms of 16 kHz stereo

class PlatformDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paSetBackend(paBackendVirtual);
    PaVirtual::reset();
    PaVirtual::setManualClock(true);
    // Ten seconds of 48 kHz stereo, 960000 samples, so that what the speaker plays stays there
    // until played() reads it.
    PaVirtual::setOutputCapacity(48000 * 2 * 10);
    engine.encoderFactory = [this](uint32_t key, bool) { return std::make_unique<CountingEncoder>(key, &encoders); };
  }
  void TearDown() override { PaVirtual::reset(); }

  // Gives a device that is set up but not started. The pipeline side is fixed at 16 kHz stereo, so
  // another rate or channel count makes the device convert.
  template <typename Device>
  ReferenceHandle<Device> make(int rate = 16000, int channels = 2, int ms = 20) {
    auto device = ReferenceHandle<Device>(new Device);
    device->setEngine(&engine);
    device->setPipelineFormat(16000, 2);
    device->setSamplingRate(rate);
    device->setChannels(channels);
    device->setMsPerBuffer(ms);
    return device;
  }
  void onQueue(const std::function<void()>& work) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", work));
  }
  // One device period, and the engine work it posted.
  void period() {
    // The callback posts work to the engine queue; the empty task after it returns once that work
    // has run, so a test can look at the result straight away.
    ASSERT_TRUE(PaVirtual::advance(1));
    onQueue([] {});
  }
  static std::vector<int16_t> played() {
    // Reading takes the samples out, so a second call gives only what was played since the first.
    // The vector is cut to the number really read.
    std::vector<int16_t> samples(PaVirtual::outputQueued());
    samples.resize(PaVirtual::readOutput(samples.data(), samples.size(), 0));
    return samples;
  }

  FakeAudioEngine engine;
  EncoderLog encoders;
};

TEST_F(PlatformDevicesTest, SamplesWrittenIntoTheMicrophoneReachACaptureTarget) {
  struct Case {
    int rate, channels;
  };
  for (const Case& c : {Case{16000, 2}, Case{48000, 1}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
    auto microphone = make<PlatformMicrophone>(c.rate, c.channels);
    RecordingTarget target(1, 20);
    onQueue([&] {
      microphone->registerNotificationTarget(&target, nullptr, nullptr);
      ASSERT_TRUE(microphone->start());
    });
    // A fiftieth of a second in the device's own format: 16000 / 50 * 2 = 640 samples, or 48000 /
    // 50 * 1 = 960.
    const size_t devicePeriod = static_cast<size_t>(c.rate / 50 * c.channels);
    const std::vector<int16_t> tone = AudioSignals::tone(700, c.rate, c.channels, 8 * devicePeriod / c.channels, 9000);
    // The input for all eight periods is written ahead, so each period() finds a full one to
    // capture.
    ASSERT_EQ(PaVirtual::writeInput(tone.data(), tone.size()), tone.size());
    for (int i = 0; i < 8; ++i) {
      period();
    }
    ASSERT_EQ(target.offered.size(), 8u);
    std::vector<int16_t> captured;
    for (const auto& block : target.offered) {
      captured.insert(captured.end(), block.begin(), block.end());
    }
    if (c.rate == 16000) {
      EXPECT_EQ(captured, tone);  // the pipeline's own format: untouched
    } else {
      // Resampling need not give exactly as many samples as the ideal 5120, so two periods either
      // way are allowed; the tone check below covers the content.
      EXPECT_NEAR(static_cast<double>(captured.size()), 8.0 * kPeriod, 2.0 * kPeriod);
    }
    const std::vector<int16_t> left = AudioSignals::channel(captured, 2, 0);
    EXPECT_EQ(AudioSignals::dominantFrequency(left, 16000, 300, 1500, 25), 700);
    onQueue([&] {
      // The target is declared after the microphone and is destroyed first, so it must be
      // unregistered before the pass ends.
      microphone->unregisterAllNotificationTargets();
      microphone->stop();
    });
    EXPECT_FALSE(microphone->isRunning());
  }
}

TEST_F(PlatformDevicesTest, AToneMixedFromASourceComesOutOfTheSpeaker) {
  auto speaker = make<PlatformSpeaker>();
  // 6400 frames are 12800 samples, enough for 20 mixes; the test uses 15, the 12 played and the 3
  // still queued.
  SignalSource source(AudioSignals::tone(440, 16000, 2, 20 * kPeriod / 2, 8000));
  // Registering the first source is what starts the speaker; nothing here calls start.
  onQueue([&] { speaker->registerSource(&source); });
  onQueue([] {});  // the primed mixes, which the first periods play
  ASSERT_TRUE(speaker->isRunning());
  for (int i = 0; i < 12; ++i) {
    period();
  }
  const std::vector<int16_t> samples = played();
  ASSERT_EQ(samples.size(), 12 * kPeriod);
  // The three primed mixes and every one asked since, in order.
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.end()),
            std::vector<int16_t>(source.signal.begin(), source.signal.begin() + 12 * kPeriod));
  EXPECT_EQ(AudioSignals::dominantFrequency(AudioSignals::channel(samples, 2, 1), 16000, 200, 1000, 20), 440);
  onQueue([] {});  // the last mix's accounting
  // Every played buffer is mixed again and queued, so after 12 periods three remain waiting: 3 *
  // 640 = 1920 samples, or 60 ms.
  EXPECT_EQ(speaker->getQueuedSampleCount(), static_cast<int32_t>(3 * kPeriod));
  EXPECT_EQ(speaker->getQueuedMs(), 60);
  onQueue([&] {
    speaker->unregisterAllSources();
    speaker->stop();
  });
}

TEST_F(PlatformDevicesTest, AMixTheGainControlAbsorbsPlaysOneBufferOfQuietNoise) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  // 5 ms are 80 frames, and the gain control needs 160 for its 10 ms. The first mix is therefore
  // held back whole, and the second completes a frame.
  auto speaker = make<PlatformSpeaker>(16000, 2, 5);  // 160 samples: less than one 10-ms frame per channel
  // Set up before the source is registered, because registering starts the speaker and mixes the
  // first buffers at once.
  ASSERT_TRUE(speaker->createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3));
  SignalSource source(AudioSignals::tone(440, 16000, 2, 4000, 20000));
  onQueue([&] { speaker->registerSource(&source); });
  onQueue([] {});  // the primed mixes, which the first period plays
  period();
  const std::vector<int16_t> first = played();
  ASSERT_EQ(first.size(), 160u);
  // Plain silence would pass the range check too, so at least one sample has to differ from zero.
  bool anyNoise = false;
  for (const int16_t sample : first) {
    ASSERT_GE(sample, -65);
    ASSERT_LE(sample, 65);
    anyNoise = anyNoise || sample != 0;
  }
  EXPECT_TRUE(anyNoise);
  EXPECT_EQ(log.count(ILogger::debug, "PlatformSpeaker", "creating white noise for speaker"), 1u);
  period();
  EXPECT_EQ(played().size(), 160u);  // a frame's worth came out of the gain control
  onQueue([&] {
    speaker->unregisterAllSources();
    speaker->stop();
  });
}

TEST_F(PlatformDevicesTest, AFailedStartLeavesNothingBehindAndTheNextSourceRetries) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  std::string directory = Utils::getTempDirectory() + "/halvex-speaker-XXXXXX";
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  auto speaker = make<PlatformSpeaker>();
  // Saving is on so that the file opened by the failed start is covered as well.
  speaker->setSave(true);
  speaker->setSavePath(directory.c_str());
  // Taken after the setup and before the start, so a reference kept by the failed start would show
  // as a higher count.
  const uint32_t baseline = speaker->getRefCount();
  SignalSource first, second;
  // Fails one start only, so the one made for the second source goes through.
  PaVirtual::failNextStart(paErrDevice);
  onQueue([&] { speaker->registerSource(&first); });
  EXPECT_TRUE(log.contains(ILogger::fatal, "PlatformSpeaker", "failed to start speaker, status=-7"));
  EXPECT_FALSE(speaker->isRunning());
  EXPECT_EQ(speaker->getRefCount(), baseline);  // nothing of the failed start holds the speaker
  onQueue([] {});
  EXPECT_EQ(first.polls, 3) << "the three buffers were mixed before the start, and went with the queue";
  // The first source is still registered, but the speaker is not running, and the next
  // registration tries the start again.
  onQueue([&] { speaker->registerSource(&second); });
  EXPECT_TRUE(speaker->isRunning());
  onQueue([&] {
    speaker->unregisterAllSources();
    speaker->stop();
  });
  // Both runs' save files exist and are closed (the directory goes whole).
  EXPECT_EQ(Utils::getDirectoryFiles(directory.c_str(), nullptr, false).size(), 2u);
  Utils::recursiveDelete(directory.c_str());

  // The microphone has no source to retry for it: start() returns false, and the caller may simply
  // call it again.
  PaVirtual::failNextStart(paErrDevice);
  auto microphone = make<PlatformMicrophone>();
  onQueue([&] { EXPECT_FALSE(microphone->start()); });
  EXPECT_TRUE(log.contains(ILogger::fatal, "PlatformMicrophone", "failed to start microphone, status=-7"));
  EXPECT_FALSE(microphone->isRunning());
  onQueue([&] { EXPECT_TRUE(microphone->start()); });
  onQueue([&] { microphone->stop(); });
}

TEST_F(PlatformDevicesTest, AnUnknownHardwareIdOpensTheDefaultAfterTheErrorLine) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  auto speaker = make<PlatformSpeaker>();
  auto microphone = make<PlatformMicrophone>();
  // The speaker gets an id that does not exist and the microphone a real one, so only the speaker
  // may log the error.
  speaker->setHardwareId("virtual:out:7");
  microphone->setHardwareId(PaVirtual::kInputUid);
  SignalSource source;
  onQueue([&] {
    speaker->registerSource(&source);
    EXPECT_TRUE(microphone->start());
    // Starting a running device again does nothing.
    EXPECT_TRUE(speaker->startDevice());
    EXPECT_TRUE(microphone->start());
  });
  EXPECT_TRUE(speaker->isRunning());
  EXPECT_TRUE(log.contains(ILogger::info, "PlatformSpeaker", "using specified hardware id 'virtual:out:7'"));
  EXPECT_TRUE(log.contains(ILogger::error, "PlatformSpeaker",
                           "failed to set hardware id 'virtual:out:7' for speaker, status=-4 - using default"));
  EXPECT_FALSE(log.contains(ILogger::error, "PlatformMicrophone", "failed to set hardware id"));
  EXPECT_EQ(log.count(ILogger::debug, "PlatformSpeaker", "opened speaker"), 1u);
  EXPECT_EQ(log.count(ILogger::debug, "PlatformMicrophone", "opened microphone"), 1u);
  onQueue([&] {
    speaker->unregisterAllSources();
    speaker->stop();
    microphone->stop();
  });
  EXPECT_TRUE(log.contains(ILogger::debug, "PlatformSpeaker", "closed speaker"));
  EXPECT_TRUE(log.contains(ILogger::debug, "PlatformMicrophone", "closed microphone"));
}

// The callback mixes on the queue's thread: a stop that comes while it is
// mixing waits for that mix, and no mix comes after.
TEST_F(PlatformDevicesTest, AStopDuringAMixWaitsForItAndNoMixFollows) {
  auto speaker = make<PlatformSpeaker>();
  GatedSource source(std::vector<int16_t>(100 * kPeriod, 5));
  // Released before it is registered, since the first three mixes run on the engine queue and
  // would otherwise block it.
  source.release();
  onQueue([&] { speaker->registerSource(&source); });  // primed: three mixes on the engine queue
  // Joins a speaker that already runs, so no mix is made for it at once; the poll count of the
  // first source stays at 3.
  GatedSource held(std::vector<int16_t>(100 * kPeriod, 7));
  onQueue([&] { speaker->registerSource(&held); });
  ASSERT_EQ(source.polls, 3);
  // The period is advanced on its own thread, because its callback blocks in the held source until
  // release().
  auto playing = std::async(std::launch::async, [] { return PaVirtual::advance(1); });
  ASSERT_TRUE(held.waitUntilEntered());  // the played buffer's next mix, on "paOut"
  auto stopping = std::async(std::launch::async, [&] { speaker->stopDevice(); });
  // Still not ready after 100 ms, with the mix held, means that stopDevice() is waiting.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the stop waits for the mix in progress";
  held.release();
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The period has to be over before the polls are read, or the count could still change.
  playing.wait();
  const int polls = source.polls;
  // One more period is asked for after the stop; only the poll count matters, so the result is not
  // checked.
  PaVirtual::advance(1, 200);
  EXPECT_EQ(source.polls, polls);
  EXPECT_FALSE(speaker->isRunning());
  // Both sources are declared after the speaker and go first, so the speaker must let go of them
  // here.
  onQueue([&] { speaker->unregisterAllSources(); });
}

TEST_F(PlatformDevicesTest, EnumerationListsTheVirtualPairWithTheDefaultMarked) {
  struct Case {
    AudioUtils::AudioDeviceType_t type;
    const char* uid;
    const char* name;
  };
  for (const Case& c : {Case{AudioUtils::adtInput, PaVirtual::kInputUid, PaVirtual::kInputName},
                        Case{AudioUtils::adtOutput, PaVirtual::kOutputUid, PaVirtual::kOutputName}}) {
    // A value set beforehand shows that success writes the id; further down it shows that failure
    // leaves it alone.
    std::string uid = "unchanged";
    ASSERT_TRUE(AudioUtils::getDefaultAudioDeviceId(c.type, uid));
    EXPECT_EQ(uid, c.uid);
    // The one entry already there must survive, so the new device is expected at index 1.
    std::vector<AudioUtils::_AudioDeviceInfo_t> list(1);  // appended to
    ASSERT_TRUE(AudioUtils::getAudioDeviceList(c.type, list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].hardwareId, c.uid);
    EXPECT_EQ(list[1].name, c.name);
    EXPECT_TRUE(list[1].isDefault);
    EXPECT_TRUE(list[1].type.empty());
    EXPECT_TRUE(list[1].extra.empty());
  }
  // Only without a sound card is the outcome known: ALSA chosen by name then fails and does not
  // fall back to the virtual pair.
  if (!paAlsaCardPresent()) {
    paSetBackend(paBackendAlsa);
    std::string uid = "unchanged";
    std::vector<AudioUtils::_AudioDeviceInfo_t> list;
    EXPECT_FALSE(AudioUtils::getDefaultAudioDeviceId(AudioUtils::adtOutput, uid));
    EXPECT_EQ(uid, "unchanged");
    EXPECT_FALSE(AudioUtils::getAudioDeviceList(AudioUtils::adtInput, list));
    EXPECT_TRUE(list.empty());
    // And no device opens.
    CapturingLogger log;
    ScopedLogger scoped(&log);
    auto microphone = make<PlatformMicrophone>();
    onQueue([&] { EXPECT_FALSE(microphone->start()); });
    EXPECT_TRUE(log.contains(ILogger::fatal, "PlatformMicrophone", "failed to open microphone, status=-3"));
    // TearDown() resets the virtual layer but not the chosen backend, so it is put back here.
    paSetBackend(paBackendVirtual);
  }
}

}  // namespace
