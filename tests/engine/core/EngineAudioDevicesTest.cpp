// The engine's shared microphones and speakers, built from the registry of a
// real engine: which device a request resolves to, sharing by use count,
// distinct keys, tones carried through application devices both ways, the
// delayed close, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/ApplicationDevices.h"
#include "engine/audio/PlatformMicrophone.h"
#include "engine/audio/PlatformSpeaker.h"
#include "engine/core/Engine.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "platform/linux/PlatformAudio.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "support/AppAudioDeviceDouble.h"
#include "support/AudioFakes.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/TestPolicy.h"

namespace {

using ConfigurationObjects::EnginePolicy;

// Each test drives an Engine on the virtual audio backend and judges it from three sides: the
// device object it returns, the control calls AppAudioDeviceDouble recorded, and the captured log
// lines. The usual path is to apply a policy, register an application device, create an input or
// output on it, then attach a target or a source. Creating, subscribing and destroying go through
// onEngine, which runs them on the engine queue and waits, while the host's reads and writes are
// called directly from test or host threads. Targets and sources are locals of the tests, so they
// are detached before they go out of scope.
constexpr int kInput = 1;
constexpr int kOutput = 2;
// The virtual pair's ids in a registry built from the minimal policy.
constexpr int kVirtualInputId = 1;
constexpr int kVirtualOutputId = 2;

class EngineAudioDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is chosen and reset before the engine initialises, so that each test starts from
    // the same virtual pair whatever the previous one did.
    paSetBackend(paBackendVirtual);
    PaVirtual::reset();
    // A fatal failure here makes gtest skip the test body, though TearDown still runs.
    ASSERT_TRUE(engine.performInitialization());
  }
  // TheEngineStop test has already called performCleanup itself when this runs, so the call has to
  // tolerate a second round.
  void TearDown() override { engine.performCleanup(); }

  // Starts from the fixture's minimal document on each call and edits only a local copy, so
  // changes do not add up: a plain applyPolicy() after one that turned the hardware off brings the
  // hardware back.
  void applyPolicy(const std::function<void(EnginePolicy&)>& change = nullptr) {
    EnginePolicy policy = fixture.document();
    if (change) {
      change(policy);
    }
    // A fatal assertion leaves only this helper. The calling test is marked as failed but runs on.
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
  }
  // Returns the id the registry gave. With the virtual pair holding 1 and 2, the first application
  // device gets 3; with the hardware off it gets 1. The default rate and channels equal the 16 kHz
  // stereo pipeline format, so only tests that pass other values involve a conversion.
  int16_t registerDevice(int direction, int rate = 16000, int channels = 2, bool isDefault = false) {
    return engine.audioDeviceRegister(
        AppAudioDeviceDouble::descriptor(direction, rate, channels, "app device", isDefault).c_str(),
        &AppAudioDeviceDouble::control);
  }
  // Runs on the engine queue and waits, as group tasks do.
  void onEngine(const std::function<void()>& task) {
    // The wait is what lets callers capture their locals by reference: the task has finished
    // before the caller's frame can go.
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", task));
  }
  // Lets the tasks that queued tasks posted run too.
  void drainEngine() {
    // A round's empty task runs behind what was queued before it. If A posts B while it runs, B
    // may land behind the first empty task but is ahead of the second, so three rounds cover such
    // chains to that depth.
    for (int round = 0; round < 3; ++round) {
      onEngine([] {});
    }
  }
  // The result stays null if the task could not be submitted, so null means a refusal only when
  // onEngine reported no failure.
  AudioInput* createInput(int id) {
    AudioInput* input = nullptr;
    onEngine([&] { input = engine.createAudioInput(id); });
    return input;
  }
  AudioOutput* createOutput(int id) {
    AudioOutput* output = nullptr;
    onEngine([&] { output = engine.createAudioOutput(id); });
    return output;
  }
  // The key a recording target needs to be accepted. A target with key 0 is refused on
  // subscription, so a missing codec is reported here and not later as a puzzling failure to
  // subscribe.
  uint32_t codecKey() {
    const uint32_t key =
        engine.getRtpPayloadManager()->keyOfCoderCode(RtpPayloadManager::TxCodec_t::ctG711ulaw);
    EXPECT_NE(key, 0u);
    return key;
  }

  // Members are destroyed in reverse order, so the engine goes first while the logger, the device
  // double and the policy fixture still exist. Keep the engine last.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  AppAudioDeviceDouble::Scope device;
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
};

