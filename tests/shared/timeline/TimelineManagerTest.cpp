// The time-line manager over a temporary store and a file database with the
// engine's schema, on a manual clock: grooming, the quota, time lines by
// group, the rebuild after an unclean stop, ephemeral stores and what
// configure and allocateTimeline refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/Engine.h"
#include "shared/riff/RiffUtils.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/utils/SqlUtils.h"
#include "support/CapturingLogger.h"
#include "support/ScopedEnv.h"
#include "support/TaskGate.h"
#include "support/timeline/TimelineFixtures.h"

namespace {

using ConfigurationObjects::EnginePolicyTimelines;
using Groomed = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Binary mode keeps the bytes as stored, so two results can be compared to see whether a file was
// rewritten. A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The manager receives raw pointers to the notifier, the policy and the database held here. Tests
// keep it in a local variable, so it is destroyed before these members.
class TimelineManagerTest : public ::testing::Test {
 protected:
  // Tests adjust the policy further before they call makeManager, which passes it to configure.
  TimelineManagerTest() { policy.storageRoot = store.root(); }

  // The manager comes back configured but not started, so a test can still change files and rows
  // before calling start. The check is an EXPECT because an ASSERT cannot be used in a function
  // that returns a value.
  std::unique_ptr<TimelineManager> makeManager(bool rebuild = false) {
    auto manager = std::make_unique<TimelineManager>(clock);
    manager->setGroupTimelineEventNotifier(&notifier);
    manager->setThisNodeId("{NODE}");
    manager->setEngineDataDirectory(store.directory() + "/data");
    EXPECT_TRUE(manager->configure(&policy, store.db(), rebuild));
    return manager;
  }
  // Ages count back from the manual clock, not the machine's, so a file's age stays exact however
  // long a test runs.
  int64_t nowSecs() const { return clock.wallclockMs() / 1000; }
  // A fixture event: its file, aged, and its row.
  std::string addEvent(const std::string& group, const std::string& id, int64_t ageSecs, size_t size = 0) {
    const std::string path = store.addJsonEvent(group, id, ageSecs, nowSecs(), size);
    store.addRow(group, id);
    return path;
  }
  // Returns the groomed calls since the notifier was last cleared, in the order they arrived, each
  // as its group and the ids from the "events" array. Other kinds of notification are left out.
  Groomed groomedNotifications() {
    Groomed groomed;
    for (const RecordingNotifier::Call& call : notifier.calls()) {
      if (call.kind == RecordingNotifier::groomed) {
        groomed.emplace_back(call.groupId, nlohmann::json::parse(call.json)["events"].get<std::vector<std::string>>());
      }
    }
    return groomed;
  }

