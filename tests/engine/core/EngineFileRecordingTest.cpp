// The engine's file recordings and file microphones on a real engine: the
// default microphone (an application microphone fed by the test) recorded
// from a begin request to its end, the requests that start nothing, an open
// id, the engine stop, begin and end racing the capture; file microphones
// that never share a key or a device request.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/CachedAudioResource.h"
#include "engine/audio/FileMicrophone.h"
#include "engine/core/Engine.h"
#include "platform/linux/PlatformAudio.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "engine/audio/IAudioEntityNotification.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "support/AppAudioDeviceDouble.h"
#include "support/AudioFakes.h"
#include "support/AudioFiles.h"
#include "support/CapturingLogger.h"
#include "support/TestPolicy.h"

namespace {

using ConfigurationObjects::EnginePolicy;

// Counts the samples of both channels, not frames: 16000 * 2 * 0.05 = 1600, which is 800 frames.
constexpr size_t kBlock = 1600;  // 50 ms of 16 kHz stereo

// Gives each test a fresh engine on the virtual audio backend. A test registers the microphone,
// begins a recording, pushes samples with feed() and reads the written file back.
class EngineFileRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is chosen and reset before the engine initializes, so that it does not open real
    // devices or see what an earlier test left behind.
    paSetBackend(paBackendVirtual);
    PaVirtual::reset();
    ASSERT_TRUE(engine.performInitialization());
    startWith();
  }
  // Also restarts an engine that a test has stopped, with a changed policy. The change runs last
  // and can override the hardware setting.
  void startWith(const std::function<void(EnginePolicy&)>& change = nullptr) {
    EnginePolicy policy = fixture.document();
    // The application microphone registered as default is the default input.
    policy.audio.hardwareEnabled = false;
    if (change) {
      change(policy);
    }
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    ASSERT_TRUE(engine.start());
  }
  void TearDown() override {
    // Some tests have stopped the engine already, so stop() has to bear a second call.
    engine.stop();
    engine.performCleanup();
  }

  // The last descriptor argument makes this the default input. Its 16000 Hz and 2 channels must
  // match kBlock, or the sample counts in the tests no longer fit.
  int16_t registerDefaultMicrophone() {
    micId = engine.audioDeviceRegister(AppAudioDeviceDouble::descriptor(1, 16000, 2, "app mic", true).c_str(),
                                       &AppAudioDeviceDouble::control);
    return micId;
  }
  void onEngine(const std::function<void()>& task) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", task));
  }
  // Three rounds, because a queued task may queue another: each round waits for what the one
  // before has left.
  void drainEngine() {
    for (int round = 0; round < 3; ++round) {
      onEngine([] {});
    }
  }
  // Builds the JSON by hand without escaping, so ids and file names must not contain quotes or
  // backslashes. maxMs goes in as a bare number, and nullptr leaves the key out.
  std::string request(const std::string& id, const std::string& file, const char* maxMs = nullptr) {
    std::string text = "{\"id\":\"" + id + "\",\"fileName\":\"" + directory.file(file) + "\"";
    if (maxMs != nullptr) {
      text += std::string(",\"maxMs\":") + maxMs;
    }
    return text + "}";
  }
  // ms of the ramp through the application microphone, in 50 ms blocks,
  // under the ids its create call was given: the default's device id 0.
  void feed(size_t ms) {
    // Whole blocks are written, so other values are rounded up: 120 ms would give three blocks.
    for (size_t done = 0; done < ms; done += 50) {
      // The ramp goes on where the last block ended, also across calls, so a lost, repeated or
      // swapped block shows up in the recorded file.
      const std::vector<int16_t> block = AudioFiles::ramp(kBlock, fed);
      fed += kBlock;
      ASSERT_EQ(engine.audioDeviceWriteBuffer(0, 1, block.data(), block.size()), 0);
    }
    // When feed() returns, the engine has worked off the blocks, and a test can end the recording
    // without losing the last ones.
    drainEngine();
  }
  // Returns nullptr once nobody uses the microphone. The pointer comes without a use of its own,
  // so it is good just while a recording holds one.
  AudioInput* defaultMicrophone() {
    AudioInput* found = nullptr;
    onEngine([&] { found = engine.getMicrophone(0, 1); });
    return found;
  }
  bool exists(const std::string& file) const { return std::filesystem::exists(directory.file(file)); }

  // The engine is declared after the objects it works with and is therefore destroyed before the
  // log, the device double and the scratch directory.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  AppAudioDeviceDouble::Scope device;
  TestPolicy::MinimalPolicy fixture;
  AudioFiles::ScratchDirectory directory;
  Engine engine;
  // Zero means not registered yet, which RequestsThatStartNoRecording relies on.
  int16_t micId = 0;
  // Samples of both channels written so far, the position in the ramp.
  size_t fed = 0;
};

