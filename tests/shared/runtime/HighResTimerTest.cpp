/*
 * Exercises a timer that keeps its ticks on a fixed grid and one that pauses for the interval
 * after each callback. The callbacks run on the timer's thread and append times to a log under its
 * mutex, while the test thread polls count() until enough have arrived. Each log is declared
 * before its timer and so destroyed after it, which keeps the context pointer valid for as long as
 * a callback can run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/HighResTimer.h"
#include "shared/Utils.h"
#include "support/TaskGate.h"

namespace {

using namespace std::chrono_literals;

// Tick times of one timer, with a per-call behaviour.
struct TickLog {
  std::mutex mutex;
  std::vector<int64_t> ticksNs;
  int stopAfter = -1;      // return false on this call (1-based)
  int slowCall = -1;       // this call takes 25 ms
  const void* owner = nullptr;

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ticksNs.size();
  }
};

bool onTick(const void* context, uint64_t) {
  auto* log = static_cast<TickLog*>(const_cast<void*>(context));
  size_t call;
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->ticksNs.push_back(Utils::getTickNanos());
    call = log->ticksNs.size();
  }
  // The sleep comes after the lock is released, so count() is not held up by a slow call.
  if (static_cast<int>(call) == log->slowCall) {
    std::this_thread::sleep_for(25ms);
  }
  // Calls count from 1, so the default of -1 never matches and the timer runs until it is stopped.
  return static_cast<int>(call) != log->stopAfter;
}

TEST(HighResolutionTimer, KeepsAnAbsoluteScheduleWithoutDrift) {
  TickLog log;
  // Call 5 is due at 40 ms and ends near 65 ms, so the ticks for 50 and 60 ms are owed and follow
  // at once; the next is back on the grid at 70 ms.
  log.slowCall = 5;  // an overrun is caught up, not carried forward
  HighResolutionTimer timer;
  // Read before start(), so it is a lower bound for the grid's origin however late the thread
  // begins.
  const int64_t startedNs = Utils::getTickNanos();
  timer.start(onTick, 10000000, &log);
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 201; }, 60s));
  timer.stop();
  std::lock_guard<std::mutex> lock(log.mutex);
  const int64_t firstNs = log.ticksNs[0];
  EXPECT_LT(firstNs - startedNs, 500000000) << "the first call comes at once";
  for (size_t k = 1; k < log.ticksNs.size(); ++k) {
    // Never ahead of its place on the grid, which starts after start().
    EXPECT_GE(log.ticksNs[k] - startedNs, static_cast<int64_t>(k) * 10000000) << "tick " << k;
  }
  // 200 intervals after the first call the 201st comes near the grid: the
  // mean period is the interval.
  const int64_t lastNs = log.ticksNs[200] - firstNs;
  // 200 intervals of 10 ms make 2 s; the other 1.5 s is slack for a busy machine.
  EXPECT_LT(lastNs, 2000000000LL + 1500000000LL);
}

TEST(HighResolutionTimer, CallbackThatReturnsFalseIsNotCalledAgain) {
  TickLog log;
  log.stopAfter = 3;
  HighResolutionTimer timer;
  timer.start(onTick, 5000000, &log);
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 3; }));
  const int64_t beforeMs = Utils::getTickMs();
  timer.stop();
  EXPECT_LT(Utils::getTickMs() - beforeMs, 1000);
  EXPECT_EQ(log.count(), 3u);
}

TEST(HighResolutionTimer, StartOnARunningTimerBeginsANewSchedule) {
  TickLog first;
  TickLog second;
  HighResolutionTimer timer;
  timer.start(onTick, 5000000, &first);
  ASSERT_TRUE(waitUntil([&] { return first.count() >= 2; }));
  timer.start(onTick, 5000000, &second);
  const size_t firstCalls = first.count();  // its thread has been joined
  ASSERT_TRUE(waitUntil([&] { return second.count() >= 3; }));
  timer.stop();
  // A first thread still alive would have added ticks while the second log collected its three.
  EXPECT_EQ(first.count(), firstCalls);
}

// Tick times on the timer's own clock.
struct ClockTickLog {
  // Only a reference is kept, so the clock must outlive the log.
  explicit ClockTickLog(const IClock& clock) : clock(clock) {}

  const IClock& clock;
  std::mutex mutex;
  std::vector<int64_t> ticksNs;

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ticksNs.size();
  }
};

bool onClockTick(const void* context, uint64_t) {
  auto* log = static_cast<ClockTickLog*>(const_cast<void*>(context));
  std::lock_guard<std::mutex> lock(log->mutex);
  log->ticksNs.push_back(log->clock.nowNanos());
  return true;
}

TEST(HighResolutionTimer, OnAManualClockOwedTicksComeAtOnceAndALongJumpGivesOne) {
  constexpr int64_t kIntervalNs = 10000000;
  ManualClock clock;
  const int64_t t0 = clock.nowNanos();
  ClockTickLog log{clock};
  HighResolutionTimer timer(clock);
  timer.start(onClockTick, kIntervalNs, &log);
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 1; }));
  clock.advanceNanos(kIntervalNs);
  // Each wait lets the due ticks be logged before the clock moves again. A tick records the time
  // at which it runs, so advancing too early would change the expected values.
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 2; }));
  // The clock goes from t0 + i to t0 + 4i, so the ticks due at 2i, 3i and 4i all record t0 + 4i.
  clock.advanceNanos(3 * kIntervalNs);  // three ticks owed, caught up
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 5; }));
  clock.advanceNanos(5000000000LL);  // past the catch-up limit: one tick, then the grid
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 6; }));
  // The 5 s jump is 500 whole intervals, so the next grid point lies exactly one interval after
  // it.
  clock.advanceNanos(kIntervalNs);
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 7; }));
  timer.stop();
  const int64_t i = kIntervalNs;
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.ticksNs, (std::vector<int64_t>{t0, t0 + i, t0 + 4 * i, t0 + 4 * i, t0 + 4 * i,
                                               t0 + 4 * i + 5000000000LL, t0 + 5 * i + 5000000000LL}));
}

TEST(HighResolutionTimer, StopWakesTheSleepInsteadOfWaitingOutTheInterval) {
  TickLog log;
  HighResolutionTimer timer;
  timer.start(onTick, 60000000000ULL, &log);  // a minute
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 1; }));
  const int64_t beforeMs = Utils::getTickMs();
  timer.stop();
  // Far below the 60 s interval, so a stop() that slept it out would fail; the count of 1 shows
  // that waking early adds no tick.
  EXPECT_LT(Utils::getTickMs() - beforeMs, 10000);
  EXPECT_EQ(log.count(), 1u);
}

struct PeriodicLog {
  std::mutex mutex;
  std::vector<int64_t> callsMs;
  int stopAfter = -1;
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return callsMs.size();
  }
};

bool onPeriod(void* context) {
  auto* log = static_cast<PeriodicLog*>(context);
  size_t call;
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->callsMs.push_back(Utils::getTickMs());
    call = log->callsMs.size();
  }
  // Makes the callback's own time a known part of the period; the lock is already released.
  std::this_thread::sleep_for(30ms);
  return static_cast<int>(call) != log->stopAfter;
}

TEST(PeriodicTimer, PeriodIsTheIntervalPlusTheCallbackTime) {
  PeriodicLog log;
  PeriodicTimer timer;
  timer.start("tickTock", onPeriod, &log, 50);
  ASSERT_TRUE(waitUntil([&] { return log.count() >= 5; }));
  timer.stop();
  std::lock_guard<std::mutex> lock(log.mutex);
  // Five calls span four gaps, each at least 50 ms of pause plus 30 ms of callback, hence 80. A
  // fixed 50 ms grid would fall short of that.
  const double averageMs = static_cast<double>(log.callsMs[4] - log.callsMs[0]) / 4.0;
  EXPECT_GE(averageMs, 80.0);
  EXPECT_LT(averageMs, 2000.0);
}

TEST(PeriodicTimer, StopAfterTheCallbackEndedItJoinsAndRestartWorks) {
  PeriodicLog log;
  log.stopAfter = 2;
  PeriodicTimer timer;
  timer.start(nullptr, onPeriod, &log, 10);
  // The flag drops without a stop() once the callback has returned false.
  ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
  timer.stop();
  EXPECT_EQ(log.count(), 2u);
  // Changed only after stop() has returned, because the callback reads stopAfter without the lock.
  // The log keeps its two entries, so the first call of the new run is number 3 and ends it.
  log.stopAfter = 3;
  timer.start("again", onPeriod, &log, 10);
  ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
  EXPECT_EQ(log.count(), 3u);
  // The destructor joins the ended thread as well.
}

}  // namespace
