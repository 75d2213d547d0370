#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/TimerManager.h"
#include "shared/Utils.h"

namespace {

using namespace std::chrono_literals;

// Records when each timer fired, by id and time of the clock, and lets a test
// wait for a count.
struct FireLog {
  explicit FireLog(const IClock& clock = SystemClock::instance()) : clock(clock) {}

  const IClock& clock;
  std::mutex mutex;
  std::condition_variable fired;
  std::vector<std::pair<uint64_t, int64_t>> fires;  // id, ms

  void add(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    fires.emplace_back(id, clock.nowMs());
    fired.notify_all();
  }
  size_t countOf(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& fire : fires) {
      n += fire.first == id;
    }
    return n;
  }
  std::vector<int64_t> timesOf(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int64_t> times;
    for (const auto& fire : fires) {
      if (fire.first == id) {
        times.push_back(fire.second);
      }
    }
    return times;
  }
  bool waitForCount(const std::function<uint64_t()>& id, size_t count, std::chrono::milliseconds deadline = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return fired.wait_for(lock, deadline, [&] {
      size_t n = 0;
      for (const auto& fire : fires) {
        n += fire.first == id();
      }
      return n >= count;
    });
  }
};

bool logFire(uint64_t id, const void* context) {
  static_cast<FireLog*>(const_cast<void*>(context))->add(id);
  return true;
}

class TimerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { timers.start(); }
  uint64_t set(unsigned long long ms, bool recurring) { return timers.setTimer(logFire, &log, ms, recurring); }
  bool waitFor(uint64_t id, size_t count) {
    return log.waitForCount([id] { return id; }, count);
  }

  FireLog log;
  TimerManager timers;
};

TEST(TimerManagerSleep, TheShortestTimeLeft) {
  const uint64_t now = 1000000;
  struct Case {
    std::vector<uint64_t> dues;
    int64_t sleepMs;
  };
  const Case cases[] = {
      {{}, TimerManager::kIdleSleepMs},
      {{now + 100}, 100},
      {{now + 3}, 3},
      {{now + 1}, 1},
      {{now}, 1},                 // due now: not yet overdue
      {{now - 5}, 0},             // all overdue: no wait
      {{now - 5, now + 40}, 40},  // overdue ones do not count
      {{now + 10000, now + 80}, 80},
      {{now + 2 * TimerManager::kIdleSleepMs}, TimerManager::kIdleSleepMs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimerManager::sleepFor(c.dues, now), c.sleepMs);
  }
}

TEST_F(TimerManagerTest, OneShotFiresOnceAfterItsInterval) {
  const int64_t setAt = Utils::getTickMs();
  const uint64_t once = set(100, false);
  const uint64_t fence = set(400, false);
  ASSERT_TRUE(waitFor(fence, 1));
  ASSERT_EQ(log.countOf(once), 1u);
  EXPECT_GE(log.timesOf(once)[0] - setAt, 100);
  timers.cancelTimer(once);  // long gone: harmless
}

TEST_F(TimerManagerTest, CancelledBeforeItsTimeItNeverFires) {
  const uint64_t cancelled = set(200, false);
  const uint64_t fence = set(400, false);
  timers.cancelTimer(cancelled);
  ASSERT_TRUE(waitFor(fence, 1));
  EXPECT_EQ(log.countOf(cancelled), 0u);
}

TEST_F(TimerManagerTest, ShortRecurringTimerKeepsItsPeriodBesideALongOneShot) {
  set(10000, false);
  const int64_t setAt = Utils::getTickMs();
  const uint64_t fast = set(50, true);
  ASSERT_TRUE(waitFor(fast, 10));
  // Ten periods of 50 ms; a sleep taken from the long timer would add seconds.
  EXPECT_LT(log.timesOf(fast)[9] - setAt, 3000);
}

TEST_F(TimerManagerTest, RecurringPeriodIncludesTheCallbackTime) {
  struct Slow {
    FireLog* log;
  } slow{&log};
  const uint64_t id = timers.setTimer(
      [](uint64_t timerId, const void* context) {
        static_cast<const Slow*>(context)->log->add(timerId);
        std::this_thread::sleep_for(60ms);
        return true;
      },
      &slow, 100, true);
  ASSERT_TRUE(waitFor(id, 6));
  const std::vector<int64_t> times = log.timesOf(id);
  const double averageMs = static_cast<double>(times[5] - times[0]) / 5.0;
  EXPECT_GE(averageMs, 160.0);
  EXPECT_LT(averageMs, 2000.0);
}

