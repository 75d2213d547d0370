#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "shared/runtime/Clock.h"
#include "shared/runtime/HalvexSemaphore.h"
#include "shared/runtime/Platform.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"
#include "support/TaskGate.h"

namespace {

using namespace std::chrono_literals;

// A running executor and a log of which tasks ran, in order.
class TaskExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor.name = "testQ";
    executor.start();
  }
  // The gate task must have ended before the gate goes away.
  void TearDown() override {
    gate.open();
    executor.stop();
  }

  std::function<void()> record(const std::string& label) {
    return [this, label] {
      std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(label);
    };
  }

  std::vector<std::string> ranSoFar() {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  }

  // Holds the dispatcher in a gate task so that work can be lined up.
  void block(int flags = 0) {
    ASSERT_TRUE(executor.submit("gate", gate.task(), flags));
    ASSERT_TRUE(gate.waitUntilEntered());
  }

  void drain() { ASSERT_TRUE(executor.submitAndWait("drain", [] {})); }

  TaskExecutor executor;
  TaskGate gate;
  std::mutex mutex;
  std::vector<std::string> ran;
};

// Counts how many copies of the captured object are alive.
struct Captured {
  explicit Captured(std::atomic<int>& alive) : alive(alive) { alive++; }
  Captured(const Captured& other) : alive(other.alive) { alive++; }
  ~Captured() { alive--; }
  std::atomic<int>& alive;
};

// Plain submissions go through the lock-free intake, the others through the
// mutex, which first moves everything claimed in the intake ahead of them
// (the dispatcher's take need not wait for a slot still being filled, a
// submission through the mutex must): each submitter's order holds whichever
// way its tasks went.
TEST_F(TaskExecutorTest, KeepsEachSubmittersOrderUnderConcurrentSubmitters) {
  struct Case {
    const char* name;
    int mutexEvery;  // every n-th task of a submitter takes the mutex; 0: none
    int rounds;      // the mixed case's overtaking needs a slot caught being filled
  };
  const Case cases[] = {{"plain", 0, 1}, {"plain and through the mutex", 5, 10}};
  executor.maxQueueSize = 0;  // bounded submissions go through the mutex but are never refused
  for (const Case& c : cases) for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE(c.name);
    constexpr int kProducers = 4;
    constexpr int kTasksEach = 2000;
    std::vector<int> lastSeen(kProducers, -1);
    std::atomic<int> outOfOrder{0};
    std::atomic<int> runs{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int n = 0; n < kTasksEach; ++n) {
          const int flags = c.mutexEvery != 0 && n % c.mutexEvery == p % c.mutexEvery ? TaskExecutor::kBounded : 0;
          ASSERT_TRUE(executor.submit("ordered", [&, p, n] {
            // Only the dispatcher touches lastSeen.
            if (lastSeen[p] + 1 != n) {
              outOfOrder++;
            }
            lastSeen[p] = n;
            runs++;
          }, flags));
        }
      });
    }
    for (std::thread& producer : producers) {
      producer.join();
    }
    drain();
    EXPECT_EQ(runs.load(), kProducers * kTasksEach);
    EXPECT_EQ(outOfOrder.load(), 0);
  }
}

// Plain submissions pass through a lock-free intake, the others (and plain
// ones while the intake is full) take the mutex, which first empties the
// intake: one submitter's order holds across both, well beyond the intake.
TEST_F(TaskExecutorTest, OneSubmittersOrderHoldsAcrossFlagsAndBeyondTheIntake) {
  constexpr int kTasks = 4000;  // a few times the intake
  executor.maxQueueSize = 0;
  block();
  std::vector<int> order;  // touched by the dispatcher only, until the drain
  for (int n = 0; n < kTasks; ++n) {
    const int flags = n % 7 == 3 ? TaskExecutor::kBounded : n % 11 == 5 ? TaskExecutor::kIgnoreAcceptSwitch : 0;
    ASSERT_TRUE(executor.submit("mixed", [&order, n] { order.push_back(n); }, flags));
  }
  EXPECT_EQ(executor.getStatistics().normalQueueSize, static_cast<uint64_t>(kTasks));
  gate.open();
  drain();
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int n = 0; n < kTasks; ++n) {
    ASSERT_EQ(order[n], n);
  }
}

