// The codec wrappers per frame against the bare library or table work they
// wrap, measured side by side in the same iteration so that both see the same
// machine state:
//   - Opus: encode and decode of one 60-ms frame at the default 16 kHz stereo
//     pipeline through OpusCodecEncoder/OpusCodecDecoder (stereo to mono and
//     back included), beside bare opus_encode/opus_decode of the same mono
//     frames with a second library state of the same settings;
//   - G.711: a 20-ms frame through G711Encoder/G711Decoder at an 8 kHz mono
//     pipeline (no conversion) beside a bare loop over the G711 lookups, and
//     at the 16 kHz stereo pipeline, where the rate converter is the cost;
//   - the narrowband frame codecs (Speex, AMR-NB, GSM 06.10, G.729A) and
//     Codec2: 20 ms through the wrapper at an 8 kHz mono pipeline beside the
//     bare library calls on the same frames and packets.
// The reported time is the wrapper's; "bareNs" is the baseline's time per
// frame, "ratio" wrapper / baseline, and "heapAllocs" operator new calls per
// frame of the wrapper once warm (bench/support/HeapCounter.h).
#include <benchmark/benchmark.h>
#include <codec2/codec2.h>
#include <gsm/gsm.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opus/opus.h>
#include <speex/speex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/codecs/AmrNbCodec.h"
#include "engine/codecs/Codec2Codec.h"
#include "engine/codecs/G711.h"
#include "engine/codecs/G711Codec.h"
#include "engine/codecs/G729Codec.h"
#include "engine/codecs/GsmCodec.h"
#include "engine/codecs/OpusCodec.h"
#include "engine/codecs/SpeexCodec.h"
#include "shared/deps/Bcg729.h"
#include "support/HeapCounter.h"
#include "tests/support/AudioSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

// These three describe the Opus benchmarks alone; the G.711 ones take their rate as an argument
// and the narrowband ones run at a fixed 8 kHz mono.
constexpr int kRate = 16000;
constexpr int kChannels = 2;
constexpr int kFramingMs = 60;
constexpr int kBitRate = 8000;                            // ctOpus8000, every audio group's default
constexpr size_t kMonoFrame = kRate / 1000 * kFramingMs;  // 960
constexpr size_t kStereoFrame = kMonoFrame * kChannels;   // 1920
// The 20-ms benchmarks loop over the same number of frames, which there makes one second of
// speech.
constexpr size_t kFrames = 50;                            // 3 s of speech, looped
constexpr size_t kPacketBuffer = 4096;                    // the capture pipeline's

// Gives the codec and the pipeline the same rate and channel count, and hands ownership back so
// that it can wrap a make_unique. It does not start the codec: each caller calls start()
// afterwards, which leaves room for further settings such as the Opus framing.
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
  // The length counts samples per channel, so this holds 960 * 50 = 48000 pairs, or 96000
  // interleaved values. The constructor body reads this member, which is ready by then because
  // members are initialised first.
  std::vector<int16_t> stereo = AudioSignals::speechLike(kRate, kChannels, kMonoFrame* kFrames, 9000);
  std::vector<int16_t> mono;
  Speech() {
    mono.resize(stereo.size() / 2);
    for (size_t k = 0; k < mono.size(); ++k) {
      // The sum is made in int, so loud pairs cannot overflow: 30000 + 30000 = 60000, halved to
      // 30000, fits int16_t again. Odd negative sums round toward zero, as -3 / 2 gives -1.
      mono[k] = static_cast<int16_t>((stereo[2 * k] + stereo[2 * k + 1]) / 2);
    }
  }
};

// Built at the first call and shared by the encode and decode benchmarks. Both call it ahead of
// their timed loops, so making the signal is never measured.
const Speech& speech() {
  static const Speech s;
  return s;
}

