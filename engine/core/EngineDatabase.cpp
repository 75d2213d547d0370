// The engine database: a connection from the start task to the stop task,
// with the clean-shutdown marker and the time line's event table, and beside
// it a read-only connection to the same database for time-line queries.
//
// A second connection must see the same database, so ":memory:" is a
// process-private shared memory database under a fresh name at every start,
// and ":pagedmemory:" a file in the data directory that is deleted at close
// (a crashed run's file at the next open); both start empty every time.
#include "engine/core/EngineDatabase.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "shared/log/Logger.h"
#include "shared/utils/SqlUtils.h"
#include "shared/Utils.h"

namespace {

// The lines are the engine's.
constexpr const char* kLogTag = "Engine";
constexpr const char* kKvpTable = "engine_kv_pairs";
constexpr const char* kShutdownOkKey = "shutdown_ok";
constexpr const char* kDeviceIdKey = "relay_device_id";
constexpr const char* kPagedMemoryName = ":pagedmemory:";
constexpr const char* kMemoryName = ":memory:";
constexpr const char* kPagedFilePrefix = "halvex-pagedmemory-";
constexpr const char* kPagedFileSuffix = ".sqlite";
// A row write of the time line waits out a query on the reader, which the
// time line stops after 1000 ms; a query waits out a row write's commit.
constexpr int kWriterBusyTimeoutMs = 3000;
constexpr int kReaderBusyTimeoutMs = 1000;

// Set once SQLite runs serialized; only the engine queue touches it.
bool s_sqliteThreadingConfigured = false;

struct SchemaStep {
  const char* sql;
  const char* failure;  // "%s" takes SQLite's error text where present
};

const SchemaStep kTables[] = {
    {"CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);",
     "database: failed to create table 'engine_kv_pairs'"},
    {"CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) NOT NULL, "
     "type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME NOT NULL, ts_ended "
     "DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, "
     "rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);",
     "database: failed to create table 'timeline_events' (%s)"},
};

const SchemaStep kIndexes[] = {
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_timeline_events_event_id ON timeline_events(event_id);",
     "database: failed to create index 'idx_timeline_events_event_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_group_id ON timeline_events(group_id);",
     "database: failed to create index 'idx_timeline_events_group_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(type);",
     "database: failed to create index 'idx_timeline_events_type' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_direction ON timeline_events(direction);",
     "database: failed to create index 'idx_timeline_events_direction' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_started ON timeline_events(ts_started);",
     "database: failed to create index 'idx_timeline_events_ts_started' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_ended ON timeline_events(ts_ended);",
     "database: failed to create index 'idx_timeline_events_ts_ended' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_in_progress ON timeline_events(in_progress);",
     "database: failed to create index 'idx_timeline_events_in_progress' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_node_id ON timeline_events(node_id);",
     "database: failed to create index 'idx_timeline_events_node_id' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_alias ON timeline_events(alias);",
     "database: failed to create index 'idx_timeline_events_alias' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);",
     "database: failed to create index 'idx_timeline_events_gts' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_archived ON timeline_events(archived);",
     "database: failed to create index 'idx_timeline_events_archived' (%s)"},
    {"CREATE INDEX IF NOT EXISTS idx_timeline_events_tx_id ON timeline_events(tx_id);",
     "database: failed to create index 'idx_timeline_events_tx_id' (%s)"},
};

// Logs the step's line and abandons the set-up.
[[noreturn]] void failSchemaStep(const char* line, const std::string& error) {
  g_logger->e(kLogTag, line, error.c_str());
  throw std::runtime_error(line);
}

void runSchemaStep(sqlite3* db, const SchemaStep& step) {
  std::string error;
  if (!SqlUtils::executeSql(db, nullptr, nullptr, step.sql, &error)) {
    failSchemaStep(step.failure, error);
  }
}

// SQLite is asked to run serialized once per process, before the first open.
// When something else in the process initialised SQLite first, the mode can
// no longer be set; every connection is opened with its own mutex anyway.
void configureSqliteThreading() {
  if (s_sqliteThreadingConfigured) {
    return;
  }
  const int threadsafe = sqlite3_threadsafe();
  if (threadsafe != 1) {
    g_logger->f(kLogTag, "vkt_sqlite3_threadsafe returned an invalid value of %d", threadsafe);
    throw std::runtime_error("sqlite threading");
  }
  g_logger->d(kLogTag, "vkt_sqlite3_threadsafe returned value of %d", threadsafe);
  const int result = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
  if (result == SQLITE_MISUSE) {
    g_logger->w(kLogTag,
                "SQLite was initialised before the engine configured it; connections are opened serialized");
  } else if (result != SQLITE_OK) {
    g_logger->f(kLogTag, "vkt_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", result);
    throw std::runtime_error("sqlite threading");
  }
  s_sqliteThreadingConfigured = true;
}

// A marker that did not get written would make the next start misjudge how
// this run ended, so the failure is logged.
void writeShutdownMarker(sqlite3* db, const char* value) {
  std::string error;
  if (!SqlUtils::setKvpValue(db, kKvpTable, kShutdownOkKey, value, &error)) {
    g_logger->e(kLogTag, "database: cannot write %s=%s (%s)", kShutdownOkKey, value, error.c_str());
  }
}

std::string sharedMemoryUri() {
  std::string id = Utils::makeUuidString();
  id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == '{' || c == '}'; }), id.end());
  return "file:/halvex-" + id + "?vfs=memdb";
}

void removeDatabaseFile(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
}

