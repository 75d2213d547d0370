// Measures how long named stretches of code take: a Sample records the time
// from its construction to its destruction in the process-wide collector,
// which keeps per-name statistics for a report or a CSV file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace InternalProfiler {

class Sample {
 public:
  // Empty: records nothing.
  Sample() = default;
  // Starts timing; a null name is "?".
  explicit Sample(const char* name);
  Sample(const Sample&) = delete;
  Sample& operator=(const Sample&) = delete;
  // Records into the process-wide collector (named samples only).
  ~Sample();

  std::string name;
  uint64_t startNs = 0;
  uint64_t endNs = 0;

 private:
  bool m_recordOnDestruction = false;
};

class SampleCollector {
 public:
  struct Statistics_t {
    uint64_t invocations = 0;
    uint64_t totalNs = 0;
    uint64_t minNs = 0;
    uint64_t maxNs = 0;
  };

  void initialize() {}
  void deinitialize() {}
  void record(const Sample* sample);
  // One line per name, in name order, on standard output.
  void report();
  // "function|invocations|min_ms|max_ms|avg_ms" and a line per name.
  bool dumpToCsv(const char* path);
  std::map<std::string, Statistics_t> statistics();

 private:
  std::string lines(char separator, bool labelled);

  std::mutex m_mutex;
  std::map<std::string, Statistics_t> m_statistics;
};

SampleCollector& collector();
void initialize();
void deinitialize();
void report();
bool dumpToCsv(const char* path);

}  // namespace InternalProfiler
