// A listener's receive and playout per 60-ms talker-frame, with the speaker
// read as a host reads it: each talker's Opus datagram (the comparison run's
// signal) taken by its inbound processor (decoded into a pooled packet and
// queued in the jitter buffer), then three 20-ms reads of an application
// speaker at 16 kHz mono, each mixing every talker on the reading thread
// and converting from the 16 kHz stereo pipeline. "heapAllocs" counts
// operator new calls per frame once warm: the path allocates nothing;
// "heard" the samples the host got per frame. The argument is the number of
// talkers.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "e2e/E2eSignal.h"
#include "engine/audio/ApplicationDevices.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "support/HeapCounter.h"
#include "tests/support/FakeAudioEngine.h"
#include "tests/support/InboundRtpFixtures.h"

namespace {

constexpr size_t kReadSamples = 320;  // 20 ms of the host's 16 kHz mono
constexpr int kReadsPerFrame = E2eSignal::kFramingMs / 20;

int32_t acceptEverything(int16_t, int16_t, HalvexAudioDeviceCtlOp_t, uintptr_t) { return 0; }

// One talker: its processor and its next datagram, whose sequence number and
// timestamp are rewritten in place for each frame.
struct Talker {
  std::unique_ptr<InboundRtpProcessor> processor;
  std::vector<std::vector<uint8_t>> datagrams;  // one per frame of the signal
  uint16_t sequence = 1;
  uint32_t timestamp = 0;

  void feed(size_t frame) {
    std::vector<uint8_t>& datagram = datagrams[frame % datagrams.size()];
    datagram[2] = static_cast<uint8_t>(sequence >> 8);
    datagram[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) {
      datagram[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    }
    processor->process(datagram.data(), datagram.size(), nullptr);
    ++sequence;
    timestamp += E2eSignal::kTimestampStep;
  }
};

void BM_ReceiveAndSpeakerRead(benchmark::State& state) {
  const int talkers = static_cast<int>(state.range(0));
  FakeAudioEngine engine;
  InboundRtpFixtures::FakeOwner owner;
  auto speaker = ReferenceHandle<ApplicationSpeaker>(new ApplicationSpeaker);
  speaker->setEngine(&engine);
  speaker->setPipelineFormat(InboundRtpFixtures::kRate, InboundRtpFixtures::kChannels);
  speaker->setSamplingRate(E2eSignal::kRate);
  speaker->setChannels(1);
  speaker->setDeviceCtlFunc(&acceptEverything);

  const std::vector<std::vector<uint8_t>> frames = E2eSignal::encodedFrames();
  std::vector<Talker> group(static_cast<size_t>(talkers));
  for (size_t t = 0; t < group.size(); ++t) {
    const uint32_t ssrc = 0x5000 + static_cast<uint32_t>(t);
    group[t].processor = std::make_unique<InboundRtpProcessor>(owner, ssrc);
    for (const std::vector<uint8_t>& payload : frames) {
      group[t].datagrams.push_back(InboundRtpFixtures::datagram(0, 0, payload, InboundRtpFixtures::kOpusPayloadType,
                                                                false, nullptr, ssrc));
    }
  }
  engine.getTaskExecutor()->submitAndWait("register", [&] {
    for (Talker& talker : group) {
      speaker->registerSource(talker.processor.get());
    }
  });

  std::vector<int16_t> heard(kReadSamples);
  size_t frame = 0;
  size_t samples = 0;
  const auto oneFrame = [&] {
    for (Talker& talker : group) {
      talker.feed(frame);
    }
    for (int read = 0; read < kReadsPerFrame; ++read) {
      samples += speaker->readInto(heard.data(), heard.size());
    }
    ++frame;
  };
  for (int warm = 0; warm < 50; ++warm) {
    oneFrame();
  }
  const uint64_t before = HeapCounter::allocations();
  const size_t samplesBefore = samples;
  for (auto _ : state) {
    oneFrame();
  }
  HeapCounter::report(state, before);
  // What the host got per frame: 960 samples while every talker plays.
  state.counters["heard"] =
      benchmark::Counter(static_cast<double>(samples - samplesBefore), benchmark::Counter::kAvgIterations);
  state.counters["perTalkerFrame"] = benchmark::Counter(static_cast<double>(talkers) * state.iterations(),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(samples);

  engine.getTaskExecutor()->submitAndWait("unregister", [&] {
    speaker->unregisterAllSources();
    speaker->stop();
  });
}
BENCHMARK(BM_ReceiveAndSpeakerRead)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
