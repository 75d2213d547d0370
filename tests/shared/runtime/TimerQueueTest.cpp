#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/TimerQueue.h"

namespace {

using namespace std::chrono_literals;

// What ran, in order, with whether it was cancelled.
struct RunLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> runs;

  TimerQueue::Callable entry(const std::string& name) {
    return [this, name](bool cancelled) {
      std::lock_guard<std::mutex> lock(mutex);
      runs.push_back(cancelled ? name + " cancelled" : name);
      changed.notify_all();
    };
  }
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return runs.size() >= count; });
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }
};

class TimerQueueOnAManualClock : public ::testing::Test {
 protected:
  // Items due now run before the queue sleeps again, so once an item added
  // now has run, every item due earlier has run too.
  void settle() {
    const size_t before = log.taken().size();
    queue->add(0, log.entry("fence"));
    ASSERT_TRUE(log.waitForCount(before + 1));
  }

  ManualClock clock;
  RunLog log;
  std::unique_ptr<TimerQueue> queue = std::make_unique<TimerQueue>("timerQueueTest", clock);
};

TEST_F(TimerQueueOnAManualClock, RunsEachItemWhenTheClockReachesItInDueOrder) {
  queue->add(30000, log.entry("c"));
  queue->add(10000, log.entry("a"));
  queue->add(20000, log.entry("b"));
  clock.advanceMs(25000);
  ASSERT_TRUE(log.waitForCount(2));
  settle();
  EXPECT_EQ(log.taken(), (std::vector<std::string>{"a", "b", "fence"}));
  clock.advanceMs(5000);
  ASSERT_TRUE(log.waitForCount(4));
  EXPECT_EQ(log.taken().back(), "c");
}

TEST_F(TimerQueueOnAManualClock, GoingAwayCancelsWhatIsNotYetDue) {
  queue->add(60000, log.entry("later"));
  queue->add(-5, log.entry("now"));  // a negative delay is no delay
  ASSERT_TRUE(log.waitForCount(1));
  queue.reset();
  EXPECT_EQ(log.taken(), (std::vector<std::string>{"now", "later cancelled"}));
}

}  // namespace
