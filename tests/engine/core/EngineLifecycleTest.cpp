// The engine's lifecycle: which steps run, in which order, in which task of
// "engineMainQ", and what the queue does with work while the engine is stopped.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/CapturingLogger.h"
#include "support/TaskGate.h"
#include "engine/core/Engine.h"

namespace {

constexpr std::chrono::milliseconds kGenerous{30000};

// Records each lifecycle step as "step@task", the task being the one that
// "engineMainQ" runs at that moment.
class RecordingEngine : public Engine {
 public:
  RecordingEngine() {
    s_current = this;
    setEngineStoppedHook(&RecordingEngine::onStopped);
    // A test that holds the queue must not look like a hang.
    mutablePolicy().internals.watchdog.enabled = false;
  }
  ~RecordingEngine() override { s_current = nullptr; }

  std::vector<std::string> takeSteps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> steps;
    steps.swap(m_steps);
    return steps;
  }

  ConfigurationObjects::EnginePolicy& policy() { return mutablePolicy(); }
  std::function<void()> failDiscoveryCreation;

 protected:
#define HALVEX_RECORD_STEP(step) \
  void step() override {                     \
    record(#step);                           \
    Engine::step();                          \
  }
  HALVEX_RECORD_STEP(createRtpPayloadManager)
  HALVEX_RECORD_STEP(startTimerManager)
  HALVEX_RECORD_STEP(openDatabase)
  HALVEX_RECORD_STEP(startTimelineManager)
  HALVEX_RECORD_STEP(setupAndStartDiscovery)
  HALVEX_RECORD_STEP(startHouseKeeper)
  HALVEX_RECORD_STEP(leaveEveryGroup)
  HALVEX_RECORD_STEP(deleteEveryGroup)
  HALVEX_RECORD_STEP(stopTimerManager)
  HALVEX_RECORD_STEP(clearAllTimers)
  HALVEX_RECORD_STEP(stopHouseKeeper)
  HALVEX_RECORD_STEP(deleteAllBridgesWithNotification)
  HALVEX_RECORD_STEP(deleteAllGroupsOnStop)
  HALVEX_RECORD_STEP(stopDiscovery)
  HALVEX_RECORD_STEP(stopAndDeleteEachRelayLink)
  HALVEX_RECORD_STEP(stopTimelineManager)
  HALVEX_RECORD_STEP(stopAllDelayedAudioInputs)
  HALVEX_RECORD_STEP(audioSystemShutdown)
  HALVEX_RECORD_STEP(closeDatabase)
  HALVEX_RECORD_STEP(releaseCachedAudio)
  HALVEX_RECORD_STEP(unloadModules)
  HALVEX_RECORD_STEP(releaseDiscoveryManager)
  HALVEX_RECORD_STEP(warnIfAudioDevicesActive)
  HALVEX_RECORD_STEP(deleteRtpPayloadManager)
  HALVEX_RECORD_STEP(releaseApplicationDevices)
#undef HALVEX_RECORD_STEP

  void createDiscoveryManager() override {
    record("createDiscoveryManager");
    if (failDiscoveryCreation) {
      failDiscoveryCreation();
    }
  }
  bool loadModules() override {
    record("loadModules");
    return Engine::loadModules();
  }
  void startWatchdog() override {
    record("startWatchdog");
    Engine::startWatchdog();
  }

 private:
  static void onStopped() {
    if (s_current != nullptr) {
      s_current->record("engineStoppedHook");
    }
  }

  void record(const char* step) {
    const std::string task = getTaskExecutor()->getNameOfActiveLambda();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(std::string(step) + "@" + task);
  }

  static RecordingEngine* s_current;
  std::mutex m_mutex;
  std::vector<std::string> m_steps;
};

RecordingEngine* RecordingEngine::s_current = nullptr;

std::vector<std::string> inTask(const std::string& task, const std::vector<std::string>& steps) {
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    out.push_back(step + "@" + task);
  }
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

const std::vector<std::string> kInitializeSteps =
    inTask("performInitialization", {"createRtpPayloadManager", "createDiscoveryManager"});
const std::vector<std::string> kStartSteps =
    inTask("start", {"startTimerManager", "openDatabase", "startTimelineManager", "setupAndStartDiscovery",
                     "loadModules", "startHouseKeeper", "startWatchdog"});
const std::vector<std::string> kGroupTasksOfStop =
    concat({inTask("leaveAllGroups", {"leaveEveryGroup"}), inTask("deleteAllGroups", {"deleteEveryGroup"})});
// Without relay links, so without stopping any.
const std::vector<std::string> kInternalStopSteps =
    inTask("stop", {"stopTimerManager", "clearAllTimers", "stopHouseKeeper", "deleteAllBridgesWithNotification",
                    "deleteAllGroupsOnStop", "stopDiscovery", "stopTimelineManager", "stopAllDelayedAudioInputs",
                    "audioSystemShutdown", "closeDatabase", "releaseCachedAudio", "unloadModules"});
const std::vector<std::string> kCleanupSteps =
    inTask("performCleanup",
           {"releaseDiscoveryManager", "warnIfAudioDevicesActive", "deleteRtpPayloadManager", "releaseApplicationDevices"});

class EngineLifecycleTest : public ::testing::Test {
 protected:
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
};

TEST_F(EngineLifecycleTest, FullLifecycleRunsEveryStepInOrderOnTheEngineQueue) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  EXPECT_EQ(engine.takeSteps(), kInitializeSteps);
  ASSERT_EQ(engine.getIdentity().nodeId.size(), 38u);
  std::string nodeIdText;
  ASSERT_TRUE(Utils::stringFromNodeId(&engine.getNodeId(), &nodeIdText));
  EXPECT_EQ(nodeIdText, engine.getIdentity().nodeId) << "the binary node id is the identity's";

  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(engine.isStarted());
  EXPECT_EQ(engine.takeSteps(), kStartSteps);
  EXPECT_TRUE(log.contains(ILogger::debug, "engine started"));