  CapturingLogger logger;
  // Declared after the logger it points to, so it is destroyed first.
  ScopedLogger scopedLogger{&logger};
  ManualClock clock{10000LL * 1000000000};
  TimelineStore store;
  RecordingNotifier notifier;
  EnginePolicyTimelines policy;
};

// ----------------------------------------------------------------- grooming

struct FileFixture {
  std::string group;
  std::string id;  // for an in-progress file: the name of its active event
  int64_t ageSecs;
  size_t size = 0;
  // When true, the test allocates a real event in the group and writes the aged file under that
  // event's generated id.
  bool inProgress = false;
};

struct GroomCase {
  const char* name;
  void (*tune)(EnginePolicyTimelines&);
  std::vector<FileFixture> files;
  // These are names from the case. They can be compared with real ids because a groomed file is
  // never one in progress, and for the others the name is the id.
  Groomed groomed;  // expected notifications, in order
  std::vector<std::string> warnings;
};

// Ages rise with the index, so the last file is the oldest: of 1001 files that is {E11000}, aged
// 2000 seconds. Starting at 10000 gives the ids equal length, which makes their text order the
// same as their number order.
std::vector<FileFixture> manyFiles(int count) {
  std::vector<FileFixture> files;
  for (int i = 0; i < count; ++i) {
    files.push_back({"{G}", "{E" + std::to_string(10000 + i) + "}", 1000 + i});
  }
  return files;
}

// Fifteen files of 100000 bytes make 1,500,000. Dropping the five oldest, {S24} down to {S20},
// leaves exactly 1,000,000, which the limit of one megabyte still allows.
std::vector<FileFixture> sizedFiles(int count, size_t size) {
  std::vector<FileFixture> files;
  for (int i = 0; i < count; ++i) {
    files.push_back({"{G}", "{S" + std::to_string(10 + i) + "}", 10 + i, size});
  }
  return files;
}

TEST_F(TimelineManagerTest, GroomingByAgeCountAndStorage) {
  const std::vector<GroomCase> cases = {
      {"1001 files with the defaults lose the oldest",
       [](EnginePolicyTimelines&) {},
       manyFiles(1001),
       {{"{G}", {"{E11000}"}}},
       {}},
      {"an age equal to the maximum is groomed, a second younger is not",
       [](EnginePolicyTimelines& p) { p.maxEventAgeSecs = 100; },
       {{"{G}", "{OLD}", 100}, {"{G}", "{YOUNG}", 99}},
       {{"{G}", {"{OLD}"}}},
       {}},
      {"1.5 MB against a 1 MB limit keeps at most 1,000,000 bytes",
       [](EnginePolicyTimelines& p) { p.maxStorageMb = 1; },
       sizedFiles(15, 100000),
       {{"{G}", {"{S24}", "{S23}", "{S22}", "{S21}", "{S20}"}}},
       {}},
      {"events in progress stay, with a warning per pass",
       [](EnginePolicyTimelines& p) {
         // Three files stand against a limit of one. active1 (500 s) is over the age limit and
         // active2 (400 s) is due by count, but both are running and stay. So {DONE} goes although
         // it is the newest, and two files remain, which is still over the limit and causes the
         // last warning.
         p.maxEvents = 1;
         p.maxEventAgeSecs = 450;
       },
       {{"{G}", "active1", 500, 0, true}, {"{G}", "active2", 400, 0, true}, {"{G}", "{DONE}", 10}},
       {{"{G}", {"{DONE}"}}},
       {"targeted for removal by age is still in progress", "targeted for removal by count is still in progress",
        "could not groom all events (max=1) - likely due to some being in progress"}},
      {"several groups: one notification each, in ascending group order",
       [](EnginePolicyTimelines& p) { p.maxEvents = 2; },
       {{"{B}", "{B1}", 60}, {"{A}", "{A1}", 55}, {"{B}", "{B2}", 50}, {"{A}", "{A2}", 40}, {"{C}", "{C1}", 10}},
       {{"{A}", {"{A1}"}}, {"{B}", {"{B1}", "{B2}"}}},
       {}},
  };
  for (const GroomCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own store, so files and rows of one case do not count against the limits
    // of the next. The notifier and the logger are shared and have to be emptied instead.
    TimelineStore caseStore;
    notifier.clear();
    logger.clear();
    EnginePolicyTimelines casePolicy;
    casePolicy.storageRoot = caseStore.root();
    c.tune(casePolicy);
    TimelineManager manager(clock);
    manager.setGroupTimelineEventNotifier(&notifier);
    ASSERT_TRUE(manager.configure(&casePolicy, caseStore.db(), false));
    manager.start();

    std::map<std::string, std::string> ids;  // the case's name of a file to its id on disk
    std::vector<ReferenceHandle<Timeline>> timelines;
    std::vector<ReferenceHandle<TimelineEvent>> active;
    for (const FileFixture& file : c.files) {
      // The name stands for itself unless the file is in progress; then it is replaced below by
      // the id allocateEvent generated.
      ids[file.id] = file.id;
      if (file.inProgress) {
        // Two running files of the same group get the same time line, so this list may hold one
        // time line more than once.
        timelines.push_back(manager.allocateTimeline(file.group, "group"));
        active.push_back(timelines.back()->allocateEvent(3, 6, 0));
        ids[file.id] = active.back()->id;
      }
    }
    // Saved first, so housekeeping has nothing to rewrite and the aged
    // fixtures stay as they are.
    for (const ReferenceHandle<Timeline>& timeline : timelines) timeline->save();
    for (const FileFixture& file : c.files) {
      // For a running event this writes to the id that is active in the time line, so grooming
      // meets an old file that it has to recognise as still in use.
      caseStore.addJsonEvent(file.group, ids[file.id], file.ageSecs, nowSecs(), file.size);
      caseStore.addRow(file.group, ids[file.id]);
    }

    manager.performHousekeeping();

    // The count limit spans the groups, and ids are listed oldest first. With five files and a
    // limit of two, {B1} (60), {A1} (55) and {B2} (50) go; the result is reported as {A} with
    // {A1}, then {B} with {B1} and {B2}.
    EXPECT_EQ(groomedNotifications(), c.groomed);
    std::vector<std::string> expected;
    for (const FileFixture& file : c.files) {
      bool groomed = false;
      for (const auto& group : c.groomed) {
        // The search goes by the case's name, while the survivors are collected by their id on
        // disk.
        for (const std::string& id : group.second) groomed = groomed || id == file.id;
      }
      if (!groomed) expected.push_back(ids[file.id]);
    }
    // fileIds and rowIds are compared as ordered lists, so the expected ids are put in ascending
    // order first.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(caseStore.fileIds(), expected);
    EXPECT_EQ(caseStore.rowIds(), expected) << "rows go with their files";
    EXPECT_LE(caseStore.storedBytes(), static_cast<int64_t>(manager.getStorageLimitBytes()));
    for (const std::string& warning : c.warnings) {
      EXPECT_TRUE(logger.contains(ILogger::warning, TimelineManager::kLogTag, warning)) << warning;
    }
    for (const ReferenceHandle<TimelineEvent>& event : active) {
      // Comparing with the first time line is enough because the one case with running events uses
      // a single group.
      EXPECT_EQ(event->getTimeline(), timelines.front().get()) << "in-progress events stay active";
    }
    // A time line listed twice is unloaded twice; the second call finds no such group and does
    // nothing.
    for (const ReferenceHandle<Timeline>& timeline : timelines) manager.unloadGroupTimeline(timeline->getGroupId());
  }
}

TEST_F(TimelineManagerTest, GroomingAbandonsAnActiveEventThatIsNoLongerInProgress) {
  policy.maxEvents = 1;
  auto manager = makeManager();
  manager->start();
  const ReferenceHandle<Timeline> timeline = manager->allocateTimeline("{G}", "G");
  const ReferenceHandle<TimelineEvent> event = timeline->allocateEvent(3, 6, 0);
  // The flag is cleared directly instead of committing, so the event stays in the time line's
  // active list while no longer counting as running. That is the state grooming must resolve by
  // dropping it.
  event->inProgress = false;
  // Saving comes before the aged fixture is written, so housekeeping has no pending change with
  // which to overwrite that file.
  timeline->save();
  // At 50 seconds this file is older than {NEWER} at 5, so with a limit of one it is the one to
  // go.
  addEvent("{G}", event->id, 50);
  addEvent("{G}", "{NEWER}", 5);
  manager->performHousekeeping();
  EXPECT_EQ(store.fileIds(), std::vector<std::string>{"{NEWER}"});
  EXPECT_EQ(timeline->activeCount(), 0u);
  EXPECT_EQ(event->getTimeline(), nullptr);
  EXPECT_EQ(event->getRefCount(), 1u) << "only the test's reference is left";
  manager->unloadGroupTimeline("{G}");
}

// Five events of distinct ages under a limit of three: the two oldest go,
// files and rows, in one notification; the next groom waits for its interval.
TEST_F(TimelineManagerTest, GroomingKeepsTheNewestMaxEventsOnItsInterval) {
  policy.maxEvents = 3;
  policy.groomingIntervalSecs = 1;
  auto manager = makeManager();
  manager->start();
  for (int i = 1; i <= 5; ++i) {
    // Ages run from 100 to 500 seconds, making {E5} the oldest, then {E4}.
    addEvent("{G}", "{E" + std::to_string(i) + "}", 100 * i);
  }
  // The first pass grooms at once; the interval only holds back the ones after it.
  manager->performHousekeeping();
  EXPECT_EQ(groomedNotifications(), (Groomed{{"{G}", {"{E5}", "{E4}"}}}));
  const std::vector<std::string> kept = {"{E1}", "{E2}", "{E3}"};
  EXPECT_EQ(store.fileIds(), kept);
  EXPECT_EQ(store.rowIds(), kept);

  // This file puts the store over its limit again and is the oldest, so if the next pass groomed
  // too early it would show at once.
  addEvent("{G}", "{E6}", 1000);
  // 999 ms is one short of the interval of one second; the single millisecond added afterwards
  // reaches it, and reaching it is enough.
  clock.advanceMs(999);
  manager->performHousekeeping();
  EXPECT_EQ(groomedNotifications().size(), 1u) << "not before groomingIntervalSecs";
  clock.advanceMs(1);
  manager->performHousekeeping();
  EXPECT_EQ(groomedNotifications().size(), 2u);
  EXPECT_EQ(store.fileIds(), kept);
}

// ----------------------------------------------------------------- quota

TEST_F(TimelineManagerTest, QuotaGrantsWhatIsLeft) {
  // One megabyte is counted as 1,000,000 bytes, the ceiling the steps work against.
  policy.maxStorageMb = 1;
  auto manager = makeManager();
  struct Step {
    const char* name;
    bool allocate;
    size_t bytes;
    size_t granted;
    size_t usedAfter;
    ILogger::Level level;
    const char* line;  // null: no line
  };
  // The steps build on each other. After 999000 bytes only 1000 are left, so a request for 4000
  // gets 1000 and the next gets 0. Releasing 500000 leaves 500000, and releasing 600000 then stops
  // at 0 instead of wrapping around. Changing the order changes the expected numbers.
  const Step steps[] = {
      {"most of it", true, 999000, 999000, 999000, ILogger::warning, nullptr},
      {"short: what is left, with a warning", true, 4000, 1000, 1000000, ILogger::warning,
       "allocateQuotaBytes had a request for 4000 bytes but we're low on available space - 1000 returned"},
      {"full: nothing, silently", true, 1, 0, 1000000, ILogger::warning, nullptr},
      {"release some", false, 500000, 0, 500000, ILogger::error, nullptr},
      {"release too much", false, 600000, 0, 0, ILogger::error,
       "releaseQuotaBytes of 600000 results in negative use count"},
      {"zero bytes", true, 0, 0, 0, ILogger::error, "request for 0 bytes!!"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    logger.clear();
    if (step.allocate) {
      EXPECT_EQ(manager->allocateQuotaBytes(step.bytes), step.granted);
    } else {
      manager->releaseQuotaBytes(step.bytes);
    }
    EXPECT_EQ(manager->getUsedQuotaBytes(), step.usedAfter);
    if (step.line != nullptr) {
      EXPECT_EQ(logger.count(step.level, TimelineManager::kLogTag, step.line), 1u);
    } else {
      // The empty search text matches any message, so this demands that the step logged neither a
      // warning nor an error, whatever its level field says.
      EXPECT_EQ(logger.find(ILogger::warning, "").size() + logger.find(ILogger::error, "").size(), 0u);
    }
  }
}

// ----------------------------------------------------------------- time lines by group

TEST_F(TimelineManagerTest, OneTimelinePerGroupUntilUnloaded) {
  auto manager = makeManager();
  manager->start();
  {
    const ReferenceHandle<Timeline> first = manager->allocateTimeline("{G}", "G");
    const ReferenceHandle<Timeline> second = manager->allocateTimeline("{G}", "G again");
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    // Both callers share one object, so the count of 3 is the map's reference plus first and
    // second.
    EXPECT_EQ(first->getRefCount(), 3u) << "the map's and one per caller";
    const TimelineSettings_t& settings = first->settings();
    EXPECT_EQ(settings.storageDirectory, store.root() + "/{G}");
    EXPECT_EQ(settings.database, store.db());
    EXPECT_EQ(settings.queue, manager->getQueue());
    EXPECT_EQ(settings.quotaManager, manager.get());
    EXPECT_NE(settings.writerLock, nullptr);
    EXPECT_EQ(settings.notifier, &notifier);
    EXPECT_EQ(settings.thisNodeId, "{NODE}");

    // The returned handle is dropped at once, but the time line keeps the event in its active
    // list. This gives the unload something to save, which is what creates the group's directory.
    first->allocateEvent(3, 6, 0);
    manager->unloadGroupTimeline("{G}");
    EXPECT_TRUE(logger.contains(ILogger::debug, TimelineManager::kLogTag, "saved timeline for group {G} in"));
    EXPECT_TRUE(std::filesystem::is_directory(store.root() + "/{G}")) << "unloading saved it";
    // The map has given up its reference, leaving first and second. The time line itself lives on
    // for callers that still hold it.
    EXPECT_EQ(first->getRefCount(), 2u);
    // Unloading a group again, or one never loaded, must not release a reference a second time.
    manager->unloadGroupTimeline("{G}");
    manager->unloadGroupTimeline("{UNKNOWN}");
    EXPECT_EQ(first->getRefCount(), 2u);
  }
  // The earlier handles ended with the block above. The count of 2 is the map's new reference and
  // this one.
  const ReferenceHandle<Timeline> fresh = manager->allocateTimeline("{G}", "G");
  EXPECT_EQ(fresh->getRefCount(), 2u) << "a new time line after the unload";
}

TEST_F(TimelineManagerTest, SigningMaterialAndItsWarnings) {
  struct Case {
    const char* name;
    bool enabled;
    bool disabled;
    const char* certificate;
    const char* key;
    std::vector<const char*> warnings;
  };
  const Case cases[] = {
      {"material", true, false, "CERT", "KEY", {}},
      {"no key", true, false, "CERT", "", {"will not be able to perform tamper-proofing signing operations"}},
      {"nothing",
       true,
       false,
       "",
       "",
       {"will not be able to perform tamper-proofing signing operations",
        "will not be able to perform tamper-proofing verification operations"}},
      {"signing disabled",
       true,
       true,
       "CERT",
       "KEY",
       {"has been prevented from performing tamper-proof signing and verification operations"}},
      {"time lines not enabled", false, false, "CERT", "KEY", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    // The fields are set before makeManager because that is where configure sees the policy.
    policy.enabled = c.enabled;
    policy.disableSigningAndVerification = c.disabled;
    policy.security.certificate = c.certificate;
    policy.security.key = c.key;
    auto manager = makeManager();
    const ReferenceHandle<Timeline> timeline = manager->allocateTimeline("{G}", "G");
    const TimelineSettings_t& settings = timeline->settings();
    // Certificate and key reach a time line only when time lines are enabled and signing is not
    // disabled; otherwise the settings carry empty strings even though the policy holds the
    // material.
    const bool material = c.enabled && !c.disabled;
    EXPECT_EQ(settings.certificate, material ? c.certificate : "");
    EXPECT_EQ(settings.key, material ? c.key : "");
    EXPECT_EQ(settings.signingDisabled, c.enabled && c.disabled);
    // A manager with time lines not enabled still hands out a time line, but one without a
    // directory.
    EXPECT_EQ(settings.storageDirectory.empty(), !c.enabled);
    // Comparing the total catches an extra warning, which the searches below would not notice.
    EXPECT_EQ(logger.find(ILogger::warning, "").size(), c.warnings.size());
    for (const char* warning : c.warnings) {
      EXPECT_TRUE(logger.contains(ILogger::warning, TimelineManager::kLogTag, warning)) << warning;
    }
    manager->unloadGroupTimeline("{G}");
  }
}

TEST_F(TimelineManagerTest, GroupIdsThatCannotNameADirectoryAreRefused) {
  auto manager = makeManager();
  // The id becomes a directory name below the storage root. Refused are the empty id, a leading
  // dot, either kind of slash and control characters including 0x7f. The id with a NUL is built
  // with an explicit length of 3, since otherwise it would end at "a".
  const std::vector<std::string> refused = {"",    ".",    "..",   ".hidden",    "a/b",   "/abs", "a\\b",
                                            std::string("a\0b", 3), "line\nbreak", "tab\t", "\x7f"};
  for (const std::string& id : refused) {
    SCOPED_TRACE(id);
    logger.clear();
    EXPECT_FALSE(manager->allocateTimeline(id, "name"));
    EXPECT_TRUE(logger.contains(ILogger::error, TimelineManager::kLogTag, "cannot allocate a timeline for group id"));
  }
  // Spaces, quotes and inner dots are allowed and must reach the path unchanged.
  for (const std::string& id : {std::string("{A1}"), std::string("with space"), std::string("quote\"d"),
                                std::string("it's"), std::string("dots.in.it")}) {
    SCOPED_TRACE(id);
    const ReferenceHandle<Timeline> timeline = manager->allocateTimeline(id, "name");
    ASSERT_TRUE(timeline);
    EXPECT_EQ(timeline->settings().storageDirectory, store.root() + "/" + id) << "the id is used as given";
    manager->unloadGroupTimeline(id);
  }
}

TEST_F(TimelineManagerTest, ConfigureRefusesRootsThatPurgingWouldEmpty) {
  // The home directory lies one level down so that its parent can be tried as well: emptying the
  // parent would take the home directory with it.
  const std::string home = store.directory() + "/home/user";
  const std::string data = store.directory() + "/data";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(data);
  // The link has another name than its target, so a check that compares only the text of the paths
  // would let it through.
  const std::string linkToHome = store.directory() + "/link";
  std::filesystem::create_directory_symlink(home, linkToHome);
  ScopedEnv scopedHome("HOME", home.c_str());
  struct Case {
    std::string root;
    bool accepted;
  };
  // A root is refused if, once dots and links are resolved, it is the file system's root, the home
  // or data directory, or a directory above one of those. "sub" was never created, so a path with
  // missing parts must be resolved too. A directory below home or data is accepted.
  const Case cases[] = {
      {"", false},
      {"/", false},
      {"//", false},
      {"/.", false},
      {home, false},
      {home + "/", false},
      {home + "/sub/..", false},
      {store.directory() + "/home", false},
      {linkToHome, false},
      {data, false},
      {data + "/..", false},
      {data + "/timelines", true},
      {home + "/timelines", true},
      {store.root(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    logger.clear();
    policy.storageRoot = c.root;
    TimelineManager manager(clock);
    // The data directory has to be known before configure, which compares the root with it.
    manager.setEngineDataDirectory(data);
    EXPECT_EQ(manager.configure(&policy, store.db(), false), c.accepted);
    // A refusal logs exactly one error, and an accepted root logs none.
    EXPECT_EQ(logger.find(ILogger::error, "").size(), c.accepted ? 0u : 1u);
  }
  TimelineManager manager(clock);
  // A missing policy is also refused, but reported as a warning instead of an error.
  EXPECT_FALSE(manager.configure(nullptr, store.db(), false));
  EXPECT_TRUE(logger.contains(ILogger::warning, TimelineManager::kLogTag, "no configuration provided"));
}

TEST_F(TimelineManagerTest, StorageLimitBelowOneMegabyteTakesTheDefault) {
  // Zero and a negative number take the same path: a warning, and the default of 1024 megabytes,
  // which is 1,024,000,000 bytes.
  for (const int32_t mb : {0, -1}) {
    SCOPED_TRACE(mb);
    policy.maxStorageMb = mb;
    auto manager = makeManager();
    EXPECT_EQ(manager->getStorageLimitBytes(), 1024u * 1000000u);
    EXPECT_TRUE(logger.contains(ILogger::warning, TimelineManager::kLogTag, "maxStorageMb of"));
  }
  policy.maxStorageMb = 2048;
  EXPECT_EQ(makeManager()->getStorageLimitBytes(), 2048ull * 1000000ull) << "widened before the product";
}

// ----------------------------------------------------------------- rebuild

TEST_F(TimelineManagerTest, RebuildRestoresRowsFromWhatTheFilesHold) {
  const std::vector<int16_t> samples(320, 7);
  std::filesystem::create_directories(store.root() + "/{W}");
  const std::string withChunk = TimelineStore::eventText("{W}", "{WAV1}");
  // The event text is stored inside the WAV file, so the rebuild can take the row's metadata from
  // there unchanged.
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile((store.root() + "/{W}/{WAV1}.wav").c_str(), 1, 16000, samples.data(),
                                               160, withChunk.c_str(), nullptr));
  // The quote in the directory name must survive both the generated JSON and the insert.
  const std::string quoted = "quo\"te";
  std::filesystem::create_directories(store.root() + "/" + quoted);
  // With no event text in the file, the rebuild has to describe the event itself, taking the group
  // id from the directory and the samples from the audio.
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile((store.root() + "/" + quoted + "/{BARE}.wav").c_str(), 2, 16000,
                                               samples.data(), 320, nullptr, nullptr));
  const std::string json = store.addJsonEvent("{J}", "{J1}", 10, nowSecs());
  // The same id in a second group. Event ids are unique in the table, so one of the two inserts
  // fails, and which one depends on the order in which the directories are read.
  store.addJsonEvent("{J2}", "{J1}", 20, nowSecs());
  const std::string inProgress = store.addJsonEvent("{J}", "{RUNNING}", 5, nowSecs(), 0, true);
  const std::string inProgressBefore = readAll(inProgress);
  // A text cut short and, below it, a file of no bytes: both must be reported and passed over
  // without ending the rebuild.
  std::ofstream(store.root() + "/{J}/{BAD}.json") << "{\"halvexEvent\":";
  std::ofstream(store.root() + "/{J}/{EMPTY}.json");
  // Names that start with a dot are ignored, for a file inside a group and for a whole directory,
  // even though both hold valid event texts.
  std::ofstream(store.root() + "/{J}/.hidden.json") << TimelineStore::eventText("{J}", "{HIDDEN}");
  std::filesystem::create_directories(store.root() + "/.skipped");
  std::ofstream(store.root() + "/.skipped/{S}.json") << TimelineStore::eventText(".skipped", "{S}");
  // No file backs this row, so it must be gone after the rebuild.
  store.addRow("{J}", "{STALE}");

  auto manager = makeManager(true);
  manager->start();

  EXPECT_TRUE(logger.contains(ILogger::info, TimelineManager::kLogTag,
                              "rebuilding timeline database due to maintenance flag set by engine"));
  // The duplicate {J1} appears once. {STALE}, {HIDDEN} and {S} are absent, as are the two
  // unreadable files.
  EXPECT_EQ(store.rowIds(), (std::vector<std::string>{"{BARE}", "{J1}", "{RUNNING}", "{WAV1}"}));
  // Five is the number of usable files, {WAV1}, {BARE}, {RUNNING} and {J1} twice, although only
  // four rows result: the failed insert is still counted.
  EXPECT_TRUE(logger.contains(ILogger::debug, TimelineManager::kLogTag, "rebuilt timeline database of 5 events"));
  // 19 is SQLite's code for a violated constraint, here the repeated id.
  EXPECT_TRUE(logger.contains(ILogger::error, TimelineManager::kLogTag, "database: error 19 on INSERT - id='{J1}'"));
  EXPECT_TRUE(logger.contains(ILogger::error, TimelineManager::kLogTag, "database: invalid metadata in file '"));
  EXPECT_TRUE(logger.contains(ILogger::error, TimelineManager::kLogTag, "database: cannot load event file '"));
  // Unreadable files and a duplicate id do not make the manager give up the database; a rebuild
  // that fails as a whole does, as the next test shows.
  EXPECT_EQ(manager->getDatabase(), store.db());

  std::map<std::string, std::pair<std::string, int64_t>> rows;  // id to metadata, in_progress
  SqlUtils::Statement select(store.db(), "SELECT event_id, metadata, in_progress, group_id FROM timeline_events;");
  while (select.step() == SQLITE_ROW) {
    rows[select.columnText(0)] = {select.columnText(1), select.columnInt64(2)};
  }
  EXPECT_EQ(rows["{WAV1}"].first, withChunk) << "the file's json chunk";
  const nlohmann::json described = nlohmann::json::parse(rows["{BARE}"].first);
  EXPECT_EQ(described["halvexEvent"]["groupId"], quoted) << "the description of a file without a chunk";
  EXPECT_EQ(described["halvexEvent"]["audio"]["samples"], 320);
  // Either file may have been inserted first, so the row has to equal one of them completely,
  // never a mix.
  if (rows["{J1}"].first != readAll(json)) {
    EXPECT_EQ(rows["{J1}"].first, readAll(store.root() + "/{J2}/{J1}.json")) << "the whole file of whichever won";
  }
  EXPECT_EQ(rows["{RUNNING}"].second, 1) << "rebuilt as the file holds it";
  EXPECT_EQ(readAll(inProgress), inProgressBefore) << "and the file is not rewritten";
}

TEST_F(TimelineManagerTest, AFailedRebuildStopsAllSqlButGroomingGoesOn) {
  // Without its table the rebuild's SQL must fail, while the database connection itself stays
  // open.
  ASSERT_TRUE(SqlUtils::executeSql(store.db(), nullptr, nullptr, "DROP TABLE timeline_events;"));
  store.addJsonEvent("{G}", "{OLD}", 50, nowSecs());
  policy.maxEvents = 1;
  auto manager = makeManager(true);
  manager->start();
  EXPECT_TRUE(logger.contains(ILogger::warning, TimelineManager::kLogTag,
                              "database: disabling database usage due to error"));
  EXPECT_EQ(manager->getDatabase(), nullptr);
  // Time lines get the manager's current database, so they too stop writing rows after the
  // failure.
  EXPECT_EQ(manager->allocateTimeline("{G}", "G")->settings().database, nullptr);

  // The table is put back so that a later delete would succeed and be seen. If it were still
  // missing, the rows could not show whether the manager had tried any SQL.
  Engine::createDatabaseSchema(store.db());
  store.addRow("{G}", "{OLD}");
  // With a limit of one, the file of 50 seconds goes and this one of 5 stays. Its row is written
  // by the fixture, not by the manager.
  addEvent("{G}", "{NEW}", 5);
  manager->performHousekeeping();
  EXPECT_EQ(store.fileIds(), std::vector<std::string>{"{NEW}"});
  EXPECT_EQ(groomedNotifications(), (Groomed{{"{G}", {"{OLD}"}}}));
  EXPECT_EQ(store.rowIds(), (std::vector<std::string>{"{NEW}", "{OLD}"})) << "no SQL ran";
  manager->unloadGroupTimeline("{G}");
}

// ----------------------------------------------------------------- start, stop, ephemeral

TEST_F(TimelineManagerTest, EphemeralStoresAreEmptiedAtStartAndStop) {
  policy.ephemeral = true;
  addEvent("{G}", "{E1}", 10);
  addEvent("{H}", "{E2}", 10);
  auto manager = makeManager(true);
  manager->start();
  EXPECT_EQ(logger.count(ILogger::info, TimelineManager::kLogTag, "purged"), 2u) << "before and after the rebuild";
  EXPECT_TRUE(logger.contains(ILogger::info, TimelineManager::kLogTag, "rebuilding timeline database"));
  EXPECT_TRUE(store.fileIds().empty());
  EXPECT_TRUE(store.rowIds().empty());

  addEvent("{G}", "{E3}", 10);
  // A pending "save" task: stop waits for it before purging what it wrote.
  TaskGate gate;
  // This file appears only after the gate opens, so it exists for a moment while stop is already
  // under way.
  const std::string late = store.root() + "/{G}/{LATE}.json";
  // The task blocks inside the gate and writes afterwards. The path is captured by value, so the
  // closure owns its copy.
  ASSERT_TRUE(manager->getQueue()->submit("save", [late, task = gate.task()] {
    task();
    std::ofstream(late) << "{}";
  }));
  // Waiting until the task is running makes sure stop meets work in progress and not an entry
  // still waiting in the queue.
  ASSERT_TRUE(gate.waitUntilEntered());
  std::atomic<bool> stopped{false};
  // stop blocks until the task ends, so it needs its own thread; this one has to stay free to open
  // the gate.
  std::thread stopper([&] {
    manager->stop();
    stopped = true;
  });
  // The message shows that stop has reached its wait, which gives the check of the flag below its
  // meaning: it is still false because stop is held up, not because the thread has yet to begin.
  ASSERT_TRUE(logger.waitFor(ILogger::debug, TimelineManager::kLogTag, "waiting for signing tasks to complete",
                             std::chrono::seconds(30)));
  EXPECT_FALSE(stopped);
  gate.open();
  stopper.join();
  // The task wrote this after the gate opened, so its absence proves that the purge ran after the
  // wait.
  EXPECT_FALSE(std::filesystem::exists(late));
  EXPECT_TRUE(store.fileIds().empty());
  EXPECT_TRUE(store.rowIds().empty());
  // Two purges came from start and the third from stop.
  EXPECT_EQ(logger.count(ILogger::info, TimelineManager::kLogTag, "purged"), 3u);
  EXPECT_EQ(manager->getQueue(), nullptr);
}

TEST_F(TimelineManagerTest, StartAndStopTwiceChangeNothingTheSecondTime) {
  policy.ephemeral = true;
  auto manager = makeManager();
  EXPECT_TRUE(manager->start());
  // The address serves to show that a second start keeps the same queue. It is not used after
  // stop, when getQueue no longer returns it.
  TaskExecutor* queue = manager->getQueue();
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(queue->isRunning());
  EXPECT_EQ(queue->name, "timelineIo");
  EXPECT_TRUE(manager->start());
  EXPECT_EQ(manager->getQueue(), queue);
  // Without the rebuild flag, starting purges once, and the second start must not purge again, as
  // that would empty a store in use.
  EXPECT_EQ(logger.count(ILogger::info, TimelineManager::kLogTag, "purged"), 1u);
  EXPECT_TRUE(manager->stop());
  EXPECT_TRUE(manager->stop());
  // One purge from the first start and one from the first stop; the repeated stop adds none.
  EXPECT_EQ(logger.count(ILogger::info, TimelineManager::kLogTag, "purged"), 2u);
  EXPECT_FALSE(manager->isStarted());

  EXPECT_TRUE(manager->start()) << "a stopped manager starts again with a new queue";
  EXPECT_NE(manager->getQueue(), nullptr);
  // The time line is left loaded on purpose: stop still succeeds and only warns about it.
  const ReferenceHandle<Timeline> timeline = manager->allocateTimeline("{G}", "G");
  EXPECT_TRUE(manager->stop());
  EXPECT_TRUE(logger.contains(ILogger::warning, TimelineManager::kLogTag, "stopping with 1 timelines still loaded"));
}

}  // namespace
