// The capture pipeline of an input: capture targets grouped by codec setting
// with one encoder per group, and the task "notifyTargets" that offers each
// block and encodes it once per setting.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/Agc.h"
#include "engine/audio/Vad.h"
#include "support/AudioFakes.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/FakeAudioEngine.h"

namespace {

using AudioFakes::CountingEncoder;
using AudioFakes::EncoderLog;
using AudioFakes::RecordingTarget;
using AudioFakes::TestInput;

// Arbitrary codec keys. What sets them apart is the fixture's encoder factory, which makes an
// encoder for any key except kUnknownKey.
constexpr uint32_t kKeyA = 11;
constexpr uint32_t kKeyB = 22;
constexpr uint32_t kUnknownKey = 99;
constexpr size_t kBlock = 640;  // 20 ms of the 16 kHz stereo pipeline

class CapturePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the place of the engine's encoder creation. A null result drives the failure path of
    // registration, and each encoder made reports to the shared "encoders" log, where the tests
    // read how many were made, started, fed, stopped and destroyed.
    engine.encoderFactory = [this](uint32_t key, bool) -> std::unique_ptr<IEncoder> {
      if (key == kUnknownKey) {
        return nullptr;
      }
      return std::make_unique<CountingEncoder>(key, &encoders);
    };
    input = ReferenceHandle<TestInput>(new TestInput);
    input->setEngine(&engine);
    input->setPipelineFormat(16000, 2);
  }
  void TearDown() override {
    // A stopped queue takes no more work, so the assertion in onQueue() would fail here. The test
    // that stops the queue resets the input itself.
    if (!engine.getTaskExecutor()->isRunning()) {
      return;
    }
    drain();
    if (input) {
      onQueue([this] { input->unregisterAllNotificationTargets(); });
    }
  }

  // Registration belongs to the engine queue, as in the engine.
  void onQueue(const std::function<void()>& work) {
    // Waits for the work to finish, which is why callers may pass lambdas that refer to their own
    // locals. ASSERT_TRUE leaves only this helper, not the test that called it.
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", work));
  }
  // Everything posted so far has run once this returns.
  void drain() { onQueue([] {}); }

  // Returns the number of targets the input reports after the call. Either flag may be null when a
  // test does not need it.
  size_t subscribe(RecordingTarget& target, bool* added = nullptr, bool* failed = nullptr) {
    size_t count = 0;
    onQueue([&] { count = input->registerNotificationTarget(&target, added, failed); });
    return count;
  }
  size_t unsubscribe(RecordingTarget& target, bool* removed = nullptr) {
    size_t count = 0;
    onQueue([&] { count = input->unregisterNotificationTarget(&target, removed); });
    return count;
  }
  // notifyTargets() leaves the work to a queue task. Draining afterwards means the targets and the
  // encoder log can be read as soon as this returns.
  void capture(const std::vector<int16_t>& block) {
    input->notifyTargets(block.data(), block.size());
    drain();
  }
  // firstFrame counts frames, not samples, so the block that follows the first one starts at
  // kBlock / 2 = 320. That lets a test feed one continuous signal.
  static std::vector<int16_t> speech(size_t firstFrame = 0) {
    return AudioSignals::speechLike(16000, 2, kBlock / 2, 8000, firstFrame);
  }

  // Members are destroyed in reverse order, so the input and its encoders go first, while the
  // encoder log they report to and the engine still exist.
  FakeAudioEngine engine;
  EncoderLog encoders;
  ReferenceHandle<TestInput> input;
};

