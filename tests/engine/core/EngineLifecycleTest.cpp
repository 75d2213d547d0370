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
#include "engine/core/IEngineLifecycleObserver.h"
#include "support/TestPolicy.h"

namespace {

// Limit for waiting on a log line written by the queue's thread; the wait ends as soon as the line
// is there.
constexpr std::chrono::milliseconds kGenerous{30000};

// A plain engine whose lifecycle steps are recorded as "step@task", the task
// being the one that "engineMainQ" runs at that moment, through the engine's
// lifecycle observer; so is the engine-stopped hook.
class RecordedEngine : public IEngineLifecycleObserver {
 public:
  // The stopped hook is a plain function without a context argument, so it finds the recorder
  // through s_current. One recorder can be in use at a time.
  RecordedEngine() {
    s_current = this;
    engine.setLifecycleObserver(this);
    engine.setEngineStoppedHook(&RecordedEngine::onStopped);
  }
  // The body runs before the members are destroyed, so a stopped hook called while the engine goes
  // down finds null and records nothing.
  ~RecordedEngine() override { s_current = nullptr; }

  // Initialises, then sets the fixture's policy with audio off and no
  // watchdog (a test that holds the queue must not look like a hang), as
  // the test changes it.
  bool initialize(const std::function<void(ConfigurationObjects::EnginePolicy&)>& change = {}) {
    if (!engine.performInitialization()) {
      return false;
    }
    ConfigurationObjects::EnginePolicy policy = fixture.document();
    policy.audio.enabled = false;
    policy.internals.watchdog.enabled = false;
    // Comes after the defaults, so a test can switch the watchdog back on.
    if (change) {
      change(policy);
    }
    return engine.setPolicy(policy.serialize(-1).c_str());
  }

  // Hands the steps over and empties the list, so each expectation covers what happened since the
  // previous call. The lock is needed because the steps are recorded on the queue's thread.
  std::vector<std::string> takeSteps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> steps;
    steps.swap(m_steps);
    return steps;
  }

  // Run as the discovery manager's creation begins (it may throw).
  std::function<void()> failDiscoveryCreation;

  void onLifecycleStep(const char* step) override {
    // Recorded before the failure is raised, so a step that throws still appears in the list.
    record(step);
    if (failDiscoveryCreation && std::string(step) == "createDiscoveryManager") {
      failDiscoveryCreation();
    }
  }

  TestPolicy::MinimalPolicy fixture;
  Engine engine;

 private:
  static void onStopped() {
    if (s_current != nullptr) {
      s_current->record("engineStoppedHook");
    }
  }

  void record(const char* step) {
    // The step is reported from within the running task, so the active name is that task's:
    // opening the database during the start gives "openDatabase@start".
    const std::string task = engine.getTaskExecutor()->getNameOfActiveLambda();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back(std::string(step) + "@" + task);
  }

  static RecordedEngine* s_current;
  std::mutex m_mutex;
  std::vector<std::string> m_steps;
};

RecordedEngine* RecordedEngine::s_current = nullptr;

// Names the expected steps the way record() does: inTask("stop", {"closeDatabase"}) gives
// {"closeDatabase@stop"}.
std::vector<std::string> inTask(const std::string& task, const std::vector<std::string>& steps) {
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    out.push_back(step + "@" + task);
  }
  return out;
}

// Joins the lists in the order given, since the order of the tasks is part of what is checked.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

const std::vector<std::string> kInitializeSteps =
    inTask("performInitialization", {"createRtpPayloadManager", "createDiscoveryManager"});
// The lists are compared as a whole, so a step added to the engine or moved there must be changed
// here at the same position.
const std::vector<std::string> kStartSteps =
    inTask("start", {"startTimerManager", "openDatabase", "startTimelineManager", "setupAndStartDiscovery",
                     "loadModules", "startHouseKeeper", "startWatchdog"});