struct CancelScene {
  TimerManager* timers;
  FireLog* log;
  std::atomic<uint64_t> victim{0};
};

TEST_F(TimerManagerTest, TimerCancelledInTheSamePassRunsOnceThenNever) {
  CancelScene scene{&timers, &log};
  // Holds the thread until both timers below are due, so one pass takes both.
  timers.setTimer(
      [](uint64_t, const void*) {
        std::this_thread::sleep_for(200ms);
        return true;
      },
      nullptr, 10, false);
  const uint64_t canceller = timers.setTimer(
      [](uint64_t id, const void* context) {
        auto* s = static_cast<CancelScene*>(const_cast<void*>(context));
        s->log->add(id);
        s->timers->cancelTimer(s->victim);
        return true;
      },
      &scene, 50, false);
  scene.victim = set(50, true);
  const uint64_t fence = set(800, false);
  ASSERT_TRUE(waitFor(fence, 1));
  EXPECT_EQ(log.countOf(canceller), 1u);
  EXPECT_EQ(log.countOf(scene.victim), 1u);
}

// A gate the first callback of a pass waits at, so the test decides when the
// pass goes on.
struct HeldPass {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  static bool hold(uint64_t, const void* context) {
    auto* pass = static_cast<HeldPass*>(const_cast<void*>(context));
    std::unique_lock<std::mutex> lock(pass->mutex);
    pass->entered = true;
    pass->changed.notify_all();
    pass->changed.wait(lock, [pass] { return pass->released; });
    return true;
  }
  bool awaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Time moves only when the test advances the clock, so timers of seconds and
// hours fire at once, and "not yet" is exact rather than a guess.
class TimerManagerOnAManualClock : public ::testing::Test {
 protected:
  void SetUp() override { timers.start(); }
  uint64_t set(unsigned long long ms, bool recurring) { return timers.setTimer(logFire, &log, ms, recurring); }
  bool waitFor(uint64_t id, size_t count) {
    return log.waitForCount([id] { return id; }, count);
  }
  // One pass at the present time: a pass fires every timer due then, in id
  // order, so once a fence due now has fired, so has every earlier timer due.
  void settle() {
    const uint64_t fence = set(0, false);
    ASSERT_TRUE(waitFor(fence, 1));
  }