// Runs one table of requested ids through createAudioInput. An id that is missing or of the wrong
// direction does not fail: it falls back to the default microphone, and the log line tells which
// road was taken.
TEST_F(EngineAudioDevicesTest, ARequestResolvesToItsDeviceOrTheDefaultOfItsDirection) {
  applyPolicy();
  const int16_t appInput = registerDevice(kInput);
  // The double hands this number out as the instance of the next device it makes. An unusual value
  // shows that the engine keeps the host's answer and does not count for itself.
  device->nextInstance = 7;
  struct Case {
    int requested;
    bool application;  // else the platform microphone
    const char* line;  // a line of the resolution, any level
  };
  // The 70000 row exceeds the int16_t ids that registration returns. Cut to 16 bits it would be
  // 4464, so the whole number in the expected line shows that the lookup does not wrap it.
  const Case cases[] = {
      {0, false, "createAudioInput defaulting to device id 1"},
      {99, false, "createAudioInput could not find device id of 99 in the registry, trying default"},
      {kVirtualOutputId, false, "deviceId 2 passed to createAudioInput is not an input device, trying default"},
      {70000, false, "createAudioInput could not find device id of 70000 in the registry, trying default"},
      {appInput, true, "createAudioInput using requested device id 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Without clearing, a line left by an earlier row could satisfy this one.
    log.clear();
    AudioInput* input = createInput(c.requested);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->getDeviceId(), c.requested) << "the id asked for, 0 for the default";
    EXPECT_EQ(input->getUsageCount(), 1);
    if (c.application) {
      EXPECT_NE(dynamic_cast<ApplicationMicrophone*>(input), nullptr);
      EXPECT_EQ(input->getInstanceId(), 7) << "the instance the host made";
      EXPECT_EQ(input->getSamplingRate(), 16000);
    } else {
      EXPECT_NE(dynamic_cast<PlatformMicrophone*>(input), nullptr);
      // The device id still reads 99 or 70000 after a fallback, so the hardware id is what shows
      // that the virtual input was really opened.
      EXPECT_EQ(input->getHardwareId(), PaVirtual::kInputUid);
    }
    // Fails only when the line is missing at both levels, since plain resolution and fallback are
    // not logged at the same one.
    EXPECT_FALSE(log.find(ILogger::debug, c.line).empty() && log.find(ILogger::error, c.line).empty());
    // Releases the row's only user, so the usage count of 1 holds again for the next row.
    onEngine([&] { engine.destroyAudioInput(input); });
  }
  // The first recorded call belongs to the last row, so the four platform rows never reached the
  // host. It carries instance 0 because the host names the instance only in its answer to the
  // create.
  const std::vector<AppAudioDeviceDouble::Call> calls = device->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().op, HALVEX_AUDIO_DEVICE_CTL_CREATE);
  EXPECT_EQ(calls.front().deviceId, appInput);
  EXPECT_EQ(calls.front().instanceId, 0);

  // Speakers take the same road.
  AudioOutput* output = createOutput(kVirtualInputId);
  ASSERT_NE(output, nullptr);
  EXPECT_NE(dynamic_cast<PlatformSpeaker*>(output), nullptr);
  EXPECT_TRUE(log.contains(ILogger::error, "deviceId 1 passed to createAudioOutput is not an output device"));
  onEngine([&] { engine.destroyAudioOutput(output); });
}

// With the hardware off the virtual pair is not in the registry, so the application devices get
// ids 1 and 2 and nothing serves as a default unless it was registered as one.
TEST_F(EngineAudioDevicesTest, WithoutADeviceToUseTheRequestGivesNull) {
  applyPolicy([](EnginePolicy& policy) { policy.audio.hardwareEnabled = false; });
  registerDevice(kInput);  // not a default one
  EXPECT_EQ(createInput(0), nullptr);
  EXPECT_TRUE(log.contains(ILogger::error, "createAudioInput could not find a device id of 0 in the registry"));

  const int16_t refusing = registerDevice(kOutput);
  // An instance of 0 from the host means that it made nothing, so the engine has to give null and
  // must not stop or destroy anything.
  device->nextInstance = 0;
  EXPECT_EQ(createOutput(refusing), nullptr);
  EXPECT_TRUE(log.contains(ILogger::error, "createAudioOutput registered device id 2 could not create an instance"));
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP), 0u) << "nothing was made to stop";

  // A policy with audio off leaves the registry as it is.
  applyPolicy([](EnginePolicy& policy) {
    policy.audio.hardwareEnabled = false;
    policy.audio.enabled = false;
  });
  // The host is willing again, so this null can come only from the policy. The create count stays
  // at the 1 of the refused attempt, which shows that the host was not even asked.
  device->nextInstance = 1;
  EXPECT_EQ(createOutput(refusing), nullptr) << "audio is off";
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_CREATE), 1u);

}

