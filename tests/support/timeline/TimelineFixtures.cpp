/*
 * Records notifier calls and builds a temporary event store for time-line tests. The store has two
 * sides, JSON files under a root directory and rows in a database file, and tests fill them
 * separately through addJsonEvent and addRow. Both take their default content from eventText, so a
 * file and a row with the same ids agree. The listing methods read each side back for comparison.
 */
#include "support/timeline/TimelineFixtures.h"

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "engine/core/Engine.h"
#include "shared/utils/SqlUtils.h"

// Returns a copy made under the lock, so a test can walk it while other threads go on notifying.
std::vector<RecordingNotifier::Call> RecordingNotifier::calls() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_calls;
}

void RecordingNotifier::clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_calls.clear();
}

// Null strings are kept as empty ones. Of detail, just whether it was null is recorded.
void RecordingNotifier::keep(Kind kind, const char* groupId, const char* json, const char* detail) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_calls.push_back({kind, groupId ? groupId : "", json ? json : "", detail == nullptr});
}

TimelineStore::TimelineStore() : m_root(m_dir.path() + "/store"), m_databasePath(m_dir.path() + "/engine.db") {
  std::filesystem::create_directories(m_root);
  if (sqlite3_open(m_databasePath.c_str(), &m_db) != SQLITE_OK) {
    throw std::runtime_error("cannot open the test database");
  }
  // Durability is not under test; this keeps fixtures of a thousand rows fast.
  sqlite3_exec(m_db, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
  Engine::createDatabaseSchema(m_db);
  // As the engine sets them: a row write waits out a query of the reader.
  sqlite3_busy_timeout(m_db, 3000);
  // This must follow the schema creation: a read-only connection cannot create the database file
  // or its tables.
  if (sqlite3_open_v2(m_databasePath.c_str(), &m_queries, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the test database for queries");
  }
  sqlite3_busy_timeout(m_queries, 1000);
}

TimelineStore::~TimelineStore() {
  // Both connections close here, before the member m_dir is destroyed.
  sqlite3_close(m_queries);
  sqlite3_close(m_db);
}

std::string TimelineStore::eventText(const std::string& groupId, const std::string& eventId, bool inProgress,
                                     const std::string& padding) {
  // The fixed type, start and direction match the constants addRow writes into its columns; change
  // them together.
  nlohmann::json event = {{"id", eventId},         {"type", 3},          {"started", 1000},
                          {"groupId", groupId},    {"direction", 0},     {"thisNodeId", "{NODE}"},
                          {"alias", ""},           {"nodeId", ""},       {"txId", 0}};
  if (inProgress) {
    event["inProgress"] = true;
  } else {
    event["ended"] = 2000;
  }
  if (!padding.empty()) {
    event["padding"] = padding;
  }
  return nlohmann::json{{"halvexEvent", event}}.dump();
}

std::string TimelineStore::addJsonEvent(const std::string& groupId, const std::string& eventId, int64_t ageSecs,
                                        int64_t nowSecs, size_t size, bool inProgress) {
  std::string text = eventText(groupId, eventId, inProgress);
  // The bytes the padding field costs besides its content, found by adding one "x" and taking it
  // off again: 13, for the comma, the quoted name, the colon and two quotes.
  const size_t overhead = eventText(groupId, eventId, inProgress, "x").size() - 1 - text.size();
  // With a text of 200 bytes and size 300, 87 x's are added: 200 + 13 + 87 = 300. A size up to 213
  // leaves the text unpadded.
  if (size > text.size() + overhead) {
    text = eventText(groupId, eventId, inProgress, std::string(size - text.size() - overhead, 'x'));
  }
  const std::string directory = m_root + "/" + groupId;
  std::filesystem::create_directories(directory);
  const std::string path = directory + "/" + eventId + ".json";
  // The temporary stream closes at the end of this statement. The write must be finished before
  // age() runs, or a later flush would set the modification time back to the present.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  age(path, ageSecs, nowSecs);
  return path;
}

// Sets access and modification time alike, in whole seconds: age 3600 at nowSecs 10000 gives 6400.
// A negative age puts the file in the future.
void TimelineStore::age(const std::string& path, int64_t ageSecs, int64_t nowSecs) const {
  utimbuf times;
  times.actime = static_cast<time_t>(nowSecs - ageSecs);
  times.modtime = static_cast<time_t>(nowSecs - ageSecs);
  if (utime(path.c_str(), &times) != 0) {
    throw std::runtime_error("utime " + path);
  }
}

// Given metadata is stored as it is; the other columns are not derived from it and keep their
// fixed values.
void TimelineStore::addRow(const std::string& groupId, const std::string& eventId, const std::string& metadata) {
  SqlUtils::Statement insert(m_db,
                             "INSERT OR REPLACE INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                             "in_progress, metadata) VALUES (?1, ?2, 3, 0, 1000, 0, ?3);");
  insert.bindText(1, eventId);
  insert.bindText(2, groupId);
  insert.bindText(3, metadata.empty() ? eventText(groupId, eventId) : metadata);
  if (!insert.run()) {
    throw std::runtime_error(insert.errorText());
  }
}

std::vector<std::string> TimelineStore::rowIds() const {
  std::vector<std::string> ids;
  SqlUtils::Statement select(m_db, "SELECT event_id FROM timeline_events ORDER BY event_id;");
  while (select.step() == SQLITE_ROW) {
    ids.push_back(select.columnText(0));
  }
  return ids;
}

std::vector<std::string> TimelineStore::fileIds() const {
  std::vector<std::string> ids;
  std::error_code error;
  // With the error code, a root that cannot be opened gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root, error)) {
    if (entry.is_regular_file()) {
      ids.push_back(entry.path().stem().string());
    }
  }
  // Directory iteration has no set order, so sorting makes the result comparable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Counts every regular file under the root whatever its extension. The database lies beside the
// root, not in it, and adds nothing.
int64_t TimelineStore::storedBytes() const {
  int64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root, error)) {
    if (entry.is_regular_file()) {
      total += static_cast<int64_t>(entry.file_size());
    }
  }
  return total;
}