// The bare encoder, set up as the wrapper sets up its own.
OpusEncoder* bareEncoder() {
  // One channel, since the bare encoder is fed Speech::mono. The caller owns the result and frees
  // it with opus_encoder_destroy.
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitRate));
  // Has to agree with the frame length given to opus_encode: 60 ms at 16 kHz is the 960 samples of
  // kMonoFrame. A duration longer than the samples passed in makes the call fail.
  opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_60_MS));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return encoder;
}

// Called right after the timed loop, before the counters' own map
// insertions can be counted.
void reportRatio(benchmark::State& state, double wrapperNs, double bareNs, uint64_t allocationsBefore) {
  // The difference spans the whole loop, so allocations by the bare calls or the loop itself would
  // count too. The caller must take its first reading after warming up, or the growth of the
  // buffers shows up here.
  const uint64_t allocations = HeapCounter::allocations() - allocationsBefore;
  state.counters["heapAllocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  // Both times arrive as sums over all iterations. This one is averaged, while the ratio below can
  // divide the sums directly: 300000 ns against 200000 ns gives 1.5 whatever the iteration count.
  state.counters["bareNs"] = bareNs / static_cast<double>(state.iterations());
  // The baseline's sum is still zero when the very first frame fails, and the test keeps that case
  // from dividing by it.
  state.counters["ratio"] = bareNs > 0 ? wrapperNs / bareNs : 0;
}

double elapsedNs(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// Each iteration encodes the same speech twice, first as stereo through the wrapper's feed and
// extract, then as mono through the library. The middle time stamp ends one span and begins the
// other, so nothing may be placed between the two calls without being charged to the second.
void BM_OpusEncode60ms(benchmark::State& state) {
  auto wrapper = inPipeline(std::make_unique<OpusCodecEncoder>(kBitRate), kRate, kChannels);
  // The framing makes one feed of 1920 values complete a packet, so that extract has something to
  // return in every iteration.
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
  // Read only after the warm-up above, which keeps the first growth of the buffers out of
  // heapAllocs.
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    // An offset in samples per channel, wrapping after the last frame: frame 51 becomes 1 and
    // starts at 960 in the mono data, and at twice that, 1920, in the interleaved stereo data.
    const size_t at = (frame++ % kFrames) * kMonoFrame;
    const auto t0 = Clock::now();
    wrapper->feed(s.stereo.data() + 2 * at, kStereoFrame, AudioUtils::Vad::vrNoDetector);
    const size_t bytes = wrapper->extract(packet.data(), packet.size(), &samples);
    const auto t1 = Clock::now();
    // The library takes its length in samples per channel and answers with the packet's size in
    // bytes or a negative error code, hence the test for <= 0 below.
    const opus_int32 bareBytes = opus_encode(bare, s.mono.data() + at, static_cast<int>(kMonoFrame), barePacket.data(),
                                             static_cast<opus_int32>(barePacket.size()));
    const auto t2 = Clock::now();
    if (bytes == 0 || bareBytes <= 0) {
      // SkipWithError does not leave a range-based loop by itself, so the break is needed. It also
      // skips the sums, and control still reaches the report and the destroy call after the loop.
      state.SkipWithError("encoding failed");
      break;
    }
    wrapperNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    // Manual time is given in seconds, so 250000 ns becomes 0.00025. Only the wrapper's span is
    // passed on; the baseline appears in the counters alone.
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  reportRatio(state, wrapperNs, bareNs, before);
  opus_encoder_destroy(bare);
}

// Encodes all fifty frames through the wrapper first, then times both decoders on those packets.
// The wrapper's span includes spreading the mono result over two channels, which the bare decoder
// does not do.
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
    // The scratch packet is always 4096 bytes long, so only the part that extract filled is
    // copied; its size is what the decoders later get as the packet length.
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
    // Packets are taken in order because a decoder carries state from one frame into the next. The
    // step from the last packet back to the first is the only jump, and both decoders meet it.
    const std::vector<uint8_t>& p = packets[frame++ % packets.size()];
    const auto t0 = Clock::now();
    const int decoded = wrapper->decode(p.data(), p.size(), out.data(), out.size());
    const auto t1 = Clock::now();
    // The final 0 asks for a normal decode rather than recovery of a lost frame from redundant
    // data.
    const int bareDecoded = opus_decode(bare, p.data(), static_cast<opus_int32>(p.size()), bareOut.data(),
                                        static_cast<int>(bareOut.size()), 0);
    const auto t2 = Clock::now();
    // The two results use different units: the wrapper counts the samples of both channels, 1920,
    // and the library those of one channel, 960.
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
  // A second holds fifty 20-ms frames, so this is 8000 / 50 * 1 = 160 values at the narrow rate
  // and 16000 / 50 * 2 = 640 at the wide one.
  const size_t needed = static_cast<size_t>(rate / 50 * channels);
  auto wrapper = inPipeline(std::make_unique<G711Encoder>(G711Base::ulaw), rate, channels);
  wrapper->start();
  // The generator wants samples per channel, so the channel count is divided out again: 640 / 2 *
  // 50 = 16000 pairs, enough for fifty blocks of 640 values.
  const std::vector<int16_t> block = AudioSignals::speechLike(rate, channels, needed / channels * kFrames, 9000);
  // The baseline works on speech generated at 8 kHz directly. At the 16 kHz argument its cost
  // therefore stays that of 160 table lookups, and the ratio shows the conversion as well.
  const std::vector<int16_t> narrow = AudioSignals::speechLike(8000, 1, 160 * kFrames, 9000);
  std::vector<uint8_t> packet(kPacketBuffer);
  std::vector<uint8_t> barePacket(kPacketBuffer);
  size_t samples = 0;
  size_t frame = 0;
  // One full pass over the speech warms the wrapper before allocations are counted.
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
    // Nothing reads these bytes afterwards; without this the compiler could drop the lookup loop
    // and the baseline would measure nothing.
    benchmark::DoNotOptimize(barePacket.data());
    const auto t2 = Clock::now();
    wrapperNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9);
  }
  reportRatio(state, wrapperNs, bareNs, before);
}