TEST_F(EngineAudioDevicesTest, FileUrisLoseTheirSchemeInAnyCase) {
  EXPECT_EQ(Engine::fileNameOfAudioUri("FILE:///data/x.wav"), "/data/x.wav");
  EXPECT_EQ(Engine::fileNameOfAudioUri("file://relative.wav"), "relative.wav");
  EXPECT_EQ(Engine::fileNameOfAudioUri("/data/x.wav"), "/data/x.wav");
  EXPECT_EQ(Engine::fileNameOfAudioUri("files/file://x.wav"), "files/file://x.wav");
  EXPECT_EQ(Engine::fileNameOfAudioUri(nullptr), "");
}

// Follows the use count from 2 down to 0. The host sees a single create for both users, and the
// device leaves the lookup only with the second destroyAudioInput.
TEST_F(EngineAudioDevicesTest, UsersShareOneDeviceAndTheLastOneClosesIt) {
  applyPolicy();
  const int16_t id = registerDevice(kInput);
  AudioInput* first = createInput(id);
  AudioInput* second = createInput(id);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->getUsageCount(), 2);
  EXPECT_TRUE(log.contains(ILogger::debug, "using already-created microphone for device id 3"));
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_CREATE), 1u);

  AudioFakes::RecordingTarget target(codecKey(), 20);
  bool subscribed = false;
  onEngine([&] { subscribed = engine.subscribeToAudioInput(first, &target); });
  EXPECT_TRUE(subscribed);
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_START), 1u);

  // The target goes before the first user does. This unsubscribe is also what puts the microphone
  // on the delayed list, which matters for the destroy count at the end.
  onEngine([&] {
    engine.unsubscribeFromAudioInput(first, &target);
    engine.destroyAudioInput(first);
  });
  AudioInput* found = nullptr;
  onEngine([&] { found = engine.getMicrophone(id, 1); });
  EXPECT_EQ(found, first) << "one user is left";
  // The count drops from 1 to 0, so the lookup no longer finds the microphone, although the object
  // lives on for its delayed close. From here on the pointer is only compared, not followed.
  onEngine([&] {
    engine.destroyAudioInput(first);
    found = engine.getMicrophone(id, 1);
  });
  EXPECT_EQ(found, nullptr);
  EXPECT_GE(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP), 1u);
  // The delayed close held the microphone; the engine's stop lets it go.
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_DESTROY), 0u);
}

// Collects the keys of three microphones of different kinds and of three file microphones, and
// expects no two to be equal. Equal keys would make one device pass for another wherever devices
// are told apart by key.
TEST_F(EngineAudioDevicesTest, EveryKindOfDeviceHasAKeyOfItsOwn) {
  applyPolicy([](EnginePolicy& policy) { policy.audio.hardwareEnabled = false; });
  // Registered as the default, so a request for id 0 resolves to this application device while the
  // hardware is off.
  const int16_t appDefault = registerDevice(kInput, 16000, 2, true);
  const int16_t appOther = registerDevice(kInput);
  std::vector<AudioInput*> inputs = {createInput(0), createInput(appOther)};
  ASSERT_NE(inputs[0], nullptr);
  ASSERT_NE(inputs[1], nullptr);
  EXPECT_EQ(inputs[0]->getDeviceId(), 0);
  EXPECT_EQ(device->calls().front().deviceId, 0) << "the host is asked for the default device";
  (void)appDefault;

  applyPolicy();  // the virtual pair joins, ids above the application's
  // The application devices took ids 1 and 2, so the virtual input that joins now has id 3 and not
  // its usual 1.
  inputs.push_back(createInput(kVirtualInputId + 2));
  ASSERT_NE(inputs[2], nullptr);
  EXPECT_NE(dynamic_cast<PlatformMicrophone*>(inputs[2]), nullptr);

  // Three inputs and three file keys make six entries. The set drops duplicates, so a single clash
  // would leave five or fewer.
  std::set<uint64_t> keys;
  for (AudioInput* input : inputs) {
    keys.insert(input->getDeviceKey());
  }
  // A file microphone n has base id n, device and instance 0.
  for (uint64_t base = 1; base <= 3; ++base) {
    keys.insert(AudioEntity::makeDeviceKey(base, 0, 0));
  }
  EXPECT_EQ(keys.size(), 6u) << "the application default microphone (instance 1) is not file microphone 1";
  for (AudioInput* input : inputs) {
    onEngine([&] { engine.destroyAudioInput(input); });
  }
}