// Leaving and deleting the groups are two tasks of their own, which run before the task "stop".
const std::vector<std::string> kGroupTasksOfStop =
    concat({inTask("leaveAllGroups", {"leaveEveryGroup"}), inTask("deleteAllGroups", {"deleteEveryGroup"})});
// Without relay links, so without stopping any.
const std::vector<std::string> kInternalStopSteps =
    inTask("stop", {"stopTimerManager", "clearAllTimers", "stopHouseKeeper", "deleteAllBridgesWithNotification",
                    "deleteAllGroupsOnStop", "stopDiscovery", "stopTimelineManager", "stopAllDelayedAudioInputs",
                    "audioSystemShutdown", "closeDatabase", "releaseCachedAudio", "unloadModules"});
// The reverse of the creation: the discovery manager goes first and the payload manager after it.
const std::vector<std::string> kCleanupSteps =
    inTask("performCleanup",
           {"releaseDiscoveryManager", "warnIfAudioDevicesActive", "deleteRtpPayloadManager", "releaseApplicationDevices"});

// The tests hold their engine as a local variable, so it is destroyed before this logger.
class EngineLifecycleTest : public ::testing::Test {
 protected:
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
};

TEST_F(EngineLifecycleTest, FullLifecycleRunsEveryStepInOrderOnTheEngineQueue) {
  RecordedEngine rig;
  Engine& engine = rig.engine;
  ASSERT_TRUE(rig.initialize());
  EXPECT_EQ(rig.takeSteps(), kInitializeSteps);
  ASSERT_EQ(engine.getIdentity().nodeId.size(), 38u);
  std::string nodeIdText;
  ASSERT_TRUE(Utils::stringFromNodeId(&engine.getNodeId(), &nodeIdText));
  EXPECT_EQ(nodeIdText, engine.getIdentity().nodeId) << "the binary node id is the identity's";

  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(engine.isStarted());
  EXPECT_EQ(rig.takeSteps(), kStartSteps);
  EXPECT_TRUE(log.contains(ILogger::debug, "engine started"));

  engine.stop();
  EXPECT_FALSE(engine.isStarted());
  // The hook belongs to the task "stop" and comes after its last step.
  EXPECT_EQ(rig.takeSteps(), concat({kGroupTasksOfStop, kInternalStopSteps, inTask("stop", {"engineStoppedHook"})}));
  EXPECT_TRUE(log.contains(ILogger::debug, "engine stopped @ _internal_stop"));

  engine.performCleanup();
  EXPECT_EQ(rig.takeSteps(), kCleanupSteps) << "de-initialisation runs although the queue refuses work";
  // The cleanup goes through the stop again, which notices that the engine is already stopped and
  // reports no steps, so the list above holds the cleanup's own.
  EXPECT_TRUE(log.contains(ILogger::debug, "_internal_stop already stopped"));
  EXPECT_EQ(engine.getTaskExecutor(), nullptr);
}

