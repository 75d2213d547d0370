// What a log call costs the calling thread: a line below the level, a line
// taken by an output hook, and a line handed to the "logger" queue (standard
// output goes to /dev/null meanwhile). The baseline is a bare snprintf of a
// similar line, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "shared/log/ConsoleLogger.h"
#include "shared/runtime/Platform.h"

namespace {

// Standard output to /dev/null for one benchmark; the reporter writes after.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
  }

 private:
  int m_saved;
};

void ignoreLine(ILogger::Level, const char*, const char*) {}

void BM_SnprintfBaseline(benchmark::State& state) {
  char line[256];
  int n = 0;
  for (auto _ : state) {
    snprintf(line, sizeof(line), "2024-01-01 00:00:00.000 [1/0x1-name] I/Bench: value %d of %s", n++, "text");
    benchmark::DoNotOptimize(line);
  }
}

void BM_SuppressedDebugLine(benchmark::State& state) {
  ConsoleLogger logger("bench");
  logger.setMaxLevel(ILogger::info);
  int n = 0;
  for (auto _ : state) {
    logger.d("Bench", "value %d of %s", n++, "text");
  }
}

// Engine threads are named; an unnamed host thread also pays for reading its
// name from the kernel on every line.
void BM_LineToHook(benchmark::State& state) {
  PlatformSetThreadName("benchThread");
  ConsoleLogger logger("bench");
  logger.setOutputOverrideHook(ignoreLine);
  int n = 0;
  for (auto _ : state) {
    logger.i("Bench", "value %d of %s", n++, "text");
  }
}

void BM_LineToHookFromUnnamedThread(benchmark::State& state) {
  ConsoleLogger logger("bench");
  logger.setOutputOverrideHook(ignoreLine);
  std::thread([&] {
    int n = 0;
    for (auto _ : state) {
      logger.i("Bench", "value %d of %s", n++, "text");
    }
  }).join();
}

void BM_LineToQueue(benchmark::State& state) {
  PlatformSetThreadName("benchThread");
  QuietStdout quiet;
  ConsoleLogger logger("bench");
  logger.setSyslogEnabled(false);
  int n = 0;
  for (auto _ : state) {
    logger.i("Bench", "value %d of %s", n++, "text");
  }
}

}  // namespace

BENCHMARK(BM_SnprintfBaseline);
BENCHMARK(BM_SuppressedDebugLine);
BENCHMARK(BM_LineToHook);
BENCHMARK(BM_LineToHookFromUnnamedThread);
BENCHMARK(BM_LineToQueue);
