// The engine's periodic housekeeping. On the housekeeper alone, with a queue
// double and duties that write their steps to the log: the rate limits of
// the queue statistics, the time line, discovery and the relay links' round
// trips, the order of the duties, the next run's tick, what a stopped
// housekeeper does, and its timer posting the task. On a whole engine: the
// statistics line of the real queue and delayed microphones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/AudioInput.h"
#include "engine/core/Engine.h"
#include "engine/core/EngineHousekeeper.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "platform/linux/PlatformAudio.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "shared/runtime/TimerManager.h"
#include "support/AppAudioDeviceDouble.h"
#include "support/AudioFakes.h"
#include "support/CapturingLogger.h"
#include "support/EngineQueueDouble.h"
#include "support/TestPolicy.h"

namespace {

using ConfigurationObjects::EnginePolicy;
using Steps = std::vector<std::string>;

// Longest wait for the real timer thread. The loop that uses it polls and leaves as soon as a task
// is posted, so this much time passes just when the test is about to fail.
constexpr std::chrono::milliseconds kGenerous{10000};
// Start of the statistics line. The step collectors match it with rfind(kStatsLine, 0) == 0, which
// holds for a message that begins with this text, so a new wording in the housekeeper has to be
// repeated here.
constexpr const char* kStatsLine = "task queue depth=";

// Each duty as a line of the test's logger, so that the duties line up with
// the housekeeper's own lines.
class LoggingDuties final : public IHousekeepingDuties {
 public:
  void housekeepSpeakers() override { g_logger->d("step", "speakers"); }
  // The answer tells the housekeeper whether the duty counts against its rate limit: after false
  // it is asked again at the very next run.
  bool housekeepTimeline() override {
    g_logger->d("step", "timeline");
    return timelineKept;
  }
  bool housekeepDiscovery() override {
    g_logger->d("step", "discovery");
    return true;
  }
  void housekeepGroups() override { g_logger->d("step", "groups"); }
  // Called at every run; only the round trips are rate limited. The step text therefore carries
  // both the tick and the flag, so that a list comparison checks them too.
  void housekeepRelayLinks(uint64_t nowMs, bool roundtripDue) override {
    g_logger->d("step", "relay links at %llu%s", static_cast<unsigned long long>(nowMs),
                roundtripDue ? " with round trips" : "");
  }
  void checkOnDelayedAudioInputs(uint64_t) override { g_logger->d("step", "microphones"); }

  // Changed by a test between two runs to choose what the time line duty answers.
  bool timelineKept = true;
};

// The steps of the lines logged so far: "stats" for the statistics line,
// the duties by their text.
Steps stepsOf(CapturingLogger& log) {
  Steps steps;
  // Lines that are neither statistics nor duties are skipped, so other log output does not disturb
  // the expected lists.
  for (const CapturingLogger::Line& line : log.lines()) {
    if (line.message.rfind(kStatsLine, 0) == 0) {
      steps.push_back("stats");
    } else if (line.tag == "step") {
      steps.push_back(line.message);
    }
  }
  return steps;
}

// The housekeeper is built from the queue, clock, timers, policy and duties, so it is declared
// after them: members are constructed in the order of declaration and destroyed in reverse, which
// ends it before anything it works with.
class EngineHousekeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The policy is filled after the housekeeper was constructed with it, but before a test calls
    // start(). One hour is the distance the next-run checks add.
    policy.internals.housekeeperIntervalMs = 3600000;
    // The statistics need more than this since their last line, while the round trips below are
    // due once exactly their interval has passed.
    policy.internals.logTaskQueueStatsIntervalMs = 10000;
    policy.networking.nexpostRtTestIntervalMs = 60000;
  }
  // Clears the log first, so that lines from start() or from an earlier run do not count as steps
  // of this one.
  Steps stepsOfRun(uint64_t nowMs) {
    log.clear();
    housekeeper.run(nowMs);
    return stepsOf(log);
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  ManualClock clock;
  EngineQueueDouble queue;
  TimerManager timers{clock};  // not started: its timer never fires
  EnginePolicy policy;
  LoggingDuties duties;
  EngineHousekeeper housekeeper{queue, clock, timers, policy, duties};
};

