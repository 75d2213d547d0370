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
// A second row runs the whole path from an application microphone, with
// smoothing on (see there).
//
// The loops run inside one task on the fake engine's queue, where the group
// and the capture pipeline live.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/audio/ApplicationDevices.h"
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

// The engine, group and input of a run, joined and connected to a
// connection that only counts; the group uses the input as its microphone.
template <typename Input>
struct SendFixture {
  FakeGroupEngine engine;
  ConfigurationObjects::Group doc;
  Group* group = nullptr;
  ReferenceHandle<Input> input;
  FakeDatagramConnection* connection = nullptr;

  SendFixture(bool withTimeline, bool smoothing) {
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
    doc = GroupFixtures::read(GroupFixtures::audioGroup("G1", "239.1.2.3", 5000));
    doc.appTransport.enabled = true;
    doc.appTransport.id = "net";
    doc.alias = "Bench";
    doc.cryptoPassword = "6D6F6E6B6579206275736B657420656C6576656E20707572706C6520666F7278";
    doc.txAudio.encoderKey = kCodecKey;
    doc.txAudio.framingMs = kFramingMs;
    doc.txAudio.enableSmoothing = smoothing;
    doc.timeline.enabled = withTimeline;
    group = engine.makeGroup(doc.id);
    input = ReferenceHandle<Input>(new Input());
    input->setEngine(&engine);
  }
  ~SendFixture() { engine.releaseGroup(group); }

  // False when the group did not join and connect.
  bool join() {
    bool ready = false;
    engine.run([&] {
      Group::CreationStatus_t status;
      ready = group->configure(&doc, &status) && group->join();
    });
    connection = engine.fakeConnection(Group::kMainContext);
    if (!ready || connection == nullptr || group->getEncryptor() == nullptr) {
      return false;
    }
    connection->keepSentDatagrams = false;
    connection->reportConnected();
    engine.drain();
    return true;
  }

  // On the engine queue: the transmission from the input.
  bool begin() {
    bool added = false;
    bool failed = false;
    return group->beginTx(0, 0) && input->registerNotificationTarget(group, &added, &failed) != 0 && !failed;
  }
  void end() {
    bool removed = false;
    input->unregisterNotificationTarget(group, &removed);
    group->leave(false);
  }
};

// The floor's step in the same iteration: bare opus_encode of the mono frame
// and one Transformer::transform of a datagram of that size.
struct SendFloor {
  OpusEncoder* const encoder = bareEncoder();
  std::vector<uint8_t> packet = std::vector<uint8_t>(4096);
  std::vector<uint8_t> cipher = std::vector<uint8_t>(4096 + Crypto::Transformer::kMaxExpansion);
  ~SendFloor() { opus_encoder_destroy(encoder); }

  void frame(const int16_t* mono, Crypto::Transformer& encryptor) {
    const opus_int32 bytes = opus_encode(encoder, mono, static_cast<int>(kMonoFrame), packet.data(),
                                         static_cast<opus_int32>(packet.size()));
    const size_t sealed = encryptor.transform(packet.data(), static_cast<size_t>(bytes) + 12, 0, cipher.data());
    benchmark::DoNotOptimize(sealed);
  }
};

std::vector<int16_t> monoOf(const std::vector<int16_t>& stereo) {
  std::vector<int16_t> mono(stereo.size() / 2);
  for (size_t k = 0; k < mono.size(); ++k) {
    mono[k] = static_cast<int16_t>((stereo[2 * k] + stereo[2 * k + 1]) / 2);
  }
  return mono;
}

// What a send benchmark measures over its timed frames: the engine's and the
// floor's time, the heap allocations and the datagrams that went out.
class SendTally {
 public:
  explicit SendTally(const FakeDatagramConnection& connection) : m_connection(connection) {}

