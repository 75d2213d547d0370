/*
 * Keeps one live time line per group, and removes old event files together with their database
 * rows. Event files sit under storageRoot, one directory per group, and the timeline_events table
 * mirrors them, so a rebuild can refill the table from the files alone. configure() must succeed
 * before start(), which creates the queue handed to each allocated time line; stop() saves what is
 * loaded, drains the queue and drops the prepared statements. m_lock guards the map of time lines,
 * m_writerLock the row changes and m_quotaLock the byte count. Grooming takes m_lock first and
 * m_writerLock inside it.
 */
#include "shared/timeline/TimelineManager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "shared/crypto/Signatures.h"
#include "shared/log/Logger.h"
#include "shared/riff/RiffUtils.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/timeline/EventFiles.h"
#include "shared/timeline/IGroupTimelineEventNotifier.h"
#include "shared/runtime/Clocks.h"
#include "shared/utils/Files.h"
#include "shared/utils/SqlUtils.h"

namespace {

// The placeholder numbers follow the column list, and insertRowsFromFiles() fills them through the
// row's bindTo(). Moving a column here without its binding would put values into the wrong
// columns.
constexpr const char* kInsertRowSql =
    "INSERT INTO timeline_events (event_id, group_id, type, direction, this_node_id, ts_started, ts_ended, "
    "in_progress, file_uri, node_id, alias, rxtx_flags, metadata, archived, tx_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);";
constexpr const char* kDeleteRowSql = "DELETE FROM timeline_events WHERE event_id = ?1;";

bool endsWith(const std::string& text, const char* suffix) {
  const std::string tail = suffix;
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Ids and paths come from outside: control characters never reach a log line.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative, compare
    // below 0x20 and turn UTF-8 text into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// Absolute, without ".", ".." or links where the path exists, without a
// trailing "/".
std::string normalisedPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(path), error);
  // A failing step falls back to the last usable form, so the caller still gets a path to compare
  // instead of an error.
  if (error) absolute = fs::path(path);
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute;
  // Removes what is left of "." and "..", so "/data/x/../tl/" ends as "/data/tl" once the loop
  // below has dropped the slash. That loop stops at length 1 to keep a lone "/".
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Both paths must be normalised already, as this is plain text comparison. The "/" after the
// prefix is what separates a parent from a similar name: "/data/tl" is no ancestor of
// "/data/tlog", because the character at index 8 is 'o'. The root needs its own case, since in
// "/data" the character after "/" is 'd'.
bool isSameOrAncestor(const std::string& ancestor, const std::string& path) {
  if (path == ancestor) return true;
  if (ancestor == "/") return true;
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '/';
}

// HOME can differ from the account's entry in the password database, so both are collected;
// duplicates do no harm to the check that uses them. The strings are copied because getpwuid()
// returns storage that a later call may overwrite.
std::vector<std::string> homeDirectories() {
  std::vector<std::string> homes;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    homes.emplace_back(home);
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    homes.emplace_back(entry->pw_dir);
  }
  return homes;
}

double toMs(double nanoseconds) { return nanoseconds / 1000000.0; }

}  // namespace

// The working state of one grooming run, shared by the three marking passes, the deletion and the
// notification. Passes refer to records by index, so the records must not be added to, removed or
// reordered once the first pass has begun. mark() must be called at most once per index, or the
// totals count the file twice and it is deleted twice. The age order is sorted once and reused:
// ages 10, 50, 50 give the indexes 1, 2, 0, with equal ages staying in the order in which they
// were gathered.
struct TimelineManager::GroomPass_t {
  std::vector<EventFileInfo> records;
  int64_t totalBytes = 0;
  size_t markedCount = 0;
  int64_t markedBytes = 0;
  std::vector<size_t> deletion;     // record indexes, in marking order
  std::vector<size_t> oldestFirst;  // filled by the first pass that needs it
  std::map<std::string, std::vector<std::string>> groomed;  // group id to event ids, in deletion order

