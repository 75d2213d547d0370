// The recording buffer: window sizes and growth against a quota, what a
// window keeps, unloading and pinning, and a quota that unloads the buffer
// from inside its own call.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <cstdint>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/IQuotaManager.h"
#include "support/CapturingLogger.h"

namespace {

// Grants up to its limit and counts what is out.
class QuotaDouble : public IQuotaManager {
 public:
  explicit QuotaDouble(size_t limit = SIZE_MAX) : m_limit(limit) {}
  size_t allocateQuotaBytes(size_t bytes) override {
    if (duringAllocate) duringAllocate();
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t granted = std::min(bytes, m_limit - m_used);
    m_used += granted;
    return granted;
  }
  void releaseQuotaBytes(size_t bytes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_used -= bytes;
  }
  size_t used() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
  }
  std::function<void()> duringAllocate;

 private:
  std::mutex m_mutex;
  size_t m_limit;
  size_t m_used = 0;
};

ReferenceHandle<AudioRecordingBuffer> makeBuffer(int rate, int channels, IQuotaManager* quota,
                                                 const IClock& clock = SystemClock::instance()) {
  ReferenceHandle<AudioRecordingBuffer> buffer(new AudioRecordingBuffer(clock));
  buffer->setFormat(rate, channels);
  buffer->setQuotaManager(quota);
  return buffer;
}

std::vector<int16_t> ramp(size_t count, int16_t first) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
  return samples;
}

std::vector<int16_t> heldSamples(AudioRecordingBuffer& buffer) {
  std::vector<int16_t> held;
  buffer.finalize();
  buffer.withFinalizedSamples([&](const int16_t* samples, const AudioRecordingBuffer::Description_t& audio) {
    held.assign(samples, samples + audio.samples);
  });
  return held;
}

TEST(AudioRecordingBuffer, FixedWindowsTakeTheirSizeFromRateChannelsAndQuota) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    size_t ms;
    size_t quotaLimit;
    size_t samples;
  };
  const Case cases[] = {
      {"5 s of 16 kHz stereo", 16000, 2, 5000, SIZE_MAX, 160000},
      {"44.1 kHz counts whole kilohertz", 44100, 1, 1000, SIZE_MAX, 44000},
      {"a short quota gives whole samples", 16000, 1, 1000, 1001, 500},
      {"no channels, no window", 16000, 0, 1000, SIZE_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuotaDouble quota(c.quotaLimit);
    const auto buffer = makeBuffer(c.rate, c.channels, &quota);
    buffer->fixSize(c.ms);
    EXPECT_TRUE(buffer->isFixedWindow());
    EXPECT_EQ(buffer->allocatedCount(), c.samples);
    EXPECT_EQ(quota.used(), c.samples * 2) << "2 bytes a sample; an odd byte goes back";
  }
}

TEST(AudioRecordingBuffer, AGrowingBufferGrowsFiveSecondsAtATime) {
  QuotaDouble quota;
  const auto buffer = makeBuffer(16000, 2, &quota);
  const std::vector<int16_t> block = ramp(320, 0);
  buffer->write(block.data(), block.size());
  EXPECT_EQ(buffer->allocatedCount(), 80000u) << "five seconds of one channel";
  for (int i = 2; i <= 250; ++i) buffer->write(block.data(), block.size());
  EXPECT_EQ(buffer->allocatedCount(), 80000u);
  EXPECT_EQ(buffer->usedCount(), 80000u);
  buffer->write(block.data(), block.size());
  EXPECT_EQ(buffer->allocatedCount(), 160000u) << "the 251st write";
  EXPECT_EQ(quota.used(), 320000u);
  EXPECT_EQ(buffer->describe().samples, 251u * 320u);
}

TEST(AudioRecordingBuffer, AShortQuotaGrowsByWhatItGrants) {
  QuotaDouble quota(160000 - 10);
  const auto buffer = makeBuffer(16000, 1, &quota);
  const std::vector<int16_t> block = ramp(100, 0);
  buffer->write(block.data(), block.size());
  EXPECT_EQ(buffer->allocatedCount(), 79995u);
  EXPECT_EQ(quota.used(), 159990u);

  // Out of quota, the buffer keeps the newest samples of what it has.
  for (int i = 0; i < 800; ++i) buffer->write(block.data(), block.size());
  EXPECT_EQ(buffer->allocatedCount(), 79995u);
  EXPECT_EQ(buffer->usedCount(), 79995u);
}

TEST(AudioRecordingBuffer, AWindowKeepsTheNewestSamples) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  const auto buffer = makeBuffer(100000, 1, nullptr);
  buffer->fixSize(1);  // 100 samples
  ASSERT_EQ(buffer->allocatedCount(), 100u);
  for (int16_t i = 0; i < 5; ++i) {
    const std::vector<int16_t> block = ramp(30, static_cast<int16_t>(i * 30));
    buffer->write(block.data(), block.size());
  }
  const std::vector<int16_t> tooBig = ramp(101, 1000);
  buffer->write(tooBig.data(), tooBig.size());
  EXPECT_TRUE(logger.contains(ILogger::warning, "buffer too small for write - abandoning, _allocatedCount=100, "
                                                "_usedCount=100, samplesToThrowAway=101"));
  EXPECT_EQ(heldSamples(*buffer), ramp(100, 50)) << "the last 100 of 150, the refused write left out";

  buffer->write(tooBig.data(), 1);
  EXPECT_TRUE(logger.contains(ILogger::warning, "attempt to write to an already-finalized audio recording"));
  EXPECT_EQ(buffer->usedCount(), 100u);
}

