// The narrowband frame codecs (Speex, AMR-NB, GSM 06.10, G.729A) and Codec2:
// their framing rules and payload layouts, and what each decoder makes of a
// payload that is not what it expects.
#include <codec2/codec2.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/codecs/AmrNbCodec.h"
#include "engine/codecs/Codec2Codec.h"
#include "engine/codecs/G729Codec.h"
#include "engine/codecs/GsmCodec.h"
#include "engine/codecs/SpeexCodec.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/CodecHarness.h"

namespace {

// Sets the codec and the pipeline to one format before start. At 8000 Hz mono these codecs take
// the samples directly; at 16000 Hz stereo they go through a resampler, which the Codec2 tests
// look at.
template <typename T>
std::unique_ptr<T> inPipeline(std::unique_ptr<T> codec, int rate, int channels) {
  codec->setSamplingRate(rate);
  codec->setChannels(channels);
  codec->setPipelineFormat(rate, channels);
  return codec;
}

// Every packet an encoder yields for the signal, fed in blocks of one packet.
struct Packet_t {
  std::vector<uint8_t> bytes;
  // The count is the one extract reports, in samples of the codec and not of the pipeline.
  size_t samples;
};

// A tail shorter than a block is not fed: 16000 samples in blocks of 1280 give 12 feeds and leave
// 640. The encoder must be started, and it keeps its state between calls.
std::vector<Packet_t> packetsOf(IEncoder& encoder, const std::vector<int16_t>& signal, size_t block) {
  std::vector<Packet_t> packets;
  std::vector<uint8_t> buffer(4096);
  for (size_t at = 0; at + block <= signal.size(); at += block) {
    encoder.feed(signal.data() + at, block, AudioUtils::Vad::vrNoDetector);
    size_t samples = 0;
    // The loop ends at the first extract that gives 0 bytes, so several packets from one block
    // would all be collected.
    while (const size_t bytes = encoder.extract(buffer.data(), buffer.size(), &samples)) {
      packets.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(bytes)), samples});
    }
  }
  return packets;
}

std::vector<int16_t> narrowTone(size_t frames) { return AudioSignals::tone(700.0, 8000, 1, frames, 10000.0); }

TEST(SpeexNb, FramingsOfTwentyMsFramesInOneBitStream) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  struct Case_t {
    uint16_t asked, framing;
  };
  // A framing that is not a multiple of 20 ms becomes 20, as 50 and 10 do. 0 is kept as it is, and
  // the buffer length then falls back to 50 ms.
  for (const Case_t& c : {Case_t{60, 60}, Case_t{20, 20}, Case_t{50, 20}, Case_t{0, 0}, Case_t{10, 20}}) {
    SpeexNbEncoder encoder(false, false, 8000);
    encoder.setFramingMs(c.asked);
    EXPECT_EQ(encoder.getFramingMs(), c.framing) << c.asked;
    EXPECT_EQ(encoder.getMsPerBuffer(), c.framing == 0 ? 50 : c.framing);
  }
  auto encoder = inPipeline(std::make_unique<SpeexNbEncoder>(false, false, 8000), 8000, 1);
  encoder->setFramingMs(60);
  ASSERT_TRUE(encoder->start());
  EXPECT_TRUE(log.contains(ILogger::debug, "SpeexNbEncoder", "created encoder sr=8000, br=8000, vbr=0, dtx=0, cx="));
  auto decoder = inPipeline(std::make_unique<SpeexNbDecoder>(), 8000, 1);
  ASSERT_TRUE(decoder->start());
  // 4800 samples in blocks of 480 make ten packets of 60 ms with nothing left over.
  const auto packets = packetsOf(*encoder, narrowTone(4800), 480);
  ASSERT_EQ(packets.size(), 10u);
  std::vector<int16_t> out(40000);
  for (const Packet_t& p : packets) {
    EXPECT_EQ(p.samples, 480u) << "three frames";
    // Three frames of 160 bits are 480 bits, which fill 60 bytes exactly.
    EXPECT_EQ(p.bytes.size(), 60u) << "8 kbit/s is 160 bits a frame";
    EXPECT_EQ(decoder->decode(p.bytes.data(), p.bytes.size(), out.data(), out.size()), 480);
  }
  // Frames that would not fit the capacity are dropped; those before stay.
  EXPECT_EQ(decoder->decode(packets[0].bytes.data(), packets[0].bytes.size(), out.data(), 400), 320);
  EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsDecoded);
}

