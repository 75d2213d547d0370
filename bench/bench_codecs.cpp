// The codec wrappers per frame against the bare library or table work they
// wrap, measured side by side in the same iteration so that both see the same
// machine state:
//   - Opus: encode and decode of one 60-ms frame at the default 16 kHz stereo
//     pipeline through OpusCodecEncoder/OpusCodecDecoder (stereo to mono and
//     back included), beside bare opus_encode/opus_decode of the same mono
//     frames with a second library state of the same settings;
//   - G.711: a 20-ms frame through G711Encoder/G711Decoder at an 8 kHz mono
//     pipeline (no conversion) beside a bare loop over the G711 lookups, and
//     at the 16 kHz stereo pipeline, where the rate converter is the cost.
// The reported time is the wrapper's; "bareNs" is the baseline's time per
// frame, "ratio" wrapper / baseline, and "heapAllocs" operator new calls per
// frame of the wrapper once warm (bench/support/HeapCounter.h).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/codecs/G711.h"
#include "engine/codecs/G711Codec.h"
#include "engine/codecs/OpusCodec.h"
#include "support/HeapCounter.h"
#include "tests/support/AudioSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
constexpr int kChannels = 2;
constexpr int kFramingMs = 60;
constexpr int kBitRate = 8000;                            // ctOpus8000, every audio group's default
constexpr size_t kMonoFrame = kRate / 1000 * kFramingMs;  // 960
constexpr size_t kStereoFrame = kMonoFrame * kChannels;   // 1920
constexpr size_t kFrames = 50;                            // 3 s of speech, looped
constexpr size_t kPacketBuffer = 4096;                    // the capture pipeline's

template <typename T>
std::unique_ptr<T> inPipeline(std::unique_ptr<T> codec, int rate, int channels) {
  codec->setSamplingRate(rate);
  codec->setChannels(channels);
  codec->setPipelineFormat(rate, channels);
  return codec;
}

// Stereo speech at the pipeline, and the same audio as mono frames (the
// wrapper's own stereo-to-mono rule) for the bare library.
struct Speech {
  std::vector<int16_t> stereo = AudioSignals::speechLike(kRate, kChannels, kMonoFrame* kFrames, 9000);
  std::vector<int16_t> mono;
  Speech() {
    mono.resize(stereo.size() / 2);
    for (size_t k = 0; k < mono.size(); ++k) {
      mono[k] = static_cast<int16_t>((stereo[2 * k] + stereo[2 * k + 1]) / 2);
    }
  }
};

const Speech& speech() {
  static const Speech s;
  return s;
}

// The bare encoder, set up as the wrapper sets up its own.
OpusEncoder* bareEncoder() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitRate));
  opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_60_MS));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return encoder;
}

// Called right after the timed loop, before the counters' own map
// insertions can be counted.
void reportRatio(benchmark::State& state, double wrapperNs, double bareNs, uint64_t allocationsBefore) {
  const uint64_t allocations = HeapCounter::allocations() - allocationsBefore;
  state.counters["heapAllocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["bareNs"] = bareNs / static_cast<double>(state.iterations());
  state.counters["ratio"] = bareNs > 0 ? wrapperNs / bareNs : 0;
}

double elapsedNs(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

void BM_OpusEncode60ms(benchmark::State& state) {
  auto wrapper = inPipeline(std::make_unique<OpusCodecEncoder>(kBitRate), kRate, kChannels);
  wrapper->setFramingMs(kFramingMs);
  wrapper->start();
  OpusEncoder* bare = bareEncoder();
  std::vector<uint8_t> packet(kPacketBuffer);
  std::vector<uint8_t> barePacket(kPacketBuffer);
  const Speech& s = speech();
  size_t frame = 0;
  size_t samples = 0;
  // Warm: the cache and the converter reach their working sizes.
  for (size_t i = 0; i < 3; ++i) {
    wrapper->feed(s.stereo.data(), kStereoFrame, AudioUtils::Vad::vrNoDetector);
    wrapper->extract(packet.data(), packet.size(), &samples);
  }
  double wrapperNs = 0;
  double bareNs = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const size_t at = (frame++ % kFrames) * kMonoFrame;
    const auto t0 = Clock::now();
    wrapper->feed(s.stereo.data() + 2 * at, kStereoFrame, AudioUtils::Vad::vrNoDetector);
    const size_t bytes = wrapper->extract(packet.data(), packet.size(), &samples);
    const auto t1 = Clock::now();
    const opus_int32 bareBytes = opus_encode(bare, s.mono.data() + at, static_cast<int>(kMonoFrame), barePacket.data(),
                                             static_cast<opus_int32>(barePacket.size()));
    const auto t2 = Clock::now();
    if (bytes == 0 || bareBytes <= 0) {
      state.SkipWithError("encoding failed");
      break;
    }
    wrapperNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  reportRatio(state, wrapperNs, bareNs, before);
  opus_encoder_destroy(bare);
}

void BM_OpusDecode60ms(benchmark::State& state) {
  // The packets of the speech, made once.
  auto encoder = inPipeline(std::make_unique<OpusCodecEncoder>(kBitRate), kRate, kChannels);
  encoder->setFramingMs(kFramingMs);
  encoder->start();
  const Speech& s = speech();
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> packet(kPacketBuffer);
  size_t samples = 0;
  for (size_t f = 0; f < kFrames; ++f) {
    encoder->feed(s.stereo.data() + f * kStereoFrame, kStereoFrame, AudioUtils::Vad::vrNoDetector);
    const size_t bytes = encoder->extract(packet.data(), packet.size(), &samples);
    packets.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes));
  }

  auto wrapper = inPipeline(std::make_unique<OpusCodecDecoder>(), kRate, kChannels);
  wrapper->start();
  int error = 0;
  OpusDecoder* bare = opus_decoder_create(kRate, 1, &error);
  std::vector<int16_t> out(40000);  // the inbound processor's buffer
  std::vector<int16_t> bareOut(40000);
  size_t frame = 0;
  for (const auto& p : packets) wrapper->decode(p.data(), p.size(), out.data(), out.size());  // warm
  double wrapperNs = 0;
  double bareNs = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const std::vector<uint8_t>& p = packets[frame++ % packets.size()];
    const auto t0 = Clock::now();
    const int decoded = wrapper->decode(p.data(), p.size(), out.data(), out.size());
    const auto t1 = Clock::now();
    const int bareDecoded = opus_decode(bare, p.data(), static_cast<opus_int32>(p.size()), bareOut.data(),
                                        static_cast<int>(bareOut.size()), 0);
    const auto t2 = Clock::now();
    if (decoded != static_cast<int>(kStereoFrame) || bareDecoded != static_cast<int>(kMonoFrame)) {
      state.SkipWithError("decoding failed");
      break;
    }
    wrapperNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  reportRatio(state, wrapperNs, bareNs, before);
  opus_decoder_destroy(bare);
}