  size_t remaining() const { return records.size() - markedCount; }
  void mark(size_t index) {
    records[index].marked = true;
    markedCount++;
    markedBytes += records[index].size;
    deletion.push_back(index);
  }
  const std::vector<size_t>& sortedOldestFirst() {
    if (oldestFirst.empty()) {
      for (size_t i = 0; i < records.size(); ++i) oldestFirst.push_back(i);
      std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                       [this](size_t a, size_t b) { return records[a].ageSecs > records[b].ageSecs; });
    }
    return oldestFirst;
  }
};

TimelineManager::TimelineManager(const IClock& clock) : m_clock(clock) {}

// stop() returns at once if it has already run, so an explicit stop followed by destruction does
// the work once.
TimelineManager::~TimelineManager() { stop(); }

// ----------------------------------------------------------------- configure, start, stop

bool TimelineManager::isAcceptableStorageRoot(const std::string& root) const {
  if (root.empty()) {
    g_logger->e(kLogTag, "no timeline storage root given");
    return false;
  }
  // Both sides are normalised before comparing, so a relative root, a link or a ".." cannot hide
  // that the root is one of the kept directories. A directory below a home is accepted; the home
  // itself or a parent of it is refused. The engine's data directory takes part only if it was set
  // before configure() is called.
  const std::string candidate = normalisedPath(root);
  std::vector<std::pair<std::string, const char*>> kept;
  kept.emplace_back("/", "the file system's root");
  for (const std::string& home : homeDirectories()) {
    kept.emplace_back(normalisedPath(home), "the home directory");
  }
  if (!m_engineDataDirectory.empty()) {
    kept.emplace_back(normalisedPath(m_engineDataDirectory), "the engine's data directory");
  }
  for (const auto& [path, what] : kept) {
    if (isSameOrAncestor(candidate, path)) {
      g_logger->e(kLogTag,
                  "refusing timeline storage root '%s': it is or holds %s, and purging or grooming would delete "
                  "files there",
                  printable(root).c_str(), what);
      return false;
    }
  }
  return true;
}

// The two checks come before any member changes, so a refused call leaves the earlier policy and
// database in place.
bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database,
                                bool rebuild) {
  if (policy == nullptr) {
    g_logger->w(kLogTag, "no configuration provided");
    return false;
  }
  if (!isAcceptableStorageRoot(policy->storageRoot)) {
    return false;
  }
  m_policy = *policy;
  if (m_policy.maxStorageMb < 1) {
    // 0 would groom every file away, and a negative value would wrap to no
    // limit at all.
    g_logger->w(kLogTag, "maxStorageMb of %d is below 1 - using 1024", m_policy.maxStorageMb);
    m_policy.maxStorageMb = 1024;
  }
  // Megabytes are decimal here: 1024 gives 1,024,000,000 bytes. Widening before the multiplication
  // matters, since from 2148 on the product no longer fits in 32 signed bits.
  m_storageLimitBytes = static_cast<size_t>(static_cast<int64_t>(m_policy.maxStorageMb) * 1000000);
  {
    MutexLock lock(m_quotaLock);
    m_usedBytes = 0;
  }
  g_logger->i(kLogTag, "timeline manager configured for %zu storage bytes", m_storageLimitBytes);
  m_rowStatements.clear();  // prepared on the connection this one replaces
  m_database = database;
  m_rebuild = rebuild;
  // Reads m_policy, so it has to come after the new policy has been copied in.
  loadSigningIdentity();
  return true;
}

// Once per policy, so that no commit parses PEM texts on the engine queue.
void TimelineManager::loadSigningIdentity() {
  // Dropped first, so that the early return below cannot leave the identity of a previous policy
  // in use.
  m_signingIdentity.reset();
  const auto& security = m_policy.security;
  if (!m_policy.enabled || m_policy.disableSigningAndVerification || security.certificate.empty() ||
      security.key.empty()) {
    return;
  }
  std::string error;
  m_signingIdentity = Crypto::SigningIdentity::load(security.certificate.c_str(), security.key.c_str(), error);
  if (!m_signingIdentity) {
    // Each commit then tries the texts again, and logs when they fail.
    g_logger->e(kLogTag, "cannot load the timeline signing certificate and key (%s)", error.c_str());
  }
}

