// An application microphone that holds the host's blocks back until they
// make a frame: the engine queue is woken once per frame, every block
// reaches the pipeline once and in order, and blocks written before the
// targets change or the device stops reach the targets of before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/ApplicationDevices.h"
#include "engine/audio/ApplicationMicrophoneWrites.h"
#include "support/AudioFakes.h"
#include "support/FakeAudioEngine.h"

namespace {

using AudioFakes::CountingEncoder;
using AudioFakes::EncoderLog;
using AudioFakes::RecordingTarget;
using Staged = CaptureStaging::StageResult_t;

constexpr size_t kBlock = 640;  // 20 ms of the 16 kHz stereo pipeline

int32_t hostControl(int16_t, int16_t, HalvexAudioDeviceCtlOp_t, uintptr_t) { return 0; }

class CaptureStagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.encoderFactory = [this](uint32_t key, bool) { return std::make_unique<CountingEncoder>(key, &encoders); };
    microphone = ReferenceHandle<ApplicationMicrophone>(new ApplicationMicrophone);
    microphone->setEngine(&engine);
    microphone->setPipelineFormat(16000, 2);
    microphone->setSamplingRate(16000);
    microphone->setChannels(2);
    microphone->setDeviceCtlFunc(&hostControl);
    onQueue([&] {
      microphone->registerNotificationTarget(&target, nullptr, nullptr);
      ASSERT_TRUE(microphone->start());
    });
  }
  void TearDown() override {
    onQueue([&] { microphone->unregisterAllNotificationTargets(); });
  }
  void onQueue(const std::function<void()>& work) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", work));
  }
  // Block number n: every sample holds n, so the order shows in what arrives.
  static std::vector<int16_t> block(int n) { return std::vector<int16_t>(kBlock, static_cast<int16_t>(n)); }
  // The host's write as the engine serves it: the staged blocks are taken on
  // the queue when the staging says so.
  Staged write(int n) {
    const std::vector<int16_t> samples = block(n);
    const Staged result = microphone->stage(samples.data(), samples.size());
    if (result == CaptureStaging::srWake) {
      onQueue([&] { microphone->takeStaged(); });
    }
    return result;
  }
  std::vector<int> offeredBlocks(const RecordingTarget& to) const {
    std::vector<int> numbers;
    for (const auto& offered : to.offered) {
      numbers.push_back(offered.empty() ? -1 : offered.front());
    }
    return numbers;
  }

  FakeAudioEngine engine;
  EncoderLog encoders;
  RecordingTarget target{1, 60};
  ReferenceHandle<ApplicationMicrophone> microphone;
};

TEST_F(CaptureStagingTest, TheQueueIsWokenOncePerFrameAndEveryBlockArrivesInOrder) {
  std::vector<Staged> results;
  for (int n = 1; n <= 10; ++n) {
    results.push_back(write(n));
  }
  // The third block of each 60 ms frame wakes the queue, and the frame goes
  // out with it.
  const Staged H = CaptureStaging::srHeld;
  const Staged W = CaptureStaging::srWake;
  EXPECT_EQ(results, (std::vector<Staged>{H, H, W, H, H, W, H, H, W, H}));
  EXPECT_EQ(offeredBlocks(target), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(target.frames.size(), 3u);
}

TEST_F(CaptureStagingTest, BlocksHeldBeforeAChangeReachTheTargetsOfBeforeIt) {
  RecordingTarget other{1, 60};
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a target leaves", [&] { microphone->unregisterNotificationTarget(&target, nullptr); }},
      {"every target leaves", [&] { microphone->unregisterAllNotificationTargets(); }},
      {"a target joins", [&] { microphone->registerNotificationTarget(&other, nullptr, nullptr); }},
      {"the device stops", [&] { microphone->stop(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    onQueue([&] {
      microphone->unregisterAllNotificationTargets();
      microphone->registerNotificationTarget(&target, nullptr, nullptr);
    });
    target.offered.clear();
    other.offered.clear();
    // A frame, then two blocks that cannot make one are held.
    ASSERT_EQ(write(1), CaptureStaging::srHeld);
    ASSERT_EQ(write(2), CaptureStaging::srHeld);
    ASSERT_EQ(write(3), CaptureStaging::srWake);
    ASSERT_EQ(write(4), CaptureStaging::srHeld);
    ASSERT_EQ(write(5), CaptureStaging::srHeld);
    onQueue(change);
    EXPECT_EQ(offeredBlocks(target), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(other.offered.empty());
  }
}

// The host's thread writes while the engine queue takes and the targets
// change; it outruns the queue, so blocks also go past a full staging. Each
// block arrives once, in order (ThreadSanitizer checks the staging's lock).
TEST_F(CaptureStagingTest, AWritingThreadAndTheEngineQueueMeetOnlyUnderTheLock) {
  constexpr int kBlocks = 600;
  ApplicationMicrophoneWrites writes(engine);
  onQueue([&] { writes.add(microphone->getDeviceKey(), microphone.get()); });
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int n = 1; n <= kBlocks; ++n) {
      const std::vector<int16_t> samples = block(n);
      EXPECT_EQ(writes.write(static_cast<int16_t>(microphone->getDeviceId()),
                             static_cast<int16_t>(microphone->getInstanceId()), samples.data(), samples.size()),
                0);
      if (n % 4 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // now and then the queue catches up
      }
    }
    done = true;
  });
  RecordingTarget other{1, 20};
  while (!done) {
    onQueue([&] { microphone->registerNotificationTarget(&other, nullptr, nullptr); });
    onQueue([&] { microphone->unregisterNotificationTarget(&other, nullptr); });
  }
  host.join();
  onQueue([&] {
    microphone->takeStaged();
    writes.remove(microphone->getDeviceKey());
  });
  std::vector<int> expected(kBlocks);
  for (int n = 1; n <= kBlocks; ++n) {
    expected[static_cast<size_t>(n - 1)] = n;
  }
  EXPECT_EQ(offeredBlocks(target), expected);
}

}  // namespace
