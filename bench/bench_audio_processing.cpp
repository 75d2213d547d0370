// The audio processing of one 20 ms block of the 16 kHz stereo pipeline (640
// samples), each beside the bare library calls on the same frames in the
// same run. Every case reports "us_per_block", "pct_of_20ms" (the share of
// the block's own duration it takes), "heapAllocs" (operator new calls per
// block once warm: 0 is the aim) and "ratio_to_bare", its time over its
// case's baseline.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/audio/Agc.h"
#include "engine/audio/AudioUtils.h"
#include "engine/audio/Vad.h"
#include "shared/deps/WebRtcAgc.h"
#include "shared/deps/WebRtcVad.h"
#include "support/HeapCounter.h"

namespace {

constexpr int kRate = 16000;
constexpr size_t kFrames = 320;             // 20 ms
constexpr size_t kSamples = kFrames * 2;    // stereo
constexpr double kBlockUs = 20000.0;

// A voice-band mixture, the same in both channels, so every stage has work.
std::vector<int16_t> stereoBlock(size_t first = 0) {
  std::vector<int16_t> samples(kSamples);
  for (size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(first + i) / kRate;
    const double value = 6000.0 * std::sin(2 * M_PI * 220.0 * t) + 3000.0 * std::sin(2 * M_PI * 1250.0 * t) +
                         1500.0 * std::sin(2 * M_PI * 2900.0 * t);
    samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(value);
  }
  return samples;
}

std::vector<float> monoFloats(const std::vector<int16_t>& stereo) {
  std::vector<float> mono(stereo.size() / 2);
  for (size_t k = 0; k < mono.size(); ++k) {
    mono[k] = (stereo[2 * k] + stereo[2 * k + 1]) * 0.5f / 32768.0f;
  }
  return mono;
}

// --- Resampling: 16 kHz stereo to 8 kHz mono and back ---

void BM_ResampleHalvex(benchmark::State& state) {
  AudioUtils::Resampler down(kRate, 2, 8000, 1), up(8000, 1, kRate, 2);
  const auto in = stereoBlock();
  std::vector<int16_t> narrow(4096), wide(4096);
  for (int warm = 0; warm < 8; ++warm) {
    up.process(narrow.data(), down.process(in.data(), in.size(), narrow.data(), narrow.size()), wide.data(),
               wide.size());
  }
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const size_t n = down.process(in.data(), in.size(), narrow.data(), narrow.size());
    benchmark::DoNotOptimize(up.process(narrow.data(), n, wide.data(), wide.size()));
  }
  HeapCounter::report(state, before);
}

// Bare src_process on the mono float frames, with the given converter and
// the same output room as the wrapper gives it (the converter's time grows
// with the room it is offered).
void bareRoundTrip(benchmark::State& state, int converter) {
  int error = 0;
  SRC_STATE* down = src_new(converter, 1, &error);
  SRC_STATE* up = src_new(converter, 1, &error);
  const auto in = monoFloats(stereoBlock());
  std::vector<float> narrow(kFrames / 2 + 16), wide(kFrames + 16);
  auto run = [&] {
    SRC_DATA d{in.data(), narrow.data(), static_cast<long>(in.size()), static_cast<long>(narrow.size()), 0, 0, 0, 0.5};
    src_process(down, &d);
    SRC_DATA u{narrow.data(), wide.data(), d.output_frames_gen, static_cast<long>(wide.size()), 0, 0, 0, 2.0};
    src_process(up, &u);
    benchmark::DoNotOptimize(u.output_frames_gen);
  };
  for (int warm = 0; warm < 8; ++warm) run();
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) run();
  HeapCounter::report(state, before);
  src_delete(down);
  src_delete(up);
}

void BM_ResampleBare(benchmark::State& state) { bareRoundTrip(state, SRC_SINC_BEST_QUALITY); }
void BM_ResampleBareFastest(benchmark::State& state) { bareRoundTrip(state, SRC_SINC_FASTEST); }

// --- Mixing two blocks ---

void BM_MixHalvex(benchmark::State& state) {
  const auto source = stereoBlock();
  auto destination = stereoBlock(77);
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    AudioUtils::mixAudio(source.data(), destination.data(), kSamples);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  HeapCounter::report(state, before);
}

void BM_MixBare(benchmark::State& state) {
  const auto source = stereoBlock();
  auto destination = stereoBlock(77);
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    for (size_t i = 0; i < kSamples; ++i) {
      const int sum = source[i] + destination[i];
      destination[i] = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
    }
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  HeapCounter::report(state, before);
}

// --- Voice detection: four 160-sample frames per block at the pipeline rate ---

void BM_VadHalvex(benchmark::State& state) {
  AudioUtils::Vad* vad = new AudioUtils::Vad();
  vad->__add_a_reference();
  vad->initialize(kRate, ConfigurationObjects::Vad::vamQuality);
  const auto in = stereoBlock();
  vad->process(in.data(), in.size());
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vad->process(in.data(), in.size()));
  }
  HeapCounter::report(state, before);
  vad->__release_a_reference();
}

