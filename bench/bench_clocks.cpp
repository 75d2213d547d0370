// Cost of the clock reads that stamp every packet and log line.
#include <benchmark/benchmark.h>

#include <chrono>

#include "shared/Utils.h"

static void BM_SteadyClockBaseline(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(BM_SteadyClockBaseline);

static void BM_GetTickNanos(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Utils::getTickNanos());
  }
}
BENCHMARK(BM_GetTickNanos);

static void BM_GetWallclockMs(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Utils::getWallclockMs());
  }
}
BENCHMARK(BM_GetWallclockMs);