TEST(AmrNb, OneFrameBehindThePayloadHeaderInEveryMode) {
  // Indexed by mode, so the order must be that of the Rate values. The sizes are the 20 ms of
  // speech bits rounded up to bytes: 4750 bit/s give 95 bits or 12 bytes, and 12200 bit/s give 244
  // bits or 31 bytes.
  const int frameBytes[] = {12, 13, 15, 17, 19, 20, 26, 31};
  for (int mode = AmrNbEncoder::r4750; mode <= AmrNbEncoder::r12200; ++mode) {
    SCOPED_TRACE(mode);
    auto encoder = inPipeline(std::make_unique<AmrNbEncoder>(false, static_cast<AmrNbEncoder::Rate>(mode)), 8000, 1);
    encoder->setFramingMs(60);
    EXPECT_EQ(encoder->getFramingMs(), 20) << "always 20";
    ASSERT_TRUE(encoder->start());
    auto decoder = inPipeline(std::make_unique<AmrNbDecoder>(), 8000, 1);
    ASSERT_TRUE(decoder->start());
    std::vector<int16_t> decoded, out(40000);
    for (const Packet_t& p : packetsOf(*encoder, narrowTone(8000), 160)) {
      // The two extra bytes are the payload header and the byte in front of the frame that names
      // its type.
      ASSERT_EQ(p.bytes.size(), 2u + frameBytes[mode]);
      // The upper four bits ask the other side for a mode, and 15 means that no mode is asked for.
      EXPECT_EQ(p.bytes[0], 0xF0);
      // The frame type sits in four bits above the quality bit and two padding bits, hence the
      // shift by 3.
      EXPECT_EQ((p.bytes[1] >> 3) & 0x0F, mode) << "the frame type is the mode";
      EXPECT_EQ(p.samples, 160u);
      ASSERT_EQ(decoder->decode(p.bytes.data(), p.bytes.size(), out.data(), out.size()), 160);
      decoded.insert(decoded.end(), out.begin(), out.begin() + 160);
    }
    // The first 1600 samples, ten frames, are left out so that the codec has settled before the
    // tone is measured.
    EXPECT_GT(CodecHarness::toneShare(decoded.data() + 1600, 4000, 1, 0, 8000, 700.0), 0.8);
  }
}

TEST(AmrNb, AModeOutsideTheLibrarysMakesNoEncoder) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  // 8 is the first value after r12200. The constructor accepts it, and the failure shows only in
  // start.
  auto encoder = inPipeline(std::make_unique<AmrNbEncoder>(false, static_cast<AmrNbEncoder::Rate>(8)), 8000, 1);
  EXPECT_FALSE(encoder->start());
  EXPECT_TRUE(log.contains(ILogger::error, "AmrNbEncoder", "failed to create encoder"));
  const auto signal = narrowTone(160);
  // A full frame is fed, so the empty result below comes from the missing encoder and not from a
  // lack of samples.
  encoder->feed(signal.data(), signal.size(), AudioUtils::Vad::vrNoDetector);
  std::vector<uint8_t> packet(4096);
  size_t samples = 0;
  EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);
}

