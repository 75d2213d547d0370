// The receive path of a talker per 60-ms Opus frame at the default 16 kHz
// stereo pipeline: intake (the RTP and talker-header checks, a pooled
// packet, the decode into its samples, spurt and jitter rules, the queue)
// and playout (three 20-ms polls, as the output's mix asks), beside bare
// opus_decode of the same frame in the same iteration: the floor, since the
// decode is the one piece of work that cannot go.
//
// Arguments: the number of talkers, each with its own processor, SSRC and
// stream, and whether the group keeps a time line (1: every reception is an
// audio event recording its samples, as the default policy and group have
// it; 0: none). Reported per talker-frame: the time of the receive path,
// "floorNs" (bare opus_decode), "ratio" (path / floor; at most 1.5 is the
// aim), "heapAllocs" (operator new calls per iteration once warm: 0 is the
// aim) and, with the time line, "onOverOff": its ratio over the ratio of the
// same talker count without one, measured just before in the same run. Each
// ratio has its floor timed in the same iterations, so a change of the
// machine's load between the two runs cancels out; at most 1.1 is the aim.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/codecs/OpusCodec.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "shared/timeline/AudioRecordingBuffer.h"
#include "shared/timeline/Timeline.h"
#include "support/HeapCounter.h"
#include "tests/support/AudioSignals.h"
#include "tests/support/InboundRtpFixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace InboundRtpFixtures;

constexpr int kFramingMs = 60;
constexpr int kBitRate = 8000;                            // ctOpus8000, the groups' default
constexpr size_t kMonoFrame = kRate / 1000 * kFramingMs;  // 960
constexpr size_t kStereoFrame = kMonoFrame * kChannels;   // 1920
constexpr size_t kPoll = kStereoFrame / 3;                // 20 ms
constexpr size_t kFrames = 50;                            // 3 s of speech, looped
constexpr uint32_t kTicksPerFrame = 48 * kFramingMs;      // Opus stamps 48-kHz ticks