  void begin() {
    m_sentBefore = m_connection.sent;
    m_allocationsBefore = HeapCounter::allocations();
  }
  // One frame: the engine's step, then the floor's, each timed.
  template <typename EngineStep, typename FloorStep>
  void frame(benchmark::State& state, EngineStep&& engineStep, FloorStep&& floorStep) {
    const auto t0 = Clock::now();
    engineStep();
    const auto t1 = Clock::now();
    floorStep();
    const auto t2 = Clock::now();
    m_sendNs += elapsedNs(t0, t1);
    m_floorNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  void end() {
    m_allocations = HeapCounter::allocations() - m_allocationsBefore;
    m_sentAfter = m_connection.sent;
  }
  // The counters of the run; the engine's time over the floor's.
  double report(benchmark::State& state) const {
    const double iterations = static_cast<double>(state.iterations());
    const double ratio = m_floorNs > 0 ? m_sendNs / m_floorNs : 0;
    state.counters["heapAllocs"] =
        benchmark::Counter(static_cast<double>(m_allocations), benchmark::Counter::kAvgIterations);
    state.counters["floorNs"] = iterations > 0 ? m_floorNs / iterations : 0;
    state.counters["ratio"] = ratio;
    state.counters["sentPerFrame"] = iterations > 0 ? static_cast<double>(m_sentAfter - m_sentBefore) / iterations : 0;
    return ratio;
  }

 private:
  const FakeDatagramConnection& m_connection;
  double m_sendNs = 0;
  double m_floorNs = 0;
  uint64_t m_allocationsBefore = 0;
  uint64_t m_allocations = 0;
  int m_sentBefore = 0;
  int m_sentAfter = 0;
};

void BM_GroupSend60msOpusFrame(benchmark::State& state) {
  const bool withTimeline = state.range(0) != 0;
  const std::vector<int16_t> stereo = AudioSignals::speechLike(kRate, kChannels, kMonoFrame * kFrames, 9000);
  const std::vector<int16_t> mono = monoOf(stereo);

  SendFixture<BenchInput> fixture(withTimeline, false);
  if (!fixture.join()) {
    state.SkipWithError("group set-up failed");
    return;
  }
  FakeGroupEngine& engine = fixture.engine;
  Group* const group = fixture.group;
  BenchInput* const input = fixture.input.get();
  SendFloor floor;
  SendTally tally(*fixture.connection);

  engine.run([&] {
    if (!fixture.begin()) {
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
    tally.begin();
    for (auto _ : state) {
      const size_t at = (frame % kFrames) * kMonoFrame;
      fill();
      tally.frame(
          state, [&] { input->process(*block); },
          [&] { floor.frame(mono.data() + at, *group->getEncryptor()); });
    }
    tally.end();
    block->__release_a_reference();
    fixture.end();
  });

  const double ratio = tally.report(state);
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

// The whole send path from an application microphone as a host feeds it:
// 20-ms blocks of 16 kHz mono, each written on the engine queue (as the
// write task does) and converted to the pipeline's stereo, the group's frame
// step, the smoothing queue and its tick (smoothing on, as every group has
// it by default), and the send routine. Three blocks and one tick make a
// frame; the floor is the same bare encode and encryption per frame.
void BM_GroupSendFromApplicationMicrophone(benchmark::State& state) {
  constexpr size_t kBlock = kMonoFrame / 3;
  constexpr uint64_t kTickNs = kFramingMs * 1000000ull;
  const std::vector<int16_t> mono = monoOf(AudioSignals::speechLike(kRate, kChannels, kMonoFrame * kFrames, 9000));

  SendFixture<ApplicationMicrophone> fixture(false, true);
  // The manual clock runs 60 ms a frame: no transmit time limit may end the run.
  fixture.engine.policy.internals.maxTxSecs = 0;
  fixture.doc.txAudio.maxTxSecs = 0;
  ApplicationMicrophone& microphone = *fixture.input;
  microphone.setDeviceCtlFunc([](int16_t, int16_t, HalvexAudioDeviceCtlOp_t, uintptr_t) -> int32_t { return 0; });
  microphone.setSamplingRate(kRate);
  microphone.setChannels(1);
  microphone.setPipelineFormat(kRate, kChannels);
  if (!fixture.join() || !microphone.start()) {
    state.SkipWithError("group set-up failed");
    return;
  }
  FakeGroupEngine& engine = fixture.engine;
  SendFloor floor;
  SendTally tally(*fixture.connection);

  engine.run([&] {
    if (!fixture.begin()) {
      state.SkipWithError("transmission did not begin");
      return;
    }
    size_t frame = 0;
    auto sendFrame = [&] {
      const int16_t* const at = mono.data() + (frame++ % kFrames) * kMonoFrame;
      for (size_t b = 0; b < 3; ++b) {
        engine.clock.advanceMs(kFramingMs / 3);
        microphone.readFrom(at + b * kBlock, kBlock);
      }
      engine.tickCoreTimerOnQueue(kTickNs);
    };
    // Warm: the converter, the encoder cache, the packet pool, the smoothing
    // queue and the scratch buffers reach their working sizes.
    for (int i = 0; i < 5; ++i) {
      sendFrame();
    }
    tally.begin();
    for (auto _ : state) {
      const int16_t* const at = mono.data() + (frame % kFrames) * kMonoFrame;
      tally.frame(state, sendFrame, [&] { floor.frame(at, *fixture.group->getEncryptor()); });
    }
    tally.end();
    fixture.end();
    microphone.stop();
  });

  tally.report(state);
}

BENCHMARK(BM_GroupSendFromApplicationMicrophone)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
