// Audio entities: their defaults, buffer geometry, device keys, the base start
// of an input, and the reference each device task holds.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/audio/Agc.h"
#include "engine/audio/AudioInput.h"
#include "engine/audio/AudioOutput.h"
#include "engine/audio/Resampler.h"
#include "engine/audio/Vad.h"
#include "support/CapturingLogger.h"
#include "support/FakeAudioEngine.h"
#include "support/TaskGate.h"

namespace {

class TestOutput : public AudioOutput {
 public:
  bool start() override { return true; }
  bool stop() override { return true; }
  bool startDevice() override { return true; }
  void stopDevice() override {}
  bool restartDevice() override { return true; }

  using AudioOutput::cancelPendingTasks;
  using AudioOutput::submitTask;
};

// Overrides nothing, so start() and stop() run the base input's own code, which the start tests
// below depend on.
class TestInput : public AudioInput {
 public:
  using AudioInput::submitTask;
};

TEST(AudioEntity, NewDevicesDescribeThemselvesByDirection) {
  TestInput input;
  TestOutput output;
  EXPECT_EQ(input.getChannels(), 1);
  EXPECT_EQ(input.getDirection(), ConfigurationObjects::AudioDeviceDescriptor::dirInput);
  EXPECT_EQ(output.getChannels(), 2);
  EXPECT_EQ(output.getDirection(), ConfigurationObjects::AudioDeviceDescriptor::dirOutput);
  // The casts are needed because a braced list of two different pointer types gives the loop no
  // common type to deduce. Reading through a const pointer also requires these getters to stay
  // const.
  for (const AudioEntity* entity : {static_cast<AudioEntity*>(&input), static_cast<AudioEntity*>(&output)}) {
    EXPECT_EQ(entity->getSamplingRate(), 16000);
    EXPECT_EQ(entity->getDeviceId(), 0);
    EXPECT_EQ(entity->getBoostPercentage(), 0);
    EXPECT_EQ(entity->getUsageCount(), 0);
    EXPECT_EQ(entity->getResampler(), nullptr);
    EXPECT_EQ(entity->getAgc(), nullptr);
  }
}

// One value goes to both setters because their fallbacks differ: 0 and -1 must give 50 ms but 3
// buffers, while 1 is the smallest value kept as given.
TEST(AudioEntity, BufferGeometryBelowOneTakesTheDefaults) {
  struct Case {
    int value;
    int msPerBuffer;
    int bufferCount;
  };
  for (const Case& c : {Case{0, 50, 3}, Case{-1, 50, 3}, Case{1, 1, 1}, Case{20, 20, 20}}) {
    // A fresh input per case keeps a value set by an earlier case from passing for a default.
    TestInput input;
    input.setMsPerBuffer(c.value);
    input.setBufferCount(c.value);
    EXPECT_EQ(input.getMsPerBuffer(), c.msPerBuffer) << c.value;
    EXPECT_EQ(input.getBufferCount(), c.bufferCount) << c.value;
  }
}

// Every kind of device the engine keeps in its maps, with the ids it gets.
TEST(AudioEntity, DeviceKeysOfEveryKindAreDistinct) {
  struct Device {
    const char* kind;
    uint64_t baseId;
    int32_t deviceId;
    int32_t instanceId;
  };
  std::vector<Device> devices;
  // The same small n lands in turn in the device id (0/n/0), the instance id (0/0/n) and the base
  // id (n/0/0). A key that merely added its parts would give all three the same value.
  for (int n = 1; n <= 4; ++n) {
    devices.push_back({"platform device", 0, n, 0});
    devices.push_back({"application device", 0, 100 + n, n});
    devices.push_back({"application default microphone", 0, 0, n});
    devices.push_back({"file microphone", static_cast<uint64_t>(n), 0, 0});
  }
  // The oversized ids are chosen so that they stay distinct after masking: 0x10003 becomes 3
  // beside device 7, and 0x10009 becomes 9 beside instance 5, pairs that no other entry uses.
  devices.push_back({"default platform device", 0, 0, 0});
  devices.push_back({"instance id past 16 bits", 0, 7, 0x10003});
  devices.push_back({"device id past 16 bits", 0, 0x10009, 5});

  // insert() reports false in its second member for a key already present, so the message names
  // the later of two colliding devices.
  std::set<uint64_t> keys;
  for (const Device& d : devices) {
    TestInput input;
    input.setBaseId(d.baseId);
    input.setDeviceId(d.deviceId);
    input.setInstanceId(d.instanceId);
    EXPECT_EQ(input.getDeviceKey(), AudioEntity::makeDeviceKey(d.baseId, d.deviceId, d.instanceId));
    EXPECT_TRUE(keys.insert(input.getDeviceKey()).second)
        << d.kind << " " << d.baseId << "/" << d.deviceId << "/" << d.instanceId << " shares a key";
  }
  // Ids keep their low 16 bits, as the maps always masked them.
  EXPECT_EQ(AudioEntity::makeDeviceKey(0, 0x10009, 0x10003), AudioEntity::makeDeviceKey(0, 9, 3));
  // Pins the layout: base id from bit 32 up, device id in bits 16 to 31, instance id in bits 0 to
  // 15. Here that is 0x200090003.
  EXPECT_EQ(AudioEntity::makeDeviceKey(2, 9, 3), (2ull << 32) | (9u << 16) | 3u);
  // Each -1 must shrink to 0xFFFF within its own field. Unmasked, sign extension would spill ones
  // into the bits of the base id, which has to stay 0.
  EXPECT_EQ(AudioEntity::makeDeviceKey(0, -1, -1), 0xFFFFFFFFull);
}

TEST(AudioEntity, InputStartConvertsOnlyWhenTheDeviceFormatDiffers) {
  struct Case {
    int deviceRate, deviceChannels, pipelineRate, pipelineChannels;
    bool converts;
  };
  // The second case shows that equality with the pipeline decides, not one fixed format. The third
  // differs only in rate, the fourth only in channels and the last in both, so either difference
  // alone must bring in a converter.
  for (const Case& c : {Case{16000, 2, 16000, 2, false}, Case{8000, 1, 8000, 1, false}, Case{48000, 2, 16000, 2, true},
                        Case{16000, 1, 16000, 2, true}, Case{44100, 1, 8000, 1, true}}) {
    SCOPED_TRACE(std::to_string(c.deviceRate) + "/" + std::to_string(c.deviceChannels) + " -> " +
                 std::to_string(c.pipelineRate) + "/" + std::to_string(c.pipelineChannels));
    TestInput input;
    input.setPipelineFormat(c.pipelineRate, c.pipelineChannels);
    input.setSamplingRate(c.deviceRate);
    input.setChannels(c.deviceChannels);
    // Zero selects the 50-ms default, which the buffer size expected below is built on.
    input.setMsPerBuffer(0);
    EXPECT_TRUE(input.start());
    // ASSERT rather than EXPECT, because the block below dereferences the resampler when a
    // conversion is due.
    ASSERT_EQ(input.getResampler() != nullptr, c.converts);
    if (c.converts) {
      const AudioUtils::Resampler& resampler = *input.getResampler();
      EXPECT_EQ(std::make_tuple(resampler.getInRate(), resampler.getInChannels(), resampler.getOutRate(),
                                resampler.getOutChannels()),
                std::make_tuple(c.deviceRate, c.deviceChannels, c.pipelineRate, c.pipelineChannels));
      // One 50-ms buffer period of the pipeline format, twice over.
      EXPECT_EQ(input.getResampleBufferSize(),
                2u * static_cast<size_t>(c.pipelineRate / 1000 * 50 * c.pipelineChannels));
    }
    EXPECT_TRUE(input.stop());
  }
}

TEST(AudioEntity, InputStartLogsItsDescriptionAndRefusesDenoising) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  TestInput input;
  input.setDenoise(true);
  // A refused denoiser must not fail the start: the input still runs, and the refusal shows only
  // as a warning and a null denoiser.
  EXPECT_TRUE(input.start());
  EXPECT_TRUE(log.contains(ILogger::debug, "AudioInput", "starting: deviceId=0, samplingRate=16000, channels=1"));
  EXPECT_TRUE(log.contains(ILogger::warning, "AudioInput", "denoising is not available for: deviceId=0"));
  EXPECT_EQ(input.getDenoiser(), nullptr);
}

