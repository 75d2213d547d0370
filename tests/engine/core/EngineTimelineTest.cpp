// The engine's time-line manager across start and stop, and the time-line
// requests through a started engine with real groups on loopback: the
// answers for unknown groups, groups with and without a time line, a report
// raced by its group's deletion, and the byte arrays on every path (LSan).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/core/Engine.h"
#include "shared/timeline/TimelineManager.h"
#include "support/CapturingLogger.h"
#include "support/EngineGroupHarness.h"
#include "support/GroupFixtures.h"
#include "support/TestPolicy.h"
#include "../../shared/net/UdpTestDoubles.h"

namespace {

using ConfigurationObjects::EnginePolicy;
using nlohmann::json;

// Copies the text without its terminating NUL, so "hello" gives exactly 5 bytes, the size the
// callers pass beside it. The pointer owns the array and is moved into the request.
std::unique_ptr<uint8_t[]> bytesOf(const char* text) {
  const size_t size = std::strlen(text);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  std::memcpy(bytes.get(), text, size);
  return bytes;
}

// ---- the manager across start and stop ---------------------------------------

class EngineTimelineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.performInitialization()); }
  // Tests that stopped the engine themselves come through here too, so a second stop must do no
  // harm.
  void TearDown() override {
    engine.stop();
    engine.performCleanup();
  }
  // Works on its own copy of the fixture's document, so a change made for one case does not carry
  // over to the next. The change runs after the fixed settings and could override them. An ASSERT
  // that fails in here returns from this helper only; the test body goes on with the failure
  // recorded.
  void startWith(const std::function<void(EnginePolicy&)>& change) {
    EnginePolicy policy = fixture.document();
    policy.audio.enabled = false;
    policy.internals.watchdog.enabled = false;
    // One hour, far longer than a test runs.
    policy.internals.housekeeperIntervalMs = 3600000;
    change(policy);
    ASSERT_TRUE(engine.setPolicy(policy.serialize(-1).c_str()));
    ASSERT_TRUE(engine.start());
  }
  // Reads the pointer in a task on the engine's own queue and waits for it, so the read is ordered
  // with the other tasks, and the captured local outlives the task. A task that did not run would
  // leave null, which looks the same as no manager.
  TimelineManager* manager() {
    TimelineManager* found = nullptr;
    engine.getTaskExecutor()->submitAndWait("test", [&] { found = engine.getTimelineManager(); });
    return found;
  }

  // The order of the members matters: the engine is declared last and so destroyed first, while
  // the logger and its capture still exist.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
  Engine engine;
};

TEST_F(EngineTimelineManagerTest, StartMakesAManagerOnlyWhenTimelinesAreOnAndTheRootIsAcceptable) {
  struct Case {
    const char* name;
    std::function<void(EnginePolicy&)> change;
    bool managerExpected;
    ILogger::Level level;
    const char* line;
  };
  const Case cases[] = {
      {"default policy", [](EnginePolicy&) {}, true, ILogger::info, "timeline manager configured for"},
      {"time lines off", [](EnginePolicy& p) { p.timelines.enabled = false; }, false, ILogger::info,
       "timeline recording has been disabled"},
      {"the file system's root", [](EnginePolicy& p) { p.timelines.storageRoot = "/"; }, false, ILogger::error,
       "refusing timeline storage root '/'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by an earlier case could satisfy the check of a later one.
    log.clear();
    startWith(c.change);
    TimelineManager* const found = manager();
    EXPECT_EQ(found != nullptr, c.managerExpected);
    if (found != nullptr) {
      EXPECT_TRUE(found->isStarted());
    }
    EXPECT_TRUE(log.contains(c.level, c.line));
    // The engine runs either way: a group can still be created.
    EXPECT_TRUE(engine.isStarted());
    engine.stop();
  }
}

TEST_F(EngineTimelineManagerTest, StopDeletesTheManagerAndARestartMakesANewOne) {
  startWith([](EnginePolicy&) {});
  // Shows that there was a manager, so that the null after the stop means something.
  ASSERT_NE(manager(), nullptr);
  engine.stop();
  // Asked directly and not through manager(), whose null would prove nothing if the stopped queue
  // ran no task.
  EXPECT_EQ(engine.getTimelineManager(), nullptr);
  // No policy is set again: the restart uses the one given before the first start.
  ASSERT_TRUE(engine.start());
  // The address is not compared with the first manager's, since the allocator may hand out the
  // same one again.
  TimelineManager* const second = manager();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->isStarted());
}

// ---- requests -------------------------------------------------------------------

class EngineTimelineRequestsTest : public ::testing::Test {
 protected:
  // A group on its own multicast address; its document's time line on or off.
  void create(const std::string& id, bool timeline) {
    // The length of the id picks the multicast group, so ids used together must differ in length:
    // "WITH" gives 4, "WITHOUT" gives 7.
    json group = json::parse(GroupFixtures::audioGroup(id, testGroup(static_cast<int>(id.size())), freeUdpPort()));
    group["timeline"] = {{"enabled", timeline}};
    h.engine.createGroup(group.dump().c_str());
    h.settle();
    // The count runs over all groups of the test and is not reset, so the recorder may be cleared
    // only after the last create().
    ASSERT_EQ(h.recorder.count("onGroupCreated"), ++m_created) << id;
  }