double elapsedNs(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// The Opus payloads of 3 s of speech, made once with the encoder groups use.
const std::vector<std::vector<uint8_t>>& payloads() {
  static const std::vector<std::vector<uint8_t>> made = [] {
    OpusCodecEncoder encoder(kBitRate);
    encoder.setSamplingRate(kRate);
    encoder.setChannels(kChannels);
    encoder.setPipelineFormat(kRate, kChannels);
    encoder.setFramingMs(kFramingMs);
    encoder.start();
    const std::vector<int16_t> speech = AudioSignals::speechLike(kRate, kChannels, kMonoFrame * kFrames, 9000);
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> packet(4096);
    size_t samples = 0;
    for (size_t f = 0; f < kFrames; ++f) {
      encoder.feed(speech.data() + f * kStereoFrame, kStereoFrame, AudioUtils::Vad::vrNoDetector);
      const size_t bytes = encoder.extract(packet.data(), packet.size(), &samples);
      out.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    return out;
  }();
  return made;
}

// One talker: its processor and its datagrams, whose sequence number and
// timestamp are rewritten in place before each is handed over.
struct Talker_t {
  Talker_t(FakeOwner& owner, const IClock& clock, uint32_t ssrc) : processor(owner, ssrc, clock) {
    ConfigurationObjects::RtpProfile profile;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;  // as groups give it
    processor.setRtpProfile(profile);
    for (const auto& payload : payloads()) {
      datagrams.push_back(datagram(0, 0, payload, kOpusPayloadType, false, nullptr, ssrc));
    }
  }

  uint32_t deliverNext() {
    std::vector<uint8_t>& bytes = datagrams[frame++ % datagrams.size()];
    bytes[2] = static_cast<uint8_t>(sequence >> 8);
    bytes[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    ++sequence;
    timestamp += kTicksPerFrame;
    return processor.process(bytes.data(), bytes.size(), &flags);
  }

  size_t playFrame(int16_t* out) {
    size_t played = 0;
    for (int i = 0; i < 3; ++i) played += processor.pollSourceAudio(out, kPoll, false);
    return played;
  }

  InboundRtpProcessor processor;
  InboundRtpProcessor::ProcessFlags_t flags;
  std::vector<std::vector<uint8_t>> datagrams;
  size_t frame = 0;
  uint16_t sequence = 1000;
  uint32_t timestamp = 123456;
};

// The path-over-floor ratio without a time line, per talker count: the
// baseline of the runs with one.
std::map<int64_t, double>& timelineOffRatios() {
  static std::map<int64_t, double> measured;
  return measured;
}

// Received audio events as the group makes them: a recording in the
// pipeline's format, a window of the default 30 s.
void recordOnTimeline(FakeOwner& owner, ReferenceHandle<Timeline>& timeline) {
  timeline = ReferenceHandle<Timeline>(new Timeline(owner.groupId, owner.groupName));
  Timeline* const recorder = timeline.get();
  owner.eventFactory = [recorder](int32_t direction) {
    ReferenceHandle<TimelineEvent> event = recorder->allocateEvent(1, TimelineEvent::atAudioRecording, direction);
    event->getRecordingBuffer()->setFormat(kRate, kChannels);
    event->getRecordingBuffer()->fixSize(30000);
    return event;
  };
}

void BM_InboundOpus60ms(benchmark::State& state) {
  const size_t talkerCount = static_cast<size_t>(state.range(0));
  const bool withTimeline = state.range(1) != 0;
  ManualClock clock;
  FakeOwner owner;
  ReferenceHandle<Timeline> timeline;  // outlives the talkers, whose events it holds
  if (withTimeline) recordOnTimeline(owner, timeline);
  std::vector<std::unique_ptr<Talker_t>> talkers;
  for (size_t t = 0; t < talkerCount; ++t) {
    talkers.push_back(std::make_unique<Talker_t>(owner, clock, 0x10000000u + static_cast<uint32_t>(t)));
  }
  int error = 0;
  std::vector<OpusDecoder*> bare(talkerCount);
  for (auto& decoder : bare) decoder = opus_decoder_create(kRate, 1, &error);
  std::vector<int16_t> out(kPoll);
  std::vector<int16_t> bareOut(kMonoFrame);

  // Warm: the pool holds its packets, the decoders exist, the buffers play.
  for (size_t f = 0; f < 2 * kFrames; ++f) {
    for (auto& talker : talkers) {
      talker->deliverNext();
      talker->playFrame(out.data());
    }
    clock.advanceMs(kFramingMs);
  }

  double pathNs = 0;
  double floorNs = 0;
  size_t frame = 0;
  bool failed = false;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const std::vector<uint8_t>& payload = payloads()[frame++ % kFrames];
    double iterationNs = 0;
    for (size_t t = 0; t < talkerCount && !failed; ++t) {
      const auto t0 = Clock::now();
      const uint32_t status = talkers[t]->deliverNext();
      const size_t played = talkers[t]->playFrame(out.data());
      const auto t1 = Clock::now();
      const int decoded = opus_decode(bare[t], payload.data(), static_cast<opus_int32>(payload.size()), bareOut.data(),
                                      static_cast<int>(bareOut.size()), 0);
      const auto t2 = Clock::now();
      failed =
          status != InboundRtpProcessor::psDecoded || played != kStereoFrame || decoded != static_cast<int>(kMonoFrame);
      pathNs += elapsedNs(t0, t1);
      floorNs += elapsedNs(t1, t2);
      iterationNs += elapsedNs(t0, t1);
    }
    if (failed) {
      state.SkipWithError("a frame did not come through");
      break;
    }
    clock.advanceMs(kFramingMs);
    state.SetIterationTime(iterationNs * 1e-9);
  }
  const uint64_t allocations = HeapCounter::allocations() - before;
  const double talkerFrames = static_cast<double>(state.iterations()) * static_cast<double>(talkerCount);
  state.counters["heapAllocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["nsPerTalkerFrame"] = talkerFrames > 0 ? pathNs / talkerFrames : 0;
  state.counters["floorNs"] = talkerFrames > 0 ? floorNs / talkerFrames : 0;
  const double ratio = floorNs > 0 ? pathNs / floorNs : 0;
  state.counters["ratio"] = ratio;
  std::map<int64_t, double>& offRatios = timelineOffRatios();
  if (!withTimeline) {
    offRatios[state.range(0)] = ratio;
  } else if (offRatios.count(state.range(0)) != 0 && offRatios[state.range(0)] > 0) {
    state.counters["onOverOff"] = ratio / offRatios[state.range(0)];
  }
  for (OpusDecoder* decoder : bare) opus_decoder_destroy(decoder);
  talkers.clear();
}

}  // namespace

// Each talker count without a time line first: the baseline of the run with.
BENCHMARK(BM_InboundOpus60ms)
    ->ArgNames({"talkers", "timeline"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
