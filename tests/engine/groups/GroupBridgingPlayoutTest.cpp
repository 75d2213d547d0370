// The FIFO between a mixing bridge's tick and its group's output: reads come
// in other sizes than the 10 ms blocks the tick leaves, so it must hold back
// until a read and a cushion are there, hand out every sample once and in
// order (across the ring's wrap), start over when it runs dry, and stay
// bounded when nobody reads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/groups/GroupBridgingPlayout.h"
#include "support/AudioFakes.h"

namespace {

constexpr size_t kBlock = 160;  // 10 ms at 16 kHz mono
constexpr size_t kCushion = GroupBridgingPlayout::kCushionBlocks * kBlock;
constexpr size_t kCapacityBlocks = GroupBridgingPlayout::kCapacityBlocks;
constexpr size_t kCapacity = kCapacityBlocks * kBlock;

// A step of a script: push `blocks` blocks whose samples count on from the
// last one pushed, or read `read` samples and expect `produced` of them,
// the first being `first` (when any).
struct Step {
  size_t blocks;
  size_t read;
  size_t produced;
  int16_t first;
};
Step push(size_t blocks) { return {blocks, 0, 0, 0}; }
Step read(size_t count, size_t produced, int16_t first = 0) { return {0, count, produced, first}; }

struct Script {
  const char* name;
  std::vector<Step> steps;
};

TEST(GroupBridgingPlayout, HandsOutEverySampleOnceInOrderWithinItsBounds) {
  const size_t read20 = 2 * kBlock;
  const Script scripts[] = {
      {"holds back until a read and the cushion are queued",
       {push(4), read(read20, 0), push(1), read(read20, read20, 1), read(read20, read20, 321)}},
      {"a short read ends playing until the cushion is back",
       {push(5), read(read20, read20, 1), read(read20, read20, 321), read(read20, kBlock, 641), read(read20, 0),
        push(4), read(read20, 0), push(1), read(read20, read20, 801)}},
      {"full, it keeps the newest samples, across the wrap",
       {push(kCapacityBlocks + 7), read(kCapacity, kCapacity, 7 * kBlock + 1), read(1, 0), push(kCapacityBlocks),
        read(kBlock, kBlock, (kCapacityBlocks + 7) * kBlock + 1)}},
      {"a read larger than it can hold plays what it holds",
       {push(kCapacityBlocks), read(kCapacity + kBlock, kCapacity, 1)}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    GroupBridgingPlayout playout;
    int16_t next = 1;
    size_t step = 0;
    for (const Step& s : script.steps) {
      SCOPED_TRACE("step " + std::to_string(step++));
      for (size_t b = 0; b < s.blocks; ++b) {
        std::vector<int16_t> block(kBlock);
        for (int16_t& sample : block) sample = next++;
        playout.push(block.data(), block.size(), {});
      }
      if (s.read == 0) continue;
      std::vector<int16_t> out(s.read, -1);
      ASSERT_EQ(playout.pollSourceAudio(out.data(), out.size(), false), s.produced);
      if (s.produced == 0) continue;
      EXPECT_EQ(out[0], s.first);
      for (size_t i = 1; i < s.produced; ++i) ASSERT_EQ(out[i], static_cast<int16_t>(s.first + i)) << i;
    }
  }
  static_assert(kCushion < kCapacity, "the cushion fits");
}

// Mixed into a buffer it adds with saturation; its traits are the last ones
// pushed; detached, it leaves its output and forgets what it held.
TEST(GroupBridgingPlayout, MixesWithSaturationAndLeavesItsOutputEmpty) {
  const ReferenceHandle<AudioFakes::TestOutput> output(new AudioFakes::TestOutput);
  GroupBridgingPlayout playout;
  playout.attach(output.get());
  playout.attach(output.get());
  EXPECT_EQ(output->getSourceCount(), 1u);
  const std::vector<int16_t> loud(kBlock, 20000);
  GroupBridgingPlayout::Traits_t traits;
  traits.muted = true;
  traits.leftPercent = 40;
  for (int i = 0; i < 5; ++i) playout.push(loud.data(), loud.size(), traits);
  bool muted = false;
  int left = 0, right = 0, gain = -1;
  playout.getSourceAudioTraits(muted, left, right, gain);
  EXPECT_TRUE(muted);
  EXPECT_EQ(left, 40);
  EXPECT_EQ(right, 100);
  EXPECT_EQ(gain, 0);

  std::vector<int16_t> mixed(2 * kBlock, 20000);
  mixed[1] = -30000;
  ASSERT_EQ(playout.pollSourceAudio(mixed.data(), mixed.size(), true), mixed.size());
  EXPECT_EQ(mixed[0], 32767);
  EXPECT_EQ(mixed[1], -10000);

  playout.detach();
  EXPECT_EQ(output->getSourceCount(), 0u);
  EXPECT_EQ(playout.queuedSamples(), 0u);
  EXPECT_EQ(playout.output(), nullptr);
}

// The output may read from its device's thread while the tick pushes on the
// engine queue: what it reads comes in order and never twice (a slow reader
// may miss what the full FIFO dropped).
TEST(GroupBridgingPlayout, AReaderOnAnotherThreadGetsThePushedSamplesInOrder) {
  GroupBridgingPlayout playout;
  std::atomic<bool> pushing{true};
  std::thread tick([&] {
    std::vector<int16_t> block(kBlock);
    int16_t next = 1;
    for (int b = 0; b < 200; ++b) {  // 32000 samples: no value repeats
      for (int16_t& sample : block) sample = next++;
      playout.push(block.data(), block.size(), {});
      std::this_thread::yield();
    }
    pushing = false;
  });
  std::vector<int16_t> out(2 * kBlock);
  int16_t last = 0;
  size_t read = 0;
  bool ordered = true;
  while (pushing || playout.queuedSamples() > 0) {
    const size_t n = playout.pollSourceAudio(out.data(), out.size(), false);
    for (size_t i = 0; i < n; ++i) {
      ordered = ordered && out[i] > last;
      last = out[i];
    }
    read += n;
    if (n == 0 && !pushing) break;  // what is left is below the cushion
    std::this_thread::yield();
  }
  tick.join();
  EXPECT_TRUE(ordered);
  EXPECT_LE(read, 200 * kBlock);
}

}  // namespace
