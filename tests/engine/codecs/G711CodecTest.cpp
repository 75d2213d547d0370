// The G.711 wrappers and their run converters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/codecs/G711.h"
#include "engine/codecs/G711Codec.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/CodecHarness.h"

namespace {

// Gives the codec and the pipeline side of it the same format, before start. G.711 still works at
// 8 kHz mono inside, so a call with 16000 and 2 leads to conversion while 8000 and 1 does not.
template <typename T>
std::unique_ptr<T> inPipeline(std::unique_ptr<T> codec, int rate, int channels) {
  codec->setSamplingRate(rate);
  codec->setChannels(channels);
  codec->setPipelineFormat(rate, channels);
  return codec;
}

TEST(G711Codec, RunConvertersFollowTheTables) {
  G711::initializeTables();
  std::vector<int16_t> samples(65536);
  // Runs through all the 16-bit patterns, so the whole input range is covered: 32768 becomes
  // -32768 and 65535 becomes -1.
  for (int i = 0; i < 65536; ++i) samples[i] = static_cast<int16_t>(static_cast<uint16_t>(i));
  std::vector<uint8_t> ulaw(65536), alaw(65536);
  pcm16_to_ulaw(65536, samples.data(), ulaw.data());
  pcm16_to_alaw(65536, samples.data(), alaw.data());
  for (int i = 0; i < 65536; ++i) {
    // ASSERT stops at the first difference; with EXPECT a broken table could print tens of
    // thousands of lines.
    ASSERT_EQ(ulaw[i], G711::linearToUlaw(samples[i]));
    ASSERT_EQ(alaw[i], G711::linearToAlaw(samples[i]));
  }
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  std::vector<int16_t> fromUlaw(256), fromAlaw(256);
  ulaw_to_pcm16(256, codes.data(), fromUlaw.data());
  alaw_to_pcm16(256, codes.data(), fromAlaw.data());
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(fromUlaw[i], G711::ulawToLinear(codes[i]));
    ASSERT_EQ(fromAlaw[i], G711::alawToLinear(codes[i]));
  }
  // The buffer is a single byte with a marker value. The count is signed, and a loop that took -3
  // as unsigned would run far past both variables.
  uint8_t untouched = 0x5A;
  const int16_t sample = 0;
  pcm16_to_ulaw(0, &sample, &untouched);
  pcm16_to_alaw(-3, &sample, &untouched);
  EXPECT_EQ(untouched, 0x5A) << "a count below 1 converts nothing";
}

TEST(G711Codec, EncodesTheExtremesAndSilence) {
  struct Case {
    G711Base::Type type;
    int16_t sample;
    uint8_t code;
  };
  // In both laws the two extremes differ only in the top bit, which carries the sign: 0x80 against
  // 0x00, and 0xAA against 0x2A.
  for (const Case& c :
       {Case{G711Base::ulaw, 32767, 0x80}, Case{G711Base::ulaw, -32768, 0x00}, Case{G711Base::ulaw, 0, 0xFF},
        Case{G711Base::alaw, 32767, 0xAA}, Case{G711Base::alaw, -32768, 0x2A}, Case{G711Base::alaw, 0, 0xD5}}) {
    SCOPED_TRACE(c.sample);
    auto encoder = inPipeline(std::make_unique<G711Encoder>(c.type), 8000, 1);
    ASSERT_TRUE(encoder->start());
    // No framing is set, so these 160 samples are one packet of the default 20 ms. Every sample is
    // the same, and checking the first and last code shows that the whole block was converted.
    const std::vector<int16_t> block(160, c.sample);
    encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
    std::vector<uint8_t> packet(4096);
    size_t samples = 0;
    ASSERT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 160u);
    EXPECT_EQ(samples, 160u);
    EXPECT_EQ(packet[0], c.code);
    EXPECT_EQ(packet[159], c.code);
  }
}

