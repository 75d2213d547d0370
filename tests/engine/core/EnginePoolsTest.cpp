// The packet pools and the engine's packet and buffer allocators.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/EnginePools.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/BlobPacket.h"

namespace {

// Counts constructions, destructions and readyings so a test sees what the
// pool did with its objects.
struct PacketCounters {
  std::atomic<int> constructed{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> readied{0};
};
// Global because the pool constructs its packets itself, leaving the test no way to pass counters
// in.
PacketCounters g_counters;

// Carries no bytes at all; only its construction, readying and destruction matter to the pool
// tests.
class CountedPacket : public IPooledPacket {
 public:
  CountedPacket() { ++g_counters.constructed; }
  ~CountedPacket() override { ++g_counters.destroyed; }
  const uint8_t* getBuffer() override { return nullptr; }
  size_t getSize() override { return 0; }
  void assignBuffer(const uint8_t*, size_t) override {}
  void initForUse() override {
    ++g_counters.readied;
    ++uses;
  }
  // Kept per packet and not reset on release, so a value of 2 proves that the same object was
  // handed out a second time.
  int uses = 0;
};

class ObjectPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters outlive a test, and the previous test's pool deletes its idle packets only
    // after that test's body has ended.
    g_counters.constructed = 0;
    g_counters.destroyed = 0;
    g_counters.readied = 0;
  }
  ThreadsafeObjectPool<CountedPacket> pool;
};

TEST_F(ObjectPoolTest, ReleasedObjectComesBackReadiedAgainLastInFirstOut) {
  CountedPacket* first = pool.allocate();
  EXPECT_EQ(first->uses, 1);
  first->release();
  CountedPacket* again = pool.allocate();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->uses, 2) << "initForUse runs on every allocation";

  CountedPacket* second = pool.allocate();
  EXPECT_NE(second, first);
  first->release();
  second->release();
  EXPECT_EQ(pool.allocate(), second) << "the packet released last is reused first";
  EXPECT_EQ(pool.allocate(), first);
  // Five allocations so far were served by two objects.
  EXPECT_EQ(g_counters.constructed, 2);
  first->release();
  second->release();
}

TEST_F(ObjectPoolTest, ClearDeletesOnlyIdleObjectsAndLaterReleasesReturnToThePool) {
  CountedPacket* idle = pool.allocate();
  CountedPacket* inUse = pool.allocate();
  idle->release();
  // Two packets exist, one idle and one in use; clearing deletes the first and leaves the second
  // valid for its holder.
  pool.clear();
  EXPECT_EQ(g_counters.destroyed, 1);
  EXPECT_EQ(pool.idleCount(), 0u);

  inUse->release();
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(pool.allocate(), inUse);
  inUse->release();
}

TEST_F(ObjectPoolTest, DestructionDeletesIdleObjects) {
  CountedPacket* held = nullptr;
  {
    ThreadsafeObjectPool<CountedPacket> scoped;
    scoped.allocate()->release();
    // Takes back the object released on the line before, so the next allocation has to construct a
    // second one. That second one is idle when the pool ends, which gives two constructions and
    // one destruction.
    held = scoped.allocate();
    scoped.allocate()->release();
  }
  EXPECT_EQ(g_counters.constructed, 2);
  EXPECT_EQ(g_counters.destroyed, 1) << "only the idle object is the pool's to delete";
  // The pool is gone, so the object in use can no longer be released to it.
  delete held;
}

// One thread allocates, several release: every packet is handed out to one
// holder at a time and none goes missing.
TEST_F(ObjectPoolTest, ConcurrentReleaseLosesAndDuplicatesNothing) {
  constexpr int kReleasers = 4;
  constexpr int kAllocations = 20000;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CountedPacket*> handedOver;
  // Packets handed over and not yet picked up for release. If the pool gives out one of these
  // again, inserting it fails.
  std::set<CountedPacket*> outstanding;
  bool duplicate = false;
  bool done = false;

  std::vector<std::thread> releasers;
  for (int r = 0; r < kReleasers; ++r) {
    releasers.emplace_back([&] {
      for (;;) {
        CountedPacket* packet;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return done || !handedOver.empty(); });
          // Tests the queue and not done, so that packets still waiting when the end is announced
          // are released before the threads leave.
          if (handedOver.empty()) {
            return;
          }
          packet = handedOver.front();
          handedOver.pop_front();
          // Has to happen before the release. Otherwise the allocating thread could receive the
          // packet again while it is still in the set and report a duplicate that is none.
          outstanding.erase(packet);
        }
        // Outside the lock, as is the allocation below, so that the pool is really used by several
        // threads at once and not protected by the test's mutex.
        packet->release();
      }
    });
  }
  for (int i = 0; i < kAllocations; ++i) {
    CountedPacket* packet = pool.allocate();
    std::lock_guard<std::mutex> lock(mutex);
    duplicate |= !outstanding.insert(packet).second;
    handedOver.push_back(packet);
    changed.notify_one();
  }
  {
    // Set under the mutex, so a releaser cannot miss the change between testing its condition and
    // going to sleep; all of them are woken because each has to end.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  }
  for (std::thread& releaser : releasers) {
    releaser.join();
  }
  EXPECT_FALSE(duplicate) << "a packet was handed out while another holder had it";
  // How many packets are constructed depends on how the threads run, so the idle count is compared
  // with that number and not with a fixed one.
  EXPECT_EQ(pool.idleCount(), static_cast<size_t>(g_counters.constructed.load())) << "every packet came back";
  EXPECT_EQ(g_counters.readied, kAllocations);
}

// ---- the packet classes ------------------------------------------------------

