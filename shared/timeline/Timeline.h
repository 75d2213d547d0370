// One group's record of what happened on it: the list of its active events
// (started, not yet committed or abandoned), saved periodically, and the
// started, updated and ended notifications of the group's time line.
//
// Threads: the engine queue calls everything (holders, the manager's
// housekeeping and grooming); the lock guards the active list against the
// manager's lookups and is never held while a reference is given back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/timeline/TimelineEvent.h"

struct sqlite3;
class IGroupTimelineEventNotifier;
class IQuotaManager;
class RowStatements;
class TaskExecutor;
namespace Crypto {
class SigningIdentity;
}

// What the manager hands a time line. Pointers are not owned and stay valid
// while the manager runs: every time line is unloaded before it stops.
struct TimelineSettings_t {
  std::string thisNodeId;
  // storageRoot + "/" + group id; empty when nothing is stored.
  std::string storageDirectory;
  // Signing material; holds a private key: never logged.
  std::string certificate;
  std::string key;
  // The same material parsed once, shared by every signer; null when it did
  // not load (or settings made by hand), and the texts are used instead.
  std::shared_ptr<const Crypto::SigningIdentity> signingIdentity;
  bool signingDisabled = false;
  uint64_t autosaveIntervalSecs = 5;
  TaskExecutor* queue = nullptr;  // "timelineIo"
  sqlite3* database = nullptr;    // null: no rows
  // A read-only connection to the same database, for queries: caller SQL can
  // neither write nor end a transaction of the writer's.
  sqlite3* queryDatabase = nullptr;
  // Certificates that a restored file's signer may chain to, besides the
  // signing certificate (configuration texts: references are expanded).
  std::vector<std::string> trustedCertificates;
  // Serialises writes on the database connection: a transaction of the
  // manager and each row write exclude one another.
  Mutex* writerLock = nullptr;
  // The row writes' prepared statements, kept for reuse; null: each write
  // prepares its own.
  RowStatements* rowStatements = nullptr;
  IQuotaManager* quotaManager = nullptr;
  IGroupTimelineEventNotifier* notifier = nullptr;
  const IClock* clock = nullptr;  // null: the system clock
};

class Timeline : public ReferenceCountedObject {
 public:
  static constexpr const char* kLogTag = "Timeline";

  enum EventNotificationType_t : int { entStarted = 1, entUpdated = 2, entEnded = 3 };

  using Settings_t = TimelineSettings_t;

  Timeline(std::string groupId, std::string groupName, Settings_t settings = {});
  ~Timeline() override;
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // A new active event: a fresh id, started now, its uri under the storage
  // directory (".wav" for an audio recording, ".json" otherwise). The handle
  // is the caller's; the list holds a reference of its own.
  ReferenceHandle<TimelineEvent> allocateEvent(int32_t type, int32_t attachmentType, int32_t direction);
  // The first active event with exactly that id; empty when none.
  ReferenceHandle<TimelineEvent> getActiveEvent(const std::string& id);
  // Drops an active event without a last save or a notification; its earlier
  // file and row stay. Nothing for an event that is not active.
  void abandonEvent(TimelineEvent* event);
  // Sends "ended" with the event's compact text, then drops it from the list.
  void onEventCommitted(TimelineEvent* event);
  // 1 started, 2 updated, 3 ended; other kinds are ignored.
  void fireEventNotification(int kind, const char* eventJson);

  // Writes every active event when something changed since the last save and
  // there is a storage directory; true otherwise too.
  bool save();
  // Saves when more than the autosave interval has passed since the last
  // save, on the manager's monotonic clock.
  void performHousekeeping(int64_t nowMs);
  // Appends an event (a reference of the list's own) and makes it the
  // time line's.
  void add(TimelineEvent* event);
  // Drops every active event.
  void clear();
  void markUnsaved() { m_saved.store(false, std::memory_order_relaxed); }
  bool isSaved() const { return m_saved.load(std::memory_order_relaxed); }

  // Runs a query document against the group's rows; the result document.
  std::string query(const char* queryJson);

  const std::string& getGroupId() const { return m_groupId; }
  const std::string& getGroupName() const { return m_groupName; }
  const Settings_t& settings() const { return m_settings; }
  const IClock& clock() const { return *m_settings.clock; }
  size_t activeCount();

 private:
  // Takes the event out of the list; the list's reference comes back to the
  // caller, who lets it go outside the lock.
  ReferenceHandle<TimelineEvent> removeActive(TimelineEvent* event) HALVEX_EXCLUDES(m_lock);

  const std::string m_groupId;
  const std::string m_groupName;
  Settings_t m_settings;
  std::atomic<bool> m_saved{false};
  int64_t m_lastSaveMs = 0;  // engine queue only

  Mutex m_lock;
  std::vector<ReferenceHandle<TimelineEvent>> m_active HALVEX_GUARDED_BY(m_lock);
};
