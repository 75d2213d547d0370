// Owns what the engine records about its groups over time: one Timeline per
// group, the storage root with one directory of event files per group, the
// timeline_events rows, the "timelineIo" queue on which signed files and rows
// are written, and the storage quota of recording buffers. Keeps the store
// within the policy's limits by grooming (by age, then count, then storage),
// empties it at start and stop when ephemeral, and refills the table from the
// files after an unclean shutdown.
//
// The store is the authority: a groom deletes a file even when its row is
// missing, and leaves a row whose file has gone (queries may return it until
// the next rebuild). Purge deletes the whole storage root, so configure
// refuses a root that holds anything else the system keeps.
//
// Threads: the engine queue calls everything except the quota, which
// recording buffers call from whichever thread writes audio. Lock order:
// manager, then time line, then a recording buffer, then the quota lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/config/EnginePolicyStorage.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/Result.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/timeline/IQuotaManager.h"
#include "shared/timeline/RowStatements.h"
#include "shared/timeline/Timeline.h"

struct sqlite3;
class IGroupTimelineEventNotifier;
class TaskExecutor;

// One event file found on disk.
struct EventFileInfo {
  std::string groupId;  // the directory that holds the file
  std::string path;
  int64_t ageSecs = 0;  // wall-clock seconds now minus the file's mtime
  int64_t size = 0;
  ReferenceHandle<TimelineEvent> activeEvent;  // the file's event while active
  bool lookedUp = false;                 // activeEvent has been asked for
  bool marked = false;                   // chosen for deletion
};

class TimelineManager : public IQuotaManager {
 public:
  static constexpr const char* kLogTag = "TimelineManager";
  static constexpr const char* kQueueName = "timelineIo";

  explicit TimelineManager(const IClock& clock = SystemClock::instance());
  // Stops; by then the engine has unloaded every time line.
  ~TimelineManager() override;
  TimelineManager(const TimelineManager&) = delete;
  TimelineManager& operator=(const TimelineManager&) = delete;

  // Before configure.
  void setThisNodeId(const std::string& nodeId) { m_thisNodeId = nodeId; }
  void setGroupTimelineEventNotifier(IGroupTimelineEventNotifier* notifier) { m_notifier = notifier; }
  // The engine's data directory (database, captures): never a storage root.
  void setEngineDataDirectory(const std::string& directory) { m_engineDataDirectory = directory; }
  // A read-only connection to the engine database, for queries (not owned;
  // closed by the engine after the manager stops).
  void setQueryDatabase(sqlite3* database) { m_queryDatabase = database; }
  // The certificate authorities a restored file's signer may chain to.
  void setTrustedCertificates(std::vector<std::string> certificates) { m_trustedCertificates = std::move(certificates); }

  // Copies the policy and keeps the database (not owned; null: no SQL at
  // all) and the rebuild flag. False, with its line, without a policy or for
  // a storage root that purging or grooming must not touch: "/", the home
  // directory, the engine's data directory, or an ancestor of either.
  bool configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database, bool rebuild);
  // Both idempotent and always true.
  bool start();
  bool stop();

  // The group's time line, created on first use; the handle is the caller's.
  // Empty, with an error line, for an id that cannot name a directory of the
  // store: empty, ".", "..", starting with ".", or holding "/", "\", NUL or
  // a control character.
  ReferenceHandle<Timeline> allocateTimeline(const std::string& groupId, const std::string& groupName);
  // Saves and lets go of the group's time line; nothing for an unknown id.
  void unloadGroupTimeline(const std::string& groupId);
  // Autosaves every time line, then grooms once per groomingIntervalSecs.
  void performHousekeeping();
  // Deletes every row and every file.
  void purgeEvents();
  void clearDatabaseTables();

  size_t allocateQuotaBytes(size_t bytes) override;
  void releaseQuotaBytes(size_t bytes) override;

  size_t getStorageLimitBytes() const { return m_storageLimitBytes; }
  size_t getUsedQuotaBytes();
  // Null once a failed rebuild made the manager stop using the database.
  sqlite3* getDatabase() const { return m_database; }
  TaskExecutor* getQueue() const { return m_queue.get(); }
  bool isStarted() const { return m_started; }
  const ConfigurationObjects::EnginePolicyTimelines& getPolicy() const { return m_policy; }

  static bool isUsableGroupId(const std::string& groupId);

 private:
  struct GroomPass_t;

  bool isAcceptableStorageRoot(const std::string& root) const;
  void loadSigningIdentity();
  Timeline::Settings_t timelineSettings(const std::string& groupId);

  std::vector<EventFileInfo> gatherEventFiles(int64_t* totalBytes) const;
  void groomEvents() HALVEX_EXCLUDES(m_lock);
  bool isInProgress(EventFileInfo& record) HALVEX_REQUIRES(m_lock);
  void markByAge(GroomPass_t& pass) HALVEX_REQUIRES(m_lock);
  void markByCount(GroomPass_t& pass) HALVEX_REQUIRES(m_lock);
  void markByStorage(GroomPass_t& pass) HALVEX_REQUIRES(m_lock);
  void deleteMarked(GroomPass_t& pass) HALVEX_REQUIRES(m_lock);
  void notifyGroomed(const GroomPass_t& pass);

  void deleteLeftoverTemporaries() const;
  void rebuildDatabase();
  // The rows written; a statement that cannot be prepared fails the rebuild.
  ResultOf<size_t> insertRowsFromFiles();
  bool readEventFile(const std::string& path, TimelineEvent& scratch, std::string& text) const;
  bool runFixed(const char* sql);

  const IClock& m_clock;
  ConfigurationObjects::EnginePolicyTimelines m_policy;
  std::string m_thisNodeId;
  std::string m_engineDataDirectory;
  IGroupTimelineEventNotifier* m_notifier = nullptr;
  sqlite3* m_database = nullptr;       // engine queue only
  sqlite3* m_queryDatabase = nullptr;  // engine queue only
  std::vector<std::string> m_trustedCertificates;
  // The policy's signing material, parsed once at configure.
  std::shared_ptr<const Crypto::SigningIdentity> m_signingIdentity;
  bool m_rebuild = false;
  bool m_started = false;
  size_t m_storageLimitBytes = 0;
  int64_t m_lastGroomMs = 0;
  // Before the queue, so that it outlives the row writes the queue may still
  // run at its end.
  RowStatements m_rowStatements{TimelineEvent::kRowWriteSql};
  std::unique_ptr<TaskExecutor> m_queue;
  // performHousekeeping's list of the loaded time lines, kept between runs
  // (emptied after each) so that a run allocates nothing; engine queue only.
  std::vector<ReferenceHandle<Timeline>> m_housekept;

  // The map of loaded time lines and a whole groom.
  Mutex m_lock;
  std::map<std::string, ReferenceHandle<Timeline>> m_timelines HALVEX_GUARDED_BY(m_lock);

  Mutex m_quotaLock;
  size_t m_usedBytes HALVEX_GUARDED_BY(m_quotaLock) = 0;

  // Handed to every time line; see Timeline::Settings_t::writerLock.
  Mutex m_writerLock;
};