// One task at a time, each to a dispatcher that is asleep or about to be: a
// lost wake-up leaves a task unrun.
TEST_F(TaskExecutorTest, EachTaskSubmittedToAnIdleDispatcherRuns) {
  HalvexSemaphore ran;
  for (int n = 0; n < 2000; ++n) {
    ASSERT_TRUE(executor.submit("one", [&ran] { ran.notify(); }));
    ASSERT_TRUE(ran.waitFor(30000)) << n;
  }
}

// A waited task and its marker leave their waiter in the queue slots they
// used; plain tasks that later come through the intake into those slots must
// neither stop the take nor report to that waiter, which is gone.
TEST_F(TaskExecutorTest, PlainTasksAfterWaitedOnesRunOnceAndReportToNoWaiter) {
  int plain = 0;  // touched by the dispatcher only, until the drain
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(executor.submitAndWait("waited", [] {}));
    for (int n = 0; n < 5; ++n) {
      ASSERT_TRUE(executor.submit("plain", [&plain] { plain++; }));
    }
  }
  drain();
  EXPECT_EQ(plain, 1000);
}

// Submitters race a stop: each task either ran or was destroyed by the time
// stop returns and the submitters have seen it refuse them, whichever way it
// went in.
TEST(TaskExecutor, StopRacingSubmittersLeavesNoTaskBehind) {
  TaskExecutor executor;
  executor.name = "raceQ";
  std::atomic<int> alive{0};
  // Many rounds: a submitter caught between its checks and its claim is rare.
  for (int round = 0; round < 100; ++round) {
    executor.start();
    std::atomic<int> queued{0};
    std::vector<std::thread> submitters;
    // More submitters than cores, so that some lose their core between the
    // running check and the claim of an intake slot.
    for (int p = 0; p < 8; ++p) {
      submitters.emplace_back([&, p] {
        const Captured captured(alive);
        const int flags = p == 2 ? TaskExecutor::kBounded : 0;
        while (executor.submit("race", [captured] {}, flags)) {
          queued++;
        }
      });
    }
    ASSERT_TRUE(waitUntil([&] { return queued.load() > 200; }));
    executor.stop();
    for (std::thread& submitter : submitters) {
      submitter.join();
    }
    EXPECT_EQ(alive.load(), 0) << round;
  }
}

TEST_F(TaskExecutorTest, LowPriorityTaskWaitsAtMostOneBurstOfNormalTasks) {
  // The gate is a low-priority task, so the burst budget is full behind it.
  block(TaskExecutor::kLowPriority);
  for (int n = 0; n < 60; ++n) {
    executor.submit("normal", record("n" + std::to_string(n)));
  }
  executor.submit("low", record("low"), TaskExecutor::kLowPriority);
  gate.open();
  drain();
  const std::vector<std::string> order = ranSoFar();
  ASSERT_EQ(order.size(), 61u);
  EXPECT_EQ(order[50], "low");
  EXPECT_EQ(order[49], "n49");
  EXPECT_EQ(order[51], "n50");
}

TEST_F(TaskExecutorTest, BudgetSpentWhileLowQueueWasEmptyLetsLowTaskInAtNextPick) {
  block(TaskExecutor::kLowPriority);
  for (int n = 0; n < 49; ++n) {
    executor.submit("normal", [] {});
  }
  // The 50th normal task since the low one holds the dispatcher again.
  TaskGate second;
  executor.submit("gate2", second.task());
  gate.open();
  ASSERT_TRUE(second.waitUntilEntered());
  executor.submit("normal", record("n1"));
  executor.submit("normal", record("n2"));
  executor.submit("low", record("low"), TaskExecutor::kLowPriority);
  second.open();
  drain();
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"low", "n1", "n2"}));
}

TEST_F(TaskExecutorTest, FrontFlagRunsAheadOfQueuedTasks) {
  block();
  executor.submit("a", record("a"));
  executor.submit("b", record("b"));
  executor.submit("c", record("c"), TaskExecutor::kFront);
  gate.open();
  drain();
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"c", "a", "b"}));
}

