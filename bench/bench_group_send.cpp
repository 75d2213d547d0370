// A group's send path per 60-ms Opus frame at the default 16 kHz stereo
// pipeline: one captured block through the capture pipeline (offer, the
// Opus encoder with its stereo-to-mono step), the group's frame step (RTP
// packet from the pool, talker header schedule, encryption) and the send
// routine, to a connection that only counts. Beside it, in the same run, the
// floor: bare opus_encode of the same mono frame plus one
// Transformer::transform of a datagram of that size. "ratio" is send path
// over floor; "heapAllocs" counts operator new calls per frame once warm.
// The argument "timeline" gives the group a time line (1: the transmission
// is an audio event recording every block, as the default policy and group
// have it; 0: none); with it, "onOverOff" is its ratio over the ratio of
// the run without, measured just before in the same run: each ratio has its
// floor timed in the same iterations, so a change of the machine's load
// between the runs cancels out (at most 1.1 is the aim).
//
// The loop runs inside one task on the fake engine's queue, where the group
// and the capture pipeline live.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/codecs/OpusCodec.h"
#include "engine/groups/Group.h"
#include "shared/crypto/Transformer.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/timeline/Timeline.h"
#include "support/HeapCounter.h"
#include "tests/support/AudioFakes.h"
#include "tests/support/AudioSignals.h"
#include "tests/support/FakeDatagramConnection.h"
#include "tests/support/FakeGroupEngine.h"
#include "tests/support/GroupFixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
constexpr int kChannels = 2;
constexpr int kFramingMs = 60;
constexpr int kBitRate = 8000;  // ctOpus8000, every audio group's default
constexpr size_t kMonoFrame = kRate / 1000 * kFramingMs;
constexpr size_t kStereoFrame = kMonoFrame * kChannels;
constexpr size_t kFrames = 50;
constexpr uint32_t kCodecKey = 21;

// The pipeline's block step, run by the bench on the engine queue instead of
// through a posted task.
class BenchInput : public AudioFakes::TestInput {
 public:
  void process(ReferencedBuffer& block) { _internal_processBlock(block); }
};

double elapsedNs(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

OpusEncoder* bareEncoder() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitRate));
  opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_60_MS));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return encoder;
}

// The send-over-floor ratio without a time line: the baseline of the run
// with one.
double g_timelineOffRatio = 0;

