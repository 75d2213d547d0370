/*
 * Times named stretches of code and sums them up per name. A Sample reads the tick clock when it
 * is built and again when it is destroyed, then hands itself to the shared collector, which folds
 * the duration into its map under a mutex. The report and the CSV dump format that map through one
 * helper.
 */
#include "shared/runtime/Profiler.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "shared/runtime/Clocks.h"

namespace InternalProfiler {

namespace {
double toMs(uint64_t ns) { return static_cast<double>(ns) / 1000000.0; }
}  // namespace

Sample::Sample(const char* sampleName)
    : name(sampleName ? sampleName : "?"),
      startNs(static_cast<uint64_t>(Utils::getTickNanos())),
      m_recordOnDestruction(true) {}

Sample::~Sample() {
  if (m_recordOnDestruction) {
    endNs = static_cast<uint64_t>(Utils::getTickNanos());
    collector().record(this);
  }
}

void SampleCollector::record(const Sample* sample) {
  // An end before the start counts as 0; the unsigned subtraction would wrap to a huge duration.
  const uint64_t duration = sample->endNs >= sample->startNs ? sample->endNs - sample->startNs : 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  Statistics_t& stats = m_statistics[sample->name];
  // The first duration sets both bounds, as a minimum left at its initial 0 would never rise.
  if (stats.invocations == 0) {
    stats.minNs = duration;
    stats.maxNs = duration;
  } else {
    stats.minNs = std::min(stats.minNs, duration);
    stats.maxNs = std::max(stats.maxNs, duration);
  }
  stats.invocations++;
  stats.totalNs += duration;
}

std::string SampleCollector::lines(char separator, bool labelled) {
  std::ostringstream out;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_statistics) {
    const Statistics_t& s = entry.second;
    // No division by zero: record creates an entry and counts its first invocation under one lock.
    // Three runs totalling 6000000 ns average 2 ms.
    const double average = toMs(s.totalNs) / static_cast<double>(s.invocations);
    if (labelled) {
      out << entry.first << ": invocations=" << s.invocations << ", minMs=" << toMs(s.minNs)
          << ", maxMs=" << toMs(s.maxNs) << ", avgMs=" << average << "\n";
    } else {
      out << entry.first << separator << s.invocations << separator << toMs(s.minNs) << separator
          << toMs(s.maxNs) << separator << average << "\n";
    }
  }
  return out.str();
}

void SampleCollector::report() {
  std::cout << lines(',', true) << std::flush;
}

bool SampleCollector::dumpToCsv(const char* path) {
  FILE* file = path ? fopen(path, "w") : nullptr;
  if (!file) {
    return false;
  }
  const std::string body = "function|invocations|min_ms|max_ms|avg_ms\n" + lines('|', false);
  const bool written = fwrite(body.data(), 1, body.size(), file) == body.size();
  // Closes the file even after a short write, and buffered data that fails to reach the file at
  // closing also makes the result false.
  return fclose(file) == 0 && written;
}

std::map<std::string, SampleCollector::Statistics_t> SampleCollector::statistics() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_statistics;
}

SampleCollector& collector() {
  static SampleCollector instance;
  return instance;
}

void initialize() {}
void deinitialize() {}
void report() { collector().report(); }
bool dumpToCsv(const char* path) { return collector().dumpToCsv(path); }

}  // namespace InternalProfiler
