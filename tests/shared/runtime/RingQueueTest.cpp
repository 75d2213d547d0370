#include "shared/runtime/RingQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace {

// Moving leaves the source at 0, as the queue requires.
struct Value {
  int value = 0;
  Value() = default;
  explicit Value(int v) : value(v) {}
  Value(Value&& other) noexcept : value(other.value) { other.value = 0; }
  Value& operator=(Value&& other) noexcept {
    value = other.value;
    other.value = 0;
    return *this;
  }
};

std::vector<int> contents(const RingQueue<Value>& ring) {
  std::vector<int> values;
  for (size_t i = 0; i < ring.size(); ++i) {
    values.push_back(ring[i].value);
  }
  return values;
}

// Random operations against std::deque: the index arithmetic across the
// wrap, growing from a wrapped state and shrinking after bursts.
TEST(RingQueue, BehavesLikeADequeThroughGrowthWrapAndShrink) {
  RingQueue<Value> ring(32);
  std::deque<int> model;
  std::mt19937 random(29);
  int next = 1;
  for (int step = 0; step < 20000; ++step) {
    // Bursts of pushes, then mostly pops, so the array grows and shrinks.
    const bool filling = (step / 1000) % 2 == 0;
    const unsigned operation = random() % 10;
    if (operation < (filling ? 6u : 2u)) {
      ring.emplaceBack() = Value(next);
      model.push_back(next++);
    } else if (operation < (filling ? 7u : 3u)) {
      ring.emplaceFront() = Value(next);
      model.push_front(next++);
    } else if (operation < 9 && !model.empty()) {
      const size_t count = std::min<size_t>(model.size(), 1 + random() % 3);
      std::vector<Value> out(count);
      ring.popFront(count, out.data());
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i].value, model.front()) << step;
        model.pop_front();
      }
    } else {
      const int divisor = 2 + static_cast<int>(random() % 5);
      std::vector<int> dropped;
      ring.retainIf([&](const Value& v) { return v.value % divisor != 0; },
                    [&](Value& v) { dropped.push_back(v.value); });
      std::vector<int> expectedDropped;
      std::deque<int> kept;
      for (int v : model) {
        (v % divisor != 0 ? kept.push_back(v) : expectedDropped.push_back(v));
      }
      model.swap(kept);
      ASSERT_EQ(dropped, expectedDropped) << step;
    }
    ASSERT_EQ(contents(ring), std::vector<int>(model.begin(), model.end())) << step;
  }
}

TEST(RingQueue, SwapAndTruncateHandOverWholeQueues) {
  RingQueue<Value> shared(16);
  RingQueue<Value> taken(16);
  for (int round = 0; round < 40; ++round) {
    const int count = round % 2 ? 3 : 300;  // bursts beyond what is retained, then quiet rounds
    for (int i = 0; i < count; ++i) {
      shared.emplaceBack() = Value(i + 1);
    }
    taken.swap(shared);
    ASSERT_TRUE(shared.empty());
    ASSERT_EQ(taken.size(), static_cast<size_t>(count));
    // The last two go back to the front of the shared queue, ahead of a new one.
    shared.emplaceBack() = Value(-1);
    for (size_t i = taken.size(); i-- > taken.size() - 2;) {
      shared.emplaceFront() = std::move(taken[i]);
    }
    taken.truncate(taken.size() - 2);
    EXPECT_EQ(contents(shared), (std::vector<int>{count - 1, count, -1})) << round;
    taken.truncate(0);
    EXPECT_TRUE(taken.empty());
    shared.clear([](Value&) {});
  }
}

}  // namespace