// Carries a 1000 Hz tone from the host's write to a subscribed target. The 8 kHz mono device
// forces both a rate and a channel conversion on the way, so the tone's pitch also shows that the
// resampling is right.
TEST_F(EngineAudioDevicesTest, SamplesWrittenToAnApplicationMicrophoneReachItsTarget) {
  applyPolicy();
  const int16_t id = registerDevice(kInput, 8000, 1);  // converted to the 16 kHz stereo pipeline
  AudioInput* input = createInput(id);
  ASSERT_NE(input, nullptr);
  AudioFakes::RecordingTarget target(codecKey(), 20);
  bool subscribed = false;
  onEngine([&] { subscribed = engine.subscribeToAudioInput(input, &target); });
  ASSERT_TRUE(subscribed);

  constexpr size_t kFrames = 160;  // 20 ms at 8 kHz
  for (size_t block = 0; block < 25; ++block) {
    // Each block begins where the last one ended, at frame block * 160, to keep the phase running.
    // At 1000 Hz a block holds exactly 20 periods, so the offset starts to matter with a frequency
    // that does not fit the block.
    const std::vector<int16_t> tone = AudioSignals::tone(1000, 8000, 1, kFrames, 8000, block * kFrames);
    ASSERT_EQ(engine.audioDeviceWriteBuffer(id, 1, tone.data(), tone.size()), 0);
  }
  EXPECT_EQ(engine.audioDeviceWriteBuffer(id, 1, nullptr, 10), -1);
  EXPECT_EQ(engine.audioDeviceWriteBuffer(id, 9, std::vector<int16_t>(10).data(), 10), 0)
      << "an unknown instance of a known device id reaches the first microphone of that id";
  // A result of 0 is therefore no proof of delivery; only the samples captured below are.
  EXPECT_EQ(engine.audioDeviceWriteBuffer(55, 1, std::vector<int16_t>(10).data(), 10), 0) << "dropped quietly";
  // Written samples may still be waiting on the queue when the write returns, so they are let
  // through before the target is looked at.
  drainEngine();

  std::vector<int16_t> captured;
  // The blocks are copied on the engine queue, where no other engine task can be changing them at
  // the same time.
  onEngine([&] {
    for (const std::vector<int16_t>& block : target.offered) {
      captured.insert(captured.end(), block.begin(), block.end());
    }
  });
  // 25 blocks of 160 frames are 500 ms, or 16000 samples in 16 kHz stereo. The check asks for more
  // than 8000, so samples still held in buffers do not fail it.
  ASSERT_GT(captured.size(), 16000u / 2) << "about half a second of the pipeline format";
  const std::vector<int16_t> left = AudioSignals::channel(captured, 2, 0);
  EXPECT_NEAR(AudioSignals::dominantFrequency(left, 16000, 300, 3000, 50), 1000, 50);
  // 1700 Hz was never played and serves as the noise reference. A factor of 100 in power means the
  // tone stands at least 20 dB above it.
  EXPECT_GT(AudioSignals::goertzelPower(left, 1000, 16000), 100 * AudioSignals::goertzelPower(left, 1700, 16000));

  onEngine([&] {
    engine.unsubscribeFromAudioInput(input, &target);
    engine.destroyAudioInput(input);
  });
}