TEST_F(EngineLifecycleTest, RestartRerunsTheWholeStartSequence) {
  RecordedEngine rig;
  Engine& engine = rig.engine;
  ASSERT_TRUE(rig.initialize());
  rig.takeSteps();
  // The second round shows that a stop reopens the way for a start: the queue that refused work
  // must accept it again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.start()) << "a started engine answers true at once";
    // The sequence appears once although start() was called twice.
    EXPECT_EQ(rig.takeSteps(), kStartSteps);
    engine.stop();
    EXPECT_EQ(rig.takeSteps(),
              concat({kGroupTasksOfStop, kInternalStopSteps, inTask("stop", {"engineStoppedHook"})}));
  }
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, StopOfAnEngineThatNeverStartedOnlyRunsTheGroupTasks) {
  RecordedEngine rig;
  Engine& engine = rig.engine;
  ASSERT_TRUE(engine.performInitialization());
  rig.takeSteps();
  engine.stop();
  EXPECT_EQ(rig.takeSteps(), kGroupTasksOfStop) << "no stop sequence and no stopped report";
  // Even without a start the stop closes the queue to new work.
  EXPECT_FALSE(engine.getTaskExecutor()->isAcceptingWork());
  engine.performCleanup();
  EXPECT_EQ(rig.takeSteps(), kCleanupSteps);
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

  RecordedEngine rig;
  Engine& engine = rig.engine;
  ASSERT_TRUE(rig.initialize());
  engine.setEngineNotificationSubscriber(&subscriber);
  ASSERT_TRUE(engine.start());
  // A null detail reaches the subscriber as an empty string, which is the single entry expected at
  // the end. It is posted before the stop and so still delivered.
  engine.onEngineAudioDevicesRefreshed(nullptr);
  engine.stop();
  rig.takeSteps();

  // Atomic because a task that did run would set it from the queue's thread.
  std::atomic<bool> lateTaskRan{false};
  TaskExecutor* queue = engine.getTaskExecutor();
  EXPECT_TRUE(queue->submit("late", [&] { lateTaskRan = true; })) << "dropped, yet reported as accepted";
  // The waiting form must return as well: nothing will run the dropped task, so waiting for it
  // would block for good.
  EXPECT_TRUE(queue->submitAndWait("lateAndWait", [&] { lateTaskRan = true; }));
  engine.leaveAllGroups();
  engine.deleteAllGroups();
  engine.onEngineAudioDevicesRefreshed("{\"late\":true}");

  engine.performCleanup();
  EXPECT_FALSE(lateTaskRan);
  EXPECT_EQ(rig.takeSteps(), kCleanupSteps) << "no group task ran after the stop";
  EXPECT_EQ(subscriber.details, std::vector<std::string>{""}) << "only the refresh posted while started arrives";
}

TEST_F(EngineLifecycleTest, CallsAfterCleanupFindNoQueueAndDoNothing) {
  RecordedEngine rig;
  Engine& engine = rig.engine;
  ASSERT_TRUE(engine.performInitialization());
  engine.performCleanup();
  // Drops the steps of the initialisation and the cleanup, so that the check below sees just what
  // the late calls cause.
  rig.takeSteps();
  EXPECT_FALSE(engine.start());
  EXPECT_FALSE(engine.isStarted());
  engine.stop();
  engine.setMissionId("late");
  engine.onEngineAudioDevicesRefreshed("{}");
  engine.performCleanup();
  EXPECT_TRUE(rig.takeSteps().empty());
  EXPECT_TRUE(engine.getMissionId().empty());
}

TEST_F(EngineLifecycleTest, ExceptionDuringInitialisationReachesTheCaller) {
  RecordedEngine rig;
  Engine& engine = rig.engine;
  // Thrown on the queue's thread, within the task "performInitialization", and expected on the
  // thread that called it.
  rig.failDiscoveryCreation = [] { throw std::runtime_error("no discovery"); };
  EXPECT_THROW(engine.performInitialization(), std::runtime_error);
  // The payload manager exists by now but the discovery manager does not, so the cleanup has to
  // cope with a half-finished initialisation.
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, SystemFlagsComeFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    uint64_t flags;
    bool logged;
  };
  // An empty value counts as unset. The last value is 2^64 - 1, the largest the flags can hold, so
  // the text must be read as an unsigned 64-bit number.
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
    // A new engine for each case, made and initialised after the variable was set.
    Engine engine;
    ASSERT_TRUE(engine.performInitialization());
    EXPECT_EQ(engine.getSystemFlags(), c.flags);
    const std::string line = "HALVEX_SYS_FLAGS_0 set to " + std::to_string(c.flags);
    EXPECT_EQ(log.contains(ILogger::info, line), c.logged);
    // The bare name is searched too: for an unset variable the line above rules out just "set to
    // 0", this one any line about the flags.
    EXPECT_EQ(log.contains(ILogger::info, "HALVEX_SYS_FLAGS_0"), c.logged);
    engine.performCleanup();
  }
  // The environment belongs to the process, so a value left here would reach the engines of later
  // tests.
  unsetenv(Engine::kSysFlagsVariable);
}