void BM_GroupSend60msOpusFrame(benchmark::State& state) {
  const bool withTimeline = state.range(0) != 0;
  const std::vector<int16_t> stereo = AudioSignals::speechLike(kRate, kChannels, kMonoFrame * kFrames, 9000);
  std::vector<int16_t> mono(stereo.size() / 2);
  for (size_t k = 0; k < mono.size(); ++k) {
    mono[k] = static_cast<int16_t>((stereo[2 * k] + stereo[2 * k + 1]) / 2);
  }

  FakeGroupEngine engine;
  engine.policy.audio.internalRate = kRate;
  engine.policy.audio.internalChannels = kChannels;
  engine.encoderFactory = [](uint32_t, bool) -> std::unique_ptr<IEncoder> {
    auto encoder = std::make_unique<OpusCodecEncoder>(kBitRate);
    encoder->setSamplingRate(kRate);
    encoder->setChannels(kChannels);
    encoder->setPipelineFormat(kRate, kChannels);
    return encoder;
  };
  engine.registerNetworkDevice("net");
  if (withTimeline) {
    engine.timelineFactory = [](const std::string& id, const std::string& name) {
      return ReferenceHandle<Timeline>(new Timeline(id, name));
    };
  }

  ConfigurationObjects::Group doc = GroupFixtures::read(GroupFixtures::audioGroup("G1", "239.1.2.3", 5000));
  doc.appTransport.enabled = true;
  doc.appTransport.id = "net";
  doc.alias = "Bench";
  doc.cryptoPassword = "6D6F6E6B6579206275736B657420656C6576656E20707572706C6520666F7278";
  doc.txAudio.encoderKey = kCodecKey;
  doc.txAudio.framingMs = kFramingMs;
  doc.txAudio.enableSmoothing = false;
  doc.timeline.enabled = withTimeline;
  Group* group = engine.makeGroup(doc.id);
  ReferenceHandle<BenchInput> input(new BenchInput());
  input->setEngine(&engine);
  bool ready = false;
  engine.run([&] {
    Group::CreationStatus_t status;
    ready = group->configure(&doc, &status) && group->join();
  });
  FakeDatagramConnection* const connection = engine.fakeConnection(Group::kMainContext);
  if (!ready || connection == nullptr || group->getEncryptor() == nullptr) {
    state.SkipWithError("group set-up failed");
    engine.releaseGroup(group);
    return;
  }
  connection->keepSentDatagrams = false;
  connection->reportConnected();
  engine.drain();

  OpusEncoder* const bare = bareEncoder();
  std::vector<uint8_t> barePacket(4096);
  std::vector<uint8_t> cipher(4096 + Crypto::Transformer::kMaxExpansion);
  double sendNs = 0;
  double floorNs = 0;
  uint64_t allocations = 0;
  int sentBefore = 0;
  int sentAfter = 0;

  engine.run([&] {
    bool added = false;
    bool failed = false;
    if (!group->beginTx(0, 0) || input->registerNotificationTarget(group, &added, &failed) == 0 || failed) {
      state.SkipWithError("transmission did not begin");
      return;
    }
    ReferencedBuffer* const block = engine.allocateInputAudioReferencedBuffer(stereo.data(), kStereoFrame);
    size_t frame = 0;
    auto fill = [&] {
      const size_t at = (frame++ % kFrames) * kStereoFrame;
      block->allocate(reinterpret_cast<const unsigned char*>(stereo.data() + at), kStereoFrame * sizeof(int16_t));
    };
    // Warm: the encoder cache, the packet pool and the scratch buffers reach
    // their working sizes.
    for (int i = 0; i < 5; ++i) {
      fill();
      input->process(*block);
    }
    sentBefore = connection->sent;
    const uint64_t before = HeapCounter::allocations();
    for (auto _ : state) {
      const size_t at = (frame % kFrames) * kMonoFrame;
      fill();
      const auto t0 = Clock::now();
      input->process(*block);
      const auto t1 = Clock::now();
      const opus_int32 bareBytes = opus_encode(bare, mono.data() + at, static_cast<int>(kMonoFrame), barePacket.data(),
                                               static_cast<opus_int32>(barePacket.size()));
      const size_t cipherBytes = group->getEncryptor()->transform(barePacket.data(),
                                                                  static_cast<size_t>(bareBytes) + 12, 0, cipher.data());
      const auto t2 = Clock::now();
      benchmark::DoNotOptimize(cipherBytes);
      sendNs += elapsedNs(t0, t1);
      floorNs += elapsedNs(t1, t2);
      state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
    }
    allocations = HeapCounter::allocations() - before;
    sentAfter = connection->sent;
    block->__release_a_reference();
    bool removed = false;
    input->unregisterNotificationTarget(group, &removed);
    group->leave(false);
  });
  opus_encoder_destroy(bare);
  engine.releaseGroup(group);

  const double iterations = static_cast<double>(state.iterations());
  state.counters["heapAllocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["floorNs"] = iterations > 0 ? floorNs / iterations : 0;
  const double ratio = floorNs > 0 ? sendNs / floorNs : 0;
  state.counters["ratio"] = ratio;
  state.counters["sentPerFrame"] = iterations > 0 ? static_cast<double>(sentAfter - sentBefore) / iterations : 0;
  if (!withTimeline) {
    g_timelineOffRatio = ratio;
  } else if (g_timelineOffRatio > 0) {
    state.counters["onOverOff"] = ratio / g_timelineOffRatio;
  }
}

// Without a time line first: the baseline of the run with one.
BENCHMARK(BM_GroupSend60msOpusFrame)
    ->ArgName("timeline")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