// The limits of the time line and discovery are not set in the fixture's policy; the table pins
// them. The time line is skipped 4999 ms after its last run and runs after 5000, discovery is
// skipped after 9999 and runs after 10000.
TEST_F(EngineHousekeeperTest, EachDutyRunsAtItsOwnRateInTheHousekeepingOrder) {
  housekeeper.start();
  // Above the longest interval, 60000, so that every limited duty is due at the first run even
  // when measured from zero.
  const uint64_t t0 = 100000;
  struct Run {
    uint64_t offsetMs;
    Steps steps;
  };
  // Builds the expected list in the housekeeping order. Speakers, groups, relay links and
  // microphones are unconditional; the flags choose the limited steps and the round trip suffix.
  const auto run = [&](uint64_t offset, bool stats, bool timeline, bool discovery, bool roundtrips) {
    Steps steps;
    if (stats) {
      steps.push_back("stats");
    }
    steps.push_back("speakers");
    if (timeline) {
      steps.push_back("timeline");
    }
    if (discovery) {
      steps.push_back("discovery");
    }
    steps.push_back("groups");
    steps.push_back("relay links at " + std::to_string(t0 + offset) + (roundtrips ? " with round trips" : ""));
    steps.push_back("microphones");
    return Run{offset, steps};
  };
  // The rows build on one another, because one housekeeper keeps the last times. At 20001 the
  // statistics last ran at 10001, exactly 10000 before, so they wait; the time line and discovery
  // last ran at 10000 and are due. At 60000 those three ran 1 ms earlier, while the round trips
  // last ran at 0.
  const Run runs[] = {
      run(0, true, true, true, true),
      run(4999, false, false, false, false),
      run(5000, false, true, false, false),
      run(9999, false, false, false, false),
      run(10000, false, true, true, false),  // statistics: not more than 10000 yet
      run(10001, true, false, false, false),
      run(20001, false, true, true, false),
      run(59999, true, true, true, false),
      run(60000, false, false, false, true),
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.offsetMs);
    EXPECT_EQ(stepsOfRun(t0 + r.offsetMs), r.steps);
  }
}

// A duty with nothing to keep does not spend its rate limit: it is asked
// again at the next run.
TEST_F(EngineHousekeeperTest, ADutyWithNothingToKeepIsAskedAgainAtTheNextRun) {
  housekeeper.start();
  // Each call performs a real run and so moves the housekeeper's state; the order of the calls
  // below matters.
  const auto timelineAsked = [&](uint64_t now) {
    const Steps steps = stepsOfRun(now);
    return std::count(steps.begin(), steps.end(), "timeline") == 1;
  };
  duties.timelineKept = false;
  EXPECT_TRUE(timelineAsked(100000));
  EXPECT_TRUE(timelineAsked(100001));
  // The run at 100002 is the first to spend the limit, so the one at 100003 falls inside the 5000
  // ms.
  duties.timelineKept = true;
  EXPECT_TRUE(timelineAsked(100002));
  EXPECT_FALSE(timelineAsked(100003)) << "kept at the run before";
}