TEST_F(CapturePipelineTest, TargetsShareAnEncoderExactlyWhenTheirSettingsMatch) {
  struct Entry {
    uint32_t key;
    uint32_t framing;
    int blockCount;
    size_t encodersAfter;
    uint16_t framingGiven;  // framing of the encoder the target was told
  };
  // A setting is the key, the framing and the block count after clean-up. A positive block count
  // sets the framing to 0, so 60 and 20 with count 2 both become A/0/2, and -3 becomes 0, which
  // leads the last row back to A/60/0. That leaves four settings: A/60/0, A/20/0, A/0/2 and
  // B/60/0.
  const std::vector<Entry> table = {
      {kKeyA, 60, 0, 1, 60},
      {kKeyA, 60, 0, 1, 60},  // the same setting: shares
      {kKeyA, 20, 0, 2, 20},  // another framing
      {kKeyA, 60, 2, 3, 0},   // a block count: framing reduced to 0
      {kKeyA, 20, 2, 3, 0},   // ... so it shares with the one before
      {kKeyB, 60, 0, 4, 60},  // another key
      {kKeyA, 60, -3, 4, 60}, // every block count below 1 frames by ms
  };
  std::vector<std::unique_ptr<RecordingTarget>> targets;
  for (size_t i = 0; i < table.size(); ++i) {
    const Entry& e = table[i];
    SCOPED_TRACE("target " + std::to_string(i));
    targets.push_back(std::make_unique<RecordingTarget>(e.key, e.framing, e.blockCount));
    // Both start at the opposite of the expected result, so a call that forgets to write them is
    // noticed.
    bool added = false, failed = true;
    EXPECT_EQ(subscribe(*targets.back(), &added, &failed), i + 1);
    EXPECT_TRUE(added);
    EXPECT_FALSE(failed);
    EXPECT_EQ(input->getEncoderCount(), e.encodersAfter);
    EXPECT_EQ(targets.back()->infoCalls, 1);
    EXPECT_EQ(targets.back()->providedPayloadType, e.key);
    EXPECT_EQ(targets.back()->providedFramingMs, e.framingGiven);
    EXPECT_EQ(targets.back()->providedBlockCount, e.blockCount > 0 ? e.blockCount : 0);
    EXPECT_EQ(targets.back()->providedTsMultiplier, 8);  // PCM's
  }
  // Seven targets but four encoders made: a target joining an existing group must not cause an
  // encoder to be created and thrown away.
  EXPECT_EQ(encoders.made, 4);
  EXPECT_EQ(encoders.started, 4);
}

TEST_F(CapturePipelineTest, RegisteringTwiceOrWithAnUnknownKeyChangesNothing) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  RecordingTarget target(kKeyA, 20), unknown(kUnknownKey, 20);
  ASSERT_EQ(subscribe(target), 1u);
  bool added = true, failed = true;
  // A repeated registration is neither an addition nor a failure. It is logged as fatal, the count
  // stays at 1, and the target is not told its encoder a second time.
  EXPECT_EQ(subscribe(target, &added, &failed), 1u);
  EXPECT_FALSE(added);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(log.contains(ILogger::fatal, "AudioInput", "already subscribed!"));
  EXPECT_EQ(target.infoCalls, 1);

  // On failure the count returned is that of the targets already there, and no empty group stays
  // behind, as the encoder count below confirms.
  EXPECT_EQ(subscribe(unknown, &added, &failed), 1u);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(log.contains(ILogger::error, "AudioInput", "cannot create encoder 99 / 20"));
  EXPECT_EQ(unknown.infoCalls, 0);
  EXPECT_EQ(input->getEncoderCount(), 1u);
  // Sends a block after the failed registration to show that the refused target is not among those
  // offered audio.
  capture(speech());
  EXPECT_TRUE(unknown.offered.empty());
}

TEST_F(CapturePipelineTest, TheLastTargetOfAGroupTakesItsEncoderWithIt) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  RecordingTarget first(kKeyA, 20), second(kKeyA, 20), stranger(kKeyB, 20);
  subscribe(first);
  subscribe(second);
  bool removed = true;
  // Removing a target that was never registered returns the unchanged count, so only the flag
  // tells that nothing happened.
  EXPECT_EQ(unsubscribe(stranger, &removed), 2u);
  EXPECT_FALSE(removed);
  EXPECT_EQ(unsubscribe(first, &removed), 1u);
  EXPECT_TRUE(removed);
  // The group still has a member, so its encoder must keep running.
  EXPECT_EQ(input->getEncoderCount(), 1u);
  EXPECT_EQ(encoders.stopped, 0);
  EXPECT_EQ(unsubscribe(second, &removed), 0u);
  EXPECT_EQ(input->getEncoderCount(), 0u);
  EXPECT_EQ(encoders.stopped, 1);
  EXPECT_EQ(encoders.destroyed, 1);
  EXPECT_TRUE(log.contains(ILogger::debug, "AudioInput", "deleting encoder"));

  // Removing them all, and the input's end, stop every encoder too.
  RecordingTarget third(kKeyA, 20), fourth(kKeyB, 40);
  subscribe(third);
  subscribe(fourth);
  onQueue([this] { input->unregisterAllNotificationTargets(); });
  EXPECT_EQ(input->getTargetCount(), 0u);
  // The one stopped before, plus one each for the third and the fourth target.
  EXPECT_EQ(encoders.stopped, 3);
  subscribe(third);
  // Drops the fixture's reference while a target is still registered, so the input's own
  // destruction has to stop the encoder. TearDown() checks for the empty handle.
  input.reset();
  EXPECT_EQ(encoders.stopped, 4);
  EXPECT_EQ(encoders.destroyed, encoders.made);
}