TEST(AudioEntity, GainControlThatFailsToInitialiseIsNotKept) {
  TestInput input;
  // The engine's call: pipeline format, adaptive digital, the policy defaults.
  EXPECT_TRUE(input.createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3));
  ASSERT_NE(input.getAgc(), nullptr);
  // Differs from the accepted call only in its last argument, 32 instead of 3, so that value alone
  // causes the refusal.
  EXPECT_FALSE(input.createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 32));
  EXPECT_EQ(input.getAgc(), nullptr) << "the earlier gain control is gone too";
  // Here the last argument is acceptable again and 44100 is the only change, so the sampling rate
  // is what gets refused.
  EXPECT_FALSE(input.createAgc(44100, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3));
  EXPECT_EQ(input.getAgc(), nullptr);
  // Two failures leave the input usable: a valid call succeeds again, and cleanupAgc() then has
  // something to remove.
  EXPECT_TRUE(input.createAgc(8000, 1, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, true, 3));
  input.cleanupAgc();
  EXPECT_EQ(input.getAgc(), nullptr);
}

// The test keeps its own reference on the detector so that the count can still be read after the
// input is gone. The count goes from 1 to 2 in setVad(), back to 1 when the input's last reference
// is released, and the final release ends the detector.
TEST(AudioEntity, AnInputHoldsItsOwnReferenceOnItsDetector) {
  auto* vad = new AudioUtils::Vad();
  vad->__add_a_reference();
  auto* input = new TestInput();
  input->__add_a_reference();
  input->setVad(vad);
  EXPECT_EQ(input->getVad(), vad);
  EXPECT_EQ(vad->getRefCount(), 2u);
  input->__release_a_reference();
  EXPECT_EQ(vad->getRefCount(), 1u) << "destroying the input drops its reference";
  vad->__release_a_reference();
}

