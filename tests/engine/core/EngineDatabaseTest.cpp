// The engine database: where it lives, its schema and upgrade, and the
// clean-shutdown marker across stops, restarts and killed runs; on the
// database alone, driven as the engine's starts and stops drive it, and on a
// whole engine for its start and stop.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/core/EngineDatabase.h"
#include "shared/utils/SqlUtils.h"
#include "support/CapturingLogger.h"
#include "support/TestPolicy.h"

namespace {

using ConfigurationObjects::EnginePolicy;

// The database as the engine's runs drive it: the policy's path, opened by
// each start and closed by each stop; notes what the time line sees at its
// start, right after the open, and whether it would be asked to rebuild.
class DatabaseRuns {
 public:
  // Text that does not parse returns false before the path is touched. The path is set here and
  // not in start, so a later start without a new policy opens the same database again.
  bool takePolicy(const std::string& text) {
    if (!policy.deserialize(text.c_str())) {
      return false;
    }
    database.setPath(Engine::chooseDatabasePath(policy.database, policy.dataDirectory));
    return true;
  }
  // The order matters: the maintenance request and the writer are noted after the open and before
  // the request is cleared. A null writer is how a failed open shows.
  void start() {
    database.open();
    maintenanceSeen = database.maintenanceRequired();
    databaseSeen = database.writer() != nullptr;
    // The hook runs while both connections are open, so a test can use them as the time line would
    // at this point.
    if (atTimelineStart) {
      atTimelineStart(database.writer(), database.reader());
    }
    // Cleared once noted, so that a request cannot carry over into the next start on the same
    // object.
    database.clearMaintenanceRequired();
  }
  void stop() { database.close(); }

  bool maintenanceSeen = false;
  bool databaseSeen = false;
  // Gets the writing connection first and the read-only one second.
  std::function<void(sqlite3* database, sqlite3* queries)> atTimelineStart;
  EnginePolicy policy;
  // Built on the policy member while that is still in its default state; takePolicy fills the
  // policy later and the database sees the change, as the forced maintenance test shows. The
  // policy must therefore be declared first and outlive the database.
  EngineDatabase database{policy};
};

// Reads the marker with a connection of its own.
std::string readShutdownOk(const std::string& path) {
  sqlite3* db = nullptr;
  // Keeps this text when the file does not open or holds no marker, so a missing marker can be
  // told from one that is 0 or 1.
  std::string value = "(none)";
  // Opening read-only does not create a missing file, so looking at the marker cannot bring a
  // database into being.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    SqlUtils::getKvpValue(db, "engine_kv_pairs", "shutdown_ok", &value);
  }
  // Also reached after a failed open: SQLite usually hands out a handle even then, which has to be
  // closed, and closing a null one does nothing.
  sqlite3_close(db);
  return value;
}

std::vector<std::string> indexNames(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<std::string> names;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The callback is a plain function pointer and cannot capture, so the vector travels through
    // the context argument; returning 0 tells SQLite to go on with the next row. The name pattern
    // leaves out the index that SQLite makes by itself for a text primary key, whose name starts
    // with sqlite_autoindex. The sorting lets a test compare the whole list.
    SqlUtils::executeSql(
        db,
        [](void* context, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(context)->push_back(values[0]);
          return 0;
        },
        &names, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name;");
  }
  sqlite3_close(db);
  return names;
}

// Prepares a database before the engine sees it: sqlite3_open creates the file if it is missing.
// The connection is closed again, so the later open by the engine meets no lock from here.
void runSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string error;
  EXPECT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr, sql, &error)) << error;
  sqlite3_close(db);
}

class EngineDatabaseTest : public ::testing::Test {
 protected:
  // A policy text with a file database at `path`, without the watchdog (a
  // loaded machine must not look like a hang).
  std::string policyText(const std::string& file, bool forceMaintenance = false) const {
    EnginePolicy policy = fixture.document();
    policy.internals.watchdog.enabled = false;
    policy.database.type = ConfigurationObjects::dbtFile;
    policy.database.fixedFileName = file;
    policy.database.forceMaintenance = forceMaintenance;
    return policy.serialize(-1);
  }