// The opposite direction: a source plays into the speaker and the host pulls the mix. The source
// holds 16000 frames, one second, and the host reads 25 times 320 frames, half a second, so it
// cannot run dry.
TEST_F(EngineAudioDevicesTest, AHostReadsTheMixOfItsApplicationSpeaker) {
  applyPolicy();
  const int16_t id = registerDevice(kOutput);
  AudioOutput* output = createOutput(id);
  ASSERT_NE(output, nullptr);
  AudioFakes::SignalSource source(AudioSignals::tone(600, 16000, 2, 16000, 9000));
  onEngine([&] { output->registerSource(&source); });
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_START), 1u) << "the first source starts the device";

  std::vector<int16_t> heard;
  // The host reads from a thread of its own, which is not the engine queue, because a read on that
  // queue is refused. The samples are looked at only after the join, so they need no lock.
  std::thread host([&] {
    std::vector<int16_t> block(640);  // 20 ms of 16 kHz stereo
    for (int read = 0; read < 25; ++read) {
      const int got = engine.audioDeviceReadBuffer(id, 1, block.data(), block.size());
      if (got <= 0) {
        break;
      }
      heard.insert(heard.end(), block.begin(), block.begin() + got);
    }
  });
  host.join();
  // Every read has to fill its whole block. A read that gives zero or an error ends the loop early
  // and shows up here as a short total.
  ASSERT_EQ(heard.size(), 25u * 640u);
  const std::vector<int16_t> right = AudioSignals::channel(heard, 2, 1);
  EXPECT_NEAR(AudioSignals::dominantFrequency(right, 16000, 300, 3000, 50), 600, 50);

  // A read needs the exact instance, unlike a write, which falls back to the first microphone of
  // the device id.
  EXPECT_EQ(engine.audioDeviceReadBuffer(id, 2, heard.data(), 10), Engine::kNoSuchSpeaker);
  EXPECT_EQ(engine.audioDeviceReadBuffer(kVirtualOutputId, 0, heard.data(), 10), Engine::kNoSuchSpeaker)
      << "only application speakers are read";

  onEngine([&] {
    output->unregisterSource(&source);
    engine.destroyAudioOutput(output);
  });
  // A speaker is destroyed with its last user. The delayed close is for microphones only.
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_DESTROY), 1u);
}

// Control callbacks run on the engine queue. A read that waited for that queue from inside one
// would wait for itself, so it has to return an error at once.
TEST_F(EngineAudioDevicesTest, AReadFromInsideAControlCallbackFailsAtOnce) {
  applyPolicy();
  const int16_t id = registerDevice(kOutput);
  std::atomic<int> result{0};
  int16_t registered = 0;
  device->onCall = [&](const AppAudioDeviceDouble::Call& call) {
    // START comes when the first source is registered, which gives the callback a live speaker
    // with a known instance to read from.
    if (call.op == HALVEX_AUDIO_DEVICE_CTL_START) {
      int16_t buffer[64];
      result = engine.audioDeviceReadBuffer(call.deviceId, call.instanceId, buffer, 64);
      // Registering from inside a callback does not wait on the registry either.
      registered = engine.audioDeviceRegister(AppAudioDeviceDouble::descriptor(kInput, 8000, 1).c_str(),
                                              &AppAudioDeviceDouble::control);
    }
  };
  AudioOutput* output = createOutput(id);
  ASSERT_NE(output, nullptr);
  AudioFakes::SignalSource source;
  onEngine([&] { output->registerSource(&source); });
  EXPECT_EQ(result.load(), Engine::kReadOnEngineQueue);
  EXPECT_GT(registered, id);
  EXPECT_TRUE(log.contains(ILogger::error, "cannot wait on the engine queue"));
  // The hook captures locals of this test by reference, and the stop, the destroy and TearDown can
  // still call the double, so it is removed first.
  device->onCall = nullptr;
  onEngine([&] {
    output->unregisterSource(&source);
    engine.destroyAudioOutput(output);
  });
}