// The dispatcher takes what is queued in one go and runs it without the
// mutex. Holding it in the first of such a take (gate2 below, queued with the
// others while gate1 ran) shows that the order stays that of taking one task
// at a time.
class TaskExecutorTakeTest : public TaskExecutorTest {
 protected:
  // gate2 and then the named tasks are taken together; gate2 runs.
  void takeWithGate(const std::vector<std::string>& labels) {
    TaskGate first;
    ASSERT_TRUE(executor.submit("gate1", first.task()));
    ASSERT_TRUE(first.waitUntilEntered());
    ASSERT_TRUE(executor.submit("gate2", gate.task()));
    for (const std::string& label : labels) {
      ASSERT_TRUE(executor.submit("taken", record(label), 0, label == "mine" ? 7 : 0));
    }
    first.open();
    ASSERT_TRUE(gate.waitUntilEntered());
  }
};

TEST_F(TaskExecutorTakeTest, FrontSubmissionGoesAheadOfTakenTasks) {
  takeWithGate({"a", "b", "c"});
  executor.submit("front", record("front"), TaskExecutor::kFront);
  executor.submit("back", record("back"));
  gate.open();
  drain();
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"front", "a", "b", "c", "back"}));
}

TEST_F(TaskExecutorTakeTest, CancelReachesTakenTasks) {
  takeWithGate({"a", "mine", "c"});
  executor.cancelLambda(7);
  gate.open();
  drain();
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(TaskExecutorTakeTest, LowTaskArrivingDuringATakeGetsItsTurnWhenTheBudgetIsSpent) {
  executor.stop();
  executor.normalBurstLimit = 3;
  executor.start();
  // gate1 and gate2 spend two of the three; n1 the third.
  takeWithGate({"n1", "n2", "n3", "n4", "n5"});
  executor.submit("low", record("low"), TaskExecutor::kLowPriority);
  gate.open();
  drain();
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"n1", "low", "n2", "n3", "n4", "n5"}));
}

TEST_F(TaskExecutorTakeTest, BoundCountsTakenTasksThatHaveNotRun) {
  executor.maxQueueSize = 3;
  takeWithGate({"a", "b"});
  EXPECT_TRUE(executor.submit("c", record("c"), TaskExecutor::kBounded));
  EXPECT_FALSE(executor.submit("d", record("d"), TaskExecutor::kBounded));
  gate.open();
  drain();
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TaskExecutorTest, BoundedSubmissionsAreRefusedWhenTheQueueIsFull) {
  executor.maxQueueSize = 2;
  block();
  EXPECT_TRUE(executor.submit("one", record("one"), TaskExecutor::kBounded));
  // submitAndWait queues two records, so one queued task already fills it.
  EXPECT_FALSE(executor.submitAndWait("waited", record("waited"), TaskExecutor::kBounded));
  EXPECT_TRUE(executor.submit("two", record("two"), TaskExecutor::kBounded));
  EXPECT_FALSE(executor.submit("three", record("three"), TaskExecutor::kBounded));
  // Unbounded submissions ignore the limit.
  EXPECT_TRUE(executor.submit("four", record("four")));
  EXPECT_EQ(executor.getStatistics().tasksDropped, 2u);
  gate.open();
  drain();
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"one", "two", "four"}));
}

TEST_F(TaskExecutorTest, AcceptSwitchOffDropsWorkButReportsSuccess) {
  executor.setAcceptingWork(false);
  EXPECT_TRUE(executor.submit("dropped", record("dropped")));
  EXPECT_TRUE(executor.submitAndWait("droppedWait", record("droppedWait")));
  executor.setAcceptingWork(true);
  drain();
  EXPECT_TRUE(ranSoFar().empty());
}

