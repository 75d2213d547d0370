/*
 * Checks the three layers that hand out reusable memory: a growable array, an object that counts
 * its references, and a pool of counted buffers that each contain such arrays. The array tests pin
 * exact capacities, because the pool relies on arrays being kept and reused. The counting tests
 * show that the last release, and no other, triggers deletion or recycling. The pool tests then
 * follow buffers from allocation through release, on one thread and across several, and check that
 * they come back once each and are handed out again instead of new ones being made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/SmartBuffer.h"

namespace {

// --- SmartBuffer -------------------------------------------------------------

struct BufferState {
  size_t capacity;
  size_t count;
};

// Starting from `prefill` elements appended to an empty buffer, one further
// append (data or null) gives the expected capacity and count.
struct AppendCase {
  // Passed to SCOPED_TRACE, so a failure names the row it came from.
  const char* name;
  size_t prefill;
  // False passes a null pointer, which turns the append into a reserve, or into a free when n is
  // 0.
  bool withData;
  size_t n;
  BufferState expected;
};

// A reserve compares n with the whole capacity, not with the room left: after 3 elements the
// capacity is 4, so reserving 4 fits and keeps them, while 50 gets a new array of 51 and a count
// of 0. Only an append with data carries the old contents over when it grows: 8 + 5 = 13 elements,
// times 2.5 plus 1 is 33.5, cut to 33.
TEST(SmartBuffer, AppendGrowsReservesAndFreesAsTabled) {
  const AppendCase cases[] = {
      {"first append allocates n + 1", 0, true, 10, {11, 10}},
      {"fits without growth", 10, true, 1, {11, 11}},
      {"growth to 2.5 x need + 1", 8, true, 5, {33, 13}},
      {"growth truncates the double", 3, true, 2, {13, 5}},  // 3 -> capacity 4; (3 + 2) x 2.5 + 1 = 13.5
      {"data with n 0 changes nothing", 4, true, 0, {5, 4}},
      {"reserve on empty allocates n + 1", 0, false, 100, {101, 0}},
      {"reserve that fits keeps the contents", 3, false, 4, {4, 3}},
      {"reserve beyond capacity discards", 3, false, 50, {51, 0}},
      {"free releases everything", 6, false, 0, {0, 0}},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmartBuffer<unsigned char> buffer;
    std::vector<unsigned char> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    // With a prefill of 0 this passes real data and a length of 0, which leaves the buffer empty
    // and without an array.
    buffer.append(bytes.data(), c.prefill);
    // Continues where the prefill stopped, so whatever the buffer holds afterwards must equal the
    // start of bytes.
    buffer.append(c.withData ? bytes.data() + c.prefill : nullptr, c.n);
    EXPECT_EQ(buffer.capacity, c.expected.capacity);
    EXPECT_EQ(buffer.count, c.expected.count);
    // The array pointer is null exactly when the capacity is 0.
    EXPECT_EQ(buffer.data == nullptr, buffer.capacity == 0);
    if (buffer.count > 0) {
      EXPECT_EQ(0, memcmp(buffer.data, bytes.data(), buffer.count)) << "contents kept in order";
    }
  }
}

// A reserve never shrinks the array: 5 fits in the 10 already there, so the capacity and the three
// samples stay as they are.
TEST(SmartBuffer, ReserveOfFiveOnCapacityTenKeepsThree) {
  SmartBuffer<short> samples;
  const short first[] = {1, 2, 3};
  samples.reserve(9);  // capacity 10
  samples.append(first, 3);
  samples.reserve(5);
  ASSERT_EQ(samples.capacity, 10u);
  ASSERT_EQ(samples.count, 3u);
  EXPECT_EQ(samples.data[2], 3);
}

TEST(SmartBuffer, FixedBufferRefusesEveryChange) {
  SmartBuffer<float> buffer;
  const float values[] = {1.5f, 2.5f};
  buffer.append(values, 2);
  buffer.fixed = true;
  // Kept to prove that none of the refused calls swapped the array, even for one of the same size.
  const float* const array = buffer.data;
  const float more[40] = {};
  buffer.append(more, 40);
  buffer.replace(more, 1);
  buffer.reserve(1000);
  buffer.free();
  EXPECT_EQ(buffer.data, array);
  EXPECT_EQ(buffer.capacity, 3u);
  EXPECT_EQ(buffer.count, 2u);
  EXPECT_EQ(buffer.data[1], 2.5f);
  buffer.reset();  // the one way back
  EXPECT_FALSE(buffer.fixed);
  EXPECT_EQ(buffer.capacity, 0u);
}

// The first append makes an array of 101, and ten replacements of 3 elements fit in it. The
// allocation count therefore stays at 1, while the high-water mark keeps the 100 that the count
// once reached.
TEST(SmartBuffer, ReplaceReusesTheArrayAndCountsAllocations) {
  SmartBuffer<unsigned char> buffer;
  unsigned char big[100] = {};
  buffer.append(big, 100);
  const unsigned char* const array = buffer.data;
  const unsigned char small[] = {7, 8, 9};
  for (int i = 0; i < 10; ++i) buffer.replace(small, 3);
  EXPECT_EQ(buffer.data, array);
  EXPECT_EQ(buffer.count, 3u);
  EXPECT_EQ(buffer.data[0], 7);
  EXPECT_EQ(buffer.allocations, 1u);
  EXPECT_EQ(buffer.highWaterCount, 100u);
}

// --- ReferenceCountedObject --------------------------------------------------

class CountingObject : public ReferenceCountedObject {
 public:
  explicit CountingObject(std::atomic<int>* deletions) : m_deletions(deletions) {}
  // The object sits on the test's stack and is used again in each round, so the inherited deletion
  // must not run.
  void deleteThis() override { m_deletions->fetch_add(1); }  // recycled, not deleted

 private:
  std::atomic<int>* m_deletions;
};

// Each round raises the count from 0 to 2 and lets two threads drop one reference each. Exactly
// one of them may see the count reach 0, so the deletions grow by one per round.
TEST(ReferenceCountedObject, RacingLastReleasesDeleteExactlyOnce) {
  std::atomic<int> deletions{0};
  CountingObject object(&deletions);
  for (int round = 0; round < 10000; ++round) {
    object.__add_a_reference();
    object.__add_a_reference();
    std::atomic<bool> go{false};
    std::thread other([&] {
      // Spins until the main thread is ready too, so that the two releases overlap instead of
      // being spaced out by the thread's start-up.
      while (!go.load()) {
      }
      object.__release_a_reference();
    });
    go.store(true);
    object.__release_a_reference();
    // Both releases must be finished before the counters are read.
    other.join();
    ASSERT_EQ(deletions.load(), round + 1);
    ASSERT_EQ(object.getRefCount(), 0u);
  }
}

TEST(ReferenceCountedObject, DefaultLastReleaseDeletesThroughTheVirtualDestructor) {
  // Static because a local struct's member functions cannot use the automatic variables of the
  // enclosing function.
  static int destroyed = 0;
  struct Tracked : ReferenceCountedObject {
    ~Tracked() override { ++destroyed; }
  };
  auto* object = new Tracked;
  // A new object starts with no references, so its creator has to add the first one.
  EXPECT_EQ(object->getRefCount(), 0u);
  object->__add_a_reference();
  object->__add_a_reference();
  object->__release_a_reference();
  EXPECT_EQ(destroyed, 0);
  object->__release_a_reference();
  EXPECT_EQ(destroyed, 1);
}

// --- BufferPool --------------------------------------------------------------

class CountingPool : public BufferPool {
 public:
  // Atomic because release runs on whichever thread drops the last reference.
  std::atomic<int> releases{0};

 protected:
  void release(ReferencedBuffer* buffer) override {
    releases.fetch_add(1);
    // Counting alone would lose the buffer: the base call is what puts it back for reuse.
    BufferPool::release(buffer);
  }
};

TEST(BufferPool, HandsOutACopyWithOneReferenceAndRecyclesLastInFirstOut) {
  CountingPool pool;
  const unsigned char payload[] = {1, 2, 3, 4, 5};
  ReferencedBuffer* a = pool.allocate(payload, sizeof(payload));
  ReferencedBuffer* b = pool.allocate(payload, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->pool, &pool);
  EXPECT_EQ(a->getRefCount(), 1u);
  ASSERT_EQ(a->data.count, 5u);
  EXPECT_EQ(0, memcmp(a->data.data, payload, 5));

  // Dirty the buffers the way holders do.
  a->flags = ReferencedBuffer::kFlagFrameHeaderInNetworkOrder;
  const unsigned char address[128] = {};
  a->scratch.append(address, sizeof(address));
  a->scratch.fixed = true;

  // The order matters: b goes back first and a second, so the next allocations must return a and
  // then b.
  b->__release_a_reference();
  a->__release_a_reference();
  EXPECT_EQ(pool.releases.load(), 2);

  // Bytes 2, 3 and 4 fit in the array that held five, so nothing is allocated and the first byte
  // is 2.
  ReferencedBuffer* again = pool.allocate(payload + 1, 3);
  EXPECT_EQ(again, a) << "most recently released first";
  EXPECT_EQ(again->flags, 0u);
  // Recycling clears the count and the fixed mark but keeps the array, which is why the allocation
  // count below is still 1.
  EXPECT_EQ(again->scratch.count, 0u);
  EXPECT_FALSE(again->scratch.fixed);
  // The next holder stores its sender's address in the array the last one left.
  again->scratch.replace(address, sizeof(address));
  EXPECT_EQ(again->scratch.allocations, 1u);
  ASSERT_EQ(again->data.count, 3u);
  EXPECT_EQ(again->data.data[0], 2);
  EXPECT_EQ(again->data.allocations, 1u) << "a smaller payload reuses the array";
  // Returns b with a fresh reference, which the release through b below gives back.
  EXPECT_EQ(pool.allocate(nullptr, 0), b);
  again->__release_a_reference();
  b->__release_a_reference();
}

// A plain reserve of 100 leaves the count at 0. The pool's allocate sets it to 100 as well,
// although no bytes were copied in.
TEST(BufferPool, NullDataReservesAndSetsTheCount) {
  BufferPool pool;
  ReferencedBuffer* buffer = pool.allocate(nullptr, 100);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->data.count, 100u);
  EXPECT_GE(buffer->data.capacity, 101u);
  buffer->__release_a_reference();
}

TEST(BufferPool, FixedDataNeverGetsACountBeyondItsArray) {
  BufferPool pool;
  ReferencedBuffer* buffer = pool.allocate(nullptr, 8);
  ASSERT_NE(buffer, nullptr);
  buffer->data.fixed = true;
  // The fixed array cannot grow to 500, so the count must not be set to 500 either.
  buffer->allocate(nullptr, 500);
  EXPECT_LE(buffer->data.count, buffer->data.capacity);
  buffer->data.fixed = false;
  buffer->__release_a_reference();
}

TEST(BufferPool, LastReleaseFromSeveralThreadsReturnsEachBufferOnce) {
  CountingPool pool;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const unsigned char payload[64] = {};
  std::vector<ReferencedBuffer*> shared(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    shared[round] = pool.allocate(payload, sizeof(payload));
    ASSERT_NE(shared[round], nullptr);
    // Starts at 1 because allocate already gave the first reference; with four threads the loop
    // adds three more.
    for (int t = 1; t < kThreads; ++t) shared[round]->__add_a_reference();
  }
  std::vector<std::thread> holders;
  for (int t = 0; t < kThreads; ++t) {
    holders.emplace_back([&] {
      // All threads walk the buffers in the same order, so they compete for the last release of
      // the same ones.
      for (ReferencedBuffer* buffer : shared) buffer->__release_a_reference();
    });
  }
  for (std::thread& holder : holders) holder.join();
  // There are 4 x 2000 releases of references, but only 2000 of them are the last for a buffer.
  EXPECT_EQ(pool.releases.load(), kRounds);

  // Every buffer is on the free list exactly once: a second wave of the same
  // size constructs nothing new and hands out no buffer twice.
  std::vector<ReferencedBuffer*> again;
  for (int round = 0; round < kRounds; ++round) again.push_back(pool.allocate(payload, 1));
  // The race decides the order in which buffers come back, so both lists are sorted by address
  // first. A new buffer or a repeated one would make them differ.
  std::vector<ReferencedBuffer*> sortedShared = shared, sortedAgain = again;
  std::sort(sortedShared.begin(), sortedShared.end());
  std::sort(sortedAgain.begin(), sortedAgain.end());
  EXPECT_EQ(sortedShared, sortedAgain);
  for (ReferencedBuffer* buffer : again) buffer->__release_a_reference();
}

// The receive path's shape: one thread allocates, another releases. The
// releasing thread's buffers must come back to the allocating one, so the
// pool stays at what is in flight plus the threads' caches instead of growing
// with every datagram.
TEST(BufferPool, BuffersReleasedOnAnotherThreadAreReusedNotMultiplied) {
  BufferPool pool;
  constexpr int kDatagrams = 20000;
  constexpr size_t kInFlight = 8;
  const unsigned char payload[64] = {};
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ReferencedBuffer*> handedOver;
  bool done = false;
  std::thread releaser([&] {
    for (;;) {
      ReferencedBuffer* buffer;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done || !handedOver.empty(); });
        // Being empty here means done is set, so the thread leaves only after emptying the queue.
        if (handedOver.empty()) return;
        buffer = handedOver.front();
        handedOver.pop_front();
        // One condition variable serves both directions; this wakes the allocating thread if it
        // waits for room.
        changed.notify_all();
      }
      buffer->__release_a_reference();
    }
  });
  for (int i = 0; i < kDatagrams; ++i) {
    ReferencedBuffer* buffer = pool.allocate(payload, sizeof(payload));
    ASSERT_NE(buffer, nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    // Keeps the queue at 8 or fewer, which is what makes a fixed bound on the pool's size
    // possible. Without reuse, 20000 buffers would be idle at the end.
    changed.wait(lock, [&] { return handedOver.size() < kInFlight; });
    handedOver.push_back(buffer);
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the releaser cannot test its condition, miss the change and then
    // sleep for good.
    done = true;
    changed.notify_all();
  }
  releaser.join();
  // Every buffer is idle now, so the count is every buffer the pool made.
  EXPECT_LE(pool.idleCount(), kInFlight + 1 + 2 * ThreadCachedFreeList::kCacheItems);
}

}  // namespace