TEST(BlobPacketTest, LoadsGrowWithMarginAndEmptyAssignmentsChangeNothing) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  BlobPacket packet;
  EXPECT_EQ(packet.getSize(), 0u);
  EXPECT_TRUE(packet.loadFrom(bytes, sizeof(bytes)));
  EXPECT_EQ(packet.getSize(), sizeof(bytes));
  EXPECT_EQ(packet.getCapacity(), sizeof(bytes) + 512);
  EXPECT_EQ(0, std::memcmp(packet.getBuffer(), bytes, sizeof(bytes)));

  // Either a null pointer or a length of 0 is enough to make the call do nothing; the five bytes
  // stay.
  packet.assignBuffer(nullptr, 3);
  packet.assignBuffer(bytes, 0);
  EXPECT_EQ(packet.getSize(), sizeof(bytes));

  std::vector<uint8_t> large(2000, 0xAB);
  // Too large for the 517 bytes of capacity, so a new array of 2000 + 512 = 2512 is made. The
  // two-byte load further down then leaves that capacity in place.
  packet.assignBuffer(large.data(), large.size());
  EXPECT_EQ(packet.getSize(), large.size());
  EXPECT_EQ(packet.getCapacity(), large.size() + 512);
  EXPECT_EQ(0, std::memcmp(packet.getBuffer(), large.data(), large.size()));

  packet.loadFrom(bytes, 2);
  EXPECT_EQ(packet.getCapacity(), large.size() + 512) << "a smaller load keeps the array";
  packet.initForUse();
  EXPECT_EQ(packet.getSize(), 2u) << "readying a reused blob packet keeps its bytes";

  BlobPacket constructed(bytes, sizeof(bytes));
  EXPECT_EQ(constructed.getSize(), sizeof(bytes));
}

TEST(RtpPacketTest, DataConstructorNeedsAFixedHeaderAndAssignmentReplacesTheBytes) {
  std::vector<uint8_t> header(12, 0x80);
  // An RTP header has 12 fixed bytes; with 11 the constructor takes nothing and the packet stays
  // empty.
  EXPECT_EQ(RtpPacket(header.data(), 11).getSize(), 0u);
  RtpPacket packet(header.data(), header.size());
  EXPECT_EQ(packet.getSize(), 12u);

  const uint8_t other[] = {9, 8, 7};
  // Assignment does not ask for a full header: three bytes are accepted. A length of 0 empties the
  // packet, where a blob packet would keep its bytes.
  packet.assignBuffer(other, sizeof(other));
  ASSERT_EQ(packet.getSize(), sizeof(other));
  EXPECT_EQ(0, std::memcmp(packet.getBuffer(), other, sizeof(other)));
  packet.assignBuffer(other, 0);
  EXPECT_EQ(packet.getSize(), 0u);
}

// ---- the engine's allocators -------------------------------------------------

TEST(EngineAllocatorTest, PacketTypesAndUnknownTypes) {
  // The allocators work on an engine that was only constructed, without performInitialization.
  Engine engine;
  IPooledPacket* rtp = engine.allocatePooledPacket(IPooledPacket::pptRtp);
  IPooledPacket* blob = engine.allocatePooledPacket(IPooledPacket::pptBlob);
  ASSERT_NE(rtp, nullptr);
  ASSERT_NE(blob, nullptr);
  EXPECT_NE(dynamic_cast<RtpPacket*>(rtp), nullptr);
  EXPECT_NE(dynamic_cast<BlobPacket*>(blob), nullptr);
  // Values outside the two known types give null, so a caller passing an unchecked type has to
  // test the result.
  EXPECT_EQ(engine.allocatePooledPacket(static_cast<IPooledPacket::PooledPacketType_t>(2)), nullptr);
  EXPECT_EQ(engine.allocatePooledPacket(static_cast<IPooledPacket::PooledPacketType_t>(-1)), nullptr);

  rtp->release();
  blob->release();
  EXPECT_EQ(engine.allocateRtpPacket(), rtp) << "the engine's pools recycle";
  EXPECT_EQ(engine.allocateBlobPacket(), blob);
  rtp->release();
  blob->release();
  engine.performCleanup();
}

TEST(EngineAllocatorTest, ReferencedBuffersHoldCopies) {
  Engine engine;
  std::vector<int16_t> samples(480);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The sum is unsigned and wraps for small i, but the cast brings it back: i = 0 gives -9000
    // and i = 479 gives 8723, all within 16 bits.
    samples[i] = static_cast<int16_t>(i * 37 - 9000);
  }
  ReferencedBuffer* audio = engine.allocateInputAudioReferencedBuffer(samples.data(), samples.size());
  ASSERT_NE(audio, nullptr);
  // The length goes in as samples and is kept as bytes: 480 samples of two bytes make 960.
  ASSERT_EQ(audio->data.count, 960u);
  EXPECT_EQ(0, std::memcmp(audio->data.data, samples.data(), 960));
  EXPECT_EQ(audio->getRefCount(), 1u);

  const uint8_t datagram[] = {0x80, 0x60, 0, 1};
  ReferencedBuffer* inbound = engine.allocateInboundReferencedBuffer(datagram, sizeof(datagram));
  ASSERT_NE(inbound, nullptr);
  ASSERT_EQ(inbound->data.count, sizeof(datagram));
  EXPECT_EQ(0, std::memcmp(inbound->data.data, datagram, sizeof(datagram)));
  EXPECT_NE(inbound->pool, audio->pool) << "inbound datagrams and audio have pools of their own";

  // Each buffer came with one reference, held by the caller, which is given back here before the
  // engine is cleaned up.
  audio->__release_a_reference();
  inbound->__release_a_reference();
  engine.performCleanup();
}

}  // namespace
