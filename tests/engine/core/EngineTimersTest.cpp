// The engine's shared core timers on a manual clock: one "HRT" thread per
// interval, ticks in three passes with a count per receiver, registration
// lost while stopped, and the receivers' references balanced on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "shared/runtime/HighResTimer.h"
#include "support/CapturingLogger.h"
#include "support/RuntimeThreads.h"
#include "support/TestPolicy.h"

namespace {

// A limit in real time, not on the manual clock. A wait that succeeds returns as soon as its tick
// is there, so only a failing test takes the full ten seconds.
constexpr std::chrono::milliseconds kGenerous{10000};
// Nanoseconds: 10 x 1,000,000.
constexpr uint64_t k10ms = 10000000;
constexpr uint64_t k20ms = 20000000;

struct Tick {
  std::string receiver;
  int phase;  // 1 pre-tick, 2 tick, 3 post-tick
  uint64_t intervalNs;
  uint64_t count;
};

// Every tick any receiver of a test was given, in delivery order.
class TickTrace {
 public:
  // Ticks are delivered on another thread than the test's, hence the lock; the notification wakes
  // a waitForTick() to look again.
  void add(const Tick& tick) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ticks.push_back(tick);
    m_changed.notify_all();
  }
  // Returns a copy made under the lock, so a test can walk through it while further ticks arrive.
  std::vector<Tick> ticks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ticks;
  }
  // Waits until the receiver's post-tick of that count came.
  bool waitForTick(const std::string& receiver, uint64_t count, uint64_t intervalNs = k10ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate searches the whole history, so a tick that came before the call is found at
    // once and no wake-up can be missed. The result is false only if the time runs out without a
    // match.
    return m_changed.wait_for(lock, kGenerous, [&] {
      return std::any_of(m_ticks.begin(), m_ticks.end(), [&](const Tick& tick) {
        return tick.receiver == receiver && tick.phase == 3 && tick.count == count && tick.intervalNs == intervalNs;
      });
    });
  }
  // Counts passes, not ticks, over all intervals: two complete ticks give 6.
  size_t countOf(const std::string& receiver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_ticks.begin(), m_ticks.end(), [&](const Tick& tick) { return tick.receiver == receiver; }));
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Tick> m_ticks;
};

// The reference hooks only count and keep nothing alive. The receivers live on the test's stack,
// so the engine must have let go of them before the test returns; equal adds and releases show
// that it did.
class CountingReceiver : public IHighResTimerNotification {
 public:
  CountingReceiver(std::string name, TickTrace* trace) : name(std::move(name)), m_trace(trace) {}

  void onHighResTimerPreTick(uint64_t intervalNs, uint64_t count) override { record(1, intervalNs, count); }
  void onHighResTimerTick(uint64_t intervalNs, uint64_t count) override {
    // Recorded before the callback runs, so the tick is in the trace even when the callback
    // unregisters the receiver.
    record(2, intervalNs, count);
    if (onTick) {
      onTick(count);
    }
  }
  void onHighResTimerPostTick(uint64_t intervalNs, uint64_t count) override { record(3, intervalNs, count); }
  void onAddHighResTimerReference() override { ++adds; }
  void onReleaseHighResTimerReference() override { ++releases; }

  const std::string name;
  std::atomic<int> adds{0};
  std::atomic<int> releases{0};
  // It is read on the delivering thread without a lock, so it may change only while no timer can
  // call this receiver.
  std::function<void(uint64_t)> onTick;  // set before the receiver registers

 private:
  void record(int phase, uint64_t intervalNs, uint64_t count) { m_trace->add(Tick{name, phase, intervalNs, count}); }
  TickTrace* const m_trace;
};

// Reads each thread's name from /proc, so it works on Linux only. A thread that ends between the
// listing and the open leaves the name empty and is not counted.
size_t threadsNamed(const std::string& name) {
  size_t count = 0;
  for (const std::string& id : RuntimeThreads::taskIds()) {
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    count += threadName == name ? 1 : 0;
  }
  return count;
}

class EngineTimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before the engine is initialized, so time moves for the timers only when a
    // test calls advance().
    engine.setClock(clock);
    ASSERT_TRUE(engine.performInitialization());
    ConfigurationObjects::EnginePolicy policy = fixture.document();
    // A test that holds the queue must not look like a hang.
    policy.internals.watchdog.enabled = false;
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    // Taken before any start. The tests compare against this number, so threads of that name that
    // were already there do not disturb them.
    baseline = threadsNamed("HRT");
  }
  void TearDown() override { engine.performCleanup(); }

  // Lets every task posted so far run.
  void sync() { ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("sync", [] {})); }
  void advance(uint64_t nanos) { clock.advanceNanos(static_cast<int64_t>(nanos)); }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  // Declared before the engine, which keeps using it, and so destroyed after it.
  ManualClock clock;
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
  TickTrace trace;
  size_t baseline = 0;
};

TEST_F(EngineTimersTest, ReceiversOfOneIntervalShareATimerAndGetEveryTickInThreePasses) {
  ASSERT_TRUE(engine.start());
  CountingReceiver a("a", &trace), b("b", &trace), c("c", &trace);

  engine.registerForCoreTimer(&a, k10ms);
  ASSERT_TRUE(trace.waitForTick("a", 1)) << "the first tick comes at once";
  EXPECT_TRUE(log.contains(ILogger::debug, "starting core timer for 10000000 nanos"));
  // Each advance follows a wait for the tick before it, which makes the counts predictable: a has
  // 1 on registering, 2 after this step and 3 after the next.
  advance(k10ms);
  ASSERT_TRUE(trace.waitForTick("a", 2));

  engine.registerForCoreTimer(&b, k10ms);
  // The pass list below would show a double entry, as b may appear only once in each phase.
  engine.registerForCoreTimer(&b, k10ms);  // once is enough
  // Registrations are posted as tasks. They must have run before the threads are counted and
  // before the clock moves, or b could miss the tick.
  sync();
  EXPECT_EQ(threadsNamed("HRT"), baseline + 1) << "one thread for the interval";
  advance(k10ms);
  ASSERT_TRUE(trace.waitForTick("b", 1));
  ASSERT_TRUE(trace.waitForTick("a", 3)) << "the second receiver does not restart the first's count";

  // One tick task: every pre-tick, then every tick, then every post-tick.
  const std::vector<Tick> ticks = trace.ticks();
  // The search starts at a's pre-tick of count 3, the first tick that b shares. Both post-ticks
  // were awaited above, so the snapshot holds the whole tick.
  const auto first = std::find_if(ticks.begin(), ticks.end(),
                                  [](const Tick& t) { return t.receiver == "a" && t.count == 3 && t.phase == 1; });
  // Keeps first[0] to first[5] inside the vector, and also fails if the search found nothing,
  // where the distance is 0.
  ASSERT_GE(std::distance(first, ticks.end()), 6);
  const std::vector<std::pair<std::string, int>> pass = {{"a", 1}, {"b", 1}, {"a", 2}, {"b", 2}, {"a", 3}, {"b", 3}};
  for (size_t i = 0; i < pass.size(); ++i) {
    EXPECT_EQ(first[i].receiver, pass[i].first) << i;
    EXPECT_EQ(first[i].phase, pass[i].second) << i;
  }

  engine.registerForCoreTimer(&c, k20ms);
  ASSERT_TRUE(trace.waitForTick("c", 1, k20ms));
  EXPECT_EQ(threadsNamed("HRT"), baseline + 2) << "another interval, another thread";
  engine.registerForCoreTimer(&a, k20ms);
  sync();
  // The 20 ms span two short intervals and one long one: a goes from 3 to 5 on the 10 ms timer, c
  // from 1 to 2 on the 20 ms timer, and a gets its first tick there.
  advance(k20ms);
  ASSERT_TRUE(trace.waitForTick("a", 1, k20ms)) << "a receiver of two intervals counts each on its own";
  ASSERT_TRUE(trace.waitForTick("c", 2, k20ms));
  ASSERT_TRUE(trace.waitForTick("a", 5)) << "while its 10 ms count goes on";

  // Takes every receiver off both intervals, although b never had 20 ms and c never had 10 ms;
  // those two calls must change nothing.
  for (CountingReceiver* r : {&a, &b, &c}) {
    engine.unregisterFromHigResTimer(r, k10ms);
    engine.unregisterFromHigResTimer(r, k20ms);
  }
  sync();
  EXPECT_EQ(threadsNamed("HRT"), baseline) << "the last receiver stops and removes its timer";
  EXPECT_TRUE(log.contains(ILogger::debug, "stopping core timer for 20000000 nanos"));
  engine.stop();
  // Compared after the stop, when no task is left that could still hold a reference.
  for (CountingReceiver* r : {&a, &b, &c}) {
    EXPECT_EQ(r->adds.load(), r->releases.load()) << r->name;
  }
}