TEST(TaskExecutor, StoppedExecutorRefusesWork) {
  TaskExecutor executor;
  bool ran = false;
  EXPECT_FALSE(executor.submit("x", [&] { ran = true; }));
  EXPECT_FALSE(executor.submitAndWait("x", [&] { ran = true; }));
  executor.start();
  executor.stop();
  EXPECT_FALSE(executor.submit("x", [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskExecutor, StopOnAnIdleExecutorReturnsAndStartWorksAgain) {
  TaskExecutor executor;
  executor.name = "idleQ";
  for (int round = 0; round < 3; ++round) {
    executor.start();
    executor.start();  // nothing when running
    bool ran = false;
    EXPECT_TRUE(executor.submitAndWait("x", [&] { ran = true; }));
    EXPECT_TRUE(ran);
    executor.stop();
  }
  executor.stop();  // nothing when stopped
}

TEST(TaskExecutor, DispatcherThreadCarriesTheQueueName) {
  TaskExecutor executor;
  executor.name = "aVeryLongQueueName";
  executor.start();
  char threadName[32];
  executor.submitAndWait("name", [&] { PlatformGetThreadName(threadName, sizeof(threadName)); });
  EXPECT_STREQ(threadName, "aVeryLongQueueName");
}

TEST_F(TaskExecutorTest, StopDuringALongTaskReturnsAfterItAndQueuedTasksNeverRun) {
  block();
  executor.submit("queued", record("queued"));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    executor.stop();
    stopped = true;
  });
  // stop waits for the running gate: it cannot return before the gate opens.
  ASSERT_TRUE(waitUntil([&] { return !executor.submit("late", record("late")); }));
  EXPECT_FALSE(stopped.load());
  gate.open();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(ranSoFar().empty());
}

// Every way a queued task can be thrown away: what it captured is released,
// it never runs, and a caller waiting for it learns that it did not run. The
// tasks wait either in the queue or among what the dispatcher took together
// with the task it runs.
struct DiscardCase {
  const char* name;
  std::function<void(TaskExecutor&, TaskGate&)> discard;
};

void PrintTo(const DiscardCase& c, std::ostream* out) { *out << c.name; }

class TaskExecutorDiscardTest : public TaskExecutorTest,
                                public ::testing::WithParamInterface<std::tuple<DiscardCase, bool>> {};

TEST_P(TaskExecutorDiscardTest, ReleasesCapturesAndWakesWaiters) {
  constexpr uint64_t kOwner = 0x1234;
  const DiscardCase& discardCase = std::get<0>(GetParam());
  const bool takenWithTheGate = std::get<1>(GetParam());
  std::atomic<int> alive{0};
  std::atomic<bool> ran{false};
  TaskGate first;
  if (takenWithTheGate) {
    // The gate and the tasks behind it are queued together, so the
    // dispatcher takes them at once when the first gate opens.
    ASSERT_TRUE(executor.submit("first", first.task()));
    ASSERT_TRUE(first.waitUntilEntered());
    ASSERT_TRUE(executor.submit("gate", gate.task()));
  } else {
    block();
  }
  {
    Captured captured(alive);
    executor.submit("plain", [captured, &ran] { ran = true; }, 0, kOwner);
    executor.submit("low", [captured, &ran] { ran = true; }, TaskExecutor::kLowPriority, kOwner);
  }
  EXPECT_EQ(alive.load(), 2);
  std::future<bool> waited = std::async(std::launch::async, [&] {
    Captured captured(alive);
    return executor.submitAndWait("waited", [captured, &ran] { ran = true; }, 0, kOwner);
  });
  ASSERT_TRUE(waitUntil([&] { return executor.getStatistics().normalQueueSize == (takenWithTheGate ? 4 : 3); }));
  if (takenWithTheGate) {
    first.open();
    ASSERT_TRUE(gate.waitUntilEntered());
    EXPECT_EQ(executor.getStatistics().normalQueueSize, 3u);
  }

  discardCase.discard(executor, gate);

  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  gate.open();
  EXPECT_EQ(alive.load(), 0);
  if (executor.submitAndWait("drain", [] {})) {
    EXPECT_TRUE(executor.isIdle());
  }
  EXPECT_FALSE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TaskExecutorDiscardTest,
    ::testing::Combine(::testing::Values(DiscardCase{"cancel", [](TaskExecutor& e, TaskGate&) { e.cancelLambda(0x1234); }},
                      DiscardCase{"reset", [](TaskExecutor& e, TaskGate&) { e.reset(); }},
                      DiscardCase{"clear", [](TaskExecutor& e, TaskGate&) { e.clear(); }},
                      DiscardCase{"stop",
                                  [](TaskExecutor& e, TaskGate& gate) {
                                    // stop waits for the running gate; open it once
                                    // stop has begun (the queue refuses work).
                                    std::thread opener([&e, &gate] {
                                      waitUntil([&e] { return !e.submit("probe", [] {}); });
                                      gate.open();
                                    });
                                    e.stop();
                                    opener.join();
                                  }}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DiscardCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Taken" : "_Queued");
    });

TEST_F(TaskExecutorTest, CancelLambdaLeavesOtherIdsAndIdZeroAlone) {
  block();
  executor.submit("none", record("none"));
  executor.submit("mine", record("mine"), 0, 7);
  executor.submit("other", record("other"), 0, 8);
  executor.cancelLambda(0);
  executor.cancelLambda(7);
  gate.open();
  drain();
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"none", "other"}));
}

