// The housekeeping's one wake-up shared with the engine parts' recurring
// checks, on a manual clock: what falls due together goes in one tick, the
// tick runs at the checks' pace only while there are checks, and a cancelled
// check never runs again, also while checks come and go as the tick runs.
#include "engine/core/EngineHousekeeperTick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/TimerManager.h"
#include "support/TaskGate.h"

namespace {

// What the tick called, with the clock's time of each call.
class TickLog {
 public:
  explicit TickLog(const ManualClock& clock) : m_clock(clock) {}
  void note(const std::string& what) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(what + "@" + std::to_string(m_clock.nowMs() - kStartMs));
    m_changed.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_calls.size() >= count; });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  static constexpr int64_t kStartMs = 1000;

 private:
  const ManualClock& m_clock;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;
};

bool noteCheck(uint64_t, const void* context) {
  static_cast<TickLog*>(const_cast<void*>(context))->note("check");
  return true;
}
void noteHousekeeping(void* context) { static_cast<TickLog*>(context)->note("housekeeping"); }

class HousekeepingTickTest : public ::testing::Test {
 protected:
  void SetUp() override { timers.start(); }
  void TearDown() override {
    tick.stop();
    timers.stop();
  }
  // Moves the clock on in steps of stepMs, each time waiting for the calls
  // the step brings.
  void stepAndWait(int64_t stepMs, size_t callsAfter) {
    clock.advanceMs(stepMs);
    ASSERT_TRUE(log.waitFor(callsAfter)) << "calls so far: " << log.calls().size();
    // The tick holds its lock until it has armed its next timer: the clock
    // moves on only after that, as it would in time.
    (void)tick.tickMs();
  }

  ManualClock clock{TickLog::kStartMs * 1000000};
  TickLog log{clock};
  TimerManager timers{clock};
  HousekeepingTick tick{timers, clock, &noteHousekeeping, &log};
};

TEST_F(HousekeepingTickTest, ChecksAndTheHousekeepingDueTogetherGoInOneTick) {
  tick.start(1000);
  EXPECT_EQ(tick.tickMs(), 1000u);
  const uint64_t id = tick.setCheck(&noteCheck, &log, 250);
  ASSERT_NE(id, 0u);
  EXPECT_NE(id & HousekeepingTick::kCheckIdBit, 0u);
  EXPECT_EQ(tick.tickMs(), 250u) << "one timer, at the checks' pace";
  for (size_t step = 1; step <= 4; ++step) {
    stepAndWait(250, step);
  }
  ASSERT_TRUE(log.waitFor(5));
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"check@250", "check@500", "check@750", "check@1000",
                                                   "housekeeping@1000"}));

  // Without checks the tick falls back to the housekeeping's pace once a
  // run has settled it.
  EXPECT_TRUE(tick.cancelCheck(id));
  tick.settle();
  EXPECT_EQ(tick.tickMs(), 1000u);
  stepAndWait(1000, 6);
  EXPECT_EQ(log.calls().back(), "housekeeping@2000");
  EXPECT_EQ(log.calls().size(), 6u);
}

TEST_F(HousekeepingTickTest, ACheckThatDoesNotFitGetsNoPlaceAndACancelledOneNeverRunsAgain) {
  EXPECT_EQ(tick.setCheck(&noteCheck, &log, 250), 0u) << "stopped";
  tick.start(1000);
  EXPECT_EQ(tick.setCheck(&noteCheck, &log, 300), 0u) << "300 does not divide 1000";
  EXPECT_EQ(tick.setCheck(&noteCheck, &log, 0), 0u);
  EXPECT_FALSE(tick.cancelCheck(7)) << "an id of the timer manager's";
  EXPECT_EQ(tick.tickMs(), 1000u);

  const uint64_t id = tick.setCheck(&noteCheck, &log, 500);
  ASSERT_NE(id, 0u);
  stepAndWait(500, 1);
  EXPECT_TRUE(tick.cancelCheck(id));
  stepAndWait(500, 2);  // the housekeeping only
  tick.settle();         // as its run does
  EXPECT_EQ(tick.tickMs(), 1000u);
  stepAndWait(1000, 3);
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"check@500", "housekeeping@1000", "housekeeping@2000"}));
}

// Checks set and cancelled on one thread while the tick runs on the timer
// thread as fast as a clock moved by a third can drive it: a cancelled
// check's callback never runs after cancelCheck returned, and the tick
// keeps its pace through every change of it.
TEST_F(HousekeepingTickTest, ChecksSetAndCancelledWhileTheTickRunsNeverRunOnceCancelled) {
  struct Probe {
    std::atomic<bool> cancelled{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
  };
  const auto probeCall = [](uint64_t, const void* context) {
    Probe* const probe = static_cast<Probe*>(const_cast<void*>(context));
    probe->calls.fetch_add(1);
    if (probe->cancelled.load()) {
      probe->lateCalls.fetch_add(1);
    }
    return true;
  };
  tick.start(1000);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done.load()) {
      clock.advanceMs(50);
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<Probe>> probes;
  for (int round = 0; round < kRounds; ++round) {
    probes.push_back(std::make_unique<Probe>());
    Probe* const probe = probes.back().get();
    const uint64_t id = tick.setCheck(probeCall, probe, round % 2 == 0 ? 250 : 500);
    ASSERT_NE(id, 0u);
    if (round % 10 == 5) {
      // However loaded the machine, some checks are cancelled after they ran.
      EXPECT_TRUE(waitUntil([&] { return probe->calls.load() > 0; })) << "the tick runs a check it was given";
    } else {
      for (int spin = 0; spin < 50 && probe->calls.load() == 0; ++spin) {
        std::this_thread::yield();
      }
    }
    ASSERT_TRUE(tick.cancelCheck(id));
    probe->cancelled.store(true);
    if (round % 10 == 0) {
      tick.settle();
    }
  }
  for (int spin = 0; spin < 200; ++spin) {
    std::this_thread::yield();
  }
  done.store(true);
  mover.join();
  for (const auto& probe : probes) {
    EXPECT_EQ(probe->lateCalls.load(), 0);
  }
}

}  // namespace