TEST_F(EngineHousekeeperTest, TheStatisticsLineGivesTheQueueCounters) {
  // The line adds up both queues: depth 2 + 1 = 3 and maxDepth 7 + 2 = 9.
  TaskExecutor::Statistics_t stats;
  stats.normalQueueSize = 2;
  stats.lowQueueSize = 1;
  stats.maxNormalQueueSize = 7;
  stats.maxLowQueueSize = 2;
  stats.tasksRun = 4;
  stats.wakeups = 5;
  stats.spuriousWakeups = 1;
  // Run times go in as nanoseconds and come out as milliseconds with six decimals: 1500 becomes
  // 0.001500. The average is 4000002 / 4 = 1000000.5 ns, and the half nanosecond does not show in
  // 1.000000.
  stats.minRunNs = 1500;
  stats.maxRunNs = 3000000;
  stats.totalRunNs = 4000002;
  queue.setStatistics(stats);
  housekeeper.start();
  housekeeper.run(100000);
  EXPECT_EQ(log.find(ILogger::info, kStatsLine),
            Steps{"task queue depth=3, maxDepth=9, opsExecuted=4, wakeups=5, spuriousWakeups=1, minExecMs=0.001500, "
                  "maxExecMs=3.000000, avgExecMs=1.000000"});

  // Changed while the housekeeper is running, so the interval must be read at each run and not
  // just at the start.
  policy.internals.logTaskQueueStatsIntervalMs = 0;
  log.clear();
  // Four runs, 25000 ms apart. With the former interval of 10000 each of them would have written a
  // line.
  for (uint64_t now = 200000; now < 300000; now += 25000) {
    housekeeper.run(now);
  }
  EXPECT_TRUE(log.find(ILogger::info, kStatsLine).empty()) << "without an interval, never";
}

TEST_F(EngineHousekeeperTest, TheNextRunIsPlannedFromTheLastAndAStoppedHousekeeperDoesNothing) {
  housekeeper.start();
  const uint64_t now = static_cast<uint64_t>(clock.nowMs());
  EXPECT_EQ(housekeeper.nextRunMs(), now + 3600000) << "before the first run: from now";
  // The clock advances in nanoseconds. The LL suffix keeps 7000 * 1000000 from overflowing a
  // 32-bit int.
  clock.advanceNanos(7000LL * 1000000);
  EXPECT_EQ(housekeeper.nextRunMs(), now + 7000 + 3600000);

  log.clear();
  housekeeper.post();  // as the timer does: the task reads the clock
  // The post only queues the task; the queue double runs it here and returns the names of the
  // tasks it ran.
  EXPECT_EQ(queue.runAll(), Steps{"performHousekeeping"});
  EXPECT_EQ(stepsOf(log).back(), "microphones");
  // Same value as before the run, since the run took its tick from the clock, which still stands
  // at now + 7000.
  EXPECT_EQ(housekeeper.nextRunMs(), now + 7000 + 3600000);
  clock.advanceNanos(1000LL * 1000000);
  EXPECT_EQ(housekeeper.nextRunMs(), now + 7000 + 3600000) << "from the last run";

  housekeeper.stop();
  EXPECT_FALSE(housekeeper.isRunning());
  log.clear();
  // Had this run counted, the plan would move to now + 500000 + 3600000; the last check shows that
  // it stays.
  housekeeper.run(now + 500000);  // a task that arrives after the stop
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(housekeeper.nextRunMs(), now + 7000 + 3600000);
}