// The codes are made with the bare lookup rather than the wrapper's encoder. Both decoders get the
// same 160 bytes per frame, one byte per sample, at either pipeline rate; the rate changes only
// what the wrapper has to produce from them.
void BM_G711Decode20ms(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = rate == 8000 ? 1 : 2;
  auto wrapper = inPipeline(std::make_unique<G711Decoder>(G711Base::ulaw), rate, channels);
  wrapper->start();
  // Fifty frames of 160 codes, 8000 bytes in all, which is one second at 8 kHz.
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

// --- Narrowband frame codecs and Codec2: 20 ms at an 8 kHz mono pipeline ---

constexpr size_t kNarrowFrame = 160;  // 20 ms at 8 kHz

// Returns only the elapsed time, so the work has to hand its own results out through captured
// references, as the lambdas in narrowEncode and narrowDecode do.
template <typename Work>
double timedNs(Work&& work) {
  const auto start = Clock::now();
  work();
  return elapsedNs(start, Clock::now());
}

// Times the wrapper and the bare calls one after the other, taking turns at
// going first: whichever runs first finds the codec's tables evicted by the
// other (AMR-NB's cost about 3 us), and turns share that out evenly.
template <typename Wrapper, typename Bare>
void timePair(size_t iteration, Wrapper&& wrapper, Bare&& bare, double* wrapperNs, double* bareNs) {
  // Even iterations time the wrapper first, odd ones the library. The caller must raise the number
  // by one per iteration, or the turns no longer balance. Each callable runs exactly once either
  // way, which matters because both advance a codec's state.
  if (iteration % 2 == 0) {
    *wrapperNs = timedNs(wrapper);
    *bareNs = timedNs(bare);
  } else {
    *bareNs = timedNs(bare);
    *wrapperNs = timedNs(wrapper);
  }
}

// The bare library calls for 20 ms, set up as the wrapper sets up its own.
class BareNarrowCodec {
 public:
  // Virtual because the factories in NarrowCodec hand these objects out as pointers to this base,
  // and deleting through it must release the library states of the derived class.
  virtual ~BareNarrowCodec() = default;
  // Takes 160 samples and returns the bytes written, where 0 counts as a failure. The buffer must
  // have room for whatever the codec may write; BareSpeex allows itself up to 512 bytes.
  virtual size_t encode(const int16_t* samples, uint8_t* out) = 0;
  // The wrapper's packet, of which the library takes its own part.
  virtual int decode(const uint8_t* packet, size_t length, int16_t* out) = 0;
};

// Runs Speex narrowband at a constant 8000 bit/s, which makes 160 bits or 20 bytes per 20-ms
// frame. Encoder and decoder have separate states and separate bit buffers, so the two directions
// do not disturb each other.
class BareSpeex : public BareNarrowCodec {
 public:
  BareSpeex() {
    m_encoder = speex_encoder_init(&speex_nb_mode);
    m_decoder = speex_decoder_init(&speex_nb_mode);
    // The control calls take pointers to their values, so even the switches need variables.
    spx_int32_t rate = 8000, bitRate = 8000, off = 0, on = 1;
    speex_encoder_ctl(m_encoder, SPEEX_SET_SAMPLING_RATE, &rate);
    speex_encoder_ctl(m_encoder, SPEEX_SET_BITRATE, &bitRate);
    speex_encoder_ctl(m_encoder, SPEEX_SET_VBR, &off);
    speex_encoder_ctl(m_encoder, SPEEX_SET_DTX, &off);
    speex_decoder_ctl(m_decoder, SPEEX_SET_SAMPLING_RATE, &rate);
    speex_decoder_ctl(m_decoder, SPEEX_SET_ENH, &on);
    speex_bits_init(&m_encodeBits);
    speex_bits_init(&m_decodeBits);
  }
  ~BareSpeex() override {
    speex_encoder_destroy(m_encoder);
    speex_decoder_destroy(m_decoder);
    speex_bits_destroy(&m_encodeBits);
    speex_bits_destroy(&m_decodeBits);
  }
  size_t encode(const int16_t* samples, uint8_t* out) override {
    // Encoding appends to the bit buffer; without the reset each packet would also carry the
    // frames before it.
    speex_bits_reset(&m_encodeBits);
    speex_encode_int(m_encoder, const_cast<spx_int16_t*>(samples), &m_encodeBits);
    return static_cast<size_t>(speex_bits_write(&m_encodeBits, reinterpret_cast<char*>(out), 512));
  }
  int decode(const uint8_t* packet, size_t length, int16_t* out) override {
    // Reading a packet in replaces what the buffer held, so no reset is needed here. A decode that
    // fails yields 0 samples, which narrowDecode reports as an error.
    speex_bits_read_from(&m_decodeBits, reinterpret_cast<const char*>(packet), static_cast<int>(length));
    return speex_decode_int(m_decoder, &m_decodeBits, out) == 0 ? 160 : 0;
  }

 private:
  void* m_encoder;
  void* m_decoder;
  SpeexBits m_encodeBits;
  SpeexBits m_decodeBits;
};

// Pairs an encoder and a decoder state of the AMR-NB library, with discontinuous transmission off
// and the 12.2 kbit/s mode. Its packets have one byte ahead of the library's own frame: encode
// writes it and decode steps over it.
class BareAmrNb : public BareNarrowCodec {
 public:
  BareAmrNb() : m_encoder(Encoder_Interface_init(0)), m_decoder(Decoder_Interface_init()) {}
  ~BareAmrNb() override {
    Encoder_Interface_exit(m_encoder);
    Decoder_Interface_exit(m_decoder);
  }
  size_t encode(const int16_t* samples, uint8_t* out) override {
    out[0] = 0xF0;
    // The leading byte is included in the size, so a frame of 32 bytes from the library gives 33.
    return 1 + static_cast<size_t>(Encoder_Interface_Encode(m_encoder, MR122, samples, out + 1, 0));
  }
  int decode(const uint8_t* packet, size_t, int16_t* out) override {
    Decoder_Interface_Decode(m_decoder, packet + 1, out, 0);
    // The library call returns no status, so the result is the fixed length of a frame.
    return 160;
  }

 private:
  void* m_encoder;
  void* m_decoder;
};

// Uses two GSM states because the codec predicts from earlier frames, and sharing one would mix
// the history of encoding with that of decoding.
class BareGsm : public BareNarrowCodec {
 public:
  BareGsm() : m_encoder(gsm_create()), m_decoder(gsm_create()) {}
  ~BareGsm() override {
    gsm_destroy(m_encoder);
    gsm_destroy(m_decoder);
  }
  size_t encode(const int16_t* samples, uint8_t* out) override {
    gsm_encode(m_encoder, const_cast<gsm_signal*>(samples), out);
    // A full-rate frame has a fixed size: 260 bits of speech and a 4-bit signature make 264 bits,
    // or 33 bytes.
    return 33;
  }
  int decode(const uint8_t* packet, size_t, int16_t* out) override {
    return gsm_decode(m_decoder, const_cast<gsm_byte*>(packet), out) == 0 ? 160 : 0;
  }

 private:
  gsm m_encoder;
  gsm m_decoder;
};

// G.729A works on 10-ms frames of 80 samples, so a 20-ms block takes two library calls in each
// direction. Their order matters, as the second frame continues from the state the first one left.
class BareG729 : public BareNarrowCodec {
 public:
  BareG729() : m_encoder(initBcg729EncoderChannel(0)), m_decoder(initBcg729DecoderChannel()) {}
  ~BareG729() override {
    closeBcg729EncoderChannel(m_encoder);
    closeBcg729DecoderChannel(m_decoder);
  }
  size_t encode(const int16_t* samples, uint8_t* out) override {
    uint8_t first = 0, second = 0;
    bcg729Encoder(m_encoder, samples, out, &first);
    // The second frame goes right behind the first, at the length the library reported for it.
    // With voice activity detection off, both are 10 bytes and the packet is 20.
    bcg729Encoder(m_encoder, samples + 80, out + first, &second);
    return static_cast<size_t>(first) + second;
  }
  int decode(const uint8_t* packet, size_t, int16_t* out) override {
    // Splits the packet at fixed places, so it must hold two full 10-byte frames. The zero flags
    // mark them as ordinary speech, neither lost nor comfort noise.
    bcg729Decoder(m_decoder, packet, 10, 0, 0, 0, out);
    bcg729Decoder(m_decoder, packet + 10, 10, 0, 0, 0, out + 80);
    return 160;
  }

 private:
  bcg729EncoderChannelContextStruct* m_encoder;
  bcg729DecoderChannelContextStruct* m_decoder;
};

// 3200 bit/s: one 20-ms frame of whole bytes, so the bare call packs nothing.
class BareCodec2 : public BareNarrowCodec {
 public:
  BareCodec2() : m_encoder(codec2_create(CODEC2_MODE_3200)), m_decoder(codec2_create(CODEC2_MODE_3200)) {}
  ~BareCodec2() override {
    codec2_destroy(m_encoder);
    codec2_destroy(m_decoder);
  }
  size_t encode(const int16_t* samples, uint8_t* out) override {
    codec2_encode(m_encoder, out, const_cast<short*>(samples));
    // 3200 bit/s over 20 ms is 64 bits, or 8 bytes.
    return 8;
  }
  int decode(const uint8_t* packet, size_t, int16_t* out) override {
    codec2_decode(m_decoder, out, packet);
    return 160;
  }

 private:
  CODEC2* m_encoder;
  CODEC2* m_decoder;
};

// Holds factories rather than codecs, because the benchmark library may call a benchmark several
// times while it looks for an iteration count, and each call needs fresh codec states.
struct NarrowCodec {
  const char* name;
  std::function<std::unique_ptr<IEncoder>()> encoder;  // set for 20 ms
  std::function<std::unique_ptr<IDecoder>()> decoder;
  std::function<std::unique_ptr<BareNarrowCodec>()> bare;
};

// A function-local static, so the table exists as soon as the registration below asks for it
// during start-up. The registered lambdas keep references to its elements, so the table must
// outlive them and must not change.
const std::vector<NarrowCodec>& narrowCodecs() {
  static const std::vector<NarrowCodec> codecs = {
      {"speex8000", [] { return std::make_unique<SpeexNbEncoder>(false, false, 8000); },
       [] { return std::make_unique<SpeexNbDecoder>(); }, [] { return std::make_unique<BareSpeex>(); }},
      {"amrnb12200", [] { return std::make_unique<AmrNbEncoder>(false, AmrNbEncoder::r12200); },
       [] { return std::make_unique<AmrNbDecoder>(); }, [] { return std::make_unique<BareAmrNb>(); }},
      {"gsm610", [] { return std::make_unique<GsmEncoder>(); }, [] { return std::make_unique<GsmDecoder>(); },
       [] { return std::make_unique<BareGsm>(); }},
      {"g729a", [] { return std::make_unique<G729Encoder>(); }, [] { return std::make_unique<G729Decoder>(); },
       [] { return std::make_unique<BareG729>(); }},
      {"codec2_3200",
       [] {
         auto encoder = std::make_unique<Codec2Encoder>(3200);
         // One block per packet makes every feed of 160 samples yield a packet, which narrowEncode
         // requires, and matches the single frame that BareCodec2 handles.
         encoder->setBlockCount(1);
         return encoder;
       },
       [] { return std::make_unique<Codec2Decoder>(3200); }, [] { return std::make_unique<BareCodec2>(); }},
  };
  return codecs;
}

// 160 * 50 = 8000 samples, one second, made at the first call and shared by all the narrowband
// codecs.
const std::vector<int16_t>& narrowSpeech() {
  static const std::vector<int16_t> samples = AudioSignals::speechLike(8000, 1, kNarrowFrame * kFrames, 9000);
  return samples;
}

// The encoder comes back ready for feed; narrowEncode times it, while narrowDecode only uses it to
// make packets.
std::unique_ptr<IEncoder> startedNarrowEncoder(const NarrowCodec& codec) {
  auto encoder = inPipeline(codec.encoder(), 8000, 1);
  encoder->start();
  return encoder;
}

// Runs one codec from the table: a warm-up pass through the wrapper, then timed pairs of wrapper
// and bare encoding of the same frame.
void narrowEncode(benchmark::State& state, const NarrowCodec& codec) {
  auto wrapper = startedNarrowEncoder(codec);
  auto bare = codec.bare();
  // The local name hides the speech() function above, which holds the 16 kHz stereo signal.
  const std::vector<int16_t>& speech = narrowSpeech();
  std::vector<uint8_t> packet(kPacketBuffer), barePacket(kPacketBuffer);
  size_t samples = 0;
  for (size_t f = 0; f < kFrames; ++f) {
    wrapper->feed(speech.data() + f * kNarrowFrame, kNarrowFrame, AudioUtils::Vad::vrNoDetector);
    wrapper->extract(packet.data(), packet.size(), &samples);
  }
  double wrapperNs = 0;
  double bareNs = 0;
  size_t frame = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const int16_t* in = speech.data() + (frame % kFrames) * kNarrowFrame;
    // Set to zero for every frame, so that a count left from the frame before cannot pass for a
    // success.
    size_t bytes = 0, bareBytes = 0;
    double wrapperRun = 0, bareRun = 0;
    timePair(
        frame,
        [&] {
          wrapper->feed(in, kNarrowFrame, AudioUtils::Vad::vrNoDetector);
          bytes = wrapper->extract(packet.data(), packet.size(), &samples);
        },
        [&] { bareBytes = bare->encode(in, barePacket.data()); }, &wrapperRun, &bareRun);
    // Besides an empty packet, this rejects one that covers more or less than the 20 ms just fed,
    // since the two times would then stand for different amounts of audio.
    if (bytes == 0 || bareBytes == 0 || samples != kNarrowFrame) {
      state.SkipWithError("encoding failed");
      break;
    }
    wrapperNs += wrapperRun;
    bareNs += bareRun;
    state.SetIterationTime(wrapperRun * 1e-9);
    // The same counter picks the speech frame and decides in timePair which side goes first.
    ++frame;
  }
  reportRatio(state, wrapperNs, bareNs, before);
}

