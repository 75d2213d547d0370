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
//
// BM_InboundCodec: one talker of each codec of the built-in map at the same
// pipeline, its own framing (20 ms; Codec2 3200 sends four 20-ms frames per
// packet), intake and playout of a packet. "nsPerAudioMs" is the cost per
// millisecond of audio received, "overOpus" that cost over the Opus talker's,
// measured first in the same run, and "converterShare" the part of it that a
// bare sample-rate converter of the same kind (codec format to pipeline,
// timed in the same iterations) takes on the same block: a narrowband talker
// pays for the conversion to the pipeline rate, which Opus, decoding at that
// rate itself, does not.
//
// BM_InboundLargestDatagram: what one datagram of 1,000 random payload bytes
// costs a talker of each codec (decoded, not queued): as much audio as the
// payload holds, at most a packet's sample area (1.25 s at the default
// pipeline), each millisecond at the codec's cost above. "audioMs" is what
// it decoded to; a codec that refuses random bytes shows little.
//
// BM_InboundPayloadTypeFlip: one talker whose payload type changes on every
// packet among the first `types` of G.711 u-law, GSM, G.729A and Speex, 20 ms
// each; "overSteady" is its cost per packet over a talker that stays on G.711
// (types 1, measured first). Every change of type empties the buffer, as a
// codec change must; the rest of what it costs is the decoder.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/audio/IAudioEngine.h"
#include "engine/audio/Resampler.h"
#include "engine/codecs/IEncoder.h"
#include "engine/codecs/OpusCodec.h"
#include "engine/rtp/InboundRtpProcessor.h"
#include "engine/rtp/RtpPayloadManager.h"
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

// ---- narrowband beside Opus, and payload-type flips ------------------------------

using TxCodec_t = ConfigurationObjects::TxAudio::TxCodec_t;

struct CodecCase_t {
  const char* name;
  TxCodec_t codec;
  uint8_t payloadType;
  int rate;      // the codec's own format, the encoder's pipeline
  int channels;
  uint32_t rtpClock;  // RTP ticks per second
};

const CodecCase_t kCodecs[] = {
    {"opus8000", TxCodec_t::ctOpus8000, 118, kRate, kChannels, 48000},
    {"g711ulaw", TxCodec_t::ctG711ulaw, 0, 8000, 1, 8000},
    {"gsm610", TxCodec_t::ctGsm610, 3, 8000, 1, 8000},
    {"g729a", TxCodec_t::ctG729a, 18, 8000, 1, 8000},
    {"amrnb12200", TxCodec_t::ctAmrNb12200, 122, 8000, 1, 8000},
    {"speexnb8000", TxCodec_t::ctSpxNb8000, 97, 8000, 1, 8000},
    {"codec2_3200", TxCodec_t::ctC23200, 80, 8000, 1, 8000},
};
constexpr size_t kOpusCase = 0;

std::vector<ConfigurationObjects::RtpMapEntry> codecMap() {
  std::vector<ConfigurationObjects::RtpMapEntry> map;
  for (const CodecCase_t& c : kCodecs) {
    ConfigurationObjects::RtpMapEntry entry;
    entry.name = c.codec == TxCodec_t::ctOpus8000 ? "ctOpus8000"
                 : c.codec == TxCodec_t::ctG711ulaw ? "ctG711ulaw"
                 : c.codec == TxCodec_t::ctGsm610 ? "ctGsm610"
                 : c.codec == TxCodec_t::ctG729a ? "ctG729a"
                 : c.codec == TxCodec_t::ctAmrNb12200 ? "ctAmrNb12200"
                 : c.codec == TxCodec_t::ctSpxNb8000 ? "ctSpxNb8000"
                                                        : "ctC23200";
    entry.halvexType = static_cast<int32_t>(c.codec);
    entry.rtpPayloadType = c.payloadType;
    map.push_back(entry);
  }
  return map;
}