// Argument: the pipeline rate (8000: mono, no conversion; 16000: stereo).
void BM_G711Encode20ms(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = rate == 8000 ? 1 : 2;
  const size_t needed = static_cast<size_t>(rate / 50 * channels);
  auto wrapper = inPipeline(std::make_unique<G711Encoder>(G711Base::ulaw), rate, channels);
  wrapper->start();
  const std::vector<int16_t> block = AudioSignals::speechLike(rate, channels, needed / channels * kFrames, 9000);
  const std::vector<int16_t> narrow = AudioSignals::speechLike(8000, 1, 160 * kFrames, 9000);
  std::vector<uint8_t> packet(kPacketBuffer);
  std::vector<uint8_t> barePacket(kPacketBuffer);
  size_t samples = 0;
  size_t frame = 0;
  for (size_t i = 0; i < kFrames; ++i) {
    wrapper->feed(block.data() + i * needed, needed, AudioUtils::Vad::vrNoDetector);
    wrapper->extract(packet.data(), packet.size(), &samples);
  }
  double wrapperNs = 0;
  double bareNs = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const size_t f = frame++ % kFrames;
    const auto t0 = Clock::now();
    wrapper->feed(block.data() + f * needed, needed, AudioUtils::Vad::vrNoDetector);
    benchmark::DoNotOptimize(wrapper->extract(packet.data(), packet.size(), &samples));
    const auto t1 = Clock::now();
    const int16_t* in = narrow.data() + f * 160;
    for (size_t i = 0; i < 160; ++i) barePacket[i] = G711::linearToUlaw(in[i]);
    benchmark::DoNotOptimize(barePacket.data());
    const auto t2 = Clock::now();
    wrapperNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  reportRatio(state, wrapperNs, bareNs, before);
}

void BM_G711Decode20ms(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = rate == 8000 ? 1 : 2;
  auto wrapper = inPipeline(std::make_unique<G711Decoder>(G711Base::ulaw), rate, channels);
  wrapper->start();
  std::vector<uint8_t> codes(160 * kFrames);
  const std::vector<int16_t> narrow = AudioSignals::speechLike(8000, 1, codes.size(), 9000);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = G711::linearToUlaw(narrow[i]);
  std::vector<int16_t> out(40000);
  std::vector<int16_t> bareOut(160);
  size_t frame = 0;
  for (size_t f = 0; f < kFrames; ++f) wrapper->decode(codes.data() + f * 160, 160, out.data(), out.size());
  double wrapperNs = 0;
  double bareNs = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const uint8_t* in = codes.data() + (frame++ % kFrames) * 160;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(wrapper->decode(in, 160, out.data(), out.size()));
    const auto t1 = Clock::now();
    for (size_t i = 0; i < 160; ++i) bareOut[i] = G711::ulawToLinear(in[i]);
    benchmark::DoNotOptimize(bareOut.data());
    const auto t2 = Clock::now();
    wrapperNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  reportRatio(state, wrapperNs, bareNs, before);
}

}  // namespace

BENCHMARK(BM_OpusEncode60ms)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusDecode60ms)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G711Encode20ms)->ArgName("rate")->Arg(8000)->Arg(16000)->UseManualTime();
BENCHMARK(BM_G711Decode20ms)->ArgName("rate")->Arg(8000)->Arg(16000)->UseManualTime();
