// Converting a cached audio file to the pipeline format: ten minutes of 8 kHz
// mono to 16 kHz stereo, one second at a time through one converter (what
// CachedAudioResource does) beside the whole file in one converter call, with
// the time and the peak heap beyond what was held before each conversion.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/audio/AudioUtils.h"
#include "engine/audio/CachedAudioResource.h"
#include "engine/audio/Resampler.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/riff/RiffUtils.h"

namespace {

std::atomic<int64_t> g_heldBytes{0};
std::atomic<int64_t> g_peakBytes{0};

void noteAllocated(void* p) {
  const int64_t held = g_heldBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                       static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peakBytes.load();
  while (held > peak && !g_peakBytes.compare_exchange_weak(peak, held)) {
  }
}

// Peak heap above the level at its start, in bytes.
class PeakScope {
 public:
  PeakScope() : m_base(g_heldBytes.load()) { g_peakBytes = m_base; }
  double peakMegabytes() const { return static_cast<double>(g_peakBytes.load() - m_base) / (1024.0 * 1024.0); }

 private:
  const int64_t m_base;
};

constexpr int kSourceRate = 8000;
constexpr size_t kSourceSamples = kSourceRate * 600;  // ten minutes of mono

// Written once, removed at exit.
class SourceFile {
 public:
  SourceFile() {
    char pattern[] = "/tmp/halvex-bench-audio-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) {
      close(fd);
    }
    m_path = pattern;
    std::vector<int16_t> samples(kSourceSamples);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(static_cast<int>((i * 37) % 20000) - 10000);
    }
    RiffUtils::writePcm16BitWaveFile(m_path.c_str(), 1, kSourceRate, samples.data(), samples.size(), nullptr,
                                     nullptr);
  }
  ~SourceFile() { std::remove(m_path.c_str()); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

const std::string& sourceFile() {
  static const SourceFile file;
  return file.path();
}

// Times one conversion of a freshly loaded file per iteration and reports
// the peak heap it took beyond what the loaded file holds.
template <typename Convert>
void measureConversion(benchmark::State& state, Convert convert) {
  g_logger->setMaxLevel(ILogger::error);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ReferenceHandle<CachedAudioResource> resource(new CachedAudioResource());
    resource->load(sourceFile().c_str());
    PeakScope scope;
    state.ResumeTiming();
    convert(*resource);
    state.PauseTiming();
    peak = scope.peakMegabytes();
    state.ResumeTiming();
  }
  state.counters["peakScratchMB"] = peak;
}

void BM_ChunkedConversion(benchmark::State& state) {
  measureConversion(state, [](CachedAudioResource& resource) {
    benchmark::DoNotOptimize(resource.ensureFormatMatches(16000, 2));
  });
}

// The whole file in one call, as a single conversion would do it.
void BM_OneShotConversion(benchmark::State& state) {
  measureConversion(state, [](CachedAudioResource& resource) {
    const size_t ms = kSourceSamples * 1000 / kSourceRate;
    const size_t capacity = AudioUtils::getBufferSamplesCountFor(16000, 2, ms);
    std::unique_ptr<int16_t[]> out(new int16_t[capacity + 1]);
    AudioUtils::Resampler resampler(kSourceRate, 1, 16000, 2);
    benchmark::DoNotOptimize(resampler.process(resource.getSamples(), resource.getSampleCount(), out.get(), capacity));
  });
}

BENCHMARK(BM_ChunkedConversion)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneShotConversion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  noteAllocated(p);
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p != nullptr) {
    g_heldBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
  }
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