// A device's task holds a reference on it from submission until the queue is
// done with the task, whichever way that happens.
class DeviceTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output = new TestOutput();
    input = new TestInput();
    output->__add_a_reference();
    input->__add_a_reference();
    output->setEngine(&engine);
    input->setEngine(&engine);
  }
  // Checks for each test in this fixture that no task has leaked or over-released a reference. The
  // counts must be read first, since the release that follows gives up the last reference.
  void TearDown() override {
    EXPECT_EQ(output->getRefCount(), 1u);
    EXPECT_EQ(input->getRefCount(), 1u);
    output->__release_a_reference();
    input->__release_a_reference();
  }

  // The devices are raw pointers released in TearDown(), which runs before the members are
  // destroyed, so the engine outlives the devices that point to it.
  FakeAudioEngine engine;
  TestOutput* output = nullptr;
  TestInput* input = nullptr;
};

TEST_F(DeviceTaskTest, TaskThatRunsHoldsItsDeviceUntilItEnds) {
  std::atomic<uint32_t> seen{0};
  ASSERT_TRUE(output->submitTask("pollIntoV2", [this, &seen] { seen = output->getRefCount(); }));
  // Queued behind the poll task, so its return means that task has run. Waiting also keeps the
  // local "seen" alive for as long as the task writes to it.
  ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("drain", [] {}));
  // One reference belongs to the fixture and one to the running task.
  EXPECT_EQ(seen.load(), 2u);
}

TEST_F(DeviceTaskTest, CancelledOutputTasksReleaseTheirReferences) {
  TaskGate gate;
  ASSERT_TRUE(engine.getTaskExecutor()->submit("gate", gate.task()));
  // The queue must already be held inside the gate before the device tasks are submitted.
  // Otherwise some could run before the cancel, and the counts below would vary.
  ASSERT_TRUE(gate.waitUntilEntered());
  std::atomic<int> ran{0};
  for (const char* name : {"pollIntoV2", "onBufferSubmitted", "onBufferReturned", "setQueuedSampleCount"}) {
    ASSERT_TRUE(output->submitTask(name, [&ran] { ++ran; }));
  }
  ASSERT_TRUE(input->submitTask("notifyTargets", [&ran] { ++ran; }));
  // The fixture's reference plus one for each of the four pending output tasks.
  EXPECT_EQ(output->getRefCount(), 5u);
  output->cancelPendingTasks();
  EXPECT_EQ(output->getRefCount(), 1u) << "every cancelled task released its reference";
  EXPECT_EQ(input->getRefCount(), 2u) << "the capture task carries no owner tag";
  gate.open();
  ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("drain", [] {}));
  // Only the input's task outlived the cancel, and it can run only once the gate is open.
  EXPECT_EQ(ran.load(), 1);
}

// The submissions only report false here. That their references were dropped is proved by
// TearDown(), which expects both counts back at 1.
TEST_F(DeviceTaskTest, TasksRefusedByAStoppedQueueReleaseTheirReferencesAtOnce) {
  engine.stopQueue();
  bool ran = false;
  EXPECT_FALSE(output->submitTask("pollIntoV2", [&ran] { ran = true; }));
  EXPECT_FALSE(input->submitTask("notifyTargets", [&ran] { ran = true; }));
  EXPECT_FALSE(ran);
  TestInput detached;
  EXPECT_FALSE(detached.submitTask("notifyTargets", [] {})) << "no engine, no queue";
}

}  // namespace