// The library reads as many bytes as the frame type declares: any payload
// shorter than that must be refused before it gets there. The library is not
// built with ASan, which would miss its reads past a payload, so the refusal
// itself is what is checked.
TEST(AmrNb, TruncatedAndUnsizablePayloadsAreRefused) {
  // The highest rate has the longest frame, 33 bytes with both header bytes, and so the most
  // lengths at which it can be cut.
  auto encoder = inPipeline(std::make_unique<AmrNbEncoder>(false, AmrNbEncoder::r12200), 8000, 1);
  ASSERT_TRUE(encoder->start());
  const auto packets = packetsOf(*encoder, narrowTone(800), 160);
  ASSERT_FALSE(packets.empty());
  // This refers into packets, which therefore has to live as long as whole is used.
  const std::vector<uint8_t>& whole = packets.back().bytes;
  auto decoder = inPipeline(std::make_unique<AmrNbDecoder>(), 8000, 1);
  ASSERT_TRUE(decoder->start());
  std::vector<int16_t> out(40000);
  for (size_t length = 1; length < whole.size(); ++length) {
    const std::vector<uint8_t> truncated(whole.begin(), whole.begin() + static_cast<long>(length));
    EXPECT_EQ(decoder->decode(truncated.data(), truncated.size(), out.data(), out.size()), 0) << length;
    EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsRefused) << length;
  }
  // Without the payload header the frame still decodes; so does a frame
  // with bytes after it, which are ignored.
  const std::vector<uint8_t> bare(whole.begin() + 1, whole.end());
  EXPECT_EQ(decoder->decode(bare.data(), bare.size(), out.data(), out.size()), 160);
  std::vector<uint8_t> longer = whole;
  longer.push_back(0x55);
  EXPECT_EQ(decoder->decode(longer.data(), longer.size(), out.data(), out.size()), 160);
  // Frame types 9 to 14 carry other codecs' silence frames or nothing defined.
  for (uint8_t type = 9; type <= 14; ++type) {
    // Every byte has the same value, 0x4C for type 9, so the type is the same whether or not the
    // first byte is taken for a payload header. 40 bytes exceed the longest frame, so the length
    // cannot be the reason for the refusal.
    const std::vector<uint8_t> payload(40, static_cast<uint8_t>(type << 3 | 0x04));
    EXPECT_EQ(decoder->decode(payload.data(), payload.size(), out.data(), out.size()), 0) << int(type);
    EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsRefused);
  }
  // Type 15 stands for a frame without data. It needs no bytes after the type byte, so this
  // payload of two bytes is complete.
  const uint8_t noData[] = {0xF0, 15 << 3 | 0x04};
  EXPECT_EQ(decoder->decode(noData, sizeof(noData), out.data(), out.size()), 160) << "a frame without data conceals";
}

TEST(Gsm, WholeFramesAndRefusedFrames) {
  // As with Speex, a framing that is not a multiple of 20 ms becomes 20, and 0 stays 0.
  for (const auto& framing : {std::pair<uint16_t, uint16_t>{50, 20}, {0, 0}, {40, 40}, {100, 100}}) {
    GsmEncoder encoder;
    encoder.setFramingMs(framing.first);
    EXPECT_EQ(encoder.getFramingMs(), framing.second) << framing.first;
  }
  auto encoder = inPipeline(std::make_unique<GsmEncoder>(), 8000, 1);
  encoder->setFramingMs(40);
  ASSERT_TRUE(encoder->start());
  const auto packets = packetsOf(*encoder, narrowTone(3200), 320);
  ASSERT_EQ(packets.size(), 10u);
  // 40 ms are two frames of 33 bytes, each holding 160 samples.
  EXPECT_EQ(packets[0].bytes.size(), 66u);
  EXPECT_EQ(packets[0].samples, 320u);

  auto decoder = inPipeline(std::make_unique<GsmDecoder>(), 8000, 1);
  std::vector<int16_t> out(40000);
  // The payload is a good one, so it is only the missing start that makes the decoder refuse it.
  EXPECT_EQ(decoder->decode(packets[0].bytes.data(), 66, out.data(), out.size()), 0);
  EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsRefused) << "no state before start";
  ASSERT_TRUE(decoder->start());
  std::vector<uint8_t> payload = packets[5].bytes;
  payload.insert(payload.end(), {1, 2, 3, 4});  // 70 bytes: the last 4 are ignored
  EXPECT_EQ(decoder->decode(payload.data(), payload.size(), out.data(), out.size()), 320);
  EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsDecoded);
  // Byte 33 is the first of the second frame. The first frame is decoded before the fault is
  // found, so its 160 samples come back together with dsRefused. A caller must look at both the
  // count and the status.
  payload[33] = 0x00;  // the second frame's magic nibble is not 0xD
  EXPECT_EQ(decoder->decode(payload.data(), payload.size(), out.data(), out.size()), 160);
  EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsRefused);
  // Now both frames have a wrong first byte, since byte 33 is still 0, and nothing is left to
  // play.
  payload[0] = 0x10;
  EXPECT_EQ(decoder->decode(payload.data(), payload.size(), out.data(), out.size()), 0);
  EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsRefused);
}