TEST_F(TaskExecutorTest, CancellingAWaitedTaskThatRunsReturnsAtOnce) {
  TaskGate running;
  std::future<bool> waited = std::async(std::launch::async, [&] {
    return executor.submitAndWait("running", running.task(), 0, 9);
  });
  ASSERT_TRUE(running.waitUntilEntered());
  executor.cancelLambda(9);
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waited.get());  // it had not finished
  running.open();
  drain();
}

TEST_F(TaskExecutorTest, SubmitAndWaitReturnsAfterTheTaskAndEverythingBeforeIt) {
  std::atomic<int> done{0};
  for (int n = 0; n < 100; ++n) {
    executor.submit("before", [&] { done++; });
  }
  EXPECT_TRUE(executor.submitAndWait("last", [&] { done++; }));
  EXPECT_EQ(done.load(), 101);
}

TEST_F(TaskExecutorTest, SubmitAndWaitFromTheQueuesOwnThreadIsRefused) {
  bool inner = true;
  ASSERT_TRUE(executor.submitAndWait("outer", [&] { inner = executor.submitAndWait("inner", [] {}); }));
  EXPECT_FALSE(inner);
}

TEST_F(TaskExecutorTest, IdleStateAndStatisticsFollowABurst) {
  EXPECT_TRUE(executor.isIdle());
  block();
  EXPECT_FALSE(executor.isIdle());
  EXPECT_EQ(executor.getNameOfActiveLambda(), "gate");
  for (int n = 0; n < 10; ++n) {
    executor.submit("normal", [] {});
  }
  for (int n = 0; n < 3; ++n) {
    executor.submit("low", [] {}, TaskExecutor::kLowPriority);
  }
  TaskExecutor::Statistics_t stats = executor.getStatistics();
  EXPECT_EQ(stats.normalQueueSize, 10u);
  EXPECT_EQ(stats.lowQueueSize, 3u);
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return executor.isIdle(); }));
  EXPECT_EQ(executor.getNameOfActiveLambda(), "");
  stats = executor.getStatistics();
  EXPECT_EQ(stats.normalQueueSize + stats.lowQueueSize, 0u);
  EXPECT_EQ(stats.maxNormalQueueSize, 10u);
  EXPECT_EQ(stats.maxLowQueueSize, 3u);
  EXPECT_EQ(stats.tasksRun, 1u + 10u + 3u);
  EXPECT_LE(stats.minRunNs, stats.averageRunNs());
  EXPECT_LE(stats.averageRunNs(), stats.maxRunNs);
  EXPECT_GE(stats.maxRunNs, 1u);
}

TEST_F(TaskExecutorTest, OpsBucketsCountTasksByCounterIndex) {
  executor.allocateOpsBuckets(2);
  executor.submit("a", [] {}, 0, 0, 0);
  executor.submit("b", [] {}, 0, 0, 1);
  executor.submit("b", [] {}, 0, 0, 1);
  executor.submit("outside", [] {}, 0, 0, 5);  // no such bucket: not counted
  drain();
  EXPECT_EQ(executor.getOpsBucket(0), 1u);
  EXPECT_EQ(executor.getOpsBucket(1), 2u);
}

TEST_F(TaskExecutorTest, ATaskThatThrowsIsReportedAndTheQueueGoesOn) {
  CapturingLogger logger;
  ScopedLogger scope(&logger);
  executor.submit("thrower", [] { throw std::runtime_error("boom"); });
  bool after = false;
  EXPECT_TRUE(executor.submitAndWait("after", [&] { after = true; }));
  EXPECT_TRUE(after);
  EXPECT_EQ(logger.find(ILogger::error, "task 'thrower' on 'testQ' ended with an exception").size(), 1u);
}