  engine.stop();
  EXPECT_FALSE(engine.isStarted());
  EXPECT_EQ(engine.takeSteps(), concat({kGroupTasksOfStop, kInternalStopSteps, inTask("stop", {"engineStoppedHook"})}));
  EXPECT_TRUE(log.contains(ILogger::debug, "engine stopped @ _internal_stop"));

  engine.performCleanup();
  EXPECT_EQ(engine.takeSteps(), kCleanupSteps) << "de-initialisation runs although the queue refuses work";
  EXPECT_TRUE(log.contains(ILogger::debug, "_internal_stop already stopped"));
  EXPECT_EQ(engine.getTaskExecutor(), nullptr);
}

TEST_F(EngineLifecycleTest, RestartRerunsTheWholeStartSequence) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  engine.takeSteps();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.start()) << "a started engine answers true at once";
    EXPECT_EQ(engine.takeSteps(), kStartSteps);
    engine.stop();
    EXPECT_EQ(engine.takeSteps(),
              concat({kGroupTasksOfStop, kInternalStopSteps, inTask("stop", {"engineStoppedHook"})}));
  }
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, StopOfAnEngineThatNeverStartedOnlyRunsTheGroupTasks) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  engine.takeSteps();
  engine.stop();
  EXPECT_EQ(engine.takeSteps(), kGroupTasksOfStop) << "no stop sequence and no stopped report";
  EXPECT_FALSE(engine.getTaskExecutor()->isAcceptingWork());
  engine.performCleanup();
  EXPECT_EQ(engine.takeSteps(), kCleanupSteps);
}

// While stopped the queue drops work and tells the submitter it was accepted;
// the de-initialisation still runs, after everything that was really queued.
TEST_F(EngineLifecycleTest, WorkAfterTheStopIsDroppedButCleanupRuns) {
  struct Subscriber : IEngineNotifications {
    void onEngineStarted(const char*) override {}
    void onEngineStopped(const char*) override {}
    void onEngineAudioDevicesRefreshed(const char* detail) override { details.push_back(detail); }
    std::vector<std::string> details;
  } subscriber;

  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  engine.setEngineNotificationSubscriber(&subscriber);
  ASSERT_TRUE(engine.start());
  engine.onEngineAudioDevicesRefreshed(nullptr);
  engine.stop();
  engine.takeSteps();

  std::atomic<bool> lateTaskRan{false};
  TaskExecutor* queue = engine.getTaskExecutor();
  EXPECT_TRUE(queue->submit("late", [&] { lateTaskRan = true; })) << "dropped, yet reported as accepted";
  EXPECT_TRUE(queue->submitAndWait("lateAndWait", [&] { lateTaskRan = true; }));
  engine.leaveAllGroups();
  engine.deleteAllGroups();
  engine.onEngineAudioDevicesRefreshed("{\"late\":true}");

  engine.performCleanup();
  EXPECT_FALSE(lateTaskRan);
  EXPECT_EQ(engine.takeSteps(), kCleanupSteps) << "no group task ran after the stop";
  EXPECT_EQ(subscriber.details, std::vector<std::string>{""}) << "only the refresh posted while started arrives";
}