TEST(G711Codec, PacketsHoldTenMillisecondStepsOfTheFraming) {
  struct Case {
    uint16_t framing;
    size_t codes;
  };
  // A framing is cut down to a multiple of 10 ms: 25 counts as 20, and 20 ms at 8 samples per ms
  // give 160 codes.
  for (const Case& c : {Case{20, 160}, Case{25, 160}, Case{10, 80}, Case{60, 480}}) {
    SCOPED_TRACE(c.framing);
    auto encoder = inPipeline(std::make_unique<G711Encoder>(G711Base::alaw), 8000, 1);
    encoder->setFramingMs(c.framing);
    EXPECT_EQ(encoder->getRtpTsMultiplier(), 8);
    ASSERT_TRUE(encoder->start());
    // Feeds exactly the expected packet. An encoder that waited for a full 25 ms would want 200
    // samples and yield nothing from 160.
    const std::vector<int16_t> block(c.codes, 1000);
    encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
    std::vector<uint8_t> packet(4096);
    size_t samples = 0;
    EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), c.codes);
    EXPECT_EQ(samples, c.codes);
  }
}

// At 8 kHz mono nothing converts, so each sample comes back within its
// law's step.
TEST(G711Codec, RoundTripStaysWithinTheQuantisation) {
  for (G711Base::Type type : {G711Base::ulaw, G711Base::alaw}) {
    SCOPED_TRACE(type);
    auto encoder = inPipeline(std::make_unique<G711Encoder>(type), 8000, 1);
    auto decoder = inPipeline(std::make_unique<G711Decoder>(type), 8000, 1);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    const std::vector<int16_t> signal = AudioSignals::tone(1000, 8000, 1, 8000, 30000);
    // Blocks of 400 samples are two and a half packets, so samples must carry over between feeds.
    // The 8000 samples fill 50 packets with nothing left.
    const std::vector<int16_t> decoded = CodecHarness::roundTrip(*encoder, *decoder, signal, 400);
    ASSERT_EQ(decoded.size(), signal.size());
    for (size_t i = 0; i < signal.size(); ++i) {
      // The steps of both laws grow with the magnitude, and so does the allowance: 16 near
      // silence, and 30000 / 16 + 16 = 1891 at the peak.
      ASSERT_LE(std::abs(decoded[i] - signal[i]), std::abs(signal[i]) / 16 + 16) << i;
    }
  }
}

TEST(G711Codec, SixteenKilohertzStereoConvertsBothWays) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  auto encoder = inPipeline(std::make_unique<G711Encoder>(G711Base::ulaw), 16000, 2);
  auto decoder = inPipeline(std::make_unique<G711Decoder>(G711Base::ulaw), 16000, 2);
  ASSERT_TRUE(encoder->start());
  ASSERT_TRUE(decoder->start());
  const std::vector<int16_t> signal = AudioSignals::tone(1000, 16000, 2, 16000, 12000);
  std::vector<uint8_t> packet(4096);
  std::vector<int16_t> decoded(40000);
  size_t packets = 0;
  // 1600 interleaved samples are 50 ms at 16 kHz stereo. A packet takes 640 of them, so a feed
  // gives two packets and leaves 320 for the next round.
  for (size_t at = 0; at + 1600 <= signal.size(); at += 1600) {
    encoder->feed(signal.data() + at, 1600, AudioUtils::Vad::vrNoDetector);
    while (encoder->getCachedSampleCount() >= 640) {
      const size_t before = encoder->getCachedSampleCount();
      size_t samples = 0;
      const size_t bytes = encoder->extract(packet.data(), packet.size(), &samples);
      EXPECT_EQ(before - encoder->getCachedSampleCount(), 640u) << "a packet always takes 20 ms of the pipeline";
      // An abandoned packet has still taken its 640 samples, as checked just above. Without that
      // the while loop would never end.
      if (bytes == 0) {
        continue;  // abandoned while the converter fills
      }
      ++packets;
      EXPECT_EQ(bytes, 160u);
      EXPECT_EQ(samples, 160u);
      const int count = decoder->decode(packet.data(), bytes, decoded.data(), decoded.size());
      // The decoder's converter also needs a few packets to fill, so the first five counts are not
      // checked. After that 160 codes become 320 frames at 16 kHz, or 640 samples in stereo.
      if (packets > 5) {
        EXPECT_EQ(count, 640) << "160 codes become 640 samples once the converter has filled";
      }
    }
  }
  // The signal holds 32000 samples, enough for 50 packets, so up to five may be lost to the start
  // of the conversion.
  EXPECT_GE(packets, 45u);
  EXPECT_LE(log.count(ILogger::debug, "G711Encoder", "abandoned"), 3u) << "only while the converter fills";
}

}  // namespace
