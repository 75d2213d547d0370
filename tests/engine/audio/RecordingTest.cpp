// Recordings: a capture target that keeps the newest audio of its input in a
// fixed window and writes it as a WAVE file when it stops.
#include "engine/audio/Recording.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/AudioFakes.h"
#include "support/AudioFiles.h"
#include "support/CapturingLogger.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeFileAudioServices.h"

namespace {

using AudioFakes::CountingEncoder;
using AudioFakes::EncoderLog;
using AudioFakes::RecordingTarget;
using AudioFakes::TestInput;

// The group target must use the same encoder setting as the recording, or the input would run two
// encoder groups where the shared test expects one.
constexpr uint32_t kPcmKey = 5;
constexpr size_t kBlock = 1600;  // 50 ms of 16 kHz stereo

// The recordings hold a plain pointer to the input and are built on the services, so they are
// declared after both and go first. The log is declared before the ScopedLogger that points to it
// for the same reason.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.encoderFactory = [this](uint32_t key, bool) { return std::make_unique<CountingEncoder>(key, &encoders); };
    input = ReferenceHandle<TestInput>(new TestInput);
    input->setEngine(&engine);
    // Input and pipeline have the same format, so the ramp can be compared sample for sample with
    // what the file holds.
    input->setPipelineFormat(16000, 2);
    input->setSamplingRate(16000);
    input->setChannels(2);
  }
  // Recordings are destroyed on the engine queue, where they are also started and stopped, and
  // before the input they point to.
  void TearDown() override { onQueue([this] { recordings.clear(); }); }

  void onQueue(const std::function<void()>& work) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", work));
  }
  // An empty name stays empty.
  Recording& make(const std::string& name, size_t maxMs) {
    const std::string path = name.empty() ? name : directory.file(name);
    // Each recording has its own allocation, so a reference returned earlier stays valid when the
    // vector grows.
    recordings.push_back(std::make_unique<Recording>(services, input.get(), path, maxMs));
    return *recordings.back();
  }
  bool start(Recording& recording) {
    bool started = false;
    onQueue([&] { started = recording.start(); });
    return started;
  }
  void stop(Recording& recording) {
    onQueue([&] { recording.stop(); });
  }
  // ms of the ramp, continuing from what was captured before, in 50 ms blocks.
  void capture(size_t ms) {
    // Works in whole 50 ms blocks, so a length in between is rounded up: 120 would send 150 ms.
    for (size_t done = 0; done < ms; done += 50) {
      const std::vector<int16_t> block = AudioFiles::ramp(kBlock, m_captured);
      // The position is kept for the whole test, not per recording, so each sample's place in the
      // ramp tells when it was captured.
      m_captured += kBlock;
      input->notifyTargets(block.data(), block.size());
    }
    onQueue([] {});
  }
  size_t captured() const { return m_captured; }

  FakeAudioEngine engine;
  FakeFileAudioServices services{engine};
  EncoderLog encoders;
  ReferenceHandle<TestInput> input;
  CapturingLogger log;
  ScopedLogger scoped{&log};
  AudioFiles::ScratchDirectory directory;
  std::vector<std::unique_ptr<Recording>> recordings;

 private:
  size_t m_captured = 0;
};

TEST_F(RecordingTest, TheFileHoldsTheNewestAudioUpToTheLimit) {
  struct Case {
    size_t maxMs;
    size_t capturedMs;
    size_t expected;
  };
  // At 32 samples per millisecond, the first case keeps 5000 * 32 = 160000 of 320000 samples; the
  // second stays below its limit and keeps all 64000.
  const Case cases[] = {{5000, 10000, 160000}, {60000, 2000, 64000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxMs);
    const std::string name = "rec" + std::to_string(c.maxMs) + ".wav";
    Recording& recording = make(name, c.maxMs);
    ASSERT_TRUE(start(recording));
    const size_t first = captured();
    capture(c.capturedMs);
    stop(recording);

    const AudioFiles::Wave wave = AudioFiles::readWave(directory.file(name));
    ASSERT_TRUE(wave.read);
    EXPECT_EQ(wave.channels, 2);
    EXPECT_EQ(wave.rate, 16000);
    ASSERT_EQ(wave.samples.size(), c.expected);
    // The ramp position just after the last captured sample. In the first case that is 320000, so
    // the file must begin at 160000; the second case starts at 320000 and ends at 384000, so its
    // file begins at 320000.
    const size_t newest = first + c.capturedMs * 32;
    EXPECT_EQ(wave.samples, AudioFiles::ramp(c.expected, newest - c.expected)) << "the last samples, in order";
    EXPECT_EQ(input->getTargetCount(), 0u) << "left its input";
  }
}