void BM_VadBare(benchmark::State& state) {
  VadInst* vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  WebRtcVad_set_mode(vad, 0);
  const auto in = stereoBlock();
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    for (size_t offset = 0; offset + 160 <= in.size(); offset += 160) {
      benchmark::DoNotOptimize(WebRtcVad_Process(vad, kRate, in.data() + offset, 160));
    }
  }
  HeapCounter::report(state, before);
  WebRtcVad_Free(vad);
}

// --- Gain control: two 10 ms frames per channel ---

void BM_AgcHalvex(benchmark::State& state) {
  AudioUtils::Agc agc;
  agc.initialize(kRate, 2, AudioUtils::Agc::amAdaptiveDigital, 0, 255, 25, false, 3);
  const auto in = stereoBlock();
  std::vector<int16_t> out(kSamples);
  for (int warm = 0; warm < 8; ++warm) {
    agc.feed(in.data(), in.size());
    agc.extract(out.data(), out.size());
  }
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    agc.feed(in.data(), in.size());
    benchmark::DoNotOptimize(agc.extract(out.data(), out.size()));
  }
  HeapCounter::report(state, before);
}

void BM_AgcBare(benchmark::State& state) {
  void* instances[2] = {WebRtcAgc_Create(), WebRtcAgc_Create()};
  for (void* instance : instances) {
    WebRtcAgc_Init(instance, 0, 255, 2, kRate);
    WebRtcAgc_set_config(instance, WebRtcAgcConfig{3, 25, 0});
  }
  // The same frames, already split into channels.
  const auto mono = stereoBlock();
  std::vector<int16_t> channel(kFrames), out(kFrames);
  for (size_t i = 0; i < kFrames; ++i) channel[i] = mono[2 * i];
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    for (void* instance : instances) {
      for (size_t offset = 0; offset < kFrames; offset += 160) {
        const int16_t* in[1] = {channel.data() + offset};
        int16_t* result[1] = {out.data() + offset};
        int32_t level = 0;
        uint8_t saturation = 0;
        benchmark::DoNotOptimize(WebRtcAgc_Process(instance, in, 1, 160, result, 0, &level, 0, &saturation));
      }
    }
  }
  HeapCounter::report(state, before);
  for (void* instance : instances) WebRtcAgc_Free(instance);
}

// Adds the per-block figures, and each run's ratio to the "/bare" run of its
// case; with repetitions, means and medians are set against the baseline's
// mean and median (spreads show 0). Runs are held until the end, so the
// ratios hold under random interleaving, and are printed in case order.
class BlockReporter : public benchmark::ConsoleReporter {
 public:
  BlockReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override { m_runs.insert(m_runs.end(), runs.begin(), runs.end()); }

  void Finalize() override {
    std::map<std::string, double> bareUs;
    for (const Run& run : m_runs) {
      if (endsWith(run.run_name.function_name, "/bare")) {
        bareUs[key(run)] = run.GetAdjustedRealTime();
      }
    }
    std::stable_sort(m_runs.begin(), m_runs.end(),
                     [](const Run& a, const Run& b) { return a.family_index < b.family_index; });
    for (Run& run : m_runs) {
      const double us = run.GetAdjustedRealTime();  // every case is timed in microseconds
      run.counters["us_per_block"] = benchmark::Counter(us);
      run.counters["pct_of_20ms"] = benchmark::Counter(100.0 * us / kBlockUs);
      const auto bare = bareUs.find(key(run));
      const bool comparable = run.aggregate_name.empty() || run.aggregate_name == "mean" || run.aggregate_name == "median";
      run.counters["ratio_to_bare"] = benchmark::Counter(comparable && bare != bareUs.end() ? us / bare->second : 0.0);
    }
    ConsoleReporter::ReportRuns(m_runs);
    ConsoleReporter::Finalize();
  }

 private:
  static bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }
  // The case (before the slash), with the repetition or aggregate it stands for.
  static std::string key(const Run& run) {
    const std::string& name = run.run_name.function_name;
    return name.substr(0, name.find('/')) + "|" + run.aggregate_name + "|" + std::to_string(run.repetition_index);
  }

  std::vector<Run> m_runs;
};

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    void (*function)(benchmark::State&);
  } cases[] = {
      {"resample_16k_stereo_8k_mono_and_back/bare", BM_ResampleBare},
      {"resample_16k_stereo_8k_mono_and_back/halvex", BM_ResampleHalvex},
      {"resample_16k_stereo_8k_mono_and_back/bare_sinc_fastest", BM_ResampleBareFastest},
      {"mix_two_blocks/bare", BM_MixBare},
      {"mix_two_blocks/halvex", BM_MixHalvex},
      {"vad/bare", BM_VadBare},
      {"vad/halvex", BM_VadHalvex},
      {"agc/bare", BM_AgcBare},
      {"agc/halvex", BM_AgcHalvex},
  };
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark(c.name, c.function)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  BlockReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
