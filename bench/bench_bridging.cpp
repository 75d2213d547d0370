// Bridging between audio groups at the default 16 kHz stereo pipeline, each
// beside its floor in the same run:
// - forwarding one 20 ms Opus talker frame to 1 and 4 targets (decode once,
//   re-encode per target, RTP, send) beside a bare decode plus 1 and 4
//   encodes of the same frame;
// - one mixed bridging tick of 4 talkers into 2 targets (pre-tick, tick and
//   post-tick of every group) beside a bare poll of the 4 talkers, a mix and
//   2 encodes.
// "ratio" is bridging over floor; "heapAllocs" counts operator new calls per
// frame or tick in the timed bridging step once warm.
//
// The loops run inside one task on the fake engine's queue, where the
// groups live; targets send to connections that only count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "engine/audio/AudioUtils.h"
#include "engine/groups/Group.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/memory/ReferencedBuffer.h"
#include "support/HeapCounter.h"
#include "tests/support/AudioSignals.h"
#include "tests/support/FakeDatagramConnection.h"
#include "tests/support/FakeGroupEngine.h"
#include "tests/support/GroupFixtures.h"
#include "tests/support/InboundRtpFixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using Doc = ConfigurationObjects::Group;

constexpr int kRate = 16000;
constexpr int kChannels = 2;
constexpr size_t kFrameSamples = kRate / 1000 * 20 * kChannels;  // 20 ms, pipeline format
constexpr size_t kTickSamples = kRate / 100 * kChannels;
constexpr size_t kFrames = 50;
constexpr uint8_t kOpusPayloadType = 118;