// Both sides decode packets made by the wrapper's encoder, so each bare decoder has to accept the
// wrapper's packet layout.
void narrowDecode(benchmark::State& state, const NarrowCodec& codec) {
  // The packets of the speech, made once by the wrapper.
  auto encoder = startedNarrowEncoder(codec);
  const std::vector<int16_t>& speech = narrowSpeech();
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> packet(kPacketBuffer);
  size_t samples = 0;
  for (size_t f = 0; f < kFrames; ++f) {
    encoder->feed(speech.data() + f * kNarrowFrame, kNarrowFrame, AudioUtils::Vad::vrNoDetector);
    const size_t bytes = encoder->extract(packet.data(), packet.size(), &samples);
    packets.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes));
  }
  auto wrapper = inPipeline(codec.decoder(), 8000, 1);
  wrapper->start();
  auto bare = codec.bare();
  // The bare buffer holds exactly one frame, as every bare decoder writes at most 160 samples per
  // call.
  std::vector<int16_t> out(40000), bareOut(kNarrowFrame);
  for (const auto& p : packets) wrapper->decode(p.data(), p.size(), out.data(), out.size());  // warm
  double wrapperNs = 0;
  double bareNs = 0;
  size_t frame = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const std::vector<uint8_t>& p = packets[frame % packets.size()];
    int decoded = 0, bareDecoded = 0;
    double wrapperRun = 0, bareRun = 0;
    timePair(
        frame, [&] { decoded = wrapper->decode(p.data(), p.size(), out.data(), out.size()); },
        [&] { bareDecoded = bare->decode(p.data(), p.size(), bareOut.data()); }, &wrapperRun, &bareRun);
    // At 8 kHz mono both sides count alike, so each must give 160; there is no factor of two as in
    // the Opus benchmark.
    if (decoded != static_cast<int>(kNarrowFrame) || bareDecoded != static_cast<int>(kNarrowFrame)) {
      state.SkipWithError("decoding failed");
      break;
    }
    wrapperNs += wrapperRun;
    bareNs += bareRun;
    state.SetIterationTime(wrapperRun * 1e-9);
    ++frame;
  }
  reportRatio(state, wrapperNs, bareNs, before);
}