  // One run: take the policy, start; the caller stops.
  void bringUp(DatabaseRuns& runs, const std::string& text) {
    ASSERT_TRUE(runs.takePolicy(text));
    runs.start();
  }
  // The same for a whole engine. The caller has to stop it and also call performCleanup.
  void bringUp(Engine& engine, const std::string& text) {
    ASSERT_TRUE(engine.performInitialization());
    ASSERT_TRUE(engine.setPolicy(text.c_str()));
    ASSERT_TRUE(engine.start());
  }

  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  TestPolicy::MinimalPolicy fixture;
  // Declared after the fixture because its initialiser calls it, and members are initialised in
  // the order of their declaration.
  const std::string path = fixture.dataDirectory() + "/engine.sqlite";
};

// Follows the marker through two runs on the same object: 0 after the open, 1 after the close,
// then 0 and 1 again.
TEST_F(EngineDatabaseTest, MarkerIsZeroWhileRunningAndOneAfterEachStop) {
  DatabaseRuns runs;
  bringUp(runs, policyText(path));
  EXPECT_TRUE(runs.databaseSeen);
  EXPECT_TRUE(runs.maintenanceSeen) << "a brand-new database has no marker";
  // A missing marker asks for maintenance but is not reported as an unexpected shutdown; that line
  // is for a marker left at 0.
  EXPECT_FALSE(log.contains(ILogger::info, "database: detected previously unexpected shutdown"));
  EXPECT_EQ(readShutdownOk(path), "0");
  runs.stop();
  EXPECT_EQ(readShutdownOk(path), "1");

  log.clear();
  // No new policy is taken here, so the path set before the first run must still hold.
  runs.start();
  EXPECT_FALSE(runs.maintenanceSeen) << "a clean stop needs no maintenance";
  EXPECT_TRUE(log.contains(ILogger::debug, "opening database '" + path + "'"));
  EXPECT_EQ(readShutdownOk(path), "0");
  runs.stop();
  EXPECT_EQ(readShutdownOk(path), "1");
}