// Time comes from a manual clock and is handed to checkOnDelayedAudioInputs by the test, so the 15
// second delay is walked through without waiting.
TEST_F(EngineAudioDevicesTest, AMicrophoneClosesOnlyWhenTheDelayRunsOutUnused) {
  ManualClock clock;
  engine.setClock(clock);
  applyPolicy([](EnginePolicy& policy) { policy.internals.delayedMicrophoneClosureSecs = 15; });
  const int16_t id = registerDevice(kInput);
  AudioInput* input = createInput(id);
  ASSERT_NE(input, nullptr);
  AudioFakes::RecordingTarget first(codecKey(), 20);
  AudioFakes::RecordingTarget second(codecKey(), 20);
  const uint64_t startMs = static_cast<uint64_t>(clock.nowMs());
  onEngine([&] {
    ASSERT_TRUE(engine.subscribeToAudioInput(input, &first));
    engine.unsubscribeFromAudioInput(input, &first);
  });
  EXPECT_TRUE(log.contains(ILogger::debug, "unsubscribeFromAudioInput delaying microphone closure of"));
  // 14 of the 15 seconds pass, given in nanoseconds. The product of 14000000000 does not fit 32
  // bits, hence the LL.
  clock.advanceNanos(14000LL * 1000000);
  onEngine([&] {
    engine.checkOnDelayedAudioInputs(static_cast<uint64_t>(clock.nowMs()));
    ASSERT_TRUE(engine.subscribeToAudioInput(input, &second)) << "taken off the list";
    // 60 seconds is far past the old deadline. A microphone left on the list when it was
    // subscribed to again would be stopped here under its new target.
    engine.checkOnDelayedAudioInputs(startMs + 60000);
  });
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP), 0u) << "never stopped while it was wanted";

  onEngine([&] {
    engine.unsubscribeFromAudioInput(input, &second);
    engine.unsubscribeFromAudioInput(input, &second);  // again: the deadline moves
  });
  EXPECT_TRUE(log.contains(ILogger::debug, "(already previously delayed)"));
  // The deadline itself counts as run out: at dueMs - 1 the microphone stays open, at dueMs it is
  // stopped.
  const uint64_t dueMs = static_cast<uint64_t>(clock.nowMs()) + 15000;
  onEngine([&] { engine.checkOnDelayedAudioInputs(dueMs - 1); });
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP), 0u);
  onEngine([&] { engine.checkOnDelayedAudioInputs(dueMs); });
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP), 1u);
  EXPECT_TRUE(log.contains(ILogger::debug, "checkOnDelayedAudioInputs stopping"));
  onEngine([&] { engine.destroyAudioInput(input); });
}

TEST_F(EngineAudioDevicesTest, AMicrophoneThatDoesNotStartFailsTheSubscriptionAndWaitsForItsClose) {
  ManualClock clock;
  engine.setClock(clock);
  applyPolicy([](EnginePolicy& policy) { policy.internals.delayedMicrophoneClosureSecs = 15; });
  const int16_t id = registerDevice(kInput);
  AudioInput* input = createInput(id);
  ASSERT_NE(input, nullptr);
  device->startResult = 1;
  AudioFakes::RecordingTarget target(codecKey(), 20);
  AudioFakes::RecordingTarget later(codecKey(), 20);
  // Starts as true, so the false expected below has to come from the call.
  bool subscribed = true;
  onEngine([&] { subscribed = engine.subscribeToAudioInput(input, &target); });
  EXPECT_FALSE(subscribed);
  EXPECT_EQ(input->getTargetCount(), 0u) << "no target left on a microphone that does not run";
  EXPECT_TRUE(log.contains(ILogger::debug, "subscribeToAudioInput delaying microphone closure of"));

  device->startResult = 0;
  onEngine([&] { subscribed = engine.subscribeToAudioInput(input, &later); });
  EXPECT_TRUE(subscribed) << "the next subscriber starts it again";
  // The failed attempt counts as a start too, so the second subscriber's makes two.
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_START), 2u);

  // Targets the microphone refuses.
  AudioFakes::RecordingTarget keyless(0, 20);
  // Neither key belongs to a usable codec, but the refusals come from different checks, each with
  // an error line of its own.
  AudioFakes::RecordingTarget unknown(9999, 20);
  onEngine([&] {
    EXPECT_FALSE(engine.subscribeToAudioInput(input, &keyless));
    EXPECT_FALSE(engine.subscribeToAudioInput(input, &unknown));
  });
  EXPECT_TRUE(log.contains(ILogger::error, "subscribeToAudioInput: encoder type for target is invalid"));
  EXPECT_TRUE(log.contains(ILogger::error, "registerNotificationTarget failed - input subscription abandoned"));

  // Without a delay the last target closes the microphone at once.
  applyPolicy([](EnginePolicy& policy) { policy.internals.delayedMicrophoneClosureSecs = 0; });
  onEngine([&] { engine.unsubscribeFromAudioInput(input, &later); });
  EXPECT_TRUE(log.contains(ILogger::debug, "unsubscribeFromAudioInput closing microphone"));
  // The only stop of the whole test, so neither the failed start nor the refused targets stopped
  // the device.
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP), 1u);
  onEngine([&] { engine.destroyAudioInput(input); });
}