  EngineGroupHarness h;

 private:
  size_t m_created = 0;
};

TEST_F(EngineTimelineRequestsTest, ReportsAnswerByWhatTheGroupHas) {
  create("WITH", true);
  create("WITHOUT", false);
  struct Case {
    const char* id;
    const char* event;
    bool warned;
  };
  const Case cases[] = {
      {"NOBODY", "onGroupTimelineReportFailed", true},
      {"WITHOUT", "onGroupTimelineReportFailed", false},
      {"WITH", "onGroupTimelineReport", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Both are emptied for each case, so the count of 1 and the warning belong to this request
    // alone.
    h.recorder.clear();
    h.log.clear();
    h.engine.requestGroupTimelineReport(c.id, "{}");
    h.settle();
    ASSERT_EQ(h.recorder.count(c.event), 1u);
    const GroupEventRecorder::Event event = h.recorder.last(c.event);
    EXPECT_EQ(event.id, c.id);
    EXPECT_EQ(event.detail, "");
    EXPECT_EQ(h.log.contains(ILogger::warning, std::string("requestGroupTimelineReport/group '") + c.id +
                                                   "' not found"),
              c.warned);
  }
  // Relies on "WITH" being the last case: each turn clears the recorder, so a case added after it
  // would remove this report.
  const json report = json::parse(h.recorder.last("onGroupTimelineReport").text);
  for (const char* key : {"success", "count", "events"}) {
    EXPECT_TRUE(report.contains(key)) << key << " in " << report.dump();
  }
}

TEST_F(EngineTimelineRequestsTest, AReportAskedJustBeforeItsGroupsDeletionIsDropped) {
  create("GONE", true);
  h.recorder.clear();
  h.engine.requestGroupTimelineReport("GONE", "{}");
  // There is no settle() between the two calls, so the deletion can overtake the running query.
  h.engine.deleteGroup("GONE");
  h.settle();
  EXPECT_EQ(h.recorder.count("onGroupDeleted"), 1u);
  // A query the store finished before the deletion still reports (reports
  // outlive their group); one it had not is dropped. Never twice, never failed.
  EXPECT_LE(h.recorder.count("onGroupTimelineReport"), 1u);
  EXPECT_EQ(h.recorder.count("onGroupTimelineReportFailed"), 0u);
}

TEST_F(EngineTimelineRequestsTest, EventRequestsReachTheGroupOrWarnAndFreeTheirBytesOnEveryPath) {
  create("WITH", true);
  create("WITHOUT", false);
  struct Case {
    const char* id;
    bool withBytes;
    size_t size;  // as a caller may give it, also with no bytes
    // The number of ended events to wait for; 0 means that none may come.
    size_t endedEvents;
  };
  const Case cases[] = {
      {"WITH", true, 5, 1},    {"WITH", false, 10, 1},  {"WITH", false, 0, 1},
      {"WITHOUT", true, 5, 0}, {"NOBODY", true, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.withBytes ? " with bytes" : " without bytes"));
    h.recorder.clear();
    h.log.clear();
    // Each call gets a fresh array, because the request takes the bytes over. The case with no
    // bytes but size 10 checks that the size alone does not lead to a read through null.
    h.engine.addGroupTimelineEvent(c.id, R"({"note":"x"})", c.withBytes ? bytesOf("hello") : nullptr, c.size);
    h.engine.updateGroupTimelineEvent(c.id, "{}", c.withBytes ? bytesOf("hello") : nullptr, c.size);
    h.engine.deleteGroupTimelineEvent(c.id, "{00000000-0000-0000-0000-000000000000}");
    h.settle();
    if (c.endedEvents > 0) {
      ASSERT_TRUE(h.recorder.waitFor("onGroupTimelineEventEnded", c.endedEvents));
      // A missing "type" reads as 0 and fails the comparison too.
      EXPECT_EQ(json::parse(h.recorder.last("onGroupTimelineEventEnded").text).value("type", 0), 3);
    } else {
      EXPECT_EQ(h.recorder.count("onGroupTimelineEventEnded"), 0u);
    }
    const bool unknown = std::string(c.id) == "NOBODY";
    for (const char* operation : {"addGroupTimelineEvent", "updateGroupTimelineEvent", "deleteGroupTimelineEvent"}) {
      // The text names NOBODY in every case, so for the two known groups this checks that the
      // warning is absent.
      EXPECT_EQ(h.log.contains(ILogger::warning, std::string(operation) + "/group 'NOBODY' not found"), unknown)
          << operation;
      // The debug line is expected for the unknown group as well, so it must not depend on finding
      // the group.
      EXPECT_TRUE(h.log.contains(ILogger::debug, std::string(operation) + " " + c.id)) << operation;
    }
  }
}

TEST(EngineTimelineDroppedRequests, TasksDroppedByAStoppedEngineFreeTheirBytes) {
  EngineGroupHarness h;
  h.engine.stop();
  // The queue refuses work now: the tasks go unrun, and LSan checks the bytes.
  h.engine.addGroupTimelineEvent("G", "{}", bytesOf("dropped"), 7);
  h.engine.updateGroupTimelineEvent("G", "{}", bytesOf("dropped"), 7);
  EXPECT_EQ(h.recorder.count("onGroupTimelineEventEnded"), 0u);
}

}  // namespace