TEST(G729a, TenByteFramesOfTenMs) {
  // At 16 kHz stereo a 20-ms packet takes 640 cached samples and holds two
  // frames, encoded from consecutive halves of the converted block.
  auto encoder = inPipeline(std::make_unique<G729Encoder>(), 16000, 2);
  ASSERT_TRUE(encoder->start());
  const auto signal = AudioSignals::tone(700.0, 16000, 2, 3200, 10000.0);
  size_t before = 0;
  std::vector<uint8_t> packet(4096);
  int packets = 0;
  for (size_t at = 0; at + 640 <= signal.size(); at += 640) {
    encoder->feed(signal.data() + at, 640, AudioUtils::Vad::vrNoDetector);
    before = encoder->getCachedSampleCount();
    size_t samples = 0;
    const size_t bytes = encoder->extract(packet.data(), packet.size(), &samples);
    // The 640 samples must go even without a packet, or the cache would grow for as long as the
    // converter falls short.
    EXPECT_EQ(before - encoder->getCachedSampleCount(), 640u) << "consumed even when the conversion falls short";
    if (bytes > 0) {
      ++packets;
      EXPECT_EQ(bytes, 20u);
      EXPECT_EQ(samples, 160u);
    }
  }
  // The signal is enough for ten packets. The limit is set low because some of them are lost while
  // the converter fills.
  EXPECT_GE(packets, 3);

  auto decoder = inPipeline(std::make_unique<G729Decoder>(), 8000, 1);
  ASSERT_TRUE(decoder->start());
  // 25 bytes hold two whole frames of 10 bytes. Each gives 80 samples, so 160 come back.
  std::vector<uint8_t> payload(25, 0x5A);
  std::vector<int16_t> out(40000);
  EXPECT_EQ(decoder->decode(payload.data(), payload.size(), out.data(), out.size()), 160) << "trailing 5 bytes ignored";
  G729Encoder tooShort;
  tooShort.setFramingMs(5);
  EXPECT_EQ(tooShort.getFramingMs(), 5);
}

TEST(Codec2, RatesModesAndFrameTimes) {
  struct Case_t {
    int rate, mode, ms, samples, bits;
  };
  // The bits follow from rate and time: 3200 bit/s for 20 ms are 64, and 1300 bit/s for 40 ms are
  // 52. The last row is a rate that is not listed, for which the mode falls back to 1.
  const Case_t cases[] = {
      {3200, 0, 20, 160, 64}, {2400, 1, 20, 160, 48}, {1600, 2, 40, 320, 64}, {1400, 3, 40, 320, 56},
      {1300, 4, 40, 320, 52}, {1200, 5, 40, 320, 48}, {700, 8, 40, 320, 28},  {450, 10, 40, 320, 18},
      {9999, 1, 1, 160, 48},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(Codec2Shared::modeOfRate(c.rate), c.mode);
    EXPECT_EQ(Codec2Shared::msOfRate(c.rate), c.ms);
    auto encoder = inPipeline(std::make_unique<Codec2Encoder>(c.rate), 8000, 1);
    // The framing is unknown until start has opened the codec. It is then the block count, 4 by
    // default, times the frame time: 160 ms for 1300 bit/s.
    EXPECT_EQ(encoder->getFramingMs(), 0);
    EXPECT_EQ(encoder->getBlockCount(), 4);
    ASSERT_TRUE(encoder->start());
    EXPECT_EQ(encoder->getSamplesPerFrame(), c.samples);
    EXPECT_EQ(encoder->getBitsPerFrame(), c.bits);
    EXPECT_EQ(encoder->getFramingMs(), 4 * c.ms);
  }
}