// Linux lists each thread of the process under /proc/self/task, with its name in "comm". The
// kernel keeps at most 15 characters, so a longer name would not be found; "engineMainQ-WD" has
// 14.
bool threadNamed(const std::string& name) {
  bool found = false;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string threadName;
      // A thread can end between the listing and the opening of its file; the entry is then passed
      // over.
      if (comm && std::getline(comm, threadName) && threadName == name) {
        found = true;
      }
    }
    closedir(dir);
  }
  return found;
}

TEST_F(EngineLifecycleTest, WatchdogRunsWhileStartedWhenThePolicyEnablesIt) {
  RecordedEngine rig;
  Engine& engine = rig.engine;
  ASSERT_TRUE(rig.initialize([](ConfigurationObjects::EnginePolicy& policy) {
    policy.internals.watchdog.enabled = true;
    // A slow machine must not abort the whole test program.
    policy.internals.watchdog.abortOnHang = false;
  }));
  ASSERT_TRUE(engine.start());
  // The thread names itself once it runs.
  EXPECT_TRUE(waitUntil([] { return threadNamed("engineMainQ-WD"); }));
  EXPECT_FALSE(log.contains(ILogger::error, "watchdog has been disabled by policy"));
  engine.stop();
  // Checked without waiting, so the thread has to be gone by the time stop() returns.
  EXPECT_FALSE(threadNamed("engineMainQ-WD")) << "the stop ends the watchdog";
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, TimerThreadRunsFromStartToStop) {
  RecordedEngine rig;
  Engine& engine = rig.engine;
  ASSERT_TRUE(rig.initialize());
  // The initialisation alone does not start the thread, so the one found below comes from the
  // start.
  EXPECT_FALSE(threadNamed("timerManager"));
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(waitUntil([] { return threadNamed("timerManager"); }));
  engine.stop();
  EXPECT_FALSE(threadNamed("timerManager"));
  engine.performCleanup();
}

TEST_F(EngineLifecycleTest, WatchdogDisabledByPolicyStillReportsSlowTasks) {
  RecordedEngine rig;
  Engine& engine = rig.engine;
  // The watchdog stays off, as initialize() sets it; the task below sleeps 150 ms against this
  // threshold of 100.
  ASSERT_TRUE(rig.initialize(
      [](ConfigurationObjects::EnginePolicy& policy) { policy.internals.watchdog.slowExecutionThresholdMs = 100; }));
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(log.contains(ILogger::error, "watchdog has been disabled by policy"));
  EXPECT_FALSE(threadNamed("engineMainQ-WD"));
  // The task's own run time is what is measured here.
  engine.getTaskExecutor()->submit("slowTask", [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  // The submission returns before the task has run, so the warning has to be waited for.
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
    // The details are written on the queue's thread and read by the test.
    std::mutex mutex;
    std::vector<std::string> details;
  } subscriber;

  RecordedEngine rig;
  Engine& engine = rig.engine;
  ASSERT_TRUE(engine.performInitialization());
  // Holds the queue's thread inside a task, so that the three calls below line up behind it and
  // their order can be checked.
  TaskGate gate;
  engine.getTaskExecutor()->submit("gate", gate.task());
  ASSERT_TRUE(gate.waitUntilEntered());
  // Runs ahead of the setter queued after it and so reaches nobody, which is why "before" is
  // missing from the result.
  engine.onEngineAudioDevicesRefreshed("{\"before\":1}");  // no subscriber yet when it runs
  engine.setEngineNotificationSubscriber(&subscriber);
  engine.onEngineAudioDevicesRefreshed("{\"after\":2}");
  EXPECT_TRUE(subscriber.details.empty()) << "nothing is delivered on the caller's thread";
  gate.open();
  // Returns once the tasks queued before it are done, so the details can be read without the lock.
  engine.getTaskExecutor()->submitAndWait("drain", [] {});
  EXPECT_EQ(subscriber.details, std::vector<std::string>{"{\"after\":2}"});
  engine.performCleanup();
}

}  // namespace
