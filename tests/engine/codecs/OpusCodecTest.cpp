// The Opus wrapper: its framing rule, mono at the pipeline rate, the packet
// bookkeeping the groups' RTP clock relies on, and its failures.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <memory>
#include <vector>

#include "engine/codecs/OpusCodec.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/CodecHarness.h"

namespace {

// Gives the codec's own format and the pipeline's the same rate and channel count. It does not
// call start(), because the tests still set the framing or expect start() to fail.
template <typename T>
std::unique_ptr<T> inPipeline(std::unique_ptr<T> codec, int rate, int channels) {
  codec->setSamplingRate(rate);
  codec->setChannels(channels);
  codec->setPipelineFormat(rate, channels);
  return codec;
}

TEST(OpusCodec, FramingsOpusCannotFrameBecomeSixtyWithAWarning) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  struct Case {
    uint16_t asked;
    uint16_t framing;
    int duration;
  };
  // The first six cases keep what was asked; 50, 0 and 10 fall back to 60. The accepted set is the
  // wrapper's own: 10 ms is replaced although the library defines a 10 ms frame size.
  for (const Case& c :
       {Case{20, 20, OPUS_FRAMESIZE_20_MS}, Case{40, 40, OPUS_FRAMESIZE_40_MS}, Case{60, 60, OPUS_FRAMESIZE_60_MS},
        Case{80, 80, OPUS_FRAMESIZE_80_MS}, Case{100, 100, OPUS_FRAMESIZE_100_MS},
        Case{120, 120, OPUS_FRAMESIZE_120_MS}, Case{50, 60, OPUS_FRAMESIZE_60_MS}, Case{0, 60, OPUS_FRAMESIZE_60_MS},
        Case{10, 60, OPUS_FRAMESIZE_60_MS}}) {
    SCOPED_TRACE(c.asked);
    // Without this, a warning from an earlier case would still be in the log and count for this
    // one.
    log.clear();
    OpusCodecEncoder encoder(8000);
    encoder.setFramingMs(c.asked);
    EXPECT_EQ(encoder.getFramingMs(), c.framing);
    EXPECT_EQ(encoder.getMsPerBuffer(), c.framing);
    EXPECT_EQ(encoder.getSmoothingTxMs(), static_cast<double>(c.framing));
    EXPECT_EQ(encoder.getFrameDurationSetting(), c.duration);
    const bool warned =
        log.contains(ILogger::warning, "OpusCodecEncoder",
                     "framing rate of " + std::to_string(c.asked) + "ms is not supported by Opus - selected 60ms");
    // Checked both ways: a replaced framing must warn, and an accepted one must stay silent.
    EXPECT_EQ(warned, c.asked != c.framing);
  }
}

TEST(OpusCodec, SixtyMillisecondPacketsAtTheDefaultPipeline) {
  auto encoder = inPipeline(std::make_unique<OpusCodecEncoder>(8000), 16000, 2);
  // Opus runs its RTP clock at 48 kHz whatever the audio rate, which makes 48 ticks per
  // millisecond even though this pipeline runs at 16 kHz.
  EXPECT_EQ(encoder->getRtpTsMultiplier(), 48);
  encoder->setFramingMs(60);
  ASSERT_TRUE(encoder->start());
  EXPECT_EQ(encoder->getImplementationSamplingRate(), 16000);
  EXPECT_EQ(encoder->getImplementationChannels(), 1);
  ASSERT_NE(encoder->getResampler(), nullptr) << "stereo to mono";

  auto decoder = inPipeline(std::make_unique<OpusCodecDecoder>(), 16000, 2);
  ASSERT_TRUE(decoder->start());
  ASSERT_NE(decoder->getResampler(), nullptr) << "mono to stereo";

  const std::vector<int16_t> signal = AudioSignals::tone(1000, 16000, 2, 16000, 12000);
  std::vector<uint8_t> packet(4096);
  std::vector<int16_t> decoded(40000);
  // A block of 1600 samples is 800 stereo frames, or 50 ms, so blocks and 60 ms packets do not
  // line up. The cache goes 1600 (no packet), 3200 (one packet, 1280 left), 2880 (960 left), 2560
  // (640 left), 2240 (320 left), 1920 (none left): six blocks give five packets.
  for (size_t at = 0; at + 1600 <= signal.size(); at += 1600) {
    encoder->feed(signal.data() + at, 1600, AudioUtils::Vad::vrNoDetector);
    size_t before = encoder->getCachedSampleCount();
    size_t samples = 0;
    // A return of zero ends the loop once less than a whole packet is cached.
    while (const size_t bytes = encoder->extract(packet.data(), packet.size(), &samples)) {
      // 60 ms at 16 kHz is 960 frames, times two channels is 1920 samples. The count is in
      // pipeline samples, not in the 960 mono samples Opus encodes.
      EXPECT_EQ(samples, 1920u) << "a packet reports the pipeline samples it took";
      EXPECT_EQ(before - encoder->getCachedSampleCount(), 1920u);
      EXPECT_LE(bytes, OpusCodecEncoder::kMaxPacketBytes);
      EXPECT_EQ(opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(bytes), 16000), 960)
          << "960 mono samples are encoded";
      EXPECT_EQ(decoder->decode(packet.data(), bytes, decoded.data(), decoded.size()), 1920);
      EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsDecoded);
      // Steps over left and right pairs of the interleaved output, and stops at the first pair
      // that differs.
      for (size_t i = 0; i < 1920; i += 2) {
        ASSERT_EQ(decoded[i], decoded[i + 1]) << "both channels carry the mono signal";
      }
      // Taken again for each packet, since one feed may yield more than one and the drop is
      // measured per packet.
      before = encoder->getCachedSampleCount();
    }
  }
}