// Runs before main while the globals are initialised; the bool only gives the lambda a variable to
// initialise. Registering by hand lets the names come from the table, such as
// BM_NarrowbandEncode20ms/gsm610, so a new table entry gets both of its benchmarks without further
// changes.
const bool g_narrowRegistered = [] {
  for (const NarrowCodec& codec : narrowCodecs()) {
    benchmark::RegisterBenchmark((std::string("BM_NarrowbandEncode20ms/") + codec.name).c_str(),
                                 [&codec](benchmark::State& state) { narrowEncode(state, codec); })
        ->UseManualTime();
    benchmark::RegisterBenchmark((std::string("BM_NarrowbandDecode20ms/") + codec.name).c_str(),
                                 [&codec](benchmark::State& state) { narrowDecode(state, codec); })
        ->UseManualTime();
  }
  return true;
}();

}  // namespace

// Manual time is essential in all of these: otherwise the library would time the whole loop body,
// bare calls included. It also makes the iteration count follow the wrapper's time.
BENCHMARK(BM_OpusEncode60ms)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusDecode60ms)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The argument arrives as state.range(0), and the benchmark derives the channel count from it.
BENCHMARK(BM_G711Encode20ms)->ArgName("rate")->Arg(8000)->Arg(16000)->UseManualTime();
BENCHMARK(BM_G711Decode20ms)->ArgName("rate")->Arg(8000)->Arg(16000)->UseManualTime();
