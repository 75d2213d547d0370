// The housekeeping's one wake-up shared with the engine parts' recurring
// checks, on a manual clock: what falls due together goes in one tick, the
// tick runs at the checks' pace only while there are checks, and a cancelled
// check never runs again.
#include "engine/core/EngineHousekeeperTick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/TimerManager.h"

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

}  // namespace
