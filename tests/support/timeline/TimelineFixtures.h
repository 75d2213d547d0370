// Doubles and fixtures for the time-line tests: a notifier that keeps what it
// is told, and a store under a temporary directory with the engine's schema
// in a file database, event files aged at will and their rows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shared/timeline/IGroupTimelineEventNotifier.h"
#include "support/crypto/TestPki.h"

class RecordingNotifier : public IGroupTimelineEventNotifier {
 public:
  enum Kind { started, updated, ended, groomed };
  struct Call {
    Kind kind;
    std::string groupId;
    std::string json;
    bool detailWasNull;
  };

  void onGroupTimelineEventStarted(const char* groupId, const char* eventJson, const char* detailJson) override {
    keep(started, groupId, eventJson, detailJson);
  }
  void onGroupTimelineEventUpdated(const char* groupId, const char* eventJson, const char* detailJson) override {
    keep(updated, groupId, eventJson, detailJson);
  }
  void onGroupTimelineEventEnded(const char* groupId, const char* eventJson, const char* detailJson) override {
    keep(ended, groupId, eventJson, detailJson);
  }
  void onGroupTimelineGroomed(const char* groupId, const char* eventListJson, const char* detailJson) override {
    keep(groomed, groupId, eventListJson, detailJson);
  }

  std::vector<Call> calls();
  void clear();

 private:
  void keep(Kind kind, const char* groupId, const char* json, const char* detail);

  std::mutex m_lock;
  std::vector<Call> m_calls;
};

// A storage root and an engine database (a file, so a second connection or
// the sqlite3 command sees it) under one temporary directory.
class TimelineStore {
 public:
  TimelineStore();
  ~TimelineStore();
  TimelineStore(const TimelineStore&) = delete;
  TimelineStore& operator=(const TimelineStore&) = delete;

  const std::string& root() const { return m_root; }
  const std::string& directory() const { return m_dir.path(); }
  const std::string& databasePath() const { return m_databasePath; }
  sqlite3* db() const { return m_db; }
  // A read-only connection to the same database, as the engine gives the
  // time line for its queries.
  sqlite3* queries() const { return m_queries; }

  // The wrapped text of an application event of the group.
  static std::string eventText(const std::string& groupId, const std::string& eventId, bool inProgress = false,
                               const std::string& padding = "");
  // root/<group>/<event>.json holding eventText, padded so the file has
  // `size` bytes when that is larger, its modification time `ageSecs` before
  // nowSecs; the path.
  std::string addJsonEvent(const std::string& groupId, const std::string& eventId, int64_t ageSecs, int64_t nowSecs,
                           size_t size = 0, bool inProgress = false);
  // The row of such an event.
  void addRow(const std::string& groupId, const std::string& eventId, const std::string& metadata = "");
  void age(const std::string& path, int64_t ageSecs, int64_t nowSecs) const;

  // Event ids of the rows, sorted.
  std::vector<std::string> rowIds() const;
  // Event ids of the files under the root (base names), sorted.
  std::vector<std::string> fileIds() const;
  int64_t storedBytes() const;

 private:
  TestPki::TempDir m_dir;
  std::string m_root;
  std::string m_databasePath;
  sqlite3* m_db = nullptr;
  sqlite3* m_queries = nullptr;
};
