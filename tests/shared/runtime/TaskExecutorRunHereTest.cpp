// A task that its submitter runs itself while the queue is idle must still be
// one of the queue's tasks: alone, in order, and seen as on the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/runtime/TaskExecutor.h"
#include "support/TaskGate.h"

namespace {

class TaskExecutorRunHereTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor.name = "runHereQ";
    executor.start();
  }
  void TearDown() override {
    gate.open();
    executor.stop();
  }

  void drain() { ASSERT_TRUE(executor.submitAndWait("drain", [] {})); }

  TaskExecutor executor;
  TaskGate gate;
};

TEST_F(TaskExecutorRunHereTest, AnIdleQueuesTaskRunsOnTheCallerAsOneOfTheQueuesTasks) {
  drain();
  const uint64_t afterOneDrain = executor.getStatistics().tasksRun;
  drain();
  const uint64_t runsBefore = executor.getStatistics().tasksRun;
  const uint64_t drainRuns = runsBefore - afterOneDrain;
  std::thread::id ranOn;
  bool onQueue = false;
  bool waitAllowed = true;
  std::vector<std::string> order;  // the queue's tasks only, until the drain
  ASSERT_TRUE(executor.runHereOrSubmit("here", [&] {
    ranOn = std::this_thread::get_id();
    onQueue = executor.isCurrentThread();
    // Waiting for the queue from one of its own tasks could only hang.
    waitAllowed = executor.submitAndWait("nested wait", [] {});
    // A follow-up is queued, and runs after this task, not inside it.
    executor.runHereOrSubmit("follow-up", [&] { order.push_back("follow-up"); });
    order.push_back("here");
  }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(waitAllowed);
  EXPECT_FALSE(executor.isCurrentThread());
  drain();
  EXPECT_EQ(order, (std::vector<std::string>{"here", "follow-up"}));
  EXPECT_EQ(executor.getStatistics().tasksRun, runsBefore + 2 + drainRuns);
}

// Whatever the queue would run first, or would not run at all, keeps its
// place: the task is then submitted as usual.
TEST_F(TaskExecutorRunHereTest, ATaskWaitsItsTurnOrIsTurnedAwayAsSubmitWould) {
  struct Case {
    const char* name;
    bool holdDispatcher;  // a task runs on the dispatcher
    bool queueAhead;      // and another waits behind it
    bool accepting;
    bool expectRan;
  };
  const Case cases[] = {
      {"the dispatcher runs a task", true, false, true, true},
      {"tasks wait in the queue", true, true, true, true},
      {"the accept switch is off", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGate held;
    std::mutex mutex;
    std::vector<std::string> order;
    auto log = [&](const char* what) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(what);
    };
    if (c.holdDispatcher) {
      ASSERT_TRUE(executor.submit("held", held.task()));
      ASSERT_TRUE(held.waitUntilEntered());
    }
    if (c.queueAhead) {
      ASSERT_TRUE(executor.submit("ahead", [&] { log("ahead"); }));
    }
    executor.setAcceptingWork(c.accepting);
    std::thread::id ranOn;
    EXPECT_TRUE(executor.runHereOrSubmit("late", [&] {
      ranOn = std::this_thread::get_id();
      log("late");
    }));
    held.open();
    executor.setAcceptingWork(true);
    drain();
    std::vector<std::string> expected;
    if (c.queueAhead) expected.push_back("ahead");
    if (c.expectRan) expected.push_back("late");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, expected);
    if (c.expectRan) {
      EXPECT_NE(ranOn, std::this_thread::get_id());
    }
  }
}

TEST(TaskExecutorRunHere, AStoppedQueueRefusesTheTask) {
  TaskExecutor executor;
  bool ran = false;
  EXPECT_FALSE(executor.runHereOrSubmit("refused", [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// Threads that run their tasks themselves race the dispatcher and threads
// that submit: no two tasks overlap, each thread's tasks run in its order,
// none is lost. The tasks share plain fields, so ThreadSanitizer reports any
// run that is not ordered by the queue.
TEST_F(TaskExecutorRunHereTest, TasksRunHereAndOnTheDispatcherNeverOverlapAndKeepEachThreadsOrder) {
  constexpr int kThreads = 6;
  constexpr int kTasksEach = 3000;
  executor.maxQueueSize = 0;
  std::vector<int> lastSeen(kThreads, -1);
  int inside = 0;
  int overlaps = 0;
  int outOfOrder = 0;
  int runs = 0;
  std::atomic<int> ranHere{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool runsHere = t % 2 == 0;
      const std::thread::id self = std::this_thread::get_id();
      for (int n = 0; n < kTasksEach; ++n) {
        auto task = [&, t, n, self] {
          if (++inside != 1) overlaps++;
          if (lastSeen[t] + 1 != n) outOfOrder++;
          lastSeen[t] = n;
          runs++;
          if (std::this_thread::get_id() == self) ranHere++;
          --inside;
        };
        ASSERT_TRUE(runsHere ? executor.runHereOrSubmit("mixed", task) : executor.submit("mixed", task));
        if (n % 16 == 0) {
          // Gaps in which the queue runs dry, so that tasks find it idle.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  drain();
  EXPECT_EQ(runs, kThreads * kTasksEach);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_GT(ranHere.load(), 0);  // the race took the path it is about
}

TEST_F(TaskExecutorRunHereTest, StopWaitsForATaskRunningOnItsSubmitter) {
  std::thread submitter([&] { executor.runHereOrSubmit("held here", gate.task()); });
  ASSERT_TRUE(gate.waitUntilEntered());
  EXPECT_FALSE(executor.isIdle());
  EXPECT_EQ(executor.getNameOfActiveLambda(), "held here");
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    executor.stop();
    stopped = true;
  });
  // Refused once stop has begun; stop itself cannot end before the task.
  ASSERT_TRUE(waitUntil([&] { return !executor.submit("late", [] {}); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load());
  gate.open();
  stopper.join();
  submitter.join();
  EXPECT_TRUE(stopped.load());
}

}  // namespace