TEST_F(EngineTimersTest, AReceiverMayLeaveFromItsOwnTickAndANewRegistrationCountsFromOne) {
  ASSERT_TRUE(engine.start());
  CountingReceiver a("a", &trace), b("b", &trace);
  // Unregisters from inside the tick pass, while the engine is going through its receivers. Count
  // 2 lets one ordinary tick pass first.
  a.onTick = [&](uint64_t count) {
    if (count == 2) {
      engine.unregisterFromHigResTimer(&a, k10ms);
    }
  };
  engine.registerForCoreTimer(&a, k10ms);
  engine.registerForCoreTimer(&b, k10ms);
  ASSERT_TRUE(trace.waitForTick("b", 1));
  advance(k10ms);
  ASSERT_TRUE(trace.waitForTick("a", 2)) << "its post-tick still comes";
  ASSERT_TRUE(trace.waitForTick("b", 2));
  // Lets the posted removal run before the clock moves, so the next tick can no longer include a.
  sync();
  advance(k10ms);
  // b's third tick proves that the timer did fire again, so a's unchanged count means that a was
  // left out.
  ASSERT_TRUE(trace.waitForTick("b", 3));
  EXPECT_EQ(trace.countOf("a"), 6u) << "two ticks of three passes, then nothing";

  // b is the last receiver here, so this also ends the timer's thread.
  engine.unregisterFromHigResTimer(&b, k10ms);
  engine.unregisterFromHigResTimer(&b, k10ms);  // not registered any more: nothing
  engine.unregisterFromHigResTimer(&b, k20ms);  // no such interval: nothing
  sync();
  EXPECT_EQ(threadsNamed("HRT"), baseline);
  // With the callback still set, a would leave again at count 2. The change is possible here
  // because no timer is running.
  a.onTick = nullptr;
  engine.registerForCoreTimer(&a, k10ms);
  ASSERT_TRUE(trace.waitForTick("a", 1)) << "a new timer counts from 1";
  engine.stop();
  EXPECT_EQ(a.adds.load(), a.releases.load());
  EXPECT_EQ(b.adds.load(), b.releases.load());
}

TEST_F(EngineTimersTest, ARegistrationWhileStoppedIsLostAndAStopReleasesEveryReceiver) {
  CountingReceiver early("early", &trace), a("a", &trace), b("b", &trace);
  engine.registerForCoreTimer(&early, k10ms);
  EXPECT_EQ(early.adds.load(), 0) << "nothing is taken, nothing is posted";
  ASSERT_TRUE(engine.start());
  // A registration that had been kept would run here, and the advance after it would bring a tick.
  sync();
  advance(k10ms);
  sync();
  EXPECT_EQ(trace.countOf("early"), 0u) << "not after the start either";
  EXPECT_EQ(threadsNamed("HRT"), baseline);

  // Two different intervals, so the stop has two timers to clear.
  engine.registerForCoreTimer(&a, k10ms);
  engine.registerForCoreTimer(&b, k20ms);
  ASSERT_TRUE(trace.waitForTick("a", 1));
  ASSERT_TRUE(trace.waitForTick("b", 1, k20ms));
  engine.stop();
  EXPECT_EQ(threadsNamed("HRT"), baseline) << "the stop clears every timer";
  for (CountingReceiver* r : {&early, &a, &b}) {
    EXPECT_EQ(r->adds.load(), r->releases.load()) << r->name;
  }
  // Rules out that a's counts matched merely as 0 and 0, as they do for early.
  EXPECT_GT(a.adds.load(), 0);

  // Stopped again: unregistering is posted and dropped, its reference with it.
  engine.unregisterFromHigResTimer(&a, k10ms);
  EXPECT_EQ(a.adds.load(), a.releases.load());
}

}  // namespace