// Paged files carry the process id: a file whose process is gone is a
// crashed run's (one of this process's ids is a leftover of an earlier
// process that had the same id).
void deleteAbandonedPagedFiles(const std::string& directory) {
  const std::string prefix = kPagedFilePrefix;
  for (const std::string& name : Utils::getDirectoryFiles(directory.c_str(), nullptr)) {
    if (name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    const bool gone = pid <= 0 || pid == static_cast<long>(::getpid()) ||
                      (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (gone) {
      removeDatabaseFile(directory + "/" + name.substr(0, name.find(kPagedFileSuffix)) + kPagedFileSuffix);
    }
  }
}

}  // namespace

EngineDatabase::EngineDatabase(const ConfigurationObjects::EnginePolicy& policy) : m_policy(policy) {}

EngineDatabase::~EngineDatabase() = default;

std::string EngineDatabase::openName() {
  if (m_path == kMemoryName) {
    return sharedMemoryUri();
  }
  if (m_path == kPagedMemoryName) {
    const std::string directory = m_policy.dataDirectory.empty() ? Utils::getTempDirectory() : m_policy.dataDirectory;
    deleteAbandonedPagedFiles(directory);
    m_pagedFile = directory + "/" + kPagedFilePrefix + std::to_string(::getpid()) + kPagedFileSuffix;
    return m_pagedFile;
  }
  return m_path;
}

void EngineDatabase::openQuery(const std::string& name) {
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(name.c_str(), &m_queryDatabase, flags, nullptr) != SQLITE_OK) {
    g_logger->e(kLogTag, "database: cannot open the query connection (%s)", sqlite3_errmsg(m_queryDatabase));
    sqlite3_close(m_queryDatabase);
    m_queryDatabase = nullptr;
    return;
  }
  sqlite3_busy_timeout(m_queryDatabase, kReaderBusyTimeoutMs);
}

void EngineDatabase::closeConnections() {
  sqlite3_close(m_queryDatabase);
  m_queryDatabase = nullptr;
  sqlite3_close(m_database);
  m_database = nullptr;
  if (!m_pagedFile.empty()) {
    removeDatabaseFile(m_pagedFile);
    m_pagedFile.clear();
  }
}

void EngineDatabase::open() {
  if (m_database != nullptr) {
    return;
  }
  const uint64_t startedNs = Utils::getTickNanos();
  g_logger->d(kLogTag, "opening database '%s'", m_path.c_str());
  try {
    configureSqliteThreading();
    const std::string name = openName();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(name.c_str(), &m_database, flags, nullptr) != SQLITE_OK) {
      g_logger->f(kLogTag, "vkt_sqlite3_open() failed");
      throw std::runtime_error("open");
    }
    sqlite3_busy_timeout(m_database, kWriterBusyTimeoutMs);
    if (m_policy.database.reclaimSpace && !SqlUtils::executeSql(m_database, nullptr, nullptr, "VACUUM;")) {
      g_logger->e(kLogTag, "database space reclamation failed");
    }
    createSchema(m_database);
    verify();
    writeShutdownMarker(m_database, "0");
    openQuery(name);
  } catch (...) {
    discard();
  }
  const double elapsedNs = static_cast<double>(Utils::getTickNanos() - startedNs);
  g_logger->d(kLogTag, "initialized database in %f nanoseconds (%f milliseconds)", elapsedNs, elapsedNs / 1e6);
}

void EngineDatabase::createSchema(sqlite3* db) {
  for (const SchemaStep& step : kTables) {
    runSchemaStep(db, step);
  }
  uint64_t txIdColumns = 0;
  if (!SqlUtils::getSingleVar(db,
                              "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = "
                              "'tx_id'",
                              "the_count", &txIdColumns)) {
    failSchemaStep("database: failed to determine if timeline_events/tx_id exists (%s)", sqlite3_errmsg(db));
  }
  if (txIdColumns == 0) {
    runSchemaStep(db, {"ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;",
                       "database: failed to add tx_id column to 'timeline_events' (%s)"});
  }
  for (const SchemaStep& step : kIndexes) {
    runSchemaStep(db, step);
  }
}

void EngineDatabase::verify() {
  if (m_database == nullptr) {
    return;
  }
  if (m_policy.database.forceMaintenance) {
    m_maintenanceRequired = true;
    g_logger->i(kLogTag, "forcing database maintenance as per policy");
    return;
  }
  std::string shutdownOk;
  SqlUtils::getKvpValue(m_database, kKvpTable, kShutdownOkKey, &shutdownOk);
  if (shutdownOk == "1") {
    m_maintenanceRequired = false;
  } else if (shutdownOk == "0") {
    g_logger->i(kLogTag, "database: detected previously unexpected shutdown");
    m_maintenanceRequired = true;
  } else {
    m_maintenanceRequired = true;
  }
}

void EngineDatabase::close() {
  if (m_database == nullptr) {
    return;
  }
  writeShutdownMarker(m_database, "1");
  closeConnections();
}

void EngineDatabase::discard() { closeConnections(); }

// A relay sees one installation across groups, and across runs that keep
// their database file.
const std::string& EngineDatabase::deviceIdentifier() {
  if (!m_deviceIdentifier.empty()) {
    return m_deviceIdentifier;
  }
  std::string stored;
  if (m_database != nullptr && SqlUtils::getKvpValue(m_database, kKvpTable, kDeviceIdKey, &stored) &&
      !stored.empty()) {
    m_deviceIdentifier = stored;
    return m_deviceIdentifier;
  }
  m_deviceIdentifier = Utils::makeUuidString();
  std::string error;
  if (m_database != nullptr && !SqlUtils::setKvpValue(m_database, kKvpTable, kDeviceIdKey,
                                                      m_deviceIdentifier.c_str(), &error)) {
    g_logger->w(kLogTag, "cannot store the relay device id: %s", error.c_str());
  }
  return m_deviceIdentifier;
}