TEST(TaskExecutorSlowTask, ThresholdComparesWholeMilliseconds) {
  struct Case {
    uint64_t elapsedNs;
    int32_t thresholdMs;
    bool slow;
  };
  const Case cases[] = {
      {99999999, 100, false},  // 99.999 ms is 99 whole ms
      {100000000, 100, true},  // exactly the threshold: reported, excess 0
      {250000000, 100, true},
      {250000000, 0, false},   // 0 switches it off
      {250000000, -5, false},  // so does a negative threshold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskExecutor::isSlowExecution(c.elapsedNs, c.thresholdMs), c.slow)
        << c.elapsedNs << " ns against " << c.thresholdMs << " ms";
  }
}

TEST_F(TaskExecutorTest, SlowTaskIsReportedWithItsTimeThresholdAndExcess) {
  CapturingLogger logger;
  ScopedLogger scope(&logger);
  executor.setSlowThresholdMs(100);
  executor.submitAndWait("sleeper", [] { std::this_thread::sleep_for(250ms); });
  executor.submitAndWait("quick", [] {});
  const std::vector<std::string> warnings = logger.find(ILogger::warning, "execution of 'sleeper' for ");
  ASSERT_EQ(warnings.size(), 1u);
  unsigned long long elapsed = 0, threshold = 0, excess = 0;
  ASSERT_EQ(sscanf(warnings[0].c_str(),
                   "execution of 'sleeper' for %llums exceeded slow execution threshold of %llums by %llums",
                   &elapsed, &threshold, &excess),
            3)
      << warnings[0];
  EXPECT_GE(elapsed, 250u);
  EXPECT_LT(elapsed, 30000u);
  EXPECT_EQ(threshold, 100u);
  EXPECT_EQ(excess, elapsed - 100);
}

// The slow-task rule against a clock the tasks advance: exact figures, no
// waiting.
TEST(TaskExecutorSlowTask, ReportsRunsOfTheThresholdOrLongerWithTheExcess) {
  const struct {
    int64_t runMs;
    bool reported;
  } cases[] = {{99, false}, {100, true}, {250, true}};
  for (const auto& c : cases) {
    CapturingLogger logger;
    ScopedLogger scope(&logger);
    ManualClock clock;
    TaskExecutor executor;
    executor.name = "clockedQ";
    executor.setClock(clock);
    executor.setSlowThresholdMs(100);
    executor.start();
    ASSERT_TRUE(executor.submitAndWait("advancer", [&] { clock.advanceMs(c.runMs); }));
    executor.stop();
    const std::vector<std::string> warnings = logger.find(ILogger::warning, "execution of 'advancer'");
    if (!c.reported) {
      EXPECT_TRUE(warnings.empty()) << c.runMs;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.runMs;
    EXPECT_EQ(warnings[0], "execution of 'advancer' for " + std::to_string(c.runMs) +
                               "ms exceeded slow execution threshold of 100ms by " + std::to_string(c.runMs - 100) +
                               "ms");
  }
}

TEST_F(TaskExecutorTest, DumpQueueListsActiveAndQueuedTasks) {
  CapturingLogger logger;
  ScopedLogger scope(&logger);
  block();
  executor.submit("first", [] {});
  executor.submit("second", [] {});
  executor.submit("background", [] {}, TaskExecutor::kLowPriority);
  executor.dumpQueue();
  const std::string dashes(63, '-');
  std::vector<std::string> messages;
  for (const CapturingLogger::Line& line : logger.lines()) {
    EXPECT_EQ(line.level, ILogger::info);
    EXPECT_EQ(line.tag, "TE");
    messages.push_back(line.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{dashes, "Dumping Queue: testQ", dashes, "Active Lambda: gate",
                                                "Normal Priority Queue", "    first", "    second",
                                                "Low Priority Queue", "    background", dashes}));
}

TEST_F(TaskExecutorTest, FunctionCountsCountQueuedNamesWhenSwitchedOn) {
  executor.stop();
  executor.countFunctions = true;
  executor.start();
  executor.submit("tick", [] {});
  executor.submit("tick", [] {});
  drain();
  CapturingLogger logger;
  ScopedLogger scope(&logger);
  executor.dumpFunctionCounts();
  char tick[64];
  char marker[64];
  snprintf(tick, sizeof(tick), "    %32s: %d", "tick", 2);
  snprintf(marker, sizeof(marker), "    %32s: %d", "drain.submitAndWait", 1);
  EXPECT_EQ(logger.find(ILogger::info, tick).size(), 1u);
  EXPECT_EQ(logger.find(ILogger::info, marker).size(), 1u);
}

}  // namespace