// The pipeline format codecs are made in: the encoders work in their own
// format, so that what they send is what a narrowband sender sends.
class FormatEngine : public IAudioEngine {
 public:
  FormatEngine(int rate, int channels) {
    m_audio.internalRate = rate;
    m_audio.internalChannels = channels;
  }
  TaskExecutor* getTaskExecutor() const override { return nullptr; }
  ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t*, size_t) override { return nullptr; }
  const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const override { return m_audio; }
  const ConfigurationObjects::EnginePolicyInternals& getInternalsPolicy() const override { return m_internals; }
  std::unique_ptr<IEncoder> createEncoderForKey(uint32_t, bool) override { return nullptr; }

 private:
  ConfigurationObjects::EnginePolicyAudio m_audio;
  ConfigurationObjects::EnginePolicyInternals m_internals;
};

// A codec's packets of 3 s of speech and the speech they carry, in the
// codec's own format.
struct CodecStream_t {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<std::vector<int16_t>> speech;  // per packet
  uint32_t ticksPerPacket = 0;
  size_t msPerPacket = 0;
};

CodecStream_t encodeStream(const CodecCase_t& c) {
  FormatEngine format(c.rate, c.channels);
  RtpPayloadManager manager(&format);
  manager.updateMap(codecMap());
  std::unique_ptr<IEncoder> encoder = manager.getEncoderByCoderCode(c.codec, false);
  CodecStream_t stream;
  if (!encoder) return stream;
  encoder->setFramingMs(20);
  if (!encoder->start()) return stream;
  stream.msPerPacket = encoder->getFramingMs();
  const size_t frames = static_cast<size_t>(c.rate) / 1000 * stream.msPerPacket;
  const size_t block = frames * static_cast<size_t>(c.channels);
  const size_t packets = 3000 / stream.msPerPacket;
  const std::vector<int16_t> speech = AudioSignals::speechLike(c.rate, c.channels, frames * packets, 9000);
  std::vector<uint8_t> packet(4096);
  for (size_t p = 0; p < packets; ++p) {
    encoder->feed(speech.data() + p * block, block, AudioUtils::Vad::vrNoDetector);
    size_t samples = 0;
    const size_t bytes = encoder->extract(packet.data(), packet.size(), &samples);
    if (bytes == 0) continue;
    stream.payloads.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes));
    stream.speech.emplace_back(speech.begin() + static_cast<std::ptrdiff_t>(p * block),
                               speech.begin() + static_cast<std::ptrdiff_t>((p + 1) * block));
  }
  encoder->stop();
  stream.ticksPerPacket = c.rtpClock / 1000 * static_cast<uint32_t>(stream.msPerPacket);
  return stream;
}

const CodecStream_t& streamOf(size_t codec) {
  static std::map<size_t, CodecStream_t> made;
  auto found = made.find(codec);
  if (found == made.end()) found = made.emplace(codec, encodeStream(kCodecs[codec])).first;
  return found->second;
}

// One talker fed from the streams of several codecs in turn, its decoders
// made as the engine makes them (the payload manager, default pipeline).
struct MixedTalker_t {
  explicit MixedTalker_t(const IClock& clock) : processor(owner, 0x20000000u, clock) {
    manager.updateMap(codecMap());
    owner.decoderFactory = [this](uint16_t payloadType) { return manager.getDecoderByPayloadType(payloadType); };
    ConfigurationObjects::RtpProfile profile;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
    processor.setRtpProfile(profile);
  }