// A child process makes the unclean run, since a marker of 0 is left behind only when the database
// is not closed.
TEST_F(EngineDatabaseTest, KilledRunIsDetectedAtTheNextStart) {
  const std::string text = policyText(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has its own copy of the memory, so nothing it logs could reach the parent's
    // captured lines; those checked below come from the second run.
    g_logger = silentLogger();
    DatabaseRuns runs;
    const bool up = runs.takePolicy(text);
    runs.start();
    // _exit skips destructors and exit handlers, so nothing closes the database on the way out,
    // and the child does not go on to run the remaining tests either. The exit status tells the
    // parent whether the database really was open.
    _exit(up && runs.databaseSeen ? 0 : 1);  // ends without a stop
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Without this check, a child that failed before opening the database would make the rest of the
  // test meaningless.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readShutdownOk(path), "0");

  DatabaseRuns runs;
  bringUp(runs, text);
  EXPECT_TRUE(log.contains(ILogger::info, "database: detected previously unexpected shutdown"));
  EXPECT_TRUE(runs.maintenanceSeen);
  runs.stop();
}

TEST_F(EngineDatabaseTest, ForcedMaintenanceWhateverTheMarker) {
  {
    // The scope destroys the first run completely, so the second starts from what is in the file
    // alone.
    DatabaseRuns runs;
    bringUp(runs, policyText(path));
    runs.stop();
  }
  // Makes sure that the marker is 1, so that the maintenance seen below can come only from the
  // policy.
  ASSERT_EQ(readShutdownOk(path), "1");
  DatabaseRuns runs;
  bringUp(runs, policyText(path, true));
  EXPECT_TRUE(runs.maintenanceSeen);
  EXPECT_TRUE(log.contains(ILogger::info, "forcing database maintenance as per policy"));
  runs.stop();
}

TEST_F(EngineDatabaseTest, OldEventTableGetsItsColumnAndIndexesAndKeepsItsRows) {
  // The table has no tx_id column and no indexes, and one row is put in with just the columns that
  // must not be null. Opening this file must add what is missing without losing the row.
  runSql(path,
         "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, type INT "
         "NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended "
         "DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, "
         "rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL);"
         "INSERT INTO timeline_events(event_id, group_id, type, direction, ts_started, in_progress) "
         "VALUES ('{E}', '{G}', 1, 2, '2026-01-01', 0);");
  DatabaseRuns runs;
  bringUp(runs, policyText(path));
  runs.stop();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  uint64_t count = 0;
  EXPECT_TRUE(SqlUtils::getSingleVar(
      db, "SELECT COUNT(*) FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'", "c", &count));
  EXPECT_EQ(count, 1u);
  std::string group;
  // Finding the group by the old event id shows that the row came through the upgrade with its
  // content.
  EXPECT_TRUE(SqlUtils::getSingleVar(db, "SELECT group_id FROM timeline_events WHERE event_id = '{E}'", "g", &group));
  EXPECT_EQ(group, "{G}");
  sqlite3_close(db);
  EXPECT_EQ(indexNames(path),
            (std::vector<std::string>{"idx_timeline_events_alias", "idx_timeline_events_archived",
                                      "idx_timeline_events_direction", "idx_timeline_events_event_id",
                                      "idx_timeline_events_group_id", "idx_timeline_events_gts",
                                      "idx_timeline_events_in_progress", "idx_timeline_events_node_id",
                                      "idx_timeline_events_ts_ended", "idx_timeline_events_ts_started",
                                      "idx_timeline_events_tx_id", "idx_timeline_events_type"}));
}

// A set-up that fails half way closes the database without claiming a clean
// run: the marker of the earlier, unclean run stays.
TEST_F(EngineDatabaseTest, FailedSetUpLeavesTheMarkerAlone) {
  // SQLite keeps tables and indexes in one namespace, so a table that already has the name of an
  // index makes creating that index fail. This breaks the set-up in the middle, after the file has
  // been opened. The marker is planted as 0, so a wrongly written 1 would show.
  runSql(path,
         "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"
         "INSERT INTO engine_kv_pairs VALUES ('shutdown_ok', '0');"
         "CREATE TABLE idx_timeline_events_type(x INT);");
  DatabaseRuns runs;
  bringUp(runs, policyText(path));
  EXPECT_TRUE(log.contains(ILogger::error, "database: failed to create index 'idx_timeline_events_type' ("));
  EXPECT_FALSE(runs.databaseSeen) << "the engine runs without a database";
  // The closing line of the set-up is logged even when no database came out of it, so it is no
  // sign of success.
  EXPECT_TRUE(log.contains(ILogger::debug, "initialized database in "));
  // The stop after a failed set-up is the point where a clean marker could slip in; the value read
  // next must still be 0.
  runs.stop();
  EXPECT_EQ(readShutdownOk(path), "0");
}

// A marker that cannot be written would make the next start misjudge the run,
// so both writes say when they fail.
TEST_F(EngineDatabaseTest, MarkerWritesThatFailAreLogged) {
  // The trigger aborts each insert into the table with the text 'refused', which then turns up in
  // both log lines. The table starts empty, so no earlier value can be mistaken for a written one.
  runSql(path,
         "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"
         "CREATE TRIGGER refuse_marker BEFORE INSERT ON engine_kv_pairs BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  DatabaseRuns runs;
  bringUp(runs, policyText(path));
  // A marker that cannot be written is logged but does not cost the engine its database.
  EXPECT_TRUE(runs.databaseSeen);
  EXPECT_TRUE(log.contains(ILogger::error, "database: cannot write shutdown_ok=0 (refused [dberror="));
  runs.stop();
  EXPECT_TRUE(log.contains(ILogger::error, "database: cannot write shutdown_ok=1 (refused [dberror="));
  EXPECT_EQ(readShutdownOk(path), "(none)");
}

TEST_F(EngineDatabaseTest, UnopenablePathLeavesTheEngineRunningWithoutADatabase) {
  // SQLite cannot open a directory as a database file, which makes the open fail even for a
  // privileged user, for whom file permissions might not.
  const std::string directory = fixture.dataDirectory() + "/a-directory";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  DatabaseRuns runs;
  bringUp(runs, policyText(directory));
  EXPECT_FALSE(runs.databaseSeen);
  EXPECT_TRUE(log.contains(ILogger::debug, "initialized database in "));
  // Closing a database that did not open has to be harmless, since a stop follows such a start as
  // well.
  runs.stop();
}

TEST_F(EngineDatabaseTest, MemoryDatabasesOpenEveryStart) {
  // Each kind gets a new DatabaseRuns, and the contents do not outlast a run, so there is no
  // marker to find and maintenance is asked for both times.
  for (auto type : {ConfigurationObjects::dbtMemory, ConfigurationObjects::dbtPagedMemory}) {
    SCOPED_TRACE(static_cast<int>(type));
    EnginePolicy policy = fixture.document();
    policy.internals.watchdog.enabled = false;
    policy.database.type = type;
    DatabaseRuns runs;
    bringUp(runs, policy.serialize(-1));
    EXPECT_TRUE(runs.databaseSeen);
    EXPECT_TRUE(runs.maintenanceSeen) << "an empty database always asks for maintenance";
    runs.stop();
  }
}

// Time-line queries run on a second, read-only connection, which must see
// the rows of the first whatever kind of database the policy chose.
TEST_F(EngineDatabaseTest, TheQueryConnectionSeesTheSameDatabaseAndNeverWrites) {
  struct Case {
    const char* name;
    ConfigurationObjects::DatabaseType_t type;
  };
  for (const Case& c : {Case{"memory", ConfigurationObjects::dbtMemory},
                        Case{"paged", ConfigurationObjects::dbtPagedMemory},
                        Case{"file", ConfigurationObjects::dbtFile}}) {
    SCOPED_TRACE(c.name);
    EnginePolicy policy = fixture.document();
    policy.internals.watchdog.enabled = false;
    policy.database.type = c.type;
    policy.database.fixedFileName = "runs.sqlite";
    DatabaseRuns runs;
    // Set at the end of the hook. An ASSERT inside the lambda returns from the lambda alone, so
    // without this flag a hook that did not run could pass unnoticed.
    bool checked = false;
    runs.atTimelineStart = [&](sqlite3* db, sqlite3* queries) {
      ASSERT_NE(queries, nullptr);
      EXPECT_TRUE(SqlUtils::setKvpValue(db, "engine_kv_pairs", "seen", c.name));
      std::string value;
      // Written through one connection and read through the other. This matters most for the
      // memory kind, where a second connection opened in the plain way would get an empty database
      // of its own.
      EXPECT_TRUE(SqlUtils::getKvpValue(queries, "engine_kv_pairs", "seen", &value));
      EXPECT_EQ(value, c.name);
      std::string error;
      EXPECT_FALSE(SqlUtils::setKvpValue(queries, "engine_kv_pairs", "k", "v", &error));
      // 8 is SQLite's result code SQLITE_READONLY, so the write fails because of how the
      // connection was opened and not for some other reason, such as a lock.
      EXPECT_NE(error.find("[dberror=8]"), std::string::npos) << error;
      checked = true;
    };
    bringUp(runs, policy.serialize(-1));
    EXPECT_TRUE(checked);
    EXPECT_TRUE(runs.maintenanceSeen || c.type == ConfigurationObjects::dbtFile) << "memory kinds start empty";
    runs.stop();
    // Looked at after the stop, since the paged file exists while the run lasts. The comparison
    // with npos holds for names that do not begin with the prefix.
    for (const auto& entry : std::filesystem::directory_iterator(fixture.dataDirectory())) {
      EXPECT_EQ(entry.path().filename().string().rfind("halvex-pagedmemory-", 0), std::string::npos)
          << "the paged file goes at close";
    }
  }
}

TEST_F(EngineDatabaseTest, APagedFileOfACrashedRunIsDeletedAtTheNextOpen) {
  pid_t gone = 0;
  // Looks for a process id that nobody uses. Signal 0 sends nothing and just checks the target;
  // ESRCH means there is no such process, while other errors such as EPERM mean that there is one.
  // The search goes down from 4000000 to 3999003 and so on, where ids are rarely in use.
  for (pid_t candidate = 4000000; candidate > 1000; candidate -= 997) {
    if (kill(candidate, 0) != 0 && errno == ESRCH) {
      gone = candidate;
      break;
    }
  }
  ASSERT_NE(gone, 0);
  const std::string leftover = fixture.dataDirectory() + "/halvex-pagedmemory-" + std::to_string(gone) + ".sqlite";
  // The stream is a temporary, so the file is written and closed by the end of the statement.
  std::ofstream(leftover) << "old";
  // A crashed run can leave its journal beside the database, so both files have to go.
  std::ofstream(leftover + "-journal") << "old";
  // The parent process is certainly another process than this one and is normally alive, so its
  // file must be taken for one in use.
  const std::string other = fixture.dataDirectory() + "/halvex-pagedmemory-" + std::to_string(getppid()) + ".sqlite";
  std::ofstream(other) << "a live process's";
  EnginePolicy policy = fixture.document();
  policy.internals.watchdog.enabled = false;
  policy.database.type = ConfigurationObjects::dbtPagedMemory;
  DatabaseRuns runs;
  bringUp(runs, policy.serialize(-1));
  EXPECT_TRUE(runs.databaseSeen);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(leftover + "-journal"));
  EXPECT_TRUE(std::filesystem::exists(other)) << "another running process's file stays";
  runs.stop();
  // The database rightly leaves this file alone, so the test removes it itself.
  std::filesystem::remove(other);
}

// SQLite already initialised by someone else in the process cannot be set to
// serialized any more; the engine still opens its database.
TEST_F(EngineDatabaseTest, OpensWhenSqliteWasInitialisedFirst) {
  // 1 means that the library was built serialized by default, so its connections are still safe to
  // share between threads when the mode can no longer be set at run time.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  // From here on sqlite3_config is refused as misuse until SQLite is shut down, which is the state
  // the open has to cope with.
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  DatabaseRuns runs;
  bringUp(runs, policyText(path));
  EXPECT_TRUE(runs.databaseSeen);
  runs.stop();
}

// The whole engine: its start opens the database and marks the run, its stop
// marks a clean one, each time; a database that does not open leaves it
// running.
TEST_F(EngineDatabaseTest, TheEnginesStartAndStopOpenAndCloseTheDatabase) {
  Engine engine;
  bringUp(engine, policyText(path));
  EXPECT_TRUE(log.contains(ILogger::debug, "opening database '" + path + "'"));
  EXPECT_EQ(readShutdownOk(path), "0");
  engine.stop();
  EXPECT_EQ(readShutdownOk(path), "1");
  // Restarted without setting the policy again, so the engine must have kept the path. The marker
  // has to fall back to 0 here, or a crash of this second run would look like a clean stop.
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(readShutdownOk(path), "0");
  engine.stop();
  EXPECT_EQ(readShutdownOk(path), "1");
  engine.performCleanup();

  const std::string directory = fixture.dataDirectory() + "/a-directory";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  Engine withoutDatabase;
  bringUp(withoutDatabase, policyText(directory));
  // Unlike the tests on the database alone, this shows that the failed open does not make the
  // engine's own start fail.
  EXPECT_TRUE(withoutDatabase.isStarted());
  withoutDatabase.stop();
  withoutDatabase.performCleanup();
}

}  // namespace