// Uses the system clock and a started timer manager, unlike the fixture above, because here the
// timer itself is tested.
TEST(EngineHousekeeperTimerTest, TheHousekeepersTimerPostsTheTask) {
  EngineQueueDouble queue;
  TimerManager timers;
  EnginePolicy policy;
  policy.internals.housekeeperIntervalMs = 100;
  LoggingDuties duties;
  EngineHousekeeper housekeeper(queue, SystemClock::instance(), timers, policy, duties);
  timers.start();
  housekeeper.start();
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  // The timer posts from its own thread, so the queue is polled. The loop also ends at the
  // deadline; the assertion below then reports the empty queue.
  while (queue.waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both are stopped before the queue is emptied, so that the timer adds nothing meanwhile.
  // Several tasks may have been posted by then, hence the check of the first alone.
  housekeeper.stop();
  timers.stop();
  const Steps posted = queue.runAll();
  ASSERT_FALSE(posted.empty()) << "within a generous time of its 100 ms period";
  EXPECT_EQ(posted.front(), "performHousekeeping");
}

// The engine is declared last and so destroyed first, while the clock, the device double and the
// logger it uses still exist.
class EngineHousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is chosen outside the engine, so it is set and reset for each test, before the
    // initialisation.
    paSetBackend(paBackendVirtual);
    PaVirtual::reset();
    engine.setClock(clock);
    ASSERT_TRUE(engine.performInitialization());
  }
  // The tests may leave the engine started, because the cleanup goes through the stop sequence
  // itself.
  void TearDown() override { engine.performCleanup(); }

  // Started with a housekeeper whose own timer never fires during a test.
  void start(const std::function<void(EnginePolicy&)>& change = nullptr) {
    EnginePolicy policy = fixture.document();
    policy.internals.housekeeperIntervalMs = 3600000;
    policy.internals.watchdog.enabled = false;
    // Applied after the defaults above, so a test can override them.
    if (change) {
      change(policy);
    }
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    ASSERT_TRUE(engine.start());
  }
  // Waits for the task, so its lambda may capture locals by reference. Use it while the engine is
  // started: a stopped queue drops the task and still answers true.
  void onEngine(const std::function<void()>& task) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", task));
  }
  // Runs the housekeeping on the engine's queue with a chosen tick, so a test needs neither the
  // timer nor the clock to reach a time.
  void runAt(uint64_t nowMs) {
    onEngine([&] { engine._internal_performHousekeeping(nowMs); });
  }
  // The steps one run took, in order: "stats", "mic".
  std::vector<std::string> stepsOfRun(uint64_t nowMs) {
    log.clear();
    runAt(nowMs);
    std::vector<std::string> steps;
    for (const CapturingLogger::Line& line : log.lines()) {
      if (line.message.rfind(kStatsLine, 0) == 0) {
        steps.push_back("stats");
      } else if (line.message.rfind("checkOnDelayedAudioInputs stopping", 0) == 0) {
        // One such line is written for each microphone stopped, so the number of "mic" steps is
        // the number of devices.
        steps.push_back("mic");
      }
    }
    return steps;
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  AppAudioDeviceDouble::Scope device;
  ManualClock clock;
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
};

TEST_F(EngineHousekeepingTest, TheStatisticsLineReadsTheEngineQueue) {
  start([](EnginePolicy& policy) { policy.internals.logTaskQueueStatsIntervalMs = 1000; });
  runAt(100000);
  const std::vector<std::string> lines = log.find(ILogger::info, kStatsLine);
  ASSERT_EQ(lines.size(), 1u);
  // The counters differ from run to run, so only the shape is checked. regex_match has to cover
  // the whole line; the one captured group is opsExecuted.
  const std::regex format(
      "task queue depth=[0-9]+, maxDepth=[0-9]+, opsExecuted=([0-9]+), wakeups=[0-9]+, spuriousWakeups=[0-9]+, "
      "minExecMs=[0-9]+\\.[0-9]{6}, maxExecMs=[0-9]+\\.[0-9]{6}, avgExecMs=[0-9]+\\.[0-9]{6}");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines.front(), match, format)) << lines.front();
  EXPECT_GT(std::stoull(match[1].str()), 0u) << "the start sequence ran on the queue";
}

TEST_F(EngineHousekeepingTest, WithoutAStatisticsIntervalNoLineIsEverWritten) {
  start([](EnginePolicy& policy) { policy.internals.logTaskQueueStatsIntervalMs = 0; });
  for (uint64_t now = 100000; now < 200000; now += 25000) {
    runAt(now);
  }
  EXPECT_TRUE(log.find(ILogger::info, kStatsLine).empty());
}

