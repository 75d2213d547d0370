/*
 * Checks that timed samples are gathered per name and come out right as statistics, printed text
 * and CSV. The first test feeds a local collector fixed times, so exact figures can be expected.
 * The second lets samples record themselves at scope end into the collector the whole process
 * shares.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "shared/runtime/Profiler.h"

namespace {

using InternalProfiler::Sample;
using InternalProfiler::SampleCollector;

void recordMs(SampleCollector& collector, const char* name, uint64_t ms) {
  Sample sample;  // an empty sample records nothing by itself
  sample.name = name;
  // The start cancels out: 3 ms gives 3001000 - 1000 = 3000000 ns.
  sample.startNs = 1000;
  sample.endNs = 1000 + ms * 1000000;
  collector.record(&sample);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Profiler, CollectsPerNameStatisticsAndReportsThem) {
  SampleCollector collector;
  recordMs(collector, "x", 1);
  recordMs(collector, "x", 3);
  recordMs(collector, "x", 2);
  recordMs(collector, "a", 5);
  const auto stats = collector.statistics();
  ASSERT_EQ(stats.count("x"), 1u);
  EXPECT_EQ(stats.at("x").invocations, 3u);
  EXPECT_EQ(stats.at("x").minNs, 1000000u);
  EXPECT_EQ(stats.at("x").maxNs, 3000000u);

  testing::internal::CaptureStdout();
  // Rows are sorted by name, so a precedes x; x averages (1 + 3 + 2) / 3 = 2.
  collector.report();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "a: invocations=1, minMs=5, maxMs=5, avgMs=5\n"
            "x: invocations=3, minMs=1, maxMs=3, avgMs=2\n");

  const std::string path = "/tmp/halvex-profile-" + std::to_string(getpid()) + ".csv";
  ASSERT_TRUE(collector.dumpToCsv(path.c_str()));
  EXPECT_EQ(readFile(path), "function|invocations|min_ms|max_ms|avg_ms\na|1|5|5|5\nx|3|1|3|2\n");
  SampleCollector empty;
  // Dumping to the same path replaces the earlier rows.
  ASSERT_TRUE(empty.dumpToCsv(path.c_str()));
  EXPECT_EQ(readFile(path), "function|invocations|min_ms|max_ms|avg_ms\n");
  unlink(path.c_str());
}

TEST(Profiler, NamedSamplesRecordThemselvesInTheProcessCollector) {
  { Sample unnamed(nullptr); }
  { Sample timed("profilerTestStretch"); }
  const auto stats = InternalProfiler::collector().statistics();
  // A null name counts as "?"; exactly 1 needs no other unnamed sample in this process.
  ASSERT_EQ(stats.count("?"), 1u);
  ASSERT_EQ(stats.count("profilerTestStretch"), 1u);
  EXPECT_EQ(stats.at("profilerTestStretch").invocations, 1u);
}

}  // namespace
