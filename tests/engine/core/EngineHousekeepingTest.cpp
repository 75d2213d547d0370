// The engine's periodic housekeeping, its body driven at fixed times: the
// rate limits of the queue statistics, the time line, discovery and the
// relay links' round trips, the order of the steps, delayed microphones,
// and what a stopped housekeeper does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/audio/AudioInput.h"
#include "engine/core/Engine.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "platform/linux/PlatformAudio.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "support/AppAudioDeviceDouble.h"
#include "support/AudioFakes.h"
#include "support/CapturingLogger.h"
#include "support/TestPolicy.h"

namespace {

using ConfigurationObjects::EnginePolicy;

constexpr std::chrono::milliseconds kGenerous{10000};
constexpr const char* kStatsLine = "task queue depth=";

// Records the steps of subsystems the engine does not hold yet, as lines of
// the test's logger, so they line up with the engine's own lines.
class HousekeepingEngine : public Engine {
 public:
  using Engine::_internal_performHousekeeping;
  using Engine::isHouseKeeperRunning;

  bool housekeepTimeline() override {
    g_logger->d("step", "timeline");
    return true;
  }
  bool housekeepDiscovery() override {
    g_logger->d("step", "discovery");
    return true;
  }
  void housekeepRelayLinks(uint64_t nowMs, bool roundtripDue) override {
    g_logger->d("step", "relay links at %llu%s", static_cast<unsigned long long>(nowMs),
                roundtripDue ? " with round trips" : "");
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_relayRuns;
    m_ran.notify_all();
  }
  bool waitForRun() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_ran.wait_for(lock, kGenerous, [this] { return m_relayRuns > 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ran;
  int m_relayRuns = 0;
};

class EngineHousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paSetBackend(paBackendVirtual);
    PaVirtual::reset();
    engine.setClock(clock);
    ASSERT_TRUE(engine.performInitialization());
  }
  void TearDown() override { engine.performCleanup(); }

