/*
 * Drives the watchdog of a live TaskExecutor and judges it mainly by the lines it logs and the
 * settings it reports back. The fixture tests block the queue with a gate task, keep it busy or
 * close it to new work, then look for the watchdog's reaction in a capturing logger. The death
 * tests let a hang abort a child process and match what reached standard error. Waits run in real
 * time, so interval and detection time set how long each test takes.
 */
#include <gtest/gtest.h>
#include <string>
#include <mutex>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "shared/runtime/TaskExecutor.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"
#include "support/TaskGate.h"

namespace {

using namespace std::chrono_literals;

WatchdogSettings_t settings(int intervalMs, int hangDetectionMs, bool abortOnHang) {
  WatchdogSettings_t s;
  s.intervalMs = intervalMs;
  s.hangDetectionMs = hangDetectionMs;
  s.abortOnHang = abortOnHang;
  return s;
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor.name = "watchedQ";
    executor.start();
  }
  void TearDown() override {
    gate.open();  // a failed assertion must not leave stop waiting on it
    executor.stop();
  }

  // Members are destroyed in reverse order, so the logger and the scope pointing at it outlast the
  // executor, whose watchdog may still log while it stops.
  CapturingLogger logger;
  ScopedLogger scope{&logger};
  TaskExecutor executor;
  TaskGate gate;
};