double elapsedNs(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// An engine with the built-in codecs, groups over counting connections, and
// 20 ms Opus frames of speech-like audio as talkers send them.
class Bench {
 public:
  Bench() {
    engine.policy.audio.internalRate = kRate;
    engine.policy.audio.internalChannels = kChannels;
    engine.useBuiltInRtpMap();
    engine.registerNetworkDevice("net");
    opusKey = engine.payloadManager->keyOfCoderCode(ConfigurationObjects::TxAudio::ctOpus8000);
    // A few frames more than kept: the encoder's converter holds the first back.
    const size_t fed = kFrames + 4;
    const std::vector<int16_t> speech = AudioSignals::speechLike(kRate, kChannels, kFrameSamples / 2 * fed, 9000);
    std::unique_ptr<IEncoder> encoder = newEncoder();
    std::vector<uint8_t> frame(4096);
    for (size_t k = 0; k < fed && payloads.size() < kFrames; ++k) {
      encoder->feed(speech.data() + k * kFrameSamples, kFrameSamples, AudioUtils::Vad::vrNoDetector);
      size_t samples = 0;
      const size_t n = encoder->extract(frame.data(), frame.size(), &samples);
      if (n > 0) payloads.emplace_back(frame.begin(), frame.begin() + static_cast<long>(n));
    }
  }
  ~Bench() {
    engine.run([this] {
      for (Group* group : groups) group->clearBridgingTargets();
      for (Group* group : groups) group->leave(false);
    });
    for (Group* group : groups) engine.releaseGroup(group);
  }

  std::unique_ptr<IEncoder> newEncoder() const {
    std::unique_ptr<IEncoder> encoder = engine.payloadManager->getEncoderByKey(opusKey, false);
    encoder->setFramingMs(20);
    encoder->start();
    return encoder;
  }

  Group* joined(int bom) {
    const std::string id = "G" + std::to_string(groups.size() + 1);
    Doc doc = GroupFixtures::read(GroupFixtures::audioGroup(id, "239.1.2.3", 5000));
    doc.appTransport.enabled = true;
    doc.appTransport.id = "net";
    doc.bom = static_cast<Doc::BridgingOpMode_t>(bom);
    doc.txAudio.encoderKey = opusKey;
    doc.txAudio.framingMs = 20;
    doc.txAudio.enableSmoothing = false;
    doc.rangerPackets.count = 0;
    Group* group = engine.makeGroup(id);
    groups.push_back(group);
    IDatagramSocketConnection* sender = nullptr;
    engine.run([&] {
      Group::CreationStatus_t status;
      if (group->configure(&doc, &status) && group->join()) sender = group->getSender();
    });
    auto* connection = dynamic_cast<FakeDatagramConnection*>(sender);
    if (connection == nullptr) return nullptr;
    connection->keepSentDatagrams = false;
    connection->reportConnected();
    connections.push_back(connection);
    engine.drain();
    return group;
  }

  void bridgeAll() {
    engine.run([this] {
      for (Group* group : groups)
        for (Group* other : groups)
          if (other != group) group->addBridgingTarget(other);
    });
  }

  std::vector<uint8_t> datagram(size_t k, uint32_t ssrc) const {
    const uint16_t sequence = static_cast<uint16_t>(k + 1);
    return InboundRtpFixtures::datagram(sequence, static_cast<uint32_t>(k) * 960, payloads[k % payloads.size()],
                                        kOpusPayloadType, k == 0, nullptr, ssrc);
  }

  int sent() const {
    int total = 0;
    for (const FakeDatagramConnection* connection : connections) total += connection->sent;
    return total;
  }

  FakeGroupEngine engine;
  uint32_t opusKey = 0;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<Group*> groups;
  std::vector<FakeDatagramConnection*> connections;
};

// The floor's encoding: every target's encoder takes the samples once.
void encodeForEach(const std::vector<std::unique_ptr<IEncoder>>& encoders, const int16_t* samples, size_t count,
                   std::vector<uint8_t>& out) {
  for (const std::unique_ptr<IEncoder>& encoder : encoders) {
    encoder->feed(samples, count, AudioUtils::Vad::vrNoDetector);
    size_t extracted = 0;
    benchmark::DoNotOptimize(encoder->extract(out.data(), out.size(), &extracted));
  }
}

// Per iteration: allocations on the measured step, the floor's time, the
// measured step against the floor, and datagrams sent (under `sentCounter`).
void reportAgainstFloor(benchmark::State& state, uint64_t allocations, double measuredNs, double floorNs, int sent,
                        const char* sentCounter) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["heapAllocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["floorNs"] = iterations > 0 ? floorNs / iterations : 0;
  state.counters["ratio"] = floorNs > 0 ? measuredNs / floorNs : 0;
  state.counters[sentCounter] = iterations > 0 ? static_cast<double>(sent) / iterations : 0;
}

void BM_ForwardOpusFrame(benchmark::State& state) {
  const size_t targets = static_cast<size_t>(state.range(0));
  Bench bench;
  Group* const source = bench.joined(0);
  for (size_t i = 0; i < targets; ++i) bench.joined(0);
  if (source == nullptr || bench.groups.size() != targets + 1) {
    state.SkipWithError("group set-up failed");
    return;
  }
  bench.bridgeAll();
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t k = 0; k < kFrames; ++k) datagrams.push_back(bench.datagram(k, 0x5EED));

  double forwardNs = 0;
  double floorNs = 0;
  uint64_t allocations = 0;
  int sentBefore = 0;
  int sentAfter = 0;
  bench.engine.run([&] {
    std::unique_ptr<IDecoder> decoder = bench.engine.payloadManager->getDecoderByPayloadType(kOpusPayloadType);
    std::vector<std::unique_ptr<IEncoder>> encoders;
    for (size_t i = 0; i < targets; ++i) encoders.push_back(bench.newEncoder());
    if (!decoder || !decoder->start()) {
      state.SkipWithError("no Opus decoder");
      return;
    }
    std::vector<int16_t> pcm(RtpPacket::kPcmCapacity);
    std::vector<uint8_t> out(4096);
    size_t k = 0;
    // Warm: the cached decoder and outputs, the pool's packets and their
    // sample areas reach their working sizes.
    for (; k < 10; ++k) source->decodeAndForwardToBridges(0, datagrams[k].data(), datagrams[k].size());
    sentBefore = bench.sent();
    for (auto _ : state) {
      const std::vector<uint8_t>& datagram = datagrams[k++ % kFrames];
      const uint64_t before = HeapCounter::allocations();
      const auto t0 = Clock::now();
      source->decodeAndForwardToBridges(0, datagram.data(), datagram.size());
      const auto t1 = Clock::now();
      allocations += HeapCounter::allocations() - before;
      const size_t header = 12;
      const int decoded = decoder->decode(datagram.data() + header, datagram.size() - header, pcm.data(), pcm.size());
      encodeForEach(encoders, pcm.data(), static_cast<size_t>(std::max(decoded, 0)), out);
      const auto t2 = Clock::now();
      forwardNs += elapsedNs(t0, t1);
      floorNs += elapsedNs(t1, t2);
      state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
    }
    sentAfter = bench.sent();
  });
  reportAgainstFloor(state, allocations, forwardNs, floorNs, sentAfter - sentBefore, "sentPerFrame");
}
BENCHMARK(BM_ForwardOpusFrame)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MixedTick4Talkers2Targets(benchmark::State& state) {
  constexpr size_t kTalkers = 4;
  Bench bench;
  Group* const source = bench.joined(2);
  bench.joined(2);
  bench.joined(2);
  if (source == nullptr || bench.groups.size() != 3) {
    state.SkipWithError("group set-up failed");
    return;
  }
  bench.bridgeAll();
  // The talkers' processors come from the receive path; later frames go
  // straight to them, as the receive task would hand them over.
  auto ssrcOf = [](size_t talker) { return 0x7A1C0 + static_cast<uint32_t>(talker); };
  for (size_t t = 0; t < kTalkers; ++t) {
    const std::vector<uint8_t> first = bench.datagram(0, ssrcOf(t));
    ReferencedBuffer* buffer = bench.engine.allocateInboundReferencedBuffer(first.data(), first.size());
    source->onPacketReceived(Group::kMainContext, buffer);
  }
  bench.engine.drain();
  if (source->getInboundProcessorCount() != kTalkers) {
    state.SkipWithError("talkers not made");
    return;
  }

  double tickNs = 0;
  double floorNs = 0;
  uint64_t allocations = 0;
  int sentBefore = 0;
  int sentAfter = 0;
  bench.engine.run([&] {
    std::vector<InboundRtpProcessor*> talkers;
    for (size_t t = 0; t < kTalkers; ++t) talkers.push_back(source->findInboundProcessor(ssrcOf(t)));
    std::vector<std::unique_ptr<IEncoder>> encoders;
    for (int i = 0; i < 2; ++i) encoders.push_back(bench.newEncoder());
    std::vector<int16_t> mix(kTickSamples);
    std::vector<int16_t> one(kTickSamples);
    std::vector<uint8_t> out(4096);
    size_t k = 1;
    // Outside the timed steps: each talker's next frame, numbered on.
    auto feed = [&] {
      for (size_t t = 0; t < kTalkers; ++t) {
        const std::vector<uint8_t> datagram = bench.datagram(k, ssrcOf(t));
        InboundRtpProcessor::ProcessFlags_t flags;
        talkers[t]->process(datagram.data(), datagram.size(), &flags);
      }
      ++k;
    };
    auto tick = [&] {
      for (Group* group : bench.groups) group->onHighResTimerPreTick_Bridging(0, 0);
      for (Group* group : bench.groups) group->onHighResTimerTick_Bridging(0, 0);
      for (Group* group : bench.groups) group->onHighResTimerPostTick_Bridging(0, 0);
    };
    // Each 20 ms frame per talker feeds one bridging tick and one floor
    // poll; the warm-up lets the jitter buffers start playing.
    for (int i = 0; i < 20; ++i) {
      feed();
      bench.engine.clock.advanceMs(10);
      tick();
      bench.engine.clock.advanceMs(10);
    }
    sentBefore = bench.sent();
    for (auto _ : state) {
      feed();
      bench.engine.clock.advanceMs(10);
      const uint64_t before = HeapCounter::allocations();
      const auto t0 = Clock::now();
      tick();
      const auto t1 = Clock::now();
      allocations += HeapCounter::allocations() - before;
      bench.engine.clock.advanceMs(10);
      const auto t2 = Clock::now();
      std::fill(mix.begin(), mix.end(), 0);
      for (InboundRtpProcessor* talker : talkers) {
        const size_t n = talker->pollSourceAudio(one.data(), one.size(), false);
        AudioUtils::mixMonoAudio(one.data(), mix.data(), n);
      }
      encodeForEach(encoders, mix.data(), mix.size(), out);
      const auto t3 = Clock::now();
      tickNs += elapsedNs(t0, t1);
      floorNs += elapsedNs(t2, t3);
      state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
    }
    sentAfter = bench.sent();
  });
  reportAgainstFloor(state, allocations, tickNs, floorNs, sentAfter - sentBefore, "sentPerTick");
}
BENCHMARK(BM_MixedTick4Talkers2Targets)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