TEST_F(EngineFileRecordingTest, TheDefaultMicrophoneIsRecordedUntilTheEnd) {
  registerDefaultMicrophone();
  engine.beginFileRecording(request("r1", "r1.wav", "5000").c_str());
  // Checked without draining the queue: the begin request returns after the recording has started,
  // and likewise the end request after the file is written.
  EXPECT_TRUE(log.contains(ILogger::info, Engine::kLogTag, "audio recording 'r1' started"));
  AudioInput* microphone = defaultMicrophone();
  ASSERT_NE(microphone, nullptr);
  EXPECT_EQ(microphone->getUsageCount(), 1);
  // Twice the 5000 ms limit, so the older half must have been dropped by the end.
  feed(10000);
  engine.endFileRecording("r1");
  EXPECT_TRUE(log.contains(ILogger::info, Engine::kLogTag, "audio recording 'r1' ended"));

  const AudioFiles::Wave wave = AudioFiles::readWave(directory.file("r1.wav"));
  ASSERT_TRUE(wave.read);
  EXPECT_EQ(wave.rate, 16000);
  EXPECT_EQ(wave.channels, 2);
  // 5 s * 16000 * 2 = 160000 samples. 320000 were fed, so the expected ramp starts at 320000 -
  // 160000 = 160000.
  ASSERT_EQ(wave.samples.size(), 160000u);
  EXPECT_EQ(wave.samples, AudioFiles::ramp(160000, fed - 160000)) << "the last five seconds, in order";
  EXPECT_EQ(defaultMicrophone(), nullptr) << "the microphone use went with the recording";
  EXPECT_EQ(engine.openFileRecordingCount(), 0u);
}

// The order of the cases counts: the first needs an engine without a microphone, and once
// registered it stays for the rest.
TEST_F(EngineFileRecordingTest, RequestsThatStartNoRecording) {
  struct Case {
    const char* name;
    bool microphone;
    std::string text;
    const char* line;  // error line
    size_t entries;    // left open by the begin
  };
  const Case cases[] = {
      {"no microphone", false, request("a", "a.wav"), "cannot create audio device for recording", 0},
      {"no id", true, "{\"fileName\":\"" + directory.file("b.wav") + "\"}",
       "beginFileRecording/request has no id or no file name", 0},
      {"not json", true, "{", "beginFileRecording/request has no id or no file name", 0},
      {"over the limit", true, request("c", "c.wav", "60001"), "no more than 60 seconds of recording is allowed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    if (c.microphone && micId == 0) {
      registerDefaultMicrophone();
    }
    engine.beginFileRecording(c.text.c_str());
    EXPECT_TRUE(log.contains(ILogger::error, c.line));
    EXPECT_FALSE(log.contains(ILogger::info, "started"));
    EXPECT_EQ(engine.openFileRecordingCount(), c.entries);
    EXPECT_EQ(defaultMicrophone() != nullptr, c.entries == 1) << "a failed start keeps its microphone use";
    // Audio arriving after a failed start must not lead to a file.
    feed(200);
    // Just the last case has an entry "c". For the others this ends an unknown id, which changes
    // nothing.
    engine.endFileRecording("c");
    EXPECT_EQ(engine.openFileRecordingCount(), 0u);
    EXPECT_EQ(defaultMicrophone(), nullptr);
    EXPECT_FALSE(exists("a.wav") || exists("b.wav") || exists("c.wav"));
  }
  // The log is cleared at the start of each case, so this line comes from ending "c" in the last
  // one.
  EXPECT_TRUE(log.contains(ILogger::info, "audio recording 'c' failed"));
  log.clear();
  engine.endFileRecording("never begun");
  EXPECT_FALSE(log.contains(ILogger::info, "ended"));
}