TEST_F(CapturePipelineTest, ThreeTargetsOnTwoSettingsAreEncodedTwicePerBlock) {
  RecordingTarget a1(kKeyA, 20), a2(kKeyA, 20), b(kKeyB, 20);
  subscribe(a1);
  subscribe(a2);
  subscribe(b);
  const std::vector<int16_t> block = speech();
  capture(block);
  EXPECT_EQ(encoders.feeds, 2);
  EXPECT_EQ(encoders.frames, 2);      // one per setting
  // An encoder is drained in a loop: one call gives the frame and a second finds nothing, which
  // for two settings makes four. Stopping after the first frame would leave further ones behind
  // when a block completes several.
  EXPECT_EQ(encoders.extracts, 4);    // each until it yields nothing
  // Equal smallest and largest capacities mean that each extraction was offered the full buffer,
  // not what an earlier frame had left of it.
  EXPECT_EQ(encoders.smallestCapacity, AudioInput::kEncodeBufferSize);
  EXPECT_EQ(encoders.largestCapacity, AudioInput::kEncodeBufferSize);
  for (RecordingTarget* target : {&a1, &a2, &b}) {
    ASSERT_EQ(target->offered.size(), 1u);
    EXPECT_EQ(target->offered[0], block);
    ASSERT_EQ(target->frames.size(), 1u);
    EXPECT_EQ(target->frames[0].samples, kBlock);
    // A PCM frame is the block itself.
    ASSERT_EQ(target->frames[0].data.size(), kBlock * 2);
    EXPECT_EQ(std::memcmp(target->frames[0].data.data(), block.data(), kBlock * 2), 0);
  }
}

// The answers to the offer are combined over the whole input, not per group. One true is enough to
// encode the block for each setting, and a target that answered false still has to expect a frame.
TEST_F(CapturePipelineTest, OneTargetThatWantsTheBlockGetsEveryGroupEncoded) {
  RecordingTarget a(kKeyA, 20), b(kKeyB, 20);
  a.answer = false;
  b.answer = false;
  subscribe(a);
  subscribe(b);
  capture(speech());
  // With no target interested, the encoders are not even fed, so a block nobody wants costs no
  // encoding.
  EXPECT_EQ(encoders.feeds, 0);
  EXPECT_TRUE(a.frames.empty());
  EXPECT_TRUE(b.frames.empty());
  b.answer = true;
  capture(speech(kBlock / 2));
  EXPECT_EQ(encoders.feeds, 2);
  EXPECT_EQ(a.frames.size(), 1u);  // answered false, and still gets its group's frame
  EXPECT_EQ(b.frames.size(), 1u);
}

TEST_F(CapturePipelineTest, TheVoiceResultIsTheDetectorsOrNone) {
  RecordingTarget target(kKeyA, 20);
  subscribe(target);
  capture(speech());
  ASSERT_EQ(target.offeredVoice.size(), 1u);
  EXPECT_EQ(target.offeredVoice[0], AudioUtils::Vad::vrNoDetector);
  EXPECT_EQ(target.frames.at(0).voice, AudioUtils::Vad::vrNoDetector);

  auto vad = ReferenceHandle<AudioUtils::Vad>(new AudioUtils::Vad());
  vad->initialize(16000, ConfigurationObjects::Vad::vamQuality);
  // Set on the queue because the task that reads the detector runs there.
  onQueue([&] { input->setVad(vad.get()); });
  capture(std::vector<int16_t>(kBlock, 0));
  capture(speech(kBlock / 2));
  ASSERT_EQ(target.offeredVoice.size(), 3u);
  EXPECT_EQ(target.offeredVoice[1], AudioUtils::Vad::vrNoVoice);
  // Either verdict is accepted for a single block of speech. The point is that the detector was
  // asked, so vrNoDetector would be wrong here.
  EXPECT_TRUE(target.offeredVoice[2] == AudioUtils::Vad::vrVoice ||
              target.offeredVoice[2] == AudioUtils::Vad::vrNoVoice);
  // The frame carries the same verdict as the offer of its block.
  EXPECT_EQ(target.frames.at(1).voice, AudioUtils::Vad::vrNoVoice);
}

