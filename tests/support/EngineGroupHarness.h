// A started engine on "lo" with a recording group subscriber, for tests that
// drive groups through the engine's own operations:
//
//   EngineGroupHarness h;                       // started, audio off
//   h.engine.createGroup(GroupFixtures::audioGroup("G1", address, port).c_str());
//   h.settle();                                 // the tasks and what they re-posted ran
//   EXPECT_EQ(h.recorder.names(), ...);
//
// settle() waits for chains of tasks on "engineMainQ" (a task, what it
// posts, what that posts); reports made on socket threads are waited for
// with recorder.waitFor.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/core/Engine.h"
#include "support/CapturingLogger.h"
#include "support/FakeGroupEngine.h"
#include "support/TestPolicy.h"

class EngineGroupHarness {
 public:
  explicit EngineGroupHarness(bool withSubscriber = true) {
    EXPECT_TRUE(engine.performInitialization());
    ConfigurationObjects::EnginePolicy policy = fixture.document();
    policy.audio.enabled = false;
    policy.internals.watchdog.enabled = false;
    policy.internals.housekeeperIntervalMs = 3600000;
    EXPECT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    if (withSubscriber) {
      engine.setGroupNotificationSubscriber(&recorder);
    }
    EXPECT_TRUE(engine.start());
  }
  ~EngineGroupHarness() {
    engine.stop();
    engine.performCleanup();
  }
  EngineGroupHarness(const EngineGroupHarness&) = delete;
  EngineGroupHarness& operator=(const EngineGroupHarness&) = delete;

  // Runs on "engineMainQ" and waits; false once the engine refuses work.
  bool onEngine(const std::function<void()>& work) {
    return engine.getTaskExecutor()->submitAndWait("test", work);
  }
  // Every task queued so far, and the tasks those post in turn, have run.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      onEngine([] {});
    }
  }
  // Where the groups report: the engine's re-posting, callable from any thread.
  IGroupNotifications& reports() { return *engine.getGroupNotifications(); }
  Group* group(const std::string& id) {
    Group* found = nullptr;
    onEngine([&] { found = engine.getGroup(id); });
    return found;
  }
  size_t groupCount() {
    size_t count = 0;
    onEngine([&] { count = engine.getGroupCount(); });
    return count;
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
  GroupEventRecorder recorder;
  Engine engine;
};
