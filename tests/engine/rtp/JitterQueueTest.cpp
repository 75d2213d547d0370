// The jitter buffer's packet queue: playout order by sequence number across
// reordering, duplicates and a wrap, its sample count through every change,
// its bound, and every packet back in its pool.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/EnginePools.h"
#include "engine/rtp/JitterQueue.h"
#include "engine/rtp/RtpPacket.h"

namespace {

// Checks a sequence-ordered packet queue against a real packet pool, so that both the order and
// the ownership of packets can be asserted. Tests build entries from pooled packets and insert
// them, then compare the queue's order, size and sample count. A packet belongs to the queue once
// inserted, while one that was refused or taken out must be released by the test. Idle counts in
// the pool then show whether packets came back.
class JitterQueueTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so packets still queued are handed back while the pool
  // exists.
  ~JitterQueueTest() override { queue.clear(); }

  JitterQueue::Entry_t entry(uint16_t sequence, size_t samples = 160) {
    RtpPacket* packet = pool.allocate();
    const std::vector<int16_t> pcm(samples, static_cast<int16_t>(sequence));
    packet->loadPcm(pcm.data(), pcm.size());
    return {packet, 0, sequence, static_cast<uint32_t>(sequence) * 160};
  }

  std::vector<uint16_t> order() const {
    std::vector<uint16_t> sequences;
    for (size_t i = 0; i < queue.size(); ++i) sequences.push_back(queue.at(i).sequence);
    return sequences;
  }

  // Declared before the queue because members are destroyed in reverse order, which lets the pool
  // outlive it.
  ThreadsafeObjectPool<RtpPacket> pool;
  JitterQueue queue;
};

TEST_F(JitterQueueTest, PacketsQueueInSequenceOrderAcrossAWrap) {
  struct Case_t {
    const char* name;
    std::vector<uint16_t> arrivals;
    std::vector<uint16_t> queued;
  };
  // In the last case 65534 arrives after 0 yet must go ahead of 65535, which a plain numeric
  // comparison would get wrong.
  const Case_t cases[] = {
      {"in order", {10, 11, 12}, {10, 11, 12}},
      {"one swapped", {10, 12, 11}, {10, 11, 12}},
      {"reversed", {14, 13, 12, 11}, {11, 12, 13, 14}},
      {"a gap filled late", {1, 2, 5, 6, 3, 4}, {1, 2, 3, 4, 5, 6}},
      {"a wrap in order", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
      {"a wrap reordered", {65535, 0, 65534, 2, 1}, {65534, 65535, 0, 1, 2}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint16_t sequence : c.arrivals) {
      ASSERT_EQ(queue.insert(entry(sequence)), JitterQueue::irQueued);
    }
    EXPECT_EQ(order(), c.queued);
    EXPECT_EQ(queue.samples(), 160 * c.arrivals.size());
    queue.clear();
  }
  // The pool reuses packets between cases, so the total equals the largest case, six arrivals, and
  // not the sum of them all.
  EXPECT_EQ(pool.idleCount(), 6u) << "every packet went back to the pool";
}

TEST_F(JitterQueueTest, ADuplicateOrAFullQueueLeavesThePacketWithTheCaller) {
  ASSERT_EQ(queue.insert(entry(7)), JitterQueue::irQueued);
  ASSERT_EQ(queue.insert(entry(9)), JitterQueue::irQueued);
  JitterQueue::Entry_t again = entry(7);
  EXPECT_EQ(queue.insert(again), JitterQueue::irDuplicate);
  // The refused insert left this packet with the test, and clearing the queue would not return it.
  again.packet->release();
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.samples(), 320u);

  queue.clear();
  // One sample per packet makes the sample count equal the packet count at the bound.
  for (size_t i = 0; i < JitterQueue::kCapacity; ++i) {
    ASSERT_EQ(queue.insert(entry(static_cast<uint16_t>(i), 1)), JitterQueue::irQueued);
  }
  JitterQueue::Entry_t more = entry(static_cast<uint16_t>(JitterQueue::kCapacity), 1);
  EXPECT_EQ(queue.insert(more), JitterQueue::irFull);
  more.packet->release();
  EXPECT_EQ(queue.size(), JitterQueue::kCapacity);
  EXPECT_EQ(queue.samples(), JitterQueue::kCapacity);
}

TEST_F(JitterQueueTest, TakingAndDroppingKeepTheSampleCount) {
  queue.insert(entry(1, 100));
  queue.insert(entry(2, 50));
  queue.insert(entry(3, 0));
  queue.insert(entry(4, 30));
  EXPECT_EQ(queue.samples(), 180u);

  EXPECT_EQ(queue.dropFromFront(40), 40u);
  EXPECT_EQ(queue.samples(), 140u);
  EXPECT_EQ(queue.at(0).packet->getPcmRemaining(), 60u);
  // Packet 1 has 100 - 40 = 60 samples left, so asking for 500 yields 60 and leaves 50 + 0 + 30 =
  // 80 queued.
  EXPECT_EQ(queue.dropFromFront(500), 60u) << "only from the first packet";
  EXPECT_EQ(queue.size(), 3u) << "an emptied packet leaves the queue";
  EXPECT_EQ(queue.samples(), 80u);

  JitterQueue::Entry_t taken = queue.takeFront();
  EXPECT_EQ(taken.sequence, 2);
  EXPECT_EQ(queue.samples(), 30u);
  taken.packet->release();
  EXPECT_EQ(queue.dropFromFront(10), 0u) << "a packet without samples goes without dropping any";
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.samples(), 30u);
  queue.clear();
  EXPECT_EQ(queue.dropFromFront(10), 0u);
  // Packets 1 and 3 came back through dropping, 2 through the explicit release and 4 through the
  // clear.
  EXPECT_EQ(pool.idleCount(), 4u);
}

}  // namespace
