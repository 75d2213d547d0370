// The free list behind the buffer and packet pools: order on one thread, what
// a thread keeps and hands back, clear and destruction reaching the caches of
// live threads, and many threads taking and giving back at once (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "shared/memory/ThreadCachedFreeList.h"

namespace {

constexpr size_t kCache = ThreadCachedFreeList::kCacheItems;

// An idle item that knows whether someone holds it.
struct Item {
  std::atomic<bool> held{false};
};

std::atomic<int> g_destroyed{0};

void destroyItem(void* item) {
  g_destroyed.fetch_add(1);
  delete static_cast<Item*>(item);
}

class FreeListTest : public ::testing::Test {
 protected:
  void SetUp() override { g_destroyed = 0; }

  static std::vector<Item*> makeItems(size_t count) {
    std::vector<Item*> items;
    for (size_t i = 0; i < count; ++i) items.push_back(new Item);
    return items;
  }
  // Takes until the list gives nothing.
  static std::vector<Item*> drain(ThreadCachedFreeList& list) {
    std::vector<Item*> taken;
    while (void* item = list.take()) taken.push_back(static_cast<Item*>(item));
    return taken;
  }
  static std::set<Item*> asSet(const std::vector<Item*>& items) { return {items.begin(), items.end()}; }
};

// A thread parked until the test lets it end.
class Parked {
 public:
  template <typename Work>
  explicit Parked(Work work)
      : m_thread([this, work] {
          work();
          std::unique_lock<std::mutex> lock(m_mutex);
          m_parked = true;
          m_changed.notify_all();
          m_changed.wait(lock, [this] { return m_released; });
        }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_parked; });
  }
  void end() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released = true;
      m_changed.notify_all();
    }
    m_thread.join();
  }
  ~Parked() {
    if (m_thread.joinable()) end();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_parked = false;
  bool m_released = false;
  std::thread m_thread;
};

TEST_F(FreeListTest, OneThreadGetsItsItemsBackLastInFirstOutThroughSpillsAndRefills) {
  ThreadCachedFreeList list(&destroyItem);
  // Several caches' worth: the oldest go to the shared list and come back.
  const std::vector<Item*> given = makeItems(5 * kCache + 3);
  for (Item* item : given) list.give(item);
  EXPECT_EQ(list.idleCount(), given.size());

  std::vector<Item*> expected(given.rbegin(), given.rend());
  std::vector<Item*> taken = drain(list);
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(list.idleCount(), 0u);

  // A batch take gives what single takes would.
  for (Item* item : given) list.give(item);
  std::vector<void*> batch(given.size() + 4, nullptr);
  EXPECT_EQ(list.take(batch.data(), batch.size()), given.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), batch.begin(),
                         [](Item* a, void* b) { return a == static_cast<Item*>(b); }));
  for (Item* item : given) list.give(item);
}

// While a thread lives it keeps at most one cache of items to itself; the
// rest are there for others. When it ends, its cache comes back too.
TEST_F(FreeListTest, AThreadKeepsAtMostACacheAndHandsItBackWhenItEnds) {
  ThreadCachedFreeList list(&destroyItem);
  const std::vector<Item*> given = makeItems(1000);
  Parked giver([&] {
    for (Item* item : given) list.give(item);
  });
  EXPECT_EQ(list.idleCount(), given.size()) << "a live thread's cache counts as idle";
  std::vector<Item*> taken = drain(list);
  EXPECT_GE(taken.size(), given.size() - kCache);
  EXPECT_LT(taken.size(), given.size());

  giver.end();
  const std::vector<Item*> rest = drain(list);
  EXPECT_EQ(rest.size(), given.size() - taken.size()) << "the ended thread's cache came back";
  taken.insert(taken.end(), rest.begin(), rest.end());
  EXPECT_EQ(taken.size(), given.size());
  EXPECT_EQ(asSet(taken), asSet(given)) << "each item once";
  for (Item* item : taken) list.give(item);
}

TEST_F(FreeListTest, ClearAndDestructionReachTheCachesOfLiveThreads) {
  auto list = std::make_unique<ThreadCachedFreeList>(&destroyItem);
  std::mutex step;
  std::condition_variable stepped;
  int phase = 0;  // 1: gave the first items; 2: cleared; 3: gave more; 4: list gone
  auto waitFor = [&](int wanted) {
    std::unique_lock<std::mutex> lock(step);
    stepped.wait(lock, [&] { return phase >= wanted; });
  };
  auto advance = [&](int to) {
    std::lock_guard<std::mutex> lock(step);
    phase = to;
    stepped.notify_all();
  };
  std::thread holder([&] {
    for (Item* item : makeItems(10)) list->give(item);
    advance(1);
    waitFor(2);
    EXPECT_EQ(list->take(), nullptr) << "clear emptied this thread's cache";
    for (Item* item : makeItems(5)) list->give(item);
    advance(3);
    waitFor(4);
    // Ends holding a cache of a list that is gone: nothing may touch it.
  });
  waitFor(1);
  list->clear();
  EXPECT_EQ(g_destroyed.load(), 10);
  EXPECT_EQ(list->idleCount(), 0u);
  advance(2);
  waitFor(3);
  list.reset();
  EXPECT_EQ(g_destroyed.load(), 15);
  advance(4);
  holder.join();

  // Lists made and gone on this thread leave no cache for the next one,
  // wherever it is placed.
  for (int round = 0; round < 3; ++round) {
    ThreadCachedFreeList next(&destroyItem);
    EXPECT_EQ(next.take(), nullptr);
    next.give(new Item);
    EXPECT_EQ(next.idleCount(), 1u);
  }
  EXPECT_EQ(g_destroyed.load(), 18);
}

// Threads take (or make) items, hand each to a neighbour that gives it back,
// and end one after another, while another thread counts and clears. No item
// is held by two at once, and every item made is destroyed exactly once.
TEST_F(FreeListTest, ManyThreadsTakeGiveEndCountAndClearAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  std::atomic<int> made{0};
  std::atomic<bool> doubleHeld{false};
  auto list = std::make_unique<ThreadCachedFreeList>(&destroyItem);
  std::atomic<Item*> slots[kThreads] = {};
  std::atomic<int> running{kThreads};

  auto hold = [&](Item* item) {
    if (item->held.exchange(true)) doubleHeld = true;
  };
  auto giveBack = [&](Item* item) {
    item->held = false;
    list->give(item);
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Later threads run longer, so that threads end while others work.
      for (int round = 0; round < kRounds * (t + 1); ++round) {
        Item* item = static_cast<Item*>(list->take());
        if (item == nullptr) {
          item = new Item;
          made++;
        }
        hold(item);
        // Into this thread's slot; what a neighbour left in ours goes back.
        if (Item* previous = slots[t].exchange(item)) giveBack(previous);
        if (Item* neighbours = slots[(t + 1) % kThreads].exchange(nullptr)) giveBack(neighbours);
      }
      running--;
    });
  }
  std::thread janitor([&] {
    int round = 0;
    while (running.load() > 0) {
      if (++round % 8 == 0) {
        list->clear();
      } else {
        (void)list->idleCount();
      }
      std::this_thread::yield();
    }
  });
  for (std::thread& worker : workers) worker.join();
  janitor.join();
  EXPECT_FALSE(doubleHeld.load()) << "an item was handed to a second holder";
  for (auto& slot : slots) {
    if (Item* item = slot.exchange(nullptr)) giveBack(item);
  }
  list.reset();
  EXPECT_EQ(g_destroyed.load(), made.load()) << "every item made was destroyed once";
}

}  // namespace