// On the whole engine: the delayed microphones are the last duty of the run
// (on the housekeeper alone above).
TEST_F(EngineHousekeepingTest, MicrophonesDueTogetherAreStoppedInOneRunInListOrder) {
  start([](EnginePolicy& policy) { policy.internals.delayedMicrophoneClosureSecs = 15; });
  const std::string descriptor = AppAudioDeviceDouble::descriptor(1, 16000, 2);
  const int16_t first = engine.audioDeviceRegister(descriptor.c_str(), &AppAudioDeviceDouble::control);
  const int16_t second = engine.audioDeviceRegister(descriptor.c_str(), &AppAudioDeviceDouble::control);
  const uint32_t key = engine.getRtpPayloadManager()->keyOfCoderCode(RtpPayloadManager::TxCodec_t::ctG711ulaw);
  AudioFakes::RecordingTarget target(key, 20);
  std::vector<AudioInput*> inputs;
  onEngine([&] {
    // Created in the reverse of their registration order, so that the stop order expected below
    // can come from the engine's list and not from the registration.
    for (const int16_t id : {second, first}) {  // listed second, then first
      AudioInput* input = engine.createAudioInput(id);
      ASSERT_NE(input, nullptr);
      ASSERT_TRUE(engine.subscribeToAudioInput(input, &target));
      // Removing the last target starts the delay of 15 seconds; the device keeps running until a
      // housekeeping run finds it due.
      engine.unsubscribeFromAudioInput(input, &target);
      inputs.push_back(input);
    }
  });
  // The manual clock has not moved since the inputs lost their target, so its time is still the
  // start of the delay.
  const uint64_t due = static_cast<uint64_t>(clock.nowMs()) + 15000;
  const std::vector<std::string> early = stepsOfRun(due - 1);
  EXPECT_EQ(std::count(early.begin(), early.end(), "mic"), 0);
  // Neither the unsubscription nor the run at 14999 ms reached the device.
  EXPECT_EQ(device->count(HALVEX_AUDIO_DEVICE_CTL_STOP), 0u);

  const std::vector<std::string> steps = stepsOfRun(due);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "mic"), 2) << "both in the same run";
  EXPECT_EQ(steps.back(), "mic") << "the last duty of the run";
  std::vector<int16_t> stopped;
  for (const AppAudioDeviceDouble::Call& call : device->calls()) {
    if (call.op == HALVEX_AUDIO_DEVICE_CTL_STOP) {
      stopped.push_back(call.deviceId);
    }
  }
  EXPECT_EQ(stopped, (std::vector<int16_t>{second, first}));
  // The inputs were created on the engine's queue and are destroyed there too, while the local
  // target still exists.
  onEngine([&] {
    for (AudioInput* input : inputs) {
      engine.destroyAudioInput(input);
    }
  });
}

// On the whole engine: the housekeeper reads the engine's clock and stops with it.
TEST_F(EngineHousekeepingTest, TheNextRunIsPlannedFromTheLastAndAStoppedHousekeeperDoesNothing) {
  start([](EnginePolicy& policy) { policy.internals.housekeeperIntervalMs = 3600000; });
  const uint64_t now = static_cast<uint64_t>(clock.nowMs());
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 3600000) << "before the first run: from now";
  clock.advanceNanos(7000LL * 1000000);
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 7000 + 3600000);

  engine.performHousekeeping();  // as the timer does: the task reads the engine's clock
  // An empty task that waits its turn: once it returns, the housekeeping posted before it has run.
  onEngine([] {});
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 7000 + 3600000);
  clock.advanceNanos(1000LL * 1000000);
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 7000 + 3600000) << "from the last run";

  engine.stop();
  EXPECT_FALSE(engine.isHouseKeeperRunning());
  log.clear();
  // Called directly on the test's thread, because the stopped queue would drop a submitted task
  // and the housekeeper's own check would go untested.
  engine._internal_performHousekeeping(now + 500000);  // a task that arrives after the stop
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 7000 + 3600000);
}

}  // namespace