TEST(Codec2, PacketsAreBlockCountFramesOfWholeBits) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  struct Case_t {
    int rate;
    uint16_t blocks;
    uint16_t framing;
    size_t bytes, samples;
  };
  // Frames follow each other bit by bit, and only the packet as a whole is rounded up. Three
  // frames of 18 bits are 54 bits and take 7 bytes, where rounding each frame would take 9.
  const Case_t cases[] = {
      {3200, 4, 80, 32, 640},
      {1200, 1, 40, 6, 320},
      {450, 3, 120, 7, 960},  // 54 bits
      {1200, 0, 40, 6, 320},  // becomes 1
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " x" + std::to_string(c.blocks));
    log.clear();
    auto encoder = inPipeline(std::make_unique<Codec2Encoder>(c.rate), 8000, 1);
    // A count of 0 is accepted here and only corrected by start, which also logs the warning. The
    // log is therefore read after start.
    encoder->setBlockCount(c.blocks);
    ASSERT_TRUE(encoder->start());
    EXPECT_EQ(log.count(ILogger::warning, "Codec2Encoder", "codec2 encoder block count is invalid, defaulting to 1"),
              c.blocks == 0 ? 1u : 0u);
    EXPECT_EQ(encoder->getFramingMs(), c.framing);
    EXPECT_EQ(encoder->getSmoothingTxMs(), static_cast<double>(c.framing));
    const auto packets = packetsOf(*encoder, AudioSignals::speechLike(8000, 1, 8000, 4000.0), c.samples);
    ASSERT_FALSE(packets.empty());
    auto decoder = inPipeline(std::make_unique<Codec2Decoder>(c.rate), 8000, 1);
    ASSERT_TRUE(decoder->start());
    std::vector<int16_t> out(40000);
    for (const Packet_t& p : packets) {
      EXPECT_EQ(p.bytes.size(), c.bytes);
      EXPECT_EQ(p.samples, c.samples);
      // The 54 bits arrive as 7 bytes, or 56 bits. The decoder finds three frames in them and must
      // not make a fourth out of the last two bits.
      EXPECT_EQ(decoder->decode(p.bytes.data(), p.bytes.size(), out.data(), out.size()), static_cast<int>(c.samples))
          << "a trailing part of a frame is ignored";
    }
  }
}

