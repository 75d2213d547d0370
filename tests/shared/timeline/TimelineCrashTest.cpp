// A run killed in the middle: a child process records events into a file
// database and dies by SIGKILL with one event unfinished; a manager started
// with the rebuild flag gets every file back as a row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shared/log/Logger.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/utils/SqlUtils.h"
#include "support/timeline/TimelineFixtures.h"

namespace {

ConfigurationObjects::EnginePolicyTimelines policyFor(const TimelineStore& store) {
  ConfigurationObjects::EnginePolicyTimelines policy;
  policy.storageRoot = store.root();
  policy.disableSigningAndVerification = true;
  return policy;
}

// In the child: five events committed, one left running and autosaved (an
// event without audio, so it has its .json file), then death.
[[noreturn]] void recordAndDie(const TimelineStore& store) {
  g_logger = silentLogger();
  sqlite3* db = nullptr;
  if (sqlite3_open(store.databasePath().c_str(), &db) != SQLITE_OK) _exit(2);
  const ConfigurationObjects::EnginePolicyTimelines policy = policyFor(store);
  TimelineManager manager;
  if (!manager.configure(&policy, db, false)) _exit(3);
  manager.start();
  const ReferenceHandle<Timeline> timeline = manager.allocateTimeline("{G}", "G");
  for (int i = 0; i < 5; ++i) {
    timeline->allocateEvent(3, 6, 0)->commit();
  }
  const ReferenceHandle<TimelineEvent> unfinished = timeline->allocateEvent(3, 6, 0);
  if (!timeline->save()) _exit(4);
  kill(getpid(), SIGKILL);
  _exit(5);
}

TEST(TimelineAfterACrash, ARebuildRecoversARowForEveryFile) {
  TimelineStore store;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    recordAndDie(store);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::vector<std::string> files = store.fileIds();
  ASSERT_EQ(files.size(), 6u);

  const ConfigurationObjects::EnginePolicyTimelines policy = policyFor(store);
  TimelineManager manager;
  manager.setQueryDatabase(store.queries());
  ASSERT_TRUE(manager.configure(&policy, store.db(), true));
  manager.start();
  EXPECT_EQ(store.rowIds(), files);

  const ReferenceHandle<Timeline> timeline = manager.allocateTimeline("{G}", "G");
  const nlohmann::json committed = nlohmann::json::parse(timeline->query(nullptr));
  EXPECT_EQ(committed["count"], 5);
  const nlohmann::json all =
      nlohmann::json::parse(timeline->query(R"({"onlyCommitted":false,"mostRecentFirst":true})"));
  ASSERT_EQ(all["count"], 6) << all.dump();
  int unfinished = 0;
  for (const nlohmann::json& event : all["events"]) unfinished += event.value("inProgress", false) ? 1 : 0;
  EXPECT_EQ(unfinished, 1) << "the unfinished event is found with onlyCommitted false";
  manager.unloadGroupTimeline("{G}");
}

}  // namespace
