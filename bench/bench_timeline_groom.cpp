// One grooming pass of the time-line manager over 5,000 event files in 50
// group directories, 10 % over maxEvents (about 455 files and their rows go),
// beside a bare walk of the same tree that only lists and stats every file.
// Both are timed in each iteration of one run; "ratio" is groom / walk.
// Grooming runs on the engine queue, whose watchdog trips at 2 s: "groomMs"
// must stay far below that. The deleted files and rows are put back between
// iterations, outside the timing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "shared/log/Logger.h"
#include "shared/runtime/Clock.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/utils/SqlUtils.h"

namespace {

constexpr int kGroups = 50;
constexpr int kFilesPerGroup = 100;
constexpr int kFiles = kGroups * kFilesPerGroup;
constexpr int kMaxEvents = kFiles * 10 / 11;  // the store is 10 % over

struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvex-groom-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    directory = pattern;
    root = directory + "/store";
    sqlite3_open(":memory:", &db);
    Engine::createDatabaseSchema(db);
    nowSecs = clock.wallclockMs() / 1000;
    for (int g = 0; g < kGroups; ++g) {
      const std::string group = "{GROUP-" + std::to_string(100 + g) + "}";
      std::filesystem::create_directories(root + "/" + group);
      for (int f = 0; f < kFilesPerGroup; ++f) {
        files.push_back({group, "{EVENT-" + std::to_string(g * kFilesPerGroup + f + 10000) + "}",
                         static_cast<int64_t>(g * kFilesPerGroup + f + 1)});
      }
    }
    restoreAll();
    policy.storageRoot = root;
    policy.maxEvents = kMaxEvents;
    policy.groomingIntervalSecs = 1;
    manager.configure(&policy, db, false);
    manager.start();
  }
  ~Fixture() {
    manager.stop();
    sqlite3_close(db);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  struct File {
    std::string group;
    std::string id;
    int64_t ageSecs;
  };

  std::string pathOf(const File& file) const { return root + "/" + file.group + "/" + file.id + ".json"; }

  // Puts back every file and row that the last groom removed.
  void restoreAll() {
    SqlUtils::executeSql(db, nullptr, nullptr, "BEGIN;");
    SqlUtils::Statement insert(db,
                               "INSERT OR IGNORE INTO timeline_events (event_id, group_id, type, direction, "
                               "ts_started, in_progress, metadata) VALUES (?1, ?2, 3, 0, 1, 0, ?3);");
    for (const File& file : files) {
      const std::string path = pathOf(file);
      struct stat info;
      if (::stat(path.c_str(), &info) == 0) continue;
      const std::string text = "{\"halvexEvent\":{\"id\":\"" + file.id + "\",\"type\":3,\"started\":1}}";
      std::ofstream(path) << text;
      utimbuf times{static_cast<time_t>(nowSecs - file.ageSecs), static_cast<time_t>(nowSecs - file.ageSecs)};
      utime(path.c_str(), &times);
      insert.reset();
      insert.bindText(1, file.id);
      insert.bindText(2, file.group);
      insert.bindText(3, text);
      insert.run();
    }
    SqlUtils::executeSql(db, nullptr, nullptr, "COMMIT;");
  }

  // What any pass over the store costs at least: list every directory and
  // stat every file.
  size_t walkAndStat() const {
    size_t seen = 0;
    DIR* top = opendir(root.c_str());
    while (const dirent* group = top ? readdir(top) : nullptr) {
      if (group->d_name[0] == '.') continue;
      const std::string groupPath = root + "/" + group->d_name;
      DIR* inner = opendir(groupPath.c_str());
      while (const dirent* entry = inner ? readdir(inner) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        struct stat info;
        if (::stat((groupPath + "/" + entry->d_name).c_str(), &info) == 0) seen++;
      }
      if (inner) closedir(inner);
    }
    if (top) closedir(top);
    return seen;
  }

  std::string directory;
  std::string root;
  sqlite3* db = nullptr;
  ManualClock clock;
  int64_t nowSecs = 0;
  std::vector<File> files;
  ConfigurationObjects::EnginePolicyTimelines policy;
  TimelineManager manager{clock};
};

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_GroomPassBesideWalk(benchmark::State& state) {
  Fixture fixture;
  double groomMs = 0;
  double walkMs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fixture.walkAndStat());
    const double walk = msSince(start);
    fixture.clock.advanceMs(1000);
    start = std::chrono::steady_clock::now();
    fixture.manager.performHousekeeping();
    const double groom = msSince(start);
    state.SetIterationTime(groom / 1000.0);
    walkMs += walk;
    groomMs += groom;
    fixture.restoreAll();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["groomMs"] = groomMs / iterations;
  state.counters["walkMs"] = walkMs / iterations;
  state.counters["ratio"] = walkMs > 0 ? groomMs / walkMs : 0;
  state.counters["files"] = kFiles;
}

BENCHMARK(BM_GroomPassBesideWalk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