  // The codec's packet with the talker's next sequence number and
  // timestamp, written into datagrams built once.
  uint32_t deliver(size_t codec, size_t packet) {
    const CodecStream_t& stream = streamOf(codec);
    std::vector<std::vector<uint8_t>>& built = datagrams[codec];
    if (built.empty()) {
      for (const auto& payload : stream.payloads) {
        built.push_back(datagram(0, 0, payload, kCodecs[codec].payloadType, false, nullptr, 0x20000000u));
      }
    }
    std::vector<uint8_t>& bytes = built[packet % built.size()];
    bytes[2] = static_cast<uint8_t>(sequence >> 8);
    bytes[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    ++sequence;
    timestamp += stream.ticksPerPacket;
    return processor.process(bytes.data(), bytes.size(), &flags);
  }

  // What the output asks for over the packet's length, in 20-ms polls.
  size_t play(size_t ms, int16_t* out, size_t pollSamples) {
    size_t played = 0;
    for (size_t at = 0; at < ms; at += 20) played += processor.pollSourceAudio(out, pollSamples, false);
    return played;
  }

  RtpPayloadManager manager{nullptr};
  FakeOwner owner;
  InboundRtpProcessor processor;
  InboundRtpProcessor::ProcessFlags_t flags;
  std::map<size_t, std::vector<std::vector<uint8_t>>> datagrams;  // by codec
  uint16_t sequence = 2000;
  uint32_t timestamp = 654321;
};

double& opusNsPerAudioMs() {
  static double measured = 0;
  return measured;
}

void BM_InboundCodec(benchmark::State& state) {
  const size_t codec = static_cast<size_t>(state.range(0));
  const CodecCase_t& c = kCodecs[codec];
  const CodecStream_t& stream = streamOf(codec);
  if (stream.payloads.empty()) {
    state.SkipWithError("the codec made no packets");
    return;
  }
  state.SetLabel(c.name);
  ManualClock clock;
  MixedTalker_t talker(clock);
  const size_t pollSamples = static_cast<size_t>(kRate) / 1000 * 20 * kChannels;
  std::vector<int16_t> out(pollSamples);
  AudioUtils::Resampler bare(c.rate, c.channels, kRate, kChannels);
  std::vector<int16_t> bareOut(static_cast<size_t>(kRate) / 1000 * stream.msPerPacket * kChannels + 64);
  const bool converts = c.rate != kRate || c.channels != kChannels;

  size_t packet = 0;
  for (size_t warm = 0; warm < 2 * stream.payloads.size(); ++warm) {
    talker.deliver(codec, packet++);
    talker.play(stream.msPerPacket, out.data(), pollSamples);
    clock.advanceMs(static_cast<int64_t>(stream.msPerPacket));
  }
  double pathNs = 0;
  double converterNs = 0;
  bool failed = false;
  const uint64_t allocationsBefore = HeapCounter::allocations();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const uint32_t status = talker.deliver(codec, packet);
    talker.play(stream.msPerPacket, out.data(), pollSamples);
    const auto t1 = Clock::now();
    if (converts) {
      const std::vector<int16_t>& block = stream.speech[packet % stream.speech.size()];
      benchmark::DoNotOptimize(bare.process(block.data(), block.size(), bareOut.data(), bareOut.size()));
    }
    const auto t2 = Clock::now();
    ++packet;
    if (status != InboundRtpProcessor::psDecoded) {
      failed = true;
      break;
    }
    pathNs += elapsedNs(t0, t1);
    converterNs += elapsedNs(t1, t2);
    clock.advanceMs(static_cast<int64_t>(stream.msPerPacket));
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  if (failed) {
    state.SkipWithError("a packet was not decoded");
    return;
  }
  HeapCounter::report(state, allocationsBefore);
  const double packets = static_cast<double>(state.iterations());
  const double perMs = packets > 0 ? pathNs / packets / static_cast<double>(stream.msPerPacket) : 0;
  state.counters["msPerPacket"] = static_cast<double>(stream.msPerPacket);
  state.counters["nsPerPacket"] = packets > 0 ? pathNs / packets : 0;
  state.counters["nsPerAudioMs"] = perMs;
  state.counters["converterShare"] = pathNs > 0 ? converterNs / pathNs : 0;
  if (codec == kOpusCase) {
    opusNsPerAudioMs() = perMs;
  } else if (opusNsPerAudioMs() > 0) {
    state.counters["overOpus"] = perMs / opusNsPerAudioMs();
  }
}

void BM_InboundLargestDatagram(benchmark::State& state) {
  const size_t codec = static_cast<size_t>(state.range(0));
  const CodecCase_t& c = kCodecs[codec];
  state.SetLabel(c.name);
  ManualClock clock;
  MixedTalker_t talker(clock);
  talker.processor.setBufferingEnabled(false);
  std::vector<uint8_t> payload(1000);
  uint32_t seed = 68;
  for (uint8_t& byte : payload) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(seed >> 16);
  }
  std::vector<uint8_t> bytes = datagram(0, 0, payload, c.payloadType, false, nullptr, 0x20000000u);
  uint16_t sequence = 100;
  uint32_t timestamp = 1000;
  const auto deliver = [&] {
    bytes[2] = static_cast<uint8_t>(sequence >> 8);
    bytes[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    ++sequence;
    timestamp += 160;
    return talker.processor.process(bytes.data(), bytes.size(), &talker.flags);
  };
  deliver();
  double ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    deliver();
    const auto t1 = Clock::now();
    ns += elapsedNs(t0, t1);
    clock.advanceMs(20);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  const double datagrams = static_cast<double>(state.iterations());
  state.counters["nsPerDatagram"] = datagrams > 0 ? ns / datagrams : 0;
  // What the payload decodes to, by a decoder of its own with a packet's room.
  std::unique_ptr<IDecoder> decoder = talker.manager.getDecoderByPayloadType(c.payloadType);
  std::vector<int16_t> room(RtpPacket::kPcmCapacity);
  int decoded = 0;
  if (decoder && decoder->start()) {
    decoded = decoder->decode(payload.data(), payload.size(), room.data(), room.size());
  }
  state.counters["audioMs"] = std::max(decoded, 0) / static_cast<double>(kRate / 1000 * kChannels);
}

double& steadyNsPerPacket() {
  static double measured = 0;
  return measured;
}

void BM_InboundPayloadTypeFlip(benchmark::State& state) {
  // G.711 u-law, GSM, G.729A, Speex: 20 ms each at 8000 ticks a second.
  static const size_t kFlipCodecs[] = {1, 2, 3, 5};
  const size_t types = static_cast<size_t>(state.range(0));
  ManualClock clock;
  MixedTalker_t talker(clock);
  const size_t pollSamples = static_cast<size_t>(kRate) / 1000 * 20 * kChannels;
  std::vector<int16_t> out(pollSamples);
  for (size_t t = 0; t < types; ++t) {
    if (streamOf(kFlipCodecs[t]).payloads.empty()) {
      state.SkipWithError("a codec made no packets");
      return;
    }
  }
  size_t packet = 0;
  for (size_t warm = 0; warm < 200; ++warm, ++packet) {
    talker.deliver(kFlipCodecs[packet % types], packet);
    talker.play(20, out.data(), pollSamples);
    clock.advanceMs(20);
  }
  double pathNs = 0;
  bool failed = false;
  const size_t madeWarm = talker.owner.decodersMade;
  const uint64_t allocationsBefore = HeapCounter::allocations();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const uint32_t status = talker.deliver(kFlipCodecs[packet % types], packet);
    talker.play(20, out.data(), pollSamples);
    const auto t1 = Clock::now();
    ++packet;
    if (status != InboundRtpProcessor::psDecoded) {
      failed = true;
      break;
    }
    pathNs += elapsedNs(t0, t1);
    clock.advanceMs(20);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  if (failed) {
    state.SkipWithError("a packet was not decoded");
    return;
  }
  HeapCounter::report(state, allocationsBefore);
  const double packets = static_cast<double>(state.iterations());
  const double perPacket = packets > 0 ? pathNs / packets : 0;
  state.counters["nsPerPacket"] = perPacket;
  state.counters["decodersMadePerPacket"] =
      packets > 0 ? static_cast<double>(talker.owner.decodersMade - madeWarm) / packets : 0;
  if (types == 1) {
    steadyNsPerPacket() = perPacket;
  } else if (steadyNsPerPacket() > 0) {
    state.counters["overSteady"] = perPacket / steadyNsPerPacket();
  }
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

// Opus first: the baseline of the narrowband rows.
BENCHMARK(BM_InboundCodec)
    ->ArgName("codec")
    ->DenseRange(0, static_cast<int64_t>(sizeof(kCodecs) / sizeof(kCodecs[0])) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_InboundLargestDatagram)
    ->ArgName("codec")
    ->DenseRange(0, static_cast<int64_t>(sizeof(kCodecs) / sizeof(kCodecs[0])) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One type first: the baseline of the flips.
BENCHMARK(BM_InboundPayloadTypeFlip)->ArgName("types")->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