bool TimelineManager::start() {
  if (m_started) {
    return true;
  }
  m_started = true;
  m_lastGroomMs = 0;
  // The queue has to exist before any time line is allocated, because timelineSettings() hands out
  // its bare pointer.
  m_queue = std::make_unique<TaskExecutor>();
  m_queue->name = kQueueName;
  m_queue->start();
  if (m_database != nullptr) {
    // Prepared now, so that the first save does not pay for it.
    m_rowStatements.give(m_rowStatements.take(m_database), m_database);
  }
  // Runs while this manager has no time lines writing yet, so the partial files found here cannot
  // belong to a write of its own that is still going on.
  deleteLeftoverTemporaries();
  if (m_policy.ephemeral) {
    purgeEvents();
  }
  if (m_rebuild) {
    g_logger->i(kLogTag, "rebuilding timeline database due to maintenance flag set by engine");
    // A failed rebuild clears m_database and m_queryDatabase. Time lines copy those pointers when
    // they are allocated, so the rebuild must be over before the first allocation.
    rebuildDatabase();
    if (m_policy.ephemeral) {
      purgeEvents();
    }
  }
  return true;
}

bool TimelineManager::stop() {
  if (!m_started) {
    return true;
  }
  m_started = false;
  std::vector<std::string> loaded;
  {
    MutexLock lock(m_lock);
    // Only the ids are copied under the lock: unloadGroupTimeline() takes m_lock itself and erases
    // from the map, which would break this iteration.
    for (const auto& entry : m_timelines) loaded.push_back(entry.first);
  }
  if (!loaded.empty()) {
    g_logger->w(kLogTag, "stopping with %zu timelines still loaded - unloading them", loaded.size());
    for (const std::string& groupId : loaded) unloadGroupTimeline(groupId);
  }
  // Turned off only after the unloading above, so that work queued by those last saves is still
  // accepted.
  m_queue->setAcceptingWork(false);
  if (!m_queue->isIdle()) {
    g_logger->d(kLogTag, "waiting for signing tasks to complete");
    // Everything queued before these has run once they return.
    m_queue->submitAndWait("drain", [] {}, TaskExecutor::kIgnoreAcceptSwitch);
    // One drain per priority: the first waits for the normal work, this one for the low priority
    // work. Both need the ignore flag, because the queue has just stopped accepting tasks.
    m_queue->submitAndWait("drain", [] {}, TaskExecutor::kIgnoreAcceptSwitch | TaskExecutor::kLowPriority);
  }
  m_queue->stop();
  m_queue.reset();
  // Every row write has run: no kept statement is out, and none may outlive
  // the connection, which closes after this.
  m_rowStatements.clear();
  // Comes after the queue has ended, otherwise a pending task could write a file or row again
  // after the purge.
  if (m_policy.ephemeral) {
    purgeEvents();
  }
  return true;
}

// ----------------------------------------------------------------- time lines