// The library's frames packed most significant bit first, one after another.
std::vector<uint8_t> packFrames(const std::vector<std::vector<uint8_t>>& frames, int bitsPerFrame) {
  // The added 7 rounds up to whole bytes. Four frames of 52 bits are 208 bits or 26 bytes, and the
  // second frame starts at bit 52, in the middle of byte 6.
  std::vector<uint8_t> packed((frames.size() * static_cast<size_t>(bitsPerFrame) + 7) / 8, 0);
  size_t bit = 0;
  for (const auto& frame : frames) {
    // The index i starts again with each frame, because the library begins each one on a byte,
    // while bit runs on across all the frames.
    for (int i = 0; i < bitsPerFrame; ++i, ++bit) {
      if (frame[static_cast<size_t>(i / 8)] & (0x80 >> (i % 8))) {
        packed[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
    }
  }
  return packed;
}

// A vocoder does not keep a pure tone (the library alone turns 500 Hz into
// about 400 Hz at a third of its level), so the round trip runs on the
// speech-like signal: packets hold exactly the library's frames, and what
// comes back keeps the level that went in.
TEST(Codec2, RoundTripsAtEightKhzMonoAndOnlyDecodesElsewhere) {
  auto encoder = inPipeline(std::make_unique<Codec2Encoder>(1300), 8000, 1);
  auto decoder = inPipeline(std::make_unique<Codec2Decoder>(1300), 8000, 1);
  ASSERT_TRUE(encoder->start());
  ASSERT_TRUE(decoder->start());
  EXPECT_EQ(encoder->getResampler(), nullptr);
  const auto signal = AudioSignals::speechLike(8000, 1, 16000, 3000.0);
  // Four frames of 320 samples make a packet of 1280. Twelve packets take 15360 samples, and the
  // last 640 are not fed.
  const auto packets = packetsOf(*encoder, signal, 1280);
  ASSERT_EQ(packets.size(), 12u);

  // A second codec instance works beside the encoder as the reference. Its state depends on what
  // it has already encoded, so it must get the same frames in the same order from the start.
  CODEC2* bare = codec2_create(CODEC2_MODE_1300);
  ASSERT_EQ(codec2_bits_per_frame(bare), 52);
  std::vector<int16_t> decoded, out(40000);
  for (size_t p = 0; p < packets.size(); ++p) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t f = 0; f < 4; ++f) {
      // 52 bits need 7 bytes, so 8 are enough for one frame.
      frames.emplace_back(8, 0);
      // The library takes a pointer to non-const samples, hence the cast. For packet 1 and frame 2
      // the offset is (4 + 2) * 320 = 1920.
      codec2_encode(bare, frames.back().data(), const_cast<int16_t*>(signal.data() + (4 * p + f) * 320));
    }
    EXPECT_EQ(packets[p].bytes, packFrames(frames, 52)) << "packet " << p;
    ASSERT_EQ(decoder->decode(packets[p].bytes.data(), packets[p].bytes.size(), out.data(), out.size()), 1280);
    decoded.insert(decoded.end(), out.begin(), out.begin() + 1280);
  }
  codec2_destroy(bare);
  // The first half second is left out while the codec settles. 6 dB allows about half or twice the
  // amplitude.
  EXPECT_NEAR(AudioSignals::rmsDbfs(decoded.data() + 4000, 8000), AudioSignals::rmsDbfs(signal.data() + 4000, 8000),
              6.0);

  // At the default 16 kHz stereo pipeline the encoder never yields and says
  // so once; the decoder converts what it decodes.
  CapturingLogger log;
  ScopedLogger scoped(&log);
  auto wide = inPipeline(std::make_unique<Codec2Encoder>(3200), 16000, 2);
  ASSERT_TRUE(wide->start());
  ASSERT_NE(wide->getResampler(), nullptr);
  const auto stereo = AudioSignals::speechLike(16000, 2, 16000, 3000.0);
  std::vector<uint8_t> packet(4096);
  // Each step is 20 ms at 16 kHz stereo, and there are 50 of them. The encoder drops the samples
  // every time but logs its fatal line only once.
  for (size_t at = 0; at + 640 <= stereo.size(); at += 640) {
    wide->feed(stereo.data() + at, 640, AudioUtils::Vad::vrNoDetector);
    size_t samples = 0;
    EXPECT_EQ(wide->extract(packet.data(), packet.size(), &samples), 0u);
    EXPECT_EQ(wide->getCachedSampleCount(), 0u);
  }
  EXPECT_EQ(log.count(ILogger::fatal, "Codec2Encoder", "codec2 is not yet working with a resampler"), 1u);

  auto narrow = inPipeline(std::make_unique<Codec2Encoder>(3200), 8000, 1);
  ASSERT_TRUE(narrow->start());
  auto wideDecoder = inPipeline(std::make_unique<Codec2Decoder>(3200), 16000, 2);
  ASSERT_TRUE(wideDecoder->start());
  std::vector<uint8_t> payload(32);
  std::vector<int16_t> all;
  size_t at = 0;
  for (size_t p = 0; p < 25; ++p) {
    // The start wraps at 15360, which is 24 blocks of 640, so the 25th block begins again at 0 and
    // no block reads past the 16000 samples.
    narrow->feed(signal.data() + at % 15360, 640, AudioUtils::Vad::vrNoDetector);
    at += 640;
    size_t samples = 0;
    const size_t bytes = narrow->extract(payload.data(), payload.size(), &samples);
    // 640 samples are four frames of 160, and four times 64 bits are 32 bytes, exactly the size of
    // the buffer.
    ASSERT_EQ(bytes, 32u);
    const int n = wideDecoder->decode(payload.data(), bytes, out.data(), out.size());
    EXPECT_GT(n, 0);
    all.insert(all.end(), out.begin(), out.begin() + n);
  }
  // Twice the rate and two channels turn 640 samples into 2560 for each packet. The tolerance is
  // one packet, which leaves room for the converter's delay.
  EXPECT_NEAR(static_cast<double>(all.size()), 25 * 2560.0, 2560.0) << "four times the samples, less the delay";
}