TEST_F(WatchdogTest, SettingsAreBoundedWhenItStarts) {
  struct Case {
    int intervalMs, hangMs;
    int expectedIntervalMs, expectedHangMs;
    bool warned;
  };
  // The detection time is raised to 2000 first, then the interval is checked against twice the
  // result. So 3000/1500 becomes detection 2000, and 3000 is not above 4000, giving 4000/2000.
  const Case cases[] = {
      {1000, 500, 4000, 2000, true},
      {5000, 2000, 5000, 2000, false},
      {4000, 2000, 4000, 2000, true},  // not more than twice the detection
      {3000, 1500, 4000, 2000, true},
      {9000, 3000, 9000, 3000, false},
      // Twice these detection times is no int32_t: the interval saturates.
      {5000, 1073741824, INT32_MAX, 1073741824, true},
      {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, true},
      {INT32_MIN, INT32_MIN, 4000, 2000, true},
  };
  for (const Case& c : cases) {
    // All cases share one logger, so earlier warnings must go for the count below to cover this
    // case alone.
    logger.clear();
    const WatchdogSettings_t given = settings(c.intervalMs, c.hangMs, false);
    executor.startWatchdog(&given);
    const WatchdogSettings_t effective = executor.getWatchdogSettings();
    executor.stopWatchdog();
    EXPECT_EQ(effective.intervalMs, c.expectedIntervalMs) << c.intervalMs << "/" << c.hangMs;
    EXPECT_EQ(effective.hangDetectionMs, c.expectedHangMs) << c.intervalMs << "/" << c.hangMs;
    const std::vector<std::string> warnings = logger.find(ILogger::warning, "configured poorly");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "watchdog('watchedQ') configured poorly, changing to interval of " +
                                 std::to_string(c.expectedIntervalMs) + "ms with detection of " +
                                 std::to_string(c.expectedHangMs) + "ms");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(WatchdogTest, ReportsAHangNamingTheBlockingTaskAndGoesOnWithoutAbort) {
  const WatchdogSettings_t given = settings(4000, 2000, false);
  executor.startWatchdog(&given);
  // Read before the submit, so the measured time can only exceed the real blocking time and the
  // lower bound below holds.
  const int64_t blockedAtMs = Utils::getTickMs();
  executor.submit("blocker", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  // Submitted once the blocker is already running, so it is missing from the depth sampled at that
  // pick. A live queue length would count it.
  executor.submit("queuedBehind", [] {});
  ASSERT_TRUE(logger.waitFor(ILogger::fatal, "detected hang", 60s));
  const int64_t reportedAfterMs = Utils::getTickMs() - blockedAtMs;
  EXPECT_GE(reportedAfterMs, 2000);  // never before the detection time
  const std::vector<std::string> hangs = logger.find(ILogger::fatal, "detected hang");
  ASSERT_FALSE(hangs.empty());
  // Sampled at the last pick, which took the blocker: one queued, one run.
  EXPECT_EQ(hangs[0], "watchdog('watchedQ') detected hang - depth=1, ops=1, activeOpName='blocker'!");
  EXPECT_EQ(logger.lines().front().tag, "TE");
  gate.open();
  // Completes only if the queue still runs tasks after the report.
  EXPECT_TRUE(executor.submitAndWait("after", [] {}));
}

TEST_F(WatchdogTest, TasksShorterThanTheDetectionTimeAreNeverReported) {
  const WatchdogSettings_t given = settings(4000, 2000, false);
  executor.startWatchdog(&given);
  // Back-to-back 250 ms tasks through the first probe and its whole window.
  const int64_t untilMs = Utils::getTickMs() + 6500;
  // The first probe is due about 4000 ms in and its window closes near 6000, which leaves 500 ms
  // to spare. Waiting for each task keeps at most one of them ahead of the probe.
  while (Utils::getTickMs() < untilMs) {
    ASSERT_TRUE(executor.submitAndWait("busy", [] { std::this_thread::sleep_for(250ms); }));
  }
  EXPECT_TRUE(logger.find(ILogger::fatal, "detected hang").empty());
}

TEST_F(WatchdogTest, SwitchedOffItWarnsEachIntervalAndSendsNoProbe) {
  const WatchdogSettings_t given = settings(4000, 2000, true);
  executor.startWatchdog(&given);
  executor.enableWatchdog(false);
  ASSERT_TRUE(logger.waitFor(ILogger::warning, "watchdog('watchedQ') is currently disabled", 60s));
  // The test submits nothing itself, so any task counted here would be a probe.
  EXPECT_EQ(executor.getStatistics().tasksRun, 0u);
}

TEST_F(WatchdogTest, AQueueThatRefusesWorkIsNotReportedAsHung) {
  const WatchdogSettings_t given = settings(4000, 2000, true);  // a report would abort
  executor.startWatchdog(&given);
  executor.submit("blocker", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  // Closed only after the blocker has started, so the queue is stuck and also refuses the probe.
  executor.setAcceptingWork(false);
  ASSERT_TRUE(logger.waitFor(ILogger::debug, "skipped a probe", 60s));
  EXPECT_TRUE(logger.find(ILogger::fatal, "detected hang").empty());
  gate.open();
  executor.setAcceptingWork(true);
}

TEST_F(WatchdogTest, StopWatchdogEndsAHangCheckAtOnce) {
  const WatchdogSettings_t given = settings(4000, 2000, false);
  executor.startWatchdog(&given);
  executor.submit("blocker", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  // The probe is queued behind the blocker: the watchdog is now polling.
  ASSERT_TRUE(waitUntil([&] { return executor.getStatistics().normalQueueSize == 1; }, 60s));
  const int64_t beforeMs = Utils::getTickMs();
  executor.stopWatchdog();
  // The detection window has barely begun, so a stop that sat it out would take nearly 2000 ms and
  // fail.
  EXPECT_LT(Utils::getTickMs() - beforeMs, 1500);
  EXPECT_TRUE(logger.waitFor(ILogger::debug, "watchdog('watchedQ') stopped", 1s));
  // Opened only now, so the blocker's end cannot have helped the stop return.
  gate.open();
}

// Writes fatal lines to standard error, where the death test looks for them.
class StderrLogger : public ILogger {
 public:
  void d(const char*, const char*, ...) override {}
  void i(const char*, const char*, ...) override {}
  void w(const char*, const char*, ...) override {}
  void e(const char*, const char*, ...) override {}
  void f(const char*, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
  }
};

// Hangs a watched queue with the abort on, writing through the logger given.
void hangWithAbortOn(ILogger* logger) {
  // Runs in the death test's child process, so the parent's logger is left as it was.
  g_logger = logger;
  TaskExecutor executor;
  executor.name = "doomedQ";
  executor.start();
  const WatchdogSettings_t given = settings(4000, 2000, true);
  executor.startWatchdog(&given);
  executor.submit("stuck", [] { std::this_thread::sleep_for(60s); });
  // Outlasts the report expected after about 6 s. Without an abort the function would return,
  // which fails the death test.
  std::this_thread::sleep_for(60s);
}

// Holds its fatal lines until flushed, as a logger that writes on its own
// queue does: the hang's line shows only when the abort flushes first.
class QueuedStderrLogger : public StderrLogger {
 public:
  void f(const char*, const char* format, ...) override {
    // Longer lines are cut to 511 characters and stay terminated.
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held += line;
    m_held += '\n';
  }
  // Writes everything at once, so the time limit is ignored.
  bool flushFor(int) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    fputs(m_held.c_str(), stderr);
    m_held.clear();
    return true;
  }

 private:
  std::mutex m_mutex;
  std::string m_held;
};

TEST(WatchdogDeathTest, TheHangLineIsFlushedBeforeTheAbort) {
  // Re-executes the test binary for the child instead of only forking, which suits code that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static QueuedStderrLogger queuedLogger;
  EXPECT_EXIT(hangWithAbortOn(&queuedLogger), ::testing::KilledBySignal(SIGABRT),
              "watchdog\\('doomedQ'\\) detected hang - depth=1, ops=1, activeOpName='stuck'!");
}

// This logger writes straight away, so the test checks the abort without depending on a flush.
TEST(WatchdogDeathTest, AbortOnHangEndsTheProcessWithSigabrt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static StderrLogger stderrLogger;
  EXPECT_EXIT(hangWithAbortOn(&stderrLogger), ::testing::KilledBySignal(SIGABRT),
              "watchdog\\('doomedQ'\\) detected hang - depth=1, ops=1, activeOpName='stuck'!");
}

}  // namespace