namespace {

TEST_F(TaskExecutorTest, DelayedTasksAreSubmittedInDueOrder) {
  std::promise<void> bothRan;
  std::atomic<int> count{0};
  auto recordAndCount = [&](const std::string& label) {
    return [this, label, &count, &bothRan] {
      record(label)();
      if (++count == 2) {
        bothRan.set_value();
      }
    };
  };
  EXPECT_TRUE(executor.submitDelayed("slow", 300, recordAndCount("300ms")));
  EXPECT_TRUE(executor.submitDelayed("fast", 100, recordAndCount("100ms")));
  ASSERT_EQ(bothRan.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"100ms", "300ms"}));
}

// Delays follow the queue's clock: a test advances it instead of waiting
// (the delays are longer than any wait below, so only the clock can end them).
TEST(TaskExecutorDelayed, TasksAreSubmittedWhenTheClockReachesTheirDelay) {
  ManualClock clock;
  TaskExecutor executor;
  executor.name = "delayedQ";
  executor.setClock(clock);
  executor.start();
  std::promise<void> fastRan;
  std::promise<void> slowRan;
  std::atomic<int> order{0};
  int fastAt = 0;
  int slowAt = 0;
  ASSERT_TRUE(executor.submitDelayed("slow", 180000, [&] {
    slowAt = ++order;
    slowRan.set_value();
  }));
  ASSERT_TRUE(executor.submitDelayed("fast", 60000, [&] {
    fastAt = ++order;
    fastRan.set_value();
  }));
  std::future<void> slow = slowRan.get_future();
  clock.advanceMs(60000);
  ASSERT_EQ(fastRan.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(executor.submitAndWait("check", [] {}));
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  clock.advanceMs(120000);
  ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fastAt, 1);
  EXPECT_EQ(slowAt, 2);
  executor.stop();
}

TEST_F(TaskExecutorTest, DelayedTaskKeepsItsNameUntilItRuns) {
  std::string name = "built at run time";
  std::promise<std::string> seen;
  executor.submitDelayed(name.c_str(), 0, [&] { seen.set_value(executor.getNameOfActiveLambda()); });
  name.assign(name.size(), 'x');  // the caller's text is gone
  std::future<std::string> result = seen.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), "built at run time");
}

TEST_F(TaskExecutorTest, StopDropsDelayedTasksStillWaitingAndReleasesThem) {
  std::atomic<int> alive{0};
  std::atomic<bool> ran{false};
  {
    Captured captured(alive);
    executor.submitDelayed("late", 30000, [captured, &ran] { ran = true; });
    executor.submitDelayed("later", 10000, [captured, &ran] { ran = true; });
  }
  EXPECT_EQ(alive.load(), 2);
  const int64_t before = Utils::getTickMs();
  executor.stop();
  EXPECT_LT(Utils::getTickMs() - before, 9000);  // did not wait for the delays
  EXPECT_EQ(alive.load(), 0);
  EXPECT_FALSE(ran.load());
}

TEST(TaskExecutor, DelayedSubmissionFollowsTheRunningAndAcceptSwitches) {
  TaskExecutor executor;
  bool ran = false;
  EXPECT_FALSE(executor.submitDelayed("x", 0, [&] { ran = true; }));
  executor.start();
  executor.setAcceptingWork(false);
  EXPECT_TRUE(executor.submitDelayed("x", 0, [&] { ran = true; }));
  executor.setAcceptingWork(true);
  executor.stop();
  EXPECT_FALSE(ran);
}

}  // namespace