// Payloads that are not what the decoder expects, at 8 kHz mono and at
// 16 kHz stereo, with a roomy and a tight capacity. The output buffer is
// exactly the capacity and each payload exactly its length, so ASan catches
// any access past either.
TEST(NarrowbandDecoders, MalformedPayloadsAreRefusedOrBounded) {
  struct Codec_t {
    const char* name;
    // A factory and not an object, because every combination of format and capacity needs a
    // decoder in its initial state.
    std::function<std::unique_ptr<IDecoder>()> make;
    size_t frameBytes;    // one frame of a payload as the encoder makes it
    size_t frameSamples;  // 8 kHz mono samples of one frame
  };
  const Codec_t codecs[] = {
      {"speex", [] { return std::make_unique<SpeexNbDecoder>(); }, 38, 160},
      {"amr-nb", [] { return std::make_unique<AmrNbDecoder>(); }, 33, 160},
      {"gsm", [] { return std::make_unique<GsmDecoder>(); }, 33, 160},
      {"g729a", [] { return std::make_unique<G729Decoder>(); }, 10, 80},
      {"codec2 3200", [] { return std::make_unique<Codec2Decoder>(3200); }, 8, 160},
      {"codec2 450", [] { return std::make_unique<Codec2Decoder>(450); }, 3, 320},
  };
  // The fixed seed gives the same payloads in each run, so a failure can be repeated.
  std::mt19937 random(99);
  auto randomBytes = [&random](size_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  };
  for (const Codec_t& codec : codecs) {
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> payloads = {
        {"one byte", randomBytes(1)},
        {"a byte short of a frame", randomBytes(codec.frameBytes - 1)},
        {"a frame and a byte", randomBytes(codec.frameBytes + 1)},
        {"the largest datagram", randomBytes(4096)},
        {"random", randomBytes(500)},
        {"zeros", std::vector<uint8_t>(777, 0)},
        {"ones", std::vector<uint8_t>(777, 0xFF)},
    };
    for (const auto& format : {std::pair<int, int>{8000, 1}, {16000, 2}}) {
      // 500 is not a multiple of any frame size here, so a decoder has to stop before the end of
      // the buffer.
      for (const size_t capacity : {size_t{40000}, size_t{500}}) {
        // One decoder takes all the payloads in turn, so whatever state a bad payload leaves
        // behind is carried into the next one.
        auto decoder = inPipeline(codec.make(), format.first, format.second);
        ASSERT_TRUE(decoder->start());
        std::vector<int16_t> out(capacity);
        // An empty payload must give 0 both with a null pointer and, below, with a valid one.
        EXPECT_EQ(decoder->decode(nullptr, 0, out.data(), out.size()), 0);
        const uint8_t empty = 0;
        EXPECT_EQ(decoder->decode(&empty, 0, out.data(), out.size()), 0) << codec.name << " empty";
        for (const auto& payload : payloads) {
          SCOPED_TRACE(std::string(codec.name) + ", " + payload.first + ", " + std::to_string(format.first) +
                       " Hz, capacity " + std::to_string(capacity));
          const int decoded = decoder->decode(payload.second.data(), payload.second.size(), out.data(), out.size());
          EXPECT_GE(decoded, 0);
          EXPECT_LE(decoded, static_cast<int>(capacity));
          // The exact counts hold only where nothing is converted. At 16 kHz stereo the resampler
          // holds samples back, so the result need not be a multiple of a frame.
          if (format.first == 8000) {
            EXPECT_EQ(decoded % static_cast<int>(codec.frameSamples), 0) << "whole frames only";
            EXPECT_LE(static_cast<size_t>(decoded), payload.second.size() * 8 * codec.frameSamples)
                << "no more frames than the bits could hold";
          }
        }
      }
    }
  }
}

TEST(Codec2, AnOversizedPayloadStopsAtTheCapacity) {
  for (const auto& format : {std::pair<int, int>{8000, 1}, {16000, 2}}) {
    auto decoder = inPipeline(std::make_unique<Codec2Decoder>(450), format.first, format.second);
    ASSERT_TRUE(decoder->start());
    const std::vector<uint8_t> payload(4096, 0x5A);  // about 1820 frames of 320 samples
    std::vector<int16_t> out(40000);
    const int decoded = decoder->decode(payload.data(), payload.size(), out.data(), out.size());
    EXPECT_LE(decoded, 40000);
    // At 8 kHz mono 125 frames of 320 samples fill the 40000 exactly. In stereo at 16 kHz a frame
    // becomes 1280 samples, and the margin of 2560 is two such frames.
    EXPECT_GT(decoded, 40000 - 4 * 320 * format.second) << "whole frames up to the capacity";
  }
}

}  // namespace