  // Started with a housekeeper whose own timer never fires during a test.
  void start(const std::function<void(EnginePolicy&)>& change = nullptr) {
    EnginePolicy policy = fixture.document();
    policy.internals.housekeeperIntervalMs = 3600000;
    policy.internals.watchdog.enabled = false;
    if (change) {
      change(policy);
    }
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    ASSERT_TRUE(engine.start());
  }
  void onEngine(const std::function<void()>& task) {
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", task));
  }
  void runAt(uint64_t nowMs) {
    onEngine([&] { engine._internal_performHousekeeping(nowMs); });
  }
  // The steps one run took, in order: "stats", the subsystem steps, "mic".
  std::vector<std::string> stepsOfRun(uint64_t nowMs) {
    log.clear();
    runAt(nowMs);
    std::vector<std::string> steps;
    for (const CapturingLogger::Line& line : log.lines()) {
      if (line.message.rfind(kStatsLine, 0) == 0) {
        steps.push_back("stats");
      } else if (line.tag == "step") {
        steps.push_back(line.message);
      } else if (line.message.rfind("checkOnDelayedAudioInputs stopping", 0) == 0) {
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
  HousekeepingEngine engine;
};

TEST_F(EngineHousekeepingTest, EachDutyRunsAtItsOwnRateInTheHousekeepingOrder) {
  start([](EnginePolicy& policy) {
    policy.internals.logTaskQueueStatsIntervalMs = 10000;
    policy.networking.nexpostRtTestIntervalMs = 60000;
  });
  const uint64_t t0 = 100000;
  struct Run {
    uint64_t offsetMs;
    std::vector<std::string> steps;
  };
  const std::string relay = "relay links at ";
  const auto links = [&](uint64_t offset, bool roundtrips) {
    return relay + std::to_string(t0 + offset) + (roundtrips ? " with round trips" : "");
  };
  const Run runs[] = {
      {0, {"stats", "timeline", "discovery", links(0, true)}},
      {4999, {links(4999, false)}},
      {5000, {"timeline", links(5000, false)}},
      {9999, {links(9999, false)}},
      {10000, {"timeline", "discovery", links(10000, false)}},  // statistics: not more than 10000 yet
      {10001, {"stats", links(10001, false)}},
      {20001, {"timeline", "discovery", links(20001, false)}},
      {59999, {"stats", "timeline", "discovery", links(59999, false)}},
      {60000, {links(60000, true)}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.offsetMs);
    EXPECT_EQ(stepsOfRun(t0 + run.offsetMs), run.steps);
  }
}

TEST_F(EngineHousekeepingTest, TheStatisticsLineReadsTheEngineQueue) {
  start([](EnginePolicy& policy) { policy.internals.logTaskQueueStatsIntervalMs = 1000; });
  runAt(100000);
  const std::vector<std::string> lines = log.find(ILogger::info, kStatsLine);
  ASSERT_EQ(lines.size(), 1u);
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

TEST_F(EngineHousekeepingTest, MicrophonesDueTogetherAreStoppedInOneRunInListOrder) {
  start([](EnginePolicy& policy) { policy.internals.delayedMicrophoneClosureSecs = 15; });
  const std::string descriptor = AppAudioDeviceDouble::descriptor(1, 16000, 2);
  const int16_t first = engine.audioDeviceRegister(descriptor.c_str(), &AppAudioDeviceDouble::control);
  const int16_t second = engine.audioDeviceRegister(descriptor.c_str(), &AppAudioDeviceDouble::control);
  const uint32_t key = engine.getRtpPayloadManager()->keyOfCoderCode(RtpPayloadManager::TxCodec_t::ctG711ulaw);
  AudioFakes::RecordingTarget target(key, 20);
  std::vector<AudioInput*> inputs;
  onEngine([&] {
    for (const int16_t id : {second, first}) {  // listed second, then first
      AudioInput* input = engine.createAudioInput(id);
      ASSERT_NE(input, nullptr);
      ASSERT_TRUE(engine.subscribeToAudioInput(input, &target));
      engine.unsubscribeFromAudioInput(input, &target);
      inputs.push_back(input);
    }
  });
  const uint64_t due = static_cast<uint64_t>(clock.nowMs()) + 15000;
  const std::vector<std::string> early = stepsOfRun(due - 1);
  EXPECT_EQ(std::count(early.begin(), early.end(), "mic"), 0);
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
  onEngine([&] {
    for (AudioInput* input : inputs) {
      engine.destroyAudioInput(input);
    }
  });
}

TEST_F(EngineHousekeepingTest, TheNextRunIsPlannedFromTheLastAndAStoppedHousekeeperDoesNothing) {
  start([](EnginePolicy& policy) { policy.internals.housekeeperIntervalMs = 3600000; });
  const uint64_t now = static_cast<uint64_t>(clock.nowMs());
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 3600000) << "before the first run: from now";
  clock.advanceNanos(7000LL * 1000000);
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 7000 + 3600000);

  engine.performHousekeeping();  // as the timer does: the task reads the clock
  ASSERT_TRUE(engine.waitForRun());
  onEngine([] {});
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 7000 + 3600000);
  clock.advanceNanos(1000LL * 1000000);
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 7000 + 3600000) << "from the last run";

  engine.stop();
  EXPECT_FALSE(engine.isHouseKeeperRunning());
  log.clear();
  engine._internal_performHousekeeping(now + 500000);  // a task that arrives after the stop
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(engine.getNextHouseKeeperTs(), now + 7000 + 3600000);
}

TEST_F(EngineHousekeepingTest, TheHousekeepersTimerPostsTheTask) {
  engine.setClock(SystemClock::instance());
  start([](EnginePolicy& policy) { policy.internals.housekeeperIntervalMs = 100; });
  EXPECT_TRUE(engine.waitForRun()) << "within a generous time of its 100 ms period";
}

}  // namespace
