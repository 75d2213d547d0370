// Prints every run as the console reporter does and adds, to each run of a
// variant, its speed against each baseline variant of the same family that
// ran before it: above 1 is faster than the baseline.
//
// Benchmarks are named <Family>_<Variant> (BM_Throughput_Baseline,
// BM_Throughput_TaskExecutor), with their arguments after a slash; runs
// compare only with runs of the same arguments and thread count. Speed is
// items_per_second when the benchmark counts items, else the inverse of the
// real time per iteration. With --benchmark_repetitions the ratios are those
// of the means and of the medians (a ratio of single repetitions, or of
// spreads, says nothing); a single run gets the ratio of its own figures.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each baseline variant with the counter its ratio is printed as.
  using Baselines = std::vector<std::pair<std::string, std::string>>;
  explicit RatioReporter(Baselines baselines) : ConsoleReporter(OO_Tabular), m_baselines(std::move(baselines)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> annotated = runs;
    for (Run& run : annotated) {
      std::string key;
      if (!comparable(run, key)) {
        continue;
      }
      const std::string& function = run.run_name.function_name;
      const size_t split = function.rfind('_');
      if (split == std::string::npos) {
        continue;
      }
      const std::string family =
          function.substr(0, split) + "/" + run.run_name.args + "/" + run.run_name.threads + "/" + key;
      const std::string variant = function.substr(split + 1);
      const double speed = speedOf(run);
      bool isBaseline = false;
      for (const auto& baseline : m_baselines) {
        if (baseline.first == variant) {
          m_speeds[family + "/" + variant] = speed;
          isBaseline = true;
        }
      }
      if (isBaseline || speed <= 0) {
        continue;
      }
      for (const auto& baseline : m_baselines) {
        const auto found = m_speeds.find(family + "/" + baseline.first);
        if (found != m_speeds.end() && found->second > 0) {
          run.counters[baseline.second] = benchmark::Counter(speed / found->second);
        }
      }
    }
    ConsoleReporter::ReportRuns(annotated);
  }

 private:
  // Means and medians of repetitions, or a single run; key tells them apart.
  static bool comparable(const Run& run, std::string& key) {
    if (run.error_occurred) {
      return false;
    }
    if (run.run_type == Run::RT_Aggregate) {
      key = run.aggregate_name;
      return key == "mean" || key == "median";
    }
    key = "single";
    return run.repetitions <= 1;
  }

  static double speedOf(const Run& run) {
    const auto items = run.counters.find("items_per_second");
    if (items != run.counters.end()) {
      return items->second;
    }
    const double time = run.GetAdjustedRealTime();
    return time > 0 ? 1.0 / time : 0;
  }

  Baselines m_baselines;
  std::map<std::string, double> m_speeds;
};
