// The two hot paths of the audio pipeline at the 16 kHz stereo format, one
// 20-ms block (640 samples) per iteration, each beside a baseline measured in
// the same iteration:
//   - the playback mix (AudioOutput::pollIntoV2) of 16 sources, plain
//     or each with gain and volume, beside a plain add-and-clamp loop over the
//     same 16 buffers. Target: plain at most 1.5x the loop, and no heap
//     allocation per mix once warm;
//   - the capture task on one block (pooled copy, offer to every target, the
//     shared Opus encoder fed once, every frame handed to every target) with
//     1 or 16 targets on one codec setting, beside one bare opus_encode of the
//     same block. Target: at most 1.3x, whatever the number of targets;
//   - for information, the same through "notifyTargets" and the engine queue,
//     which adds the hand-over to the queue's thread.
// Counters: "bareNs" the baseline per block, "ratio" pipeline / baseline,
// "heapAllocs" operator new calls per block (bench/support/HeapCounter.h).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/AudioInput.h"
#include "engine/audio/AudioOutput.h"
#include "engine/audio/AudioUtils.h"
#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/IAudioEngine.h"
#include "engine/audio/IAudioSource.h"
#include "engine/codecs/OpusCodec.h"
#include "shared/memory/BufferPool.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/HeapCounter.h"
#include "tests/support/AudioSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
constexpr int kChannels = 2;
constexpr size_t kBlock = 640;  // 20 ms
constexpr size_t kSources = 16;
constexpr size_t kBlocks = 50;  // 1 s of signal, looped
constexpr int kBitRate = 8000;  // ctOpus8000