TEST_F(EngineFileRecordingTest, ABeginWithAnOpenIdIsRefusedAndTheOpenRecordingGoesOn) {
  registerDefaultMicrophone();
  engine.beginFileRecording(request("r", "first.wav", "1000").c_str());
  feed(500);
  engine.beginFileRecording(request("r", "second.wav", "1000").c_str());
  EXPECT_TRUE(log.contains(ILogger::error, "beginFileRecording/recording 'r' is already open"));
  // The refusal comes before a microphone use is taken. An extra use would keep the microphone
  // open after the end, since one end gives back one use.
  EXPECT_EQ(defaultMicrophone()->getUsageCount(), 1) << "no second use taken";
  feed(500);
  engine.endFileRecording("r");
  EXPECT_FALSE(exists("second.wav"));
  const AudioFiles::Wave wave = AudioFiles::readWave(directory.file("first.wav"));
  ASSERT_TRUE(wave.read);
  // 500 ms + 500 ms give 32000 samples, just what the 1000 ms limit holds. Had the second begin
  // restarted the recording, the first half would be missing.
  EXPECT_EQ(wave.samples, AudioFiles::ramp(32000)) << "the whole second, from both halves";
  EXPECT_EQ(defaultMicrophone(), nullptr);
}

TEST_F(EngineFileRecordingTest, TheEngineStopEndsOpenRecordings) {
  registerDefaultMicrophone();
  engine.beginFileRecording(request("one", "one.wav").c_str());
  engine.beginFileRecording(request("two", "two.wav", "100").c_str());
  feed(1000);
  // No end request is made: the stop itself has to write both files and log their ends.
  engine.stop();
  EXPECT_TRUE(log.contains(ILogger::info, "audio recording 'one' ended"));
  EXPECT_TRUE(log.contains(ILogger::info, "audio recording 'two' ended"));
  // "one" has no limit of its own and keeps the whole second, 32000 samples. "two" keeps 100 ms,
  // 0.1 * 16000 * 2 = 3200.
  EXPECT_EQ(AudioFiles::readWave(directory.file("one.wav")).samples.size(), 32000u);
  EXPECT_EQ(AudioFiles::readWave(directory.file("two.wav")).samples.size(), 3200u);
}

// Clean under ThreadSanitizer: the recordings join and leave the microphone
// on the engine queue while the host keeps feeding it.
TEST_F(EngineFileRecordingTest, BeginAndEndRaceTheCapture) {
  registerDefaultMicrophone();
  engine.beginFileRecording(request("keeper", "keeper.wav").c_str());  // keeps the microphone running
  // Atomic because this thread sets it while the host thread reads it.
  std::atomic<bool> done{false};
  std::thread host([&] {
    const std::vector<int16_t> block = AudioFiles::ramp(kBlock);
    // Bounded, so the queue never falls far behind the host.
    for (int written = 0; written < 2000 && !done; ++written) {
      engine.audioDeviceWriteBuffer(0, 1, block.data(), block.size());
      std::this_thread::yield();
    }
  });
  // Nothing waits for audio between begin and end, so how much each recording catches is left to
  // chance. The checks below therefore ask for the files and not for their content.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "r" + std::to_string(i);
    engine.beginFileRecording(request(id, id + ".wav").c_str());
    engine.endFileRecording(id.c_str());
  }
  done = true;
  // Joined before the last recording ends, so that no more audio arrives while the final state is
  // checked.
  host.join();
  engine.endFileRecording("keeper");
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(exists("r" + std::to_string(i) + ".wav")) << i;
  }
  EXPECT_EQ(defaultMicrophone(), nullptr);
}

TEST_F(EngineFileRecordingTest, FileMicrophonesHaveKeysOfTheirOwnAndAreNeverSharedByDeviceRequests) {
  registerDefaultMicrophone();
  AudioInput* first = nullptr;
  AudioInput* second = nullptr;
  AudioInput* byDevice = nullptr;
  onEngine([&] {
    // The same file in two spellings: the scheme is removed whatever its case, and a bare path is
    // taken as it is. They still become two microphones.
    first = engine.createAudioInput("FILE:///data/x.wav", 1);
    second = engine.createAudioInput("/data/x.wav", -1);
    byDevice = engine.createAudioInput(0);
  });
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(byDevice, nullptr);
  // The casts are unchecked and rely on createAudioInput building a FileMicrophone for a name.
  EXPECT_EQ(static_cast<FileMicrophone*>(first)->getPath(), "/data/x.wav");
  EXPECT_EQ(static_cast<FileMicrophone*>(second)->getPath(), "/data/x.wav");
  EXPECT_NE(first->getDeviceKey(), second->getDeviceKey());
  EXPECT_NE(first, byDevice);
  EXPECT_NE(second, byDevice);
  EXPECT_EQ(first->getUsageCount(), 1);
  EXPECT_EQ(byDevice->getUsageCount(), 1) << "the device request built its own microphone";
  // Each create took one use, so each needs its own destroy, on the engine queue like the
  // creation.
  onEngine([&] {
    engine.destroyAudioInput(first);
    engine.destroyAudioInput(second);
    engine.destroyAudioInput(byDevice);
  });
}