  ManualClock clock;
  const int64_t startMs = clock.nowMs();
  FireLog log{clock};
  TimerManager timers{clock};
};

TEST_F(TimerManagerOnAManualClock, OneShotFiresWhenTheClockReachesItsTimeAndOnlyThen) {
  const uint64_t id = set(10000, false);
  clock.advanceMs(9999);
  settle();
  EXPECT_EQ(log.countOf(id), 0u);
  clock.advanceMs(1);
  ASSERT_TRUE(waitFor(id, 1));
  clock.advanceMs(20000);
  settle();
  EXPECT_EQ(log.countOf(id), 1u);
  EXPECT_EQ(log.timesOf(id), std::vector<int64_t>{startMs + 10000});
}

// The owner of a timer frees its context once cancelTimer returns, so a pass
// that has taken the timer must be over by then, whether its callback is
// running (the holder) or still waiting for its turn (the victim). One clock
// step makes both due in one pass, the holder first (the lower id).
TEST_F(TimerManagerOnAManualClock, CancelFromAnotherThreadReturnsOnlyAfterThePassThatTookTheTimer) {
  HeldPass pass;
  const uint64_t holder = timers.setTimer(&HeldPass::hold, &pass, 1000, false);
  const uint64_t victim = set(1000, true);
  clock.advanceMs(1000);
  ASSERT_TRUE(pass.awaitEntered());
  std::atomic<bool> holderReturned{false}, victimReturned{false};
  std::atomic<size_t> victimFiresAtReturn{99};
  std::thread cancelHolder([&] {
    timers.cancelTimer(holder);
    holderReturned = true;
  });
  std::thread cancelVictim([&] {
    timers.cancelTimer(victim);
    victimFiresAtReturn = log.countOf(victim);
    victimReturned = true;
  });
  std::this_thread::sleep_for(100ms);  // long enough for a wrong early return to show
  EXPECT_FALSE(holderReturned);
  EXPECT_FALSE(victimReturned);
  pass.release();
  cancelHolder.join();
  cancelVictim.join();
  // The victim was taken, so it still ran once, before its cancel returned.
  EXPECT_EQ(victimFiresAtReturn.load(), 1u);
  clock.advanceMs(5000);
  settle();
  EXPECT_EQ(log.countOf(victim), 1u);
}

TEST_F(TimerManagerOnAManualClock, RecurringTimerIsReArmedFromTheTimeItsCallbackRan) {
  // Each settle lets the pass that fired it give it its next due time before
  // the clock moves on.
  const uint64_t id = set(3600000, true);
  for (size_t hour = 1; hour <= 3; ++hour) {
    clock.advanceMs(3600000);
    ASSERT_TRUE(waitFor(id, hour));
    settle();
  }
  // Five periods at once fire it once: missed periods are not made up.
  clock.advanceMs(5 * 3600000);
  ASSERT_TRUE(waitFor(id, 4));
  settle();
  clock.advanceMs(3599999);
  settle();
  EXPECT_EQ(log.timesOf(id), (std::vector<int64_t>{startMs + 3600000, startMs + 7200000, startMs + 10800000,
                                                   startMs + 28800000}));
}

TEST_F(TimerManagerOnAManualClock, RestartCountsTheIntervalAgainFromNow) {
  const uint64_t id = set(1000, false);
  clock.advanceMs(600);
  timers.restartTimer(id);
  clock.advanceMs(999);
  settle();
  EXPECT_EQ(log.countOf(id), 0u);
  clock.advanceMs(1);
  ASSERT_TRUE(waitFor(id, 1));
  EXPECT_EQ(log.timesOf(id), std::vector<int64_t>{startMs + 1600});
}

// Spent and cancelled timers are reused for later ones: a reused timer must
// carry only its new callback, context, interval and kind, and the ids of the
// timers it was must no longer reach it.
TEST_F(TimerManagerOnAManualClock, AReusedTimerIsOnlyTheNewOne) {
  std::vector<uint64_t> spentIds;
  for (int round = 0; round < 3; ++round) {
    spentIds.push_back(set(1000, false));
    const uint64_t cancelled = set(1000, true);
    timers.cancelTimer(cancelled);
    spentIds.push_back(cancelled);
    clock.advanceMs(1000);
    ASSERT_TRUE(waitFor(spentIds[spentIds.size() - 2], 1));
    settle();  // a pass after the spent ones: they are spare now
  }
  FireLog other{clock};
  const uint64_t reused = timers.setTimer(logFire, &other, 500, true);
  for (const uint64_t spent : spentIds) {
    timers.cancelTimer(spent);
    timers.restartTimer(spent);
  }
  for (size_t fires = 1; fires <= 3; ++fires) {
    clock.advanceMs(500);
    ASSERT_TRUE(other.waitForCount([&] { return reused; }, fires));
    settle();
  }
  for (size_t i = 0; i < spentIds.size(); ++i) {
    EXPECT_EQ(log.countOf(spentIds[i]), i % 2 == 0 ? 1u : 0u) << "timer " << spentIds[i];
  }
  EXPECT_EQ(log.countOf(reused), 0u);
  EXPECT_EQ(other.timesOf(reused), (std::vector<int64_t>{startMs + 3500, startMs + 4000, startMs + 4500}));
}

TEST(TimerManager, IdsKeepRisingAcrossStopAndStartWhichDiscardsTimers) {
  FireLog log;
  TimerManager timers;
  const uint64_t beforeStart = timers.setTimer(logFire, &log, 10, false);
  timers.start();
  const uint64_t first = timers.setTimer(logFire, &log, 10, true);
  EXPECT_GT(first, beforeStart);
  timers.stop();
  timers.start();
  const uint64_t afterRestart = timers.setTimer(logFire, &log, 50, false);
  EXPECT_GT(afterRestart, first);
  ASSERT_TRUE(log.waitForCount([&] { return afterRestart; }, 1));
  EXPECT_EQ(log.countOf(beforeStart), 0u);
  timers.stop();
  timers.stop();
}

}  // namespace