TEST_F(EngineLifecycleTest, CallsAfterCleanupFindNoQueueAndDoNothing) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  engine.performCleanup();
  engine.takeSteps();
  EXPECT_FALSE(engine.start());
  EXPECT_FALSE(engine.isStarted());
  engine.stop();
  engine.setMissionId("late");
  engine.onEngineAudioDevicesRefreshed("{}");
  engine.performCleanup();
  EXPECT_TRUE(engine.takeSteps().empty());
  EXPECT_TRUE(engine.getMissionId().empty());
}

TEST_F(EngineLifecycleTest, ExceptionDuringInitialisationReachesTheCaller) {
  RecordingEngine engine;
  engine.failDiscoveryCreation = [] { throw std::runtime_error("no discovery"); };
  EXPECT_THROW(engine.performInitialization(), std::runtime_error);
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, SystemFlagsComeFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    uint64_t flags;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, 0, false},
      {"", 0, false},
      {"5", 5, true},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv(Engine::kSysFlagsVariable, c.value, 1);
    } else {
      unsetenv(Engine::kSysFlagsVariable);
    }
    log.clear();
    Engine engine;
    ASSERT_TRUE(engine.performInitialization());
    EXPECT_EQ(engine.getSystemFlags(), c.flags);
    const std::string line = "HALVEX_SYS_FLAGS_0 set to " + std::to_string(c.flags);
    EXPECT_EQ(log.contains(ILogger::info, line), c.logged);
    EXPECT_EQ(log.contains(ILogger::info, "HALVEX_SYS_FLAGS_0"), c.logged);
    engine.performCleanup();
  }
  unsetenv(Engine::kSysFlagsVariable);
}

bool threadNamed(const std::string& name) {
  bool found = false;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string threadName;
      if (comm && std::getline(comm, threadName) && threadName == name) {
        found = true;
      }
    }
    closedir(dir);
  }
  return found;
}

TEST_F(EngineLifecycleTest, WatchdogRunsWhileStartedWhenThePolicyEnablesIt) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  auto& watchdog = engine.policy().internals.watchdog;
  watchdog.enabled = true;
  watchdog.abortOnHang = false;
  ASSERT_TRUE(engine.start());
  // The thread names itself once it runs.
  EXPECT_TRUE(waitUntil([] { return threadNamed("engineMainQ-WD"); }));
  EXPECT_FALSE(log.contains(ILogger::error, "watchdog has been disabled by policy"));
  engine.stop();
  EXPECT_FALSE(threadNamed("engineMainQ-WD")) << "the stop ends the watchdog";
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, TimerThreadRunsFromStartToStop) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  EXPECT_FALSE(threadNamed("timerManager"));
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(waitUntil([] { return threadNamed("timerManager"); }));
  engine.stop();
  EXPECT_FALSE(threadNamed("timerManager"));
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, WatchdogDisabledByPolicyStillReportsSlowTasks) {
  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  engine.policy().internals.watchdog.slowExecutionThresholdMs = 100;
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(log.contains(ILogger::error, "watchdog has been disabled by policy"));
  EXPECT_FALSE(threadNamed("engineMainQ-WD"));
  // The task's own run time is what is measured here.
  engine.getTaskExecutor()->submit("slowTask", [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  EXPECT_TRUE(log.waitFor(ILogger::warning, "execution of 'slowTask'", kGenerous));
  engine.stop();
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, SubscriberSettersAndRefreshAreTasksOfTheEngineQueue) {
  struct Subscriber : IEngineNotifications {
    void onEngineStarted(const char*) override {}
    void onEngineStopped(const char*) override {}
    void onEngineAudioDevicesRefreshed(const char* detail) override {
      std::lock_guard<std::mutex> lock(mutex);
      details.push_back(detail);
    }
    std::mutex mutex;
    std::vector<std::string> details;
  } subscriber;

  RecordingEngine engine;
  ASSERT_TRUE(engine.performInitialization());
  TaskGate gate;
  engine.getTaskExecutor()->submit("gate", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  engine.onEngineAudioDevicesRefreshed("{\"before\":1}");  // no subscriber yet when it runs
  engine.setEngineNotificationSubscriber(&subscriber);
  engine.onEngineAudioDevicesRefreshed("{\"after\":2}");
  EXPECT_TRUE(subscriber.details.empty()) << "nothing is delivered on the caller's thread";
  gate.open();
  engine.getTaskExecutor()->submitAndWait("drain", [] {});
  EXPECT_EQ(subscriber.details, std::vector<std::string>{"{\"after\":2}"});
  engine.performCleanup();
}

}  // namespace