TEST(OpusCodec, AMonoPipelineNeedsNoConversion) {
  for (int rate : {8000, 16000, 48000}) {
    SCOPED_TRACE(rate);
    auto encoder = inPipeline(std::make_unique<OpusCodecEncoder>(12000), rate, 1);
    auto decoder = inPipeline(std::make_unique<OpusCodecDecoder>(), rate, 1);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    EXPECT_EQ(encoder->getResampler(), nullptr);
    EXPECT_EQ(decoder->getResampler(), nullptr);
    const std::vector<int16_t> signal = AudioSignals::tone(1000, rate, 1, static_cast<size_t>(rate), 12000);
    // rate / 50 is 20 ms of mono audio, 320 samples at 16 kHz, which matches the framing. One
    // second divides evenly into such blocks, so no tail is left in the cache and the sizes can be
    // equal.
    const std::vector<int16_t> decoded = CodecHarness::roundTrip(*encoder, *decoder, signal, rate / 50);
    EXPECT_EQ(decoded.size(), signal.size());
    // Opus is lossy and delays the signal, so the tone's share is measured instead of comparing
    // samples. The first 200 ms are skipped to get past the codec's start.
    EXPECT_GT(CodecHarness::toneShare(decoded.data() + rate / 5, rate / 4, 1, 0, rate, 1000), 0.9);
  }
}

TEST(OpusCodec, ARateOpusRefusesLeavesNoState) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  // Opus takes only 8, 12, 16, 24 and 48 kHz, so 44100 makes the library refuse to create either
  // codec.
  auto encoder = inPipeline(std::make_unique<OpusCodecEncoder>(8000), 44100, 2);
  encoder->setFramingMs(20);
  EXPECT_FALSE(encoder->start());
  EXPECT_FALSE(encoder->hasLibraryState());
  // A stereo pipeline would normally get a resampler here; a failed start must not leave one
  // behind.
  EXPECT_EQ(encoder->getResampler(), nullptr);
  EXPECT_TRUE(log.contains(ILogger::error, "OpusCodecEncoder", "failed to create encoder err=-1, (invalid argument)"));
  // 20 ms at 44.1 kHz is 882 frames, or 1764 stereo samples, so this holds two packets' worth. The
  // empty extract below therefore comes from the missing encoder and not from too little audio.
  const std::vector<int16_t> block(1764 * 2, 5);
  std::vector<uint8_t> packet(4096);
  size_t samples = 0;
  encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
  EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);

  auto decoder = inPipeline(std::make_unique<OpusCodecDecoder>(), 44100, 2);
  EXPECT_FALSE(decoder->start());
  EXPECT_TRUE(log.contains(ILogger::error, "OpusCodecDecoder", "failed to create decoder"));
  std::vector<int16_t> out(100);
  EXPECT_EQ(decoder->decode(packet.data(), 10, out.data(), out.size()), 0);
}

TEST(OpusCodec, ARefusedBitRateKeepsAWorkingEncoder) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  // A negative rate that is neither OPUS_AUTO nor OPUS_BITRATE_MAX, so the library rejects the
  // setting with OPUS_BAD_ARG.
  auto encoder = inPipeline(std::make_unique<OpusCodecEncoder>(-5), 16000, 1);
  encoder->setFramingMs(20);
  // The refused setting is logged as an error but does not fail the start.
  EXPECT_TRUE(encoder->start());
  EXPECT_TRUE(log.contains(ILogger::error, "OpusCodecEncoder", "OPUS_SET_BITRATE failed err=-1"));
  const std::vector<int16_t> block = AudioSignals::tone(500, 16000, 1, 320, 12000);
  std::vector<uint8_t> packet(4096);
  size_t samples = 0;
  encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
  EXPECT_GT(encoder->extract(packet.data(), packet.size(), &samples), 0u);
  EXPECT_EQ(samples, 320u);
}

TEST(OpusCodec, APacketLongerThanTheRoomIsRefused) {
  // 120 ms of mono audio is 1920 samples at 16 kHz, which do not fit 1000
  // stereo samples.
  auto encoder = inPipeline(std::make_unique<OpusCodecEncoder>(16000), 16000, 1);
  encoder->setFramingMs(120);
  ASSERT_TRUE(encoder->start());
  const std::vector<int16_t> block = AudioSignals::tone(700, 16000, 1, 1920, 12000);
  std::vector<uint8_t> packet(4096);
  size_t samples = 0;
  encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
  const size_t bytes = encoder->extract(packet.data(), packet.size(), &samples);
  ASSERT_GT(bytes, 0u);

  auto decoder = inPipeline(std::make_unique<OpusCodecDecoder>(), 16000, 2);
  ASSERT_TRUE(decoder->start());
  std::vector<int16_t> out(1000);
  // The return value may be zero or negative; the status is what tells a refusal apart.
  EXPECT_LE(decoder->decode(packet.data(), bytes, out.data(), out.size()), 0);
  EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsRefused);
  // 1920 mono samples become exactly 3840 in stereo. The same packet now decodes, so the refusal
  // did not spoil the decoder.
  std::vector<int16_t> room(3840);
  EXPECT_EQ(decoder->decode(packet.data(), bytes, room.data(), room.size()), 3840);
}

}  // namespace