// Leaves both devices undestroyed on purpose: the shutdown must find them, and the cleanup must
// warn about each direction. The virtual pair holds ids 1 and 2, which makes the microphone 3 and
// the speaker 4 in the expected lines.
TEST_F(EngineAudioDevicesTest, TheEngineStopClosesDelayedMicrophonesAndStopsEveryDevice) {
  applyPolicy();
  const int16_t inputId = registerDevice(kInput);
  const int16_t outputId = registerDevice(kOutput);
  ASSERT_TRUE(engine.start());
  AudioInput* input = createInput(inputId);
  AudioOutput* output = createOutput(outputId);
  ASSERT_NE(input, nullptr);
  ASSERT_NE(output, nullptr);
  AudioFakes::RecordingTarget target(codecKey(), 20);
  onEngine([&] {
    ASSERT_TRUE(engine.subscribeToAudioInput(input, &target));
    engine.unsubscribeFromAudioInput(input, &target);
  });
  engine.stop();
  for (const char* line : {"stopAllDelayedAudioInputs stopping", "audioSystemShutdown starting",
                           "shutting down speakers ..........", "shutting down speaker device 4",
                           "shutting down microphones ..........", "shutting down microphone device 3",
                           "audioSystemShutdown done"}) {
    EXPECT_TRUE(log.contains(ILogger::debug, line)) << line;
  }
  EXPECT_GE(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP, inputId), 2u) << "the delayed close, then the shutdown";
  // No source was ever registered on this speaker, so the shutdown stops devices whether or not
  // they were started.
  EXPECT_GE(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP, outputId), 1u);

  engine.performCleanup();
  EXPECT_TRUE(log.contains(ILogger::warning, "speakers are still active during deinitialize"));
  EXPECT_TRUE(log.contains(ILogger::warning, "microphones are still active during deinitialize"));
}

// Hosts read their speakers while the engine queue makes and destroys them:
// the lookup and the read hold the speaker, never a freed one (clean under
// ThreadSanitizer and AddressSanitizer). One reader per speaker, as the
// speaker asks.
TEST_F(EngineAudioDevicesTest, HostReadsRaceTheSpeakersDestruction) {
  applyPolicy();
  const std::vector<int16_t> ids = {registerDevice(kOutput), registerDevice(kOutput)};
  // The hosts read instance 1 for the whole run. If the instances counted up, their lookups would
  // miss from the second cycle on and the race would no longer be exercised.
  device->countInstances = false;  // every speaker is instance 1
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> hosts;
  for (const int16_t id : ids) {
    // The id is captured by value because the loop variable is gone while the thread still runs;
    // the rest outlives the threads, which are joined below.
    hosts.emplace_back([&, id] {
      std::vector<int16_t> block(320);
      while (!done) {
        const int got = engine.audioDeviceReadBuffer(id, 1, block.data(), block.size());
        if (got > 0) {
          ++served;
        } else {
          // Between two cycles there is no speaker to read, so a failed read is expected here and
          // is simply tried again.
          std::this_thread::yield();
        }
      }
    });
  }
  // A source of its own for each speaker, as a talker plays on its group's
  // one output: each host's read polls it on that host's thread.
  std::vector<AudioFakes::SignalSource> sources(ids.size(), AudioFakes::SignalSource(std::vector<int16_t>(1 << 20, 100)));
  for (int cycle = 0; cycle < 40; ++cycle) {
    std::vector<AudioOutput*> outputs;
    for (const int16_t id : ids) {
      outputs.push_back(createOutput(id));
      ASSERT_NE(outputs.back(), nullptr);
    }
    onEngine([&] {
      for (size_t i = 0; i < outputs.size(); ++i) {
        outputs[i]->registerSource(&sources[i]);
      }
    });
    // Creating, registering and destroying are separate tasks, and the reads can fall in the gaps
    // between them or overlap them. The source leaves before its speaker is released.
    onEngine([&] {
      for (size_t i = 0; i < outputs.size(); ++i) {
        outputs[i]->unregisterSource(&sources[i]);
        engine.destroyAudioOutput(outputs[i]);
      }
    });
  }
  done = true;
  for (std::thread& host : hosts) {
    host.join();
  }
  // 40 cycles of 2 speakers make 80. The count is taken after the join, because a host's read may
  // have been the last to hold a speaker and so the one to let it go.
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_DESTROY), 80u) << "every speaker went, whoever held it last";
}

}  // namespace