bool TimelineManager::isUsableGroupId(const std::string& groupId) {
  // Names starting with "." are what the store's walks skip: such a time
  // line would never be groomed or rebuilt.
  if (groupId.empty() || groupId[0] == '.') {
    return false;
  }
  // The id becomes a single path component below storageRoot, so "a/b" would name a nested
  // directory instead of one for the group. The test above has already turned away "..", as it
  // starts with a dot.
  for (const char c : groupId) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

// Gathers what a new time line needs. The queue, locks, statements and clock are lent as pointers,
// not handed over, so they must still exist whenever a time line uses them. Fields are filled in
// stages, and the early returns leave the later ones at their defaults.
Timeline::Settings_t TimelineManager::timelineSettings(const std::string& groupId) {
  Timeline::Settings_t settings;
  settings.thisNodeId = m_thisNodeId;
  // Clamped before the cast, since -1 would turn into 18446744073709551615 seconds and autosave
  // would in effect never happen.
  settings.autosaveIntervalSecs = static_cast<uint64_t>(std::max<int64_t>(m_policy.autosaveIntervalSecs, 0));
  settings.queue = m_queue.get();
  settings.database = m_database;
  // Without a main database the query connection is withheld too, so a time line gets both or
  // neither.
  settings.queryDatabase = m_database != nullptr ? m_queryDatabase : nullptr;
  settings.trustedCertificates = m_trustedCertificates;
  settings.writerLock = &m_writerLock;
  settings.rowStatements = &m_rowStatements;
  settings.quotaManager = this;
  settings.notifier = m_notifier;
  settings.clock = &m_clock;
  // A disabled policy stops here, which leaves the storage directory, certificate and key unset.
  if (!m_policy.enabled) {
    return settings;
  }
  settings.storageDirectory = m_policy.storageRoot + "/" + groupId;
  settings.signingDisabled = m_policy.disableSigningAndVerification;
  if (settings.signingDisabled) {
    g_logger->w(kLogTag, "timeline has been prevented from performing tamper-proof signing and verification operations");
    return settings;
  }
  settings.certificate = m_policy.security.certificate;
  settings.key = m_policy.security.key;
  settings.signingIdentity = m_signingIdentity;
  if (settings.certificate.empty() || settings.key.empty()) {
    g_logger->w(kLogTag, "timeline will not be able to perform tamper-proofing signing operations");
  }
  // Verification needs the certificate alone while signing needs the key as well, hence two
  // separate warnings.
  if (settings.certificate.empty()) {
    g_logger->w(kLogTag, "timeline will not be able to perform tamper-proofing verification operations");
  }
  return settings;
}

ReferenceHandle<Timeline> TimelineManager::allocateTimeline(const std::string& groupId, const std::string& groupName) {
  if (!isUsableGroupId(groupId)) {
    g_logger->e(kLogTag, "cannot allocate a timeline for group id '%s': it cannot name a directory of the store",
                printable(groupId).c_str());
    return {};
  }
  // Held over both the lookup and the insertion, so two callers asking for the same group cannot
  // create two time lines for one directory. For a group already loaded the existing handle is
  // returned and groupName is ignored.
  MutexLock lock(m_lock);
  const auto found = m_timelines.find(groupId);
  if (found != m_timelines.end()) {
    return found->second;
  }
  ReferenceHandle<Timeline> timeline(new Timeline(groupId, groupName, timelineSettings(groupId)));
  m_timelines.emplace(groupId, timeline);
  return timeline;
}

void TimelineManager::unloadGroupTimeline(const std::string& groupId) {
  ReferenceHandle<Timeline> timeline;
  {
    MutexLock lock(m_lock);
    const auto found = m_timelines.find(groupId);
    if (found == m_timelines.end()) {
      return;
    }
    // The handle is moved out before the entry goes, which keeps the time line alive for a save
    // that runs without m_lock. An id that is not loaded is ignored without a log line.
    timeline = std::move(found->second);
    m_timelines.erase(found);
  }
  if (m_policy.enabled) {
    const int64_t startedNs = m_clock.nowNanos();
    timeline->save();
    const double elapsedNs = static_cast<double>(m_clock.nowNanos() - startedNs);
    g_logger->d(kLogTag, "saved timeline for group %s in %f nanoseconds (%f milliseconds)",
                printable(groupId).c_str(), elapsedNs, toMs(elapsedNs));
  }
}

// Lets each loaded time line do its periodic work, then grooms the store if the interval has
// passed. Calls must not overlap, because they share the m_housekept list.
void TimelineManager::performHousekeeping() {
  const int64_t nowMs = m_clock.nowMs();
  // Saves run outside the manager's lock; the handles keep each time line
  // alive meanwhile.
  m_housekept.clear();
  {
    MutexLock lock(m_lock);
    for (const auto& entry : m_timelines) m_housekept.push_back(entry.second);
  }
  for (const ReferenceHandle<Timeline>& timeline : m_housekept) {
    timeline->performHousekeeping(nowMs);
  }
  // Gives the references back, so that an unloaded time line is not held until the next call.
  m_housekept.clear();
  // The interval is in seconds and the clock in milliseconds: 300 means at least 300,000 between
  // runs. start() sets the last time to 0, so the first call grooms as soon as the clock reading
  // itself has reached the interval.
  if (nowMs - m_lastGroomMs >= m_policy.groomingIntervalSecs * 1000) {
    m_lastGroomMs = nowMs;
    groomEvents();
  }
}

// ----------------------------------------------------------------- quota

size_t TimelineManager::allocateQuotaBytes(size_t bytes) {
  if (bytes == 0) {
    g_logger->e(kLogTag, "request for 0 bytes!!");
    return 0;
  }
  size_t granted = 0;
  {
    MutexLock lock(m_quotaLock);
    // Tested before subtracting, because the values are unsigned and a use above the limit would
    // wrap to a huge free space.
    const size_t available = m_storageLimitBytes > m_usedBytes ? m_storageLimitBytes - m_usedBytes : 0;
    granted = std::min(bytes, available);
    m_usedBytes += granted;
  }
  if (granted != 0 && granted < bytes) {
    g_logger->w(kLogTag, "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned",
                bytes, granted);
  }
  return granted;
}

void TimelineManager::releaseQuotaBytes(size_t bytes) {
  bool negative = false;
  {
    MutexLock lock(m_quotaLock);
    // Returning more than is counted as used stops at 0 instead of wrapping, which would make
    // every later request fail. The log line waits until the lock is released.
    if (m_usedBytes >= bytes) {
      m_usedBytes -= bytes;
    } else {
      m_usedBytes = 0;
      negative = true;
    }
  }
  if (negative) {
    g_logger->e(kLogTag, "releaseQuotaBytes of %zu results in negative use count", bytes);
  }
}

size_t TimelineManager::getUsedQuotaBytes() {
  MutexLock lock(m_quotaLock);
  return m_usedBytes;
}

// ----------------------------------------------------------------- the store

bool TimelineManager::runFixed(const char* sql) {
  std::string error;
  if (!SqlUtils::executeSql(m_database, nullptr, nullptr, sql, &error)) {
    g_logger->e(kLogTag, "database: '%s' failed (%s)", sql, error.c_str());
    return false;
  }
  return true;
}

void TimelineManager::clearDatabaseTables() {
  if (m_database == nullptr) {
    return;
  }
  MutexLock writer(m_writerLock);
  runFixed("DELETE FROM timeline_events;");
}

// Removes rows and files for good. Without a database the rows are skipped but the files still go,
// so the only guard on what is deleted is the root check in configure().
void TimelineManager::purgeEvents() {
  clearDatabaseTables();
  const int removed = Utils::recursiveDelete(m_policy.storageRoot.c_str());
  g_logger->i(kLogTag, "purged %d events and containers", removed);
}

void TimelineManager::deleteLeftoverTemporaries() const {
  const std::string& root = m_policy.storageRoot;
  int deleted = 0;
  for (const std::string& directory : Utils::getDirectorySubdirectories(root.c_str())) {
    if (!directory.empty() && directory[0] != '.') {
      deleted += EventFiles::deleteTemporaries(root + "/" + directory);
    }
  }
  if (deleted != 0) {
    g_logger->i(kLogTag, "deleted %d partly written event files of an earlier run", deleted);
  }
}

// Lists the event files of the group directories with their size and age; totalBytes covers
// exactly the records returned. Names starting with a dot are skipped at both levels, and a file
// that cannot be examined is logged and left out.
std::vector<EventFileInfo> TimelineManager::gatherEventFiles(int64_t* totalBytes) const {
  static const char* kExtensions[] = {"wav", "json", nullptr};
  std::vector<EventFileInfo> records;
  *totalBytes = 0;
  const std::string& root = m_policy.storageRoot;
  const std::vector<std::string> directories = Utils::getDirectorySubdirectories(root.c_str());
  // Wall clock time, because file modification times are wall clock too. It is read once so that
  // all ages share one reference point.
  const int64_t nowSecs = m_clock.wallclockMs() / 1000;
  for (const std::string& directory : directories) {
    if (directory.empty() || directory[0] == '.') {
      continue;
    }
    const std::string directoryPath = root + "/" + directory;
    for (const std::string& file : Utils::getDirectoryFiles(directoryPath.c_str(), kExtensions)) {
      if (file.empty() || file[0] == '.') {
        continue;
      }
      EventFileInfo record;
      record.path = directoryPath + "/" + file;
      struct stat info;
      if (::stat(record.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        g_logger->e(kLogTag, "failed to stat '%s'", printable(record.path).c_str());
        continue;
      }
      record.groupId = directory;
      // A file changed at second 99,400 has an age of 600 at second 100,000. If its time lies in
      // the future the age is negative, and it sorts as the newest.
      record.ageSecs = nowSecs - static_cast<int64_t>(info.st_mtime);
      record.size = static_cast<int64_t>(info.st_size);
      *totalBytes += record.size;
      records.push_back(std::move(record));
    }
  }
  return records;
}

// ----------------------------------------------------------------- grooming

bool TimelineManager::isInProgress(EventFileInfo& record) {
  if (!record.lookedUp) {
    record.lookedUp = true;
    const auto found = m_timelines.find(record.groupId);
    if (found != m_timelines.end()) {
      record.activeEvent = found->second->getActiveEvent(Utils::getFileBaseName(record.path));
    }
  }
  return record.activeEvent && record.activeEvent->inProgress;
}

void TimelineManager::markByAge(GroomPass_t& pass) {
  for (size_t i = 0; i < pass.records.size(); ++i) {
    EventFileInfo& record = pass.records[i];
    // The limit itself counts as too old: with 3600, an age of 3600 is marked and 3599 stays. This
    // pass runs first, so no record can be marked yet and it needs no check for that.
    if (record.ageSecs < m_policy.maxEventAgeSecs) {
      continue;
    }
    if (isInProgress(record)) {
      g_logger->w(kLogTag, "event '%s' targeted for removal by age is still in progress",
                  printable(record.path).c_str());
      continue;
    }
    pass.mark(i);
    g_logger->d(kLogTag, "timeline event '%s' marked for deletion due to age - age=%ld secs",
                printable(record.path).c_str(), static_cast<long>(record.ageSecs));
  }
}

// Marks the oldest files until the number left fits. With 12 left and a maximum of 10, it marks
// the two oldest that are not in progress; a file in progress is passed over and a newer one goes
// in its place.
void TimelineManager::markByCount(GroomPass_t& pass) {
  const auto maxEvents = static_cast<int64_t>(m_policy.maxEvents);
  if (static_cast<int64_t>(pass.remaining()) <= maxEvents) {
    return;
  }
  for (const size_t i : pass.sortedOldestFirst()) {
    EventFileInfo& record = pass.records[i];
    if (record.marked) {
      continue;
    }
    if (isInProgress(record)) {
      g_logger->w(kLogTag, "event '%s' targeted for removal by count is still in progress",
                  printable(record.path).c_str());
      continue;
    }
    pass.mark(i);
    g_logger->d(kLogTag, "timeline event '%s' marked for deletion due to scavanging for maxEvents - age=%ld secs",
                printable(record.path).c_str(), static_cast<long>(record.ageSecs));
    if (static_cast<int64_t>(pass.remaining()) <= maxEvents) {
      break;
    }
  }
}

// Measures the files on disk, not the quota counter. With a limit of 1,000,000, a total of
// 1,300,000 and 100,000 already marked, 1,200,000 remain; marking 150,000 and then 80,000 leaves
// 970,000, and the loop ends.
void TimelineManager::markByStorage(GroomPass_t& pass) {
  const auto limit = static_cast<int64_t>(m_storageLimitBytes);
  if (pass.totalBytes - pass.markedBytes <= limit) {
    return;
  }
  for (const size_t i : pass.sortedOldestFirst()) {
    EventFileInfo& record = pass.records[i];
    if (record.marked) {
      continue;
    }
    if (isInProgress(record)) {
      g_logger->w(kLogTag, "event '%s' targeted for removal by disk storage is still in progress",
                  printable(record.path).c_str());
      continue;
    }
    pass.mark(i);
    g_logger->d(kLogTag,
                "timeline event '%s' marked for deletion due to scavanging for storage space - age=%ld secs",
                printable(record.path).c_str(), static_cast<long>(record.ageSecs));
    if (pass.totalBytes - pass.markedBytes <= limit) {
      break;
    }
  }
}

// Deletes the marked files and their rows in marking order, inside one transaction when there is a
// database. It runs with m_lock held and then takes m_writerLock, so code holding m_writerLock
// must never wait for m_lock.
void TimelineManager::deleteMarked(GroomPass_t& pass) {
  if (pass.deletion.empty()) {
    return;
  }
  // Row writes of "timelineIo" wait for the whole transaction.
  MutexLock writer(m_writerLock);
  std::unique_ptr<SqlUtils::Statement> deleteRow;
  if (m_database != nullptr) {
    runFixed("BEGIN EXCLUSIVE TRANSACTION;");
    deleteRow = std::make_unique<SqlUtils::Statement>(m_database, kDeleteRowSql);
  }
  for (const size_t i : pass.deletion) {
    EventFileInfo& record = pass.records[i];
    const std::string group = Utils::getFileParentDirName(record.path);
    const std::string id = Utils::getFileBaseName(record.path);
    pass.groomed[group].push_back(id);
    g_logger->d(kLogTag, "grooming event %s::%s age=%ld secs", printable(group).c_str(), printable(id).c_str(),
                static_cast<long>(record.ageSecs));
    // Set only if the time line still had this event as active when it was looked up. The time
    // line is told to abandon it before the file disappears.
    if (record.activeEvent) {
      const auto found = m_timelines.find(record.groupId);
      if (found != m_timelines.end()) {
        found->second->abandonEvent(record.activeEvent.get());
      }
    }
    Utils::deleteFile(record.path.c_str());
    if (deleteRow) {
      // A prepared statement has to be reset before it can be bound and run for the next id.
      deleteRow->reset();
      deleteRow->bindText(1, id);
      if (!deleteRow->run()) {
        g_logger->e(kLogTag, "database: cannot delete the row of event '%s' (%s)", printable(id).c_str(),
                    deleteRow->errorText().c_str());
      }
    }
  }
  // Released before the commit, since SQLite refuses to commit while a writing statement is
  // unfinished.
  deleteRow.reset();
  if (m_database != nullptr) {
    runFixed("COMMIT TRANSACTION;");
  }
}

void TimelineManager::notifyGroomed(const GroomPass_t& pass) {
  if (m_notifier == nullptr) {
    return;
  }
  for (const auto& [group, ids] : pass.groomed) {
    const nlohmann::json document = {{"events", ids}};
    // Ids come from file names, which need not be valid UTF-8. By default dump() throws on such
    // bytes; the replace handler substitutes them. The text lives only for this loop step, so a
    // notifier must copy what it wants to keep.
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    m_notifier->onGroupTimelineGroomed(group.c_str(), text.c_str(), nullptr);
  }
}

void TimelineManager::groomEvents() {
  // Declared first so the records' event references go back after the lock.
  GroomPass_t pass;
  {
    MutexLock lock(m_lock);
    pass.records = gatherEventFiles(&pass.totalBytes);
    // The order matters: each pass subtracts what earlier ones marked, so files removed for age
    // already count towards the number and storage limits.
    markByAge(pass);
    markByCount(pass);
    markByStorage(pass);
    deleteMarked(pass);
    if (static_cast<int64_t>(pass.remaining()) > static_cast<int64_t>(m_policy.maxEvents)) {
      g_logger->w(kLogTag, "could not groom all events (max=%d) - likely due to some being in progress",
                  m_policy.maxEvents);
    }
  }
  // Outside the lock: a notifier that calls back cannot deadlock.
  notifyGroomed(pass);
}

// ----------------------------------------------------------------- rebuild

bool TimelineManager::readEventFile(const std::string& path, TimelineEvent& scratch, std::string& text) const {
  const std::string shown = printable(path);
  if (endsWith(path, ".wav")) {
    char* metadata = nullptr;
    int channels = 0;
    int rate = 0;
    size_t sampleCount = 0;
    const bool read = RiffUtils::readPcm16BitWaveFile(path.c_str(), &channels, &rate, nullptr, &sampleCount,
                                                      &metadata, nullptr, true, nullptr, nullptr);
    // Takes ownership before the first check, so that each return below frees the buffer. The text
    // is copied out before that happens.
    const std::unique_ptr<char[]> owned(metadata);
    if (!read) {
      g_logger->e(kLogTag, "database: cannot load event file '%s'", shown.c_str());
      return false;
    }
    if (metadata == nullptr || *metadata == '\0' || !scratch.deserialize(metadata)) {
      g_logger->e(kLogTag, "database: invalid event metadata in/from file '%s'", shown.c_str());
      return false;
    }
    text = metadata;
    return true;
  }
  if (endsWith(path, ".json")) {
    std::string failure;
    text = Utils::readTextFile(path.c_str(), Utils::FileKind_t::timelineEvent, &failure);
    if (text.empty()) {
      g_logger->e(kLogTag, "database: cannot load event file '%s'%s%s", shown.c_str(), failure.empty() ? "" : ": ",
                  failure.c_str());
      return false;
    }
    if (!scratch.deserialize(text.c_str())) {
      g_logger->e(kLogTag, "database: invalid metadata in file '%s'", shown.c_str());
      return false;
    }
    return true;
  }
  return false;
}

// Expects the transaction opened by rebuildDatabase(). A statement that cannot be prepared fails
// the whole rebuild, while an unreadable file is skipped and a rejected row is only logged. One
// event object is reused for all files.
ResultOf<size_t> TimelineManager::insertRowsFromFiles() {
  int64_t totalBytes = 0;
  const std::vector<EventFileInfo> records = gatherEventFiles(&totalBytes);
  SqlUtils::Statement insert(m_database, kInsertRowSql);
  if (!insert.ok()) {
    return Result::failure(insert.errorCode(), insert.errorText());
  }
  const ReferenceHandle<TimelineEvent> scratch(new TimelineEvent());
  size_t written = 0;
  for (const EventFileInfo& record : records) {
    std::string text;
    if (!readEventFile(record.path, *scratch, text)) {
      continue;
    }
    insert.reset();
    const TimelineEvent::RowValues_t row = scratch->rowValues(std::move(text));
    row.bindTo(insert);
    if (!insert.run()) {
      g_logger->e(kLogTag, "database: error %d on INSERT - id='%s' groupId='%s'", insert.errorCode(),
                  printable(scratch->id).c_str(), printable(scratch->groupId.value).c_str());
    }
    written++;
  }
  return written;
}

void TimelineManager::rebuildDatabase() {
  if (m_database == nullptr) {
    return;
  }
  bool rebuilt = false;
  size_t written = 0;
  const int64_t startedNs = m_clock.nowNanos();
  {
    MutexLock writer(m_writerLock);
    try {
      // The DELETE runs before the transaction opens and so takes effect on its own; a later
      // rollback leaves the table empty rather than restoring old rows.
      if (runFixed("DELETE FROM timeline_events;") && runFixed("BEGIN EXCLUSIVE TRANSACTION;")) {
        const ResultOf<size_t> inserted = insertRowsFromFiles();
        if (inserted) {
          written = inserted.value();
          rebuilt = runFixed("COMMIT TRANSACTION;");
        } else {
          g_logger->e(kLogTag, "database: rebuild failed (%s)", inserted.result().message().c_str());
        }
      }
    } catch (const std::exception& error) {
      g_logger->e(kLogTag, "database: rebuild failed (%s)", error.what());
    }
    if (!rebuilt) {
      // Not sent through runFixed(), because the failure may have come before a transaction was
      // open, and the error from rolling back nothing is no news.
      SqlUtils::executeSql(m_database, nullptr, nullptr, "ROLLBACK TRANSACTION;");
    }
  }
  if (!rebuilt) {
    g_logger->w(kLogTag, "database: disabling database usage due to error");
    // From here on the manager works from files only: later purges and grooming see the null
    // pointer and skip their SQL.
    m_database = nullptr;
    m_queryDatabase = nullptr;
    return;
  }
  const double elapsedNs = static_cast<double>(m_clock.nowNanos() - startedNs);
  g_logger->d(kLogTag, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", written,
              elapsedNs, toMs(elapsedNs));
}