TEST_F(EngineFileRecordingTest, CachedAudioIsLoadedOnceByName) {
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("c.wav"), 2, 16000, AudioFiles::ramp(3200)));
  CachedAudioResource* first = nullptr;
  CachedAudioResource* again = nullptr;
  CachedAudioResource* missing = nullptr;
  const std::string name = directory.file("c.wav");
  onEngine([&] {
    // The first call loads the file and puts it in the cache, the second finds it there. Each
    // hands its caller a reference to release.
    first = engine.getAudioResource(name.c_str());
    again = engine.getAudioResource(name.c_str());
    missing = engine.getAudioResource(directory.file("none.wav").c_str());
  });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->getSampleCount(), 3200u);
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(log.contains(ILogger::warning, "getAudioResource could not load '" + directory.file("none.wav") + "'"));
  EXPECT_EQ(first->getRefCount(), 3u) << "the cache's and the two callers'";
  engine.stop();
  // The callers' two references keep the object alive past the stop, so the pointer can still be
  // used here.
  EXPECT_EQ(first->getRefCount(), 2u) << "the stop released the cache's";
  // Both pointers name the same object, so these two releases take the count from 2 to 0. It must
  // not be touched afterwards.
  first->__release_a_reference();
  again->__release_a_reference();
}

// A file played through the engine's own 10 ms core timer: whole chunks, the
// completion on the engine queue, and every reference the timer took given
// back once the microphone's last use is dropped.
TEST_F(EngineFileRecordingTest, AFileMicrophonePlaysOnTheEnginesCoreTimer) {
  class Completion : public IAudioEntityNotification {
   public:
    void onAudioEntityNotification(AudioEntity*, NotificationEvent_t event) override {
      std::lock_guard<std::mutex> lock(mutex);
      // Once set it stays set, so a later event of another kind cannot hide the completion. The
      // mutex guards it between the engine queue and the waiting test.
      completed = completed || event == nePlaybackCompleted;
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool completed = false;
  } completion;
  const std::vector<int16_t> second = AudioFiles::ramp(32000);
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("second.wav"), 2, 16000, second));
  // Closed with its last target, so no delayed close keeps a reference.
  engine.stop();
  startWith([](EnginePolicy& policy) { policy.internals.delayedMicrophoneClosureSecs = 0; });
  const uint32_t pcmKey = engine.getRtpPayloadManager()->keyOfCoderCode(ConfigurationObjects::TxAudio::ctPcm);
  ASSERT_NE(pcmKey, 0u);
  AudioFakes::RecordingTarget target(pcmKey, 20);
  // The test's own reference keeps the microphone alive after destroyAudioInput, so its count can
  // still be read at the end.
  ReferenceHandle<AudioInput> microphone;
  onEngine([&] {
    const std::string uri = "file://" + directory.file("second.wav");
    microphone = ReferenceHandle<AudioInput>(engine.createAudioInput(uri.c_str(), 0));
    // Set before the target is subscribed, so the completion cannot come before there is someone
    // to hear it.
    microphone->setEntitySubscriber(&completion);
    ASSERT_TRUE(engine.subscribeToAudioInput(microphone.get(), &target));
  });
  {
    std::unique_lock<std::mutex> lock(completion.mutex);
    // The predicate covers a completion that came before the wait as well as a spurious wakeup.
    // The file lasts one second, and 30 leave room for a slow machine.
    ASSERT_TRUE(completion.changed.wait_for(lock, std::chrono::seconds(30), [&] { return completion.completed; }));
  }
  drainEngine();
  onEngine([&] {
    // 32000 / 1920 gives 16 whole chunks, 30720 samples. The remaining 1280 do not fill a chunk
    // and are not offered.
    EXPECT_EQ(target.offered.size(), 16u);
    for (size_t i = 0; i < target.offered.size(); ++i) {
      EXPECT_EQ(target.offered[i], std::vector<int16_t>(second.begin() + i * 1920, second.begin() + (i + 1) * 1920));
    }
    // The target leaves before the microphone's last use is dropped. It is a local of this test
    // and must not be reachable from the engine once the test returns.
    engine.unsubscribeFromAudioInput(microphone.get(), &target);
    engine.destroyAudioInput(microphone.get());
  });
  // Lets tasks still queued for the microphone run out, as each may hold a reference that would
  // spoil the count.
  drainEngine();
  EXPECT_EQ(microphone->getRefCount(), 1u) << "only the test's own: the timer and the engine let go";
}

}  // namespace
