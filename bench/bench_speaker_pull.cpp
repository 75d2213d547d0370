// A listener's receive and playout per 60-ms talker-frame, with the speaker
// read as a host reads it: each talker's Opus datagram (the comparison run's
// signal) taken by its inbound processor (decoded into a pooled packet and
// queued in the jitter buffer), then three 20-ms reads of an application
// speaker at 16 kHz mono, each mixing every talker on the reading thread
// and converting from the 16 kHz stereo pipeline. "heapAllocs" counts
// operator new calls per frame once warm: the path allocates nothing;
// "heard" the samples the host got per frame. The argument is the number of
// talkers.
//
// BM_SpeakerReadDuringDecodes: the same reads on the bench's thread while a
// second thread, standing in for the engine queue, takes every talker's
// datagram of the frame in a burst, as they arrive: what each read took
// (mean and worst, in microseconds) and how many waited past 1 ms. A read
// that has to wait for a decode shows here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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

// An application speaker mono at the signal's rate with every talker of the
// group registered, each with the signal's datagrams ready to feed.
struct SpeakerAndTalkers {
  explicit SpeakerAndTalkers(int talkers) : group(static_cast<size_t>(talkers)) {
    speaker->setEngine(&engine);
    speaker->setPipelineFormat(InboundRtpFixtures::kRate, InboundRtpFixtures::kChannels);
    speaker->setSamplingRate(E2eSignal::kRate);
    speaker->setChannels(1);
    speaker->setDeviceCtlFunc(&acceptEverything);
    const std::vector<std::vector<uint8_t>> frames = E2eSignal::encodedFrames();
    for (size_t t = 0; t < group.size(); ++t) {
      const uint32_t ssrc = 0x5000 + static_cast<uint32_t>(t);
      group[t].processor = std::make_unique<InboundRtpProcessor>(owner, ssrc);
      for (const std::vector<uint8_t>& payload : frames) {
        group[t].datagrams.push_back(InboundRtpFixtures::datagram(0, 0, payload, InboundRtpFixtures::kOpusPayloadType,
                                                                  false, nullptr, ssrc));
      }
    }
    engine.getTaskExecutor()->submitAndWait("register", [this] {
      for (Talker& talker : group) speaker->registerSource(talker.processor.get());
    });
  }

  FakeAudioEngine engine;
  InboundRtpFixtures::FakeOwner owner;
  ReferenceHandle<ApplicationSpeaker> speaker{new ApplicationSpeaker};
  std::vector<Talker> group;
};

void BM_ReceiveAndSpeakerRead(benchmark::State& state) {
  const int talkers = static_cast<int>(state.range(0));
  SpeakerAndTalkers setUp(talkers);
  FakeAudioEngine& engine = setUp.engine;
  ApplicationSpeaker* const speaker = setUp.speaker.get();
  std::vector<Talker>& group = setUp.group;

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

// The feeding thread: one burst of every talker's datagram per frame, when
// the bench's thread asks for it.
class BurstFeeder {
 public:
  explicit BurstFeeder(std::vector<Talker>& group) : m_group(group), m_thread([this] { run(); }) {}
  ~BurstFeeder() {
    {
      std::lock_guard<std::mutex> held(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  void start(size_t frame) {
    std::lock_guard<std::mutex> held(m_lock);
    m_frame = frame;
    ++m_asked;
    m_changed.notify_all();
  }
  void awaitDone() {
    std::unique_lock<std::mutex> held(m_lock);
    m_changed.wait(held, [this] { return m_done == m_asked; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> held(m_lock);
    while (true) {
      m_changed.wait(held, [this] { return m_stop || m_asked > m_done; });
      if (m_stop) return;
      const size_t frame = m_frame;
      held.unlock();
      for (Talker& talker : m_group) talker.feed(frame);
      held.lock();
      ++m_done;
      m_changed.notify_all();
    }
  }

  std::vector<Talker>& m_group;
  std::mutex m_lock;
  std::condition_variable m_changed;
  size_t m_frame = 0;
  uint64_t m_asked = 0;
  uint64_t m_done = 0;
  bool m_stop = false;
  std::thread m_thread;
};

void BM_SpeakerReadDuringDecodes(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  SpeakerAndTalkers setUp(static_cast<int>(state.range(0)));
  FakeAudioEngine& engine = setUp.engine;
  ApplicationSpeaker* const speaker = setUp.speaker.get();
  std::vector<Talker>& group = setUp.group;

  std::vector<int16_t> heard(kReadSamples);
  size_t frame = 0;
  double totalUs = 0;
  double worstUs = 0;
  uint64_t reads = 0;
  uint64_t slowReads = 0;
  {
    BurstFeeder feeder(group);
    for (; frame < 50; ++frame) {  // warm: the buffers play
      feeder.start(frame);
      feeder.awaitDone();
      for (int read = 0; read < kReadsPerFrame; ++read) speaker->readInto(heard.data(), heard.size());
    }
    for (auto _ : state) {
      feeder.start(frame++);
      double frameUs = 0;
      for (int read = 0; read < kReadsPerFrame; ++read) {
        const auto t0 = Clock::now();
        speaker->readInto(heard.data(), heard.size());
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        frameUs += us;
        worstUs = std::max(worstUs, us);
        slowReads += us > 1000.0 ? 1 : 0;
        ++reads;
      }
      feeder.awaitDone();
      totalUs += frameUs;
      state.SetIterationTime(frameUs * 1e-6);
    }
  }
  state.counters["readUs"] = reads > 0 ? totalUs / static_cast<double>(reads) : 0;
  state.counters["worstReadUs"] = worstUs;
  state.counters["readsOver1ms"] = static_cast<double>(slowReads);

  engine.getTaskExecutor()->submitAndWait("unregister", [&] {
    speaker->unregisterAllSources();
    speaker->stop();
  });
}
BENCHMARK(BM_SpeakerReadDuringDecodes)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