double elapsedNs(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// Called right after the timed loop, before the counters' own map
// insertions can be counted.
void report(benchmark::State& state, double pipelineNs, double bareNs, uint64_t allocationsBefore) {
  const uint64_t allocations = HeapCounter::allocations() - allocationsBefore;
  state.counters["heapAllocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["bareNs"] = bareNs / static_cast<double>(state.iterations());
  state.counters["ratio"] = bareNs > 0 ? pipelineNs / bareNs : 0;
}

// ---- the mix ----

// A talker: one second of its own tone, handed over a block at a time.
class BenchSource : public IAudioSource {
 public:
  BenchSource(double hz, bool shaped) : m_shaped(shaped) {
    m_signal = AudioSignals::tone(hz, kRate, kChannels, kBlock / 2 * kBlocks, 1500);
  }
  void getSourceAudioTraits(bool& muted, int& left, int& right, int& gain) override {
    muted = false;
    left = m_shaped ? 80 : 100;
    right = m_shaped ? 90 : 100;
    gain = m_shaped ? 20 : 0;
  }
  size_t pollSourceAudio(int16_t* buffer, size_t count, bool mix) override {
    const int16_t* const from = current();
    mix ? AudioUtils::mixAudio(from, buffer, count) : static_cast<void>(std::copy_n(from, count, buffer));
    return count;
  }
  const int16_t* current() const { return m_signal.data() + m_at * kBlock; }
  void next() { m_at = (m_at + 1) % kBlocks; }

 private:
  std::vector<int16_t> m_signal;
  size_t m_at = 0;
  const bool m_shaped;
};

class BenchOutput : public AudioOutput {
 public:
  bool startDevice() override { return true; }
  void stopDevice() override {}
  bool restartDevice() override { return false; }
  void onAudioPolled(size_t count, void*, void*) override { benchmark::DoNotOptimize(count); }
};

// Argument: 0 plain sources, 1 sources with gain and volume.
void BM_Mix16Sources(benchmark::State& state) {
  const bool shaped = state.range(0) != 0;
  std::vector<std::unique_ptr<BenchSource>> sources;
  auto output = std::make_unique<BenchOutput>();
  output->setPipelineFormat(kRate, kChannels);
  for (size_t s = 0; s < kSources; ++s) {
    sources.push_back(std::make_unique<BenchSource>(200.0 + 150.0 * static_cast<double>(s), shaped));
    output->registerSource(sources.back().get());
  }
  std::vector<int16_t> buffer(kBlock);
  std::vector<int16_t> bare(kBlock);
  output->pollIntoV2(buffer.data(), kBlock, nullptr, nullptr);  // warm: the scratch grows once
  double mixNs = 0;
  double bareNs = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    output->pollIntoV2(buffer.data(), kBlock, nullptr, nullptr);
    benchmark::DoNotOptimize(buffer.data());
    const auto t1 = Clock::now();
    std::fill(bare.begin(), bare.end(), 0);
    for (const auto& source : sources) {
      const int16_t* const from = source->current();
      for (size_t i = 0; i < kBlock; ++i) {
        bare[i] = static_cast<int16_t>(std::clamp(bare[i] + from[i], -32768, 32767));
      }
    }
    benchmark::DoNotOptimize(bare.data());
    const auto t2 = Clock::now();
    for (const auto& source : sources) {
      source->next();
    }
    mixNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  report(state, mixNs, bareNs, before);
  output->unregisterAllSources();
}

// ---- capture fan-out ----

// The engine services the pipeline uses: its pool, its queue (for the
// through-the-queue run only), and Opus encoders for any key.
class BenchEngine : public IAudioEngine {
 public:
  explicit BenchEngine(TaskExecutor* queue = nullptr) : m_queue(queue) {}
  TaskExecutor* getTaskExecutor() const override { return m_queue; }
  ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) override {
    return m_pool.allocate(reinterpret_cast<const unsigned char*>(samples), count * sizeof(int16_t));
  }
  const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const override { return m_audio; }
  const ConfigurationObjects::EnginePolicyInternals& getInternalsPolicy() const override { return m_internals; }
  std::unique_ptr<IEncoder> createEncoderForKey(uint32_t, bool) override {
    auto encoder = std::make_unique<OpusCodecEncoder>(kBitRate);
    encoder->setSamplingRate(kRate);
    encoder->setChannels(kChannels);
    encoder->setPipelineFormat(kRate, kChannels);
    return encoder;
  }

 private:
  TaskExecutor* const m_queue;
  BufferPool m_pool;
  ConfigurationObjects::EnginePolicyAudio m_audio;
  ConfigurationObjects::EnginePolicyInternals m_internals;
};

// A group transmitting at 20-ms Opus: wants every block, takes every frame.
class BenchTarget : public IAudioCapturedNotification {
 public:
  bool onAudioCapturePreEncode(const int16_t*, size_t, AudioUtils::Vad::VadResult_t) override { return true; }
  void onEncodedAudioCaptured(const uint8_t* data, size_t size, size_t, AudioUtils::Vad::VadResult_t) override {
    benchmark::DoNotOptimize(data);
    bytes += size;
    ++frames;
  }
  uint32_t onAudioCaptureQueryEncoderKey() override { return 1; }
  uint32_t onAudioCaptureQueryEncoderFramingSize() override { return 20; }
  int onAudioCaptureQueryEncoderBlockCount() override { return 0; }
  bool onAudioCaptureQueryEncoderAllowDtx() override { return false; }
  void onAudioCaptureProvidedInfo(uint16_t, uint16_t, uint16_t, uint16_t, double) override {}
  size_t bytes = 0;
  size_t frames = 0;
};

class BenchInput : public AudioInput {
 public:
  using AudioInput::_internal_processBlock;
};

// Stereo speech at the pipeline, and its mono frames (the encoder's own
// stereo-to-mono rule) for the bare library.
struct Speech {
  std::vector<int16_t> stereo = AudioSignals::speechLike(kRate, kChannels, kBlock / 2 * kBlocks, 9000);
  std::vector<int16_t> mono;
  Speech() {
    mono.resize(stereo.size() / 2);
    for (size_t k = 0; k < mono.size(); ++k) {
      mono[k] = static_cast<int16_t>((stereo[2 * k] + stereo[2 * k + 1]) / 2);
    }
  }
};

OpusEncoder* bareEncoder() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitRate));
  opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return encoder;
}