TEST_F(RecordingTest, StartRefusesWhatItCannotRecord) {
  struct Case {
    const char* name;
    size_t maxMs;
    uint32_t pcmKey;
    bool started;
    const char* line;
  };
  // The limit is inclusive: 60000 ms is accepted and one more is refused. The last case has a
  // valid name and length but an encoder key of zero, so it fails only when subscribing.
  const Case cases[] = {
      {"limit.wav", 60000, kPcmKey, true, nullptr},
      {"over.wav", 60001, kPcmKey, false, "no more than 60 seconds of recording is allowed"},
      {"", 1000, kPcmKey, false, "no file name specified for recording"},
      {"nokey.wav", 1000, 0, false, "subscribeToAudioInput failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxMs);
    // Without this, a line logged by an earlier case could satisfy the check of a later one.
    log.clear();
    services.pcmKey = c.pcmKey;
    Recording& recording = make(c.name, c.maxMs);
    EXPECT_EQ(start(recording), c.started);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(ILogger::error, Recording::kLogTag, c.line));
    }
    EXPECT_EQ(input->getTargetCount(), c.started ? 1u : 0u);
    // Audio and a stop also reach the refused recordings, which must still not write a file.
    capture(100);
    stop(recording);
    // With an empty name the path is the scratch directory, which does exist; the test of the
    // first character keeps that from counting as a written file.
    EXPECT_EQ(std::filesystem::exists(directory.file(c.name)) && c.name[0], c.started)
        << "only a started recording writes its file";
  }
}

TEST_F(RecordingTest, ASecondStopWritesNothing) {
  Recording& recording = make("twice.wav", 1000);
  ASSERT_TRUE(start(recording));
  capture(500);
  stop(recording);
  ASSERT_TRUE(std::filesystem::exists(directory.file("twice.wav")));
  // The file is removed so that a second write would show; the audio captured in between must not
  // bring it back.
  std::filesystem::remove(directory.file("twice.wav"));
  capture(500);
  stop(recording);
  EXPECT_FALSE(std::filesystem::exists(directory.file("twice.wav")));
}

// A transmitting group on the same microphone shares the recording's encoder
// setting: the encoded frames reach the recording too and change nothing.
TEST_F(RecordingTest, APcmGroupOnTheSameInputLeavesTheFileUnchanged) {
  // Key and framing both equal the recording's, which is what lets the two share an encoder group.
  RecordingTarget group(kPcmKey, Recording::kFramingMs);
  Recording& alone = make("alone.wav", 5000);
  ASSERT_TRUE(start(alone));
  capture(1000);
  stop(alone);

  Recording& shared = make("shared.wav", 5000);
  ASSERT_TRUE(start(shared));
  bool subscribed = false;
  onQueue([&] { subscribed = services.subscribeToAudioInput(input.get(), &group); });
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(input->getEncoderCount(), 1u) << "one shared encoder group";
  // The same samples again: the ramp restarts where the first recording began.
  const size_t framesBefore = group.frames.size();
  // 20 blocks of 50 ms match the one second recorded above. The blocks are built here because
  // capture() would carry on at sample 32000 instead of zero.
  for (size_t i = 0; i < 20; ++i) {
    const std::vector<int16_t> block = AudioFiles::ramp(kBlock, i * kBlock);
    input->notifyTargets(block.data(), block.size());
  }
  onQueue([] {});
  EXPECT_GT(group.frames.size(), framesBefore) << "the group asked for encoding";
  // The group is a local object, so it leaves the input before the test ends; the recording is
  // still running at this point.
  onQueue([&] { services.unsubscribeFromAudioInput(input.get(), &group); });
  stop(shared);

  const AudioFiles::Wave first = AudioFiles::readWave(directory.file("alone.wav"));
  const AudioFiles::Wave second = AudioFiles::readWave(directory.file("shared.wav"));
  ASSERT_TRUE(first.read);
  ASSERT_TRUE(second.read);
  EXPECT_EQ(second.samples, first.samples);
}

}  // namespace