TEST_F(CapturePipelineTest, ATargetThatUnsubscribesGetsNothingMore) {
  RecordingTarget leaving(kKeyA, 20), staying(kKeyA, 20), selfRemoving(kKeyB, 20);
  subscribe(leaving);
  subscribe(staying);
  subscribe(selfRemoving);
  capture(speech());
  unsubscribe(leaving);
  capture(speech(kBlock / 2));
  EXPECT_EQ(leaving.offered.size(), 1u);
  EXPECT_EQ(leaving.frames.size(), 1u);
  EXPECT_EQ(staying.frames.size(), 2u);

  // From inside its own offer, as a group ending its transmission would.
  selfRemoving.onOffer = [this, &selfRemoving] { input->unregisterNotificationTarget(&selfRemoving, nullptr); };
  capture(speech(kBlock));
  EXPECT_EQ(selfRemoving.offered.size(), 3u);
  // The offers number three but the frames only two: leaving during the offer takes effect before
  // the same block is encoded. The loop over the targets therefore has to cope with one
  // disappearing under it.
  EXPECT_EQ(selfRemoving.frames.size(), 2u);  // none of the block it left in
  EXPECT_EQ(staying.frames.size(), 3u);
  EXPECT_EQ(input->getTargetCount(), 1u);
  EXPECT_EQ(input->getEncoderCount(), 1u);  // its group went with it
  capture(speech(3 * kBlock / 2));
  EXPECT_EQ(selfRemoving.offered.size(), 3u);
  EXPECT_EQ(staying.frames.size(), 4u);
}

TEST_F(CapturePipelineTest, EmptyBlocksAndBlocksTheGainControlAbsorbsReachNobody) {
  RecordingTarget target(kKeyA, 20);
  subscribe(target);
  const std::vector<int16_t> block = speech();
  // The two ways to be empty are tried separately: a valid pointer with no samples, then a null
  // pointer with a count.
  input->notifyTargets(block.data(), 0);
  input->notifyTargets(nullptr, 10);
  drain();
  EXPECT_TRUE(target.offered.empty());

  onQueue([this] { ASSERT_TRUE(input->createAgc(16000, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3)); });
  // 50 frames per channel: less than the gain control's 160-sample frame.
  capture(std::vector<int16_t>(block.begin(), block.begin() + 100));
  EXPECT_TRUE(target.offered.empty());
  EXPECT_EQ(encoders.feeds, 0);
  // The rest of a frame arrives: processed samples come out, at most the
  // block's own count of them.
  capture(std::vector<int16_t>(block.begin() + 100, block.begin() + 320));
  // The first part left 50 frames waiting, and the 110 frames of the second complete the 160. The
  // target still sees one block of 220 samples, the size of the block that completed the frame,
  // not 320.
  ASSERT_EQ(target.offered.size(), 1u);
  EXPECT_EQ(target.offered[0].size(), 220u);
}

TEST_F(CapturePipelineTest, RefusedBlocksLeaveTheCountsAtTheirBaseline) {
  RecordingTarget target(kKeyA, 20);
  subscribe(target);
  // Taken after registration and compared, not fixed at 1, so the test does not depend on who else
  // holds a reference.
  const uint32_t baseline = input->getRefCount();
  capture(speech());
  EXPECT_EQ(input->getRefCount(), baseline);
  EXPECT_EQ(engine.buffersOutstanding(), 0u);
  engine.stopQueue();
  const std::vector<int16_t> block = speech();
  // The queue refuses the task, so what was taken for it has to be given back on the spot: the
  // reference on the input and the sample buffer. A second buffer is allocated, yet none is
  // outstanding afterwards.
  input->notifyTargets(block.data(), block.size());
  EXPECT_EQ(input->getRefCount(), baseline);
  EXPECT_EQ(engine.buffersAllocated.load(), 2u);
  EXPECT_EQ(engine.buffersOutstanding(), 0u);
  EXPECT_EQ(target.offered.size(), 1u);
  input.reset();  // the queue is gone: the input ends its targets itself
  EXPECT_EQ(encoders.destroyed, encoders.made);
}

}  // namespace