// A capture input with `targets` targets on one codec setting.
struct Fixture {
  explicit Fixture(size_t targetCount, TaskExecutor* queue = nullptr) : engine(queue), targets(targetCount) {
    input = new BenchInput;
    input->__add_a_reference();
    input->setEngine(&engine);
    input->setPipelineFormat(kRate, kChannels);
    onQueue(queue, [this] {
      for (BenchTarget& target : targets) {
        input->registerNotificationTarget(&target, nullptr, nullptr);
      }
    });
  }
  ~Fixture() {
    onQueue(engine.getTaskExecutor(), [this] { input->unregisterAllNotificationTargets(); });
    input->__release_a_reference();
  }
  template <typename Work>
  static void onQueue(TaskExecutor* queue, Work work) {
    if (queue != nullptr) {
      queue->submitAndWait("bench", work);
    } else {
      work();
    }
  }
  size_t framesPerTarget() const { return targets.empty() ? 0 : targets.front().frames; }

  BenchEngine engine;
  std::vector<BenchTarget> targets;
  BenchInput* input = nullptr;
  Speech speech;
};

// Argument: the number of targets.
void BM_CaptureFanOut(benchmark::State& state) {
  Fixture fixture(static_cast<size_t>(state.range(0)));
  OpusEncoder* bare = bareEncoder();
  std::vector<uint8_t> barePacket(AudioInput::kEncodeBufferSize);
  const size_t mono = kBlock / 2;
  size_t block = 0;
  double pipelineNs = 0;
  double bareNs = 0;
  for (size_t i = 0; i < 3; ++i) {  // warm: pool, cache and converter reach their sizes
    ReferencedBuffer* copy = fixture.engine.allocateInputAudioReferencedBuffer(fixture.speech.stereo.data(), kBlock);
    fixture.input->_internal_processBlock(*copy);
    copy->__release_a_reference();
  }
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const size_t at = block++ % kBlocks;
    const auto t0 = Clock::now();
    ReferencedBuffer* copy =
        fixture.engine.allocateInputAudioReferencedBuffer(fixture.speech.stereo.data() + at * kBlock, kBlock);
    fixture.input->_internal_processBlock(*copy);
    copy->__release_a_reference();
    const auto t1 = Clock::now();
    const opus_int32 bytes = opus_encode(bare, fixture.speech.mono.data() + at * mono, static_cast<int>(mono),
                                         barePacket.data(), static_cast<opus_int32>(barePacket.size()));
    const auto t2 = Clock::now();
    if (bytes <= 0) {
      state.SkipWithError("bare encoding failed");
      break;
    }
    pipelineNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  report(state, pipelineNs, bareNs, before);
  if (fixture.framesPerTarget() < static_cast<size_t>(state.iterations())) {
    state.SkipWithError("a target missed frames");
  }
  opus_encoder_destroy(bare);
}

// Through notifyTargets and the queue: the time until the block's task ran.
void BM_CaptureFanOutThroughQueue(benchmark::State& state) {
  TaskExecutor queue;
  queue.name = "engineMainQ";
  queue.start();
  {
    Fixture fixture(static_cast<size_t>(state.range(0)), &queue);
    size_t block = 0;
    for (auto _ : state) {
      fixture.input->notifyTargets(fixture.speech.stereo.data() + (block++ % kBlocks) * kBlock, kBlock);
      queue.submitAndWait("bench", [] {});
    }
  }
  queue.stop();
}

}  // namespace

BENCHMARK(BM_Mix16Sources)->ArgName("shaped")->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_CaptureFanOut)->ArgName("targets")->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureFanOutThroughQueue)->ArgName("targets")->Arg(16)->Unit(benchmark::kMicrosecond);
