// The time line's two costs on the engine queue, each beside a baseline of
// the same run:
// - a 20 ms block (640 samples) written into a full 30 s window at 16 kHz
//   stereo: the recording buffer's ring, a window that slides by moving its
//   held samples to the front on every overflow, and a bare memcpy of the
//   block (the goal: the ring within 2x of the copy);
// - a filtered time-line query returning 50 of 10,000 rows, beside a bare
//   prepared SELECT that steps the same 50 rows.
// The ratios are printed after all runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/Engine.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/Timeline.h"
#include "shared/utils/SqlUtils.h"

namespace {

constexpr int kRate = 16000;
constexpr int kChannels = 2;
constexpr size_t kWindowMs = 30000;
constexpr size_t kBlock = 640;
constexpr size_t kWindow = kRate / 1000 * kWindowMs * kChannels;

const std::vector<int16_t>& block() {
  static const std::vector<int16_t> samples(kBlock, 1234);
  return samples;
}

void BM_WindowRing(benchmark::State& state) {
  ReferenceHandle<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
  buffer->setFormat(kRate, kChannels);
  buffer->fixSize(kWindowMs);
  for (size_t held = 0; held < kWindow; held += kBlock) buffer->write(block().data(), kBlock);
  for (auto _ : state) {
    buffer->write(block().data(), kBlock);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * sizeof(int16_t)));
}

// A window kept oldest first at the front of its array: each overflowing
// write moves everything it keeps.
void BM_WindowSlide(benchmark::State& state) {
  std::vector<int16_t> window(kWindow);
  size_t used = kWindow;
  for (auto _ : state) {
    const size_t drop = used + kBlock - kWindow;
    std::memmove(window.data(), window.data() + drop, (used - drop) * sizeof(int16_t));
    used -= drop;
    std::memcpy(window.data() + used, block().data(), kBlock * sizeof(int16_t));
    used += kBlock;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * sizeof(int16_t)));
}

void BM_WindowCopy(benchmark::State& state) {
  std::vector<int16_t> target(kBlock);
  for (auto _ : state) {
    std::memcpy(target.data(), block().data(), kBlock * sizeof(int16_t));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * sizeof(int16_t)));
}

// 10,000 rows of one group, 50 of them with the alias the query asks for.
struct QueryFixture {
  QueryFixture() {
    const std::string uri = "file:/halvex-bench-" + std::to_string(getpid()) + "?vfs=memdb";
    sqlite3_open_v2(uri.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    Engine::createDatabaseSchema(writer);
    SqlUtils::executeSql(writer, nullptr, nullptr, "BEGIN;");
    SqlUtils::Statement insert(writer,
                               "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                               "ts_ended, in_progress, alias, metadata) VALUES (?1, '{G}', 1, 1, ?2, ?3, 0, ?4, ?5);");
    for (int i = 0; i < 10000; ++i) {
      const std::string id = "{EVENT-" + std::to_string(100000 + i) + "}";
      const std::string alias = i % 200 == 0 ? "match" : "other";
      const nlohmann::json event = {{"id", id},      {"type", 1},        {"started", 1000 + i}, {"ended", 2000 + i},
                                    {"alias", alias}, {"groupId", "{G}"}, {"direction", 1},       {"txId", i}};
      insert.reset();
      insert.bindText(1, id);
      insert.bindInt64(2, 1000 + i);
      insert.bindInt64(3, 2000 + i);
      insert.bindText(4, alias);
      insert.bindText(5, nlohmann::json{{"halvexEvent", event}}.dump());
      insert.run();
    }
    SqlUtils::executeSql(writer, nullptr, nullptr, "COMMIT;");
    sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    TimelineSettings_t settings;
    settings.queryDatabase = reader;
    timeline = ReferenceHandle<Timeline>(new Timeline("{G}", "G", settings));
  }
  ~QueryFixture() {
    timeline.reset();
    sqlite3_close(reader);
    sqlite3_close(writer);
  }
  sqlite3* writer = nullptr;
  sqlite3* reader = nullptr;
  ReferenceHandle<Timeline> timeline;
};

QueryFixture& queryFixture() {
  static QueryFixture fixture;
  return fixture;
}

void BM_QueryFiltered(benchmark::State& state) {
  Timeline& timeline = *queryFixture().timeline;
  size_t count = 0;
  for (auto _ : state) {
    const std::string result = timeline.query(R"({"onlyAlias":"match","mostRecentFirst":true})");
    count = nlohmann::json::parse(result)["count"];
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["rows"] = static_cast<double>(count);
}

void BM_QueryBare(benchmark::State& state) {
  sqlite3* reader = queryFixture().reader;
  size_t count = 0;
  for (auto _ : state) {
    SqlUtils::Statement select(reader,
                               "SELECT metadata FROM timeline_events WHERE group_id = ?1 AND in_progress = 0 AND "
                               "alias = ?2 ORDER BY ts_started DESC LIMIT ?3;");
    select.bindText(1, "{G}");
    select.bindText(2, "match");
    select.bindInt64(3, 50);
    count = 0;
    while (select.step() == SQLITE_ROW) {
      benchmark::DoNotOptimize(select.columnText(0));
      count++;
    }
  }
  state.counters["rows"] = static_cast<double>(count);
}

BENCHMARK(BM_WindowRing);
BENCHMARK(BM_WindowSlide);
BENCHMARK(BM_WindowCopy);
BENCHMARK(BM_QueryFiltered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryBare)->Unit(benchmark::kMicrosecond);

// Prints each comparison of the run once every benchmark has reported.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) m_ns[run.benchmark_name()] = run.GetAdjustedRealTime() * multiplier(run);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("ring / memcpy (goal <= 2)", "BM_WindowRing", "BM_WindowCopy");
    ratio("slide / memcpy", "BM_WindowSlide", "BM_WindowCopy");
    ratio("filtered query / bare select", "BM_QueryFiltered", "BM_QueryBare");
  }

 private:
  static double multiplier(const Run& run) {
    switch (run.time_unit) {
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
      default:
        return 1.0;
    }
  }
  void ratio(const char* what, const std::string& run, const std::string& base) {
    const auto a = m_ns.find(run);
    const auto b = m_ns.find(base);
    if (a != m_ns.end() && b != m_ns.end() && b->second > 0) {
      std::printf("ratio %s: %.2f\n", what, a->second / b->second);
    }
  }
  std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