// A window against a plain model of "the last N samples", over writes of
// random sizes that wrap the ring at every offset.
TEST(AudioRecordingBuffer, AWindowMatchesAModelOverRandomWrites) {
  std::mt19937 random(1234);
  for (const size_t capacity : {size_t{7}, size_t{100}, size_t{4096}}) {
    SCOPED_TRACE(capacity);
    const auto buffer = makeBuffer(static_cast<int>(capacity) * 1000, 1, nullptr);
    buffer->fixSize(1);
    ASSERT_EQ(buffer->allocatedCount(), capacity);
    std::deque<int16_t> model;
    int16_t next = 0;
    for (int write = 0; write < 500; ++write) {
      const size_t count = std::uniform_int_distribution<size_t>(1, capacity)(random);
      const std::vector<int16_t> block = ramp(count, next);
      next = static_cast<int16_t>(next + static_cast<int16_t>(count));
      buffer->write(block.data(), block.size());
      model.insert(model.end(), block.begin(), block.end());
      while (model.size() > capacity) model.pop_front();
    }
    EXPECT_EQ(heldSamples(*buffer), std::vector<int16_t>(model.begin(), model.end()));
  }
}

TEST(AudioRecordingBuffer, UnloadGivesBackAndRemembersTheCount) {
  QuotaDouble quota;
  {
    const auto buffer = makeBuffer(16000, 1, &quota);
    const std::vector<int16_t> block = ramp(640, 0);
    buffer->write(block.data(), block.size());
    buffer->pin();
    buffer->unload();
    EXPECT_TRUE(buffer->isLoaded()) << "pinned: a pending write still needs the samples";
    EXPECT_EQ(quota.used(), 160000u);
    buffer->unpin();
    buffer->unload();
    EXPECT_FALSE(buffer->isLoaded());
    EXPECT_EQ(quota.used(), 0u);
    EXPECT_EQ(buffer->describe().samples, 640u) << "the final count";
    buffer->unload();
    buffer->write(block.data(), block.size());
    EXPECT_EQ(buffer->describe().samples, 640u) << "a second unload and a later write change nothing";
  }
  {
    const auto buffer = makeBuffer(16000, 1, &quota);
    const std::vector<int16_t> block = ramp(10, 0);
    buffer->write(block.data(), block.size());
    buffer->pin();
  }
  EXPECT_EQ(quota.used(), 0u) << "the last reference unpins and returns the quota";
}

TEST(AudioRecordingBuffer, AnUnloadDuringTheQuotaCallLeaksNothing) {
  QuotaDouble quota;
  const auto buffer = makeBuffer(16000, 1, &quota);
  quota.duringAllocate = [&] { buffer->unload(); };
  const std::vector<int16_t> block = ramp(100, 0);
  buffer->write(block.data(), block.size());
  EXPECT_FALSE(buffer->isLoaded());
  EXPECT_EQ(buffer->allocatedCount(), 0u);
  EXPECT_EQ(quota.used(), 0u) << "the grant went back";
}

TEST(AudioRecordingBuffer, RefusalsAreReportedOnceASecondWithTheirCount) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  ManualClock clock;
  QuotaDouble quota(0);
  const auto buffer = makeBuffer(16000, 1, &quota, clock);
  const std::vector<int16_t> block = ramp(320, 0);
  const auto lines = [&] { return logger.find(ILogger::warning, "buffer too small for write").size(); };
  for (int i = 0; i < 50; ++i) buffer->write(block.data(), block.size());
  EXPECT_EQ(lines(), 1u) << "a growing buffer without quota";
  clock.advanceMs(1000);
  buffer->write(block.data(), block.size());
  ASSERT_EQ(lines(), 2u);
  EXPECT_TRUE(logger.contains(ILogger::warning, "(50 writes abandoned since the last report)"));

  const auto noSize = makeBuffer(16000, 1, &quota, clock);
  noSize->fixSize(1000);
  for (int i = 0; i < 3; ++i) noSize->write(block.data(), block.size());
  EXPECT_EQ(logger.find(ILogger::warning, "fixed-size buffer has no size - not saving recording").size(), 1u);
}

TEST(AudioRecordingBuffer, ARestoredBufferDescribesTheStoredRecording) {
  const auto buffer = makeBuffer(0, 0, nullptr);
  buffer->restoreUnloaded(16000, 2, 32000);
  EXPECT_FALSE(buffer->isLoaded());
  const AudioRecordingBuffer::Description_t audio = buffer->describe();
  EXPECT_EQ(audio.samples, 32000u);
  EXPECT_EQ(audio.rate, 16000);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_FALSE(buffer->withFinalizedSamples([](const int16_t*, const AudioRecordingBuffer::Description_t&) {}));
}

}  // namespace
