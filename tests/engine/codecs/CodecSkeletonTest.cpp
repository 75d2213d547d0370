// What every codec wrapper shares: packets only once a framing period is
// cached, a cache that stays bounded, buffers never overrun, the conversion to
// and from the pipeline format, and a tone that survives the round trip.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/codecs/AmrNbCodec.h"
#include "engine/codecs/Codec2Codec.h"
#include "engine/codecs/G711Codec.h"
#include "engine/codecs/G729Codec.h"
#include "engine/codecs/GsmCodec.h"
#include "engine/codecs/OpusCodec.h"
#include "engine/codecs/PcmCodec.h"
#include "engine/codecs/SpeexCodec.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/CodecHarness.h"

namespace {

// A sample rate in Hz and the number of interleaved channels.
struct Format {
  int rate;
  int channels;
};

std::string describe(const Format& f) { return std::to_string(f.rate) + " Hz x" + std::to_string(f.channels); }

const std::vector<Format> kPipelineFormats = {{8000, 1}, {8000, 2}, {16000, 1}, {16000, 2}};

// Set up as the payload map's factory leaves a codec: the pipeline format
// everywhere.
template <typename T>
std::unique_ptr<T> inFormat(std::unique_ptr<T> codec, const Format& format) {
  codec->setSamplingRate(format.rate);
  codec->setChannels(format.channels);
  codec->setPipelineFormat(format.rate, format.channels);
  return codec;
}

// One row of the codec table. It holds factories rather than objects, so each test and each format
// starts with a new encoder or decoder and no state carries over.
struct Codec {
  const char* name;
  std::function<std::unique_ptr<IEncoder>()> encoder;
  std::function<std::unique_ptr<IDecoder>()> decoder;
  // Whether the codec converts a stereo pipeline at equal rates only (no
  // converter delay before the first packet).
  bool convertsRate;
};

// Built on the first call and shared by the tests that loop over codecs. A row added here is
// picked up by all of those loops, so a new codec must satisfy each of them.
const std::vector<Codec>& codecs() {
  static const std::vector<Codec> list = {
      {"pcm", [] { return std::make_unique<PcmEncoder>(); }, [] { return std::make_unique<PcmDecoder>(); }, false},
      {"ulaw", [] { return std::make_unique<G711Encoder>(G711Base::ulaw); },
       [] { return std::make_unique<G711Decoder>(G711Base::ulaw); }, true},
      {"alaw", [] { return std::make_unique<G711Encoder>(G711Base::alaw); },
       [] { return std::make_unique<G711Decoder>(G711Base::alaw); }, true},
      {"opus", [] { return std::make_unique<OpusCodecEncoder>(16000); },
       [] { return std::make_unique<OpusCodecDecoder>(); }, false},
      {"speex", [] { return std::make_unique<SpeexNbEncoder>(false, false, 15000); },
       [] { return std::make_unique<SpeexNbDecoder>(); }, true},
      {"amr-nb", [] { return std::make_unique<AmrNbEncoder>(false, AmrNbEncoder::r12200); },
       [] { return std::make_unique<AmrNbDecoder>(); }, true},
      {"gsm", [] { return std::make_unique<GsmEncoder>(); }, [] { return std::make_unique<GsmDecoder>(); }, true},
      {"g729a", [] { return std::make_unique<G729Encoder>(); }, [] { return std::make_unique<G729Decoder>(); }, true},
  };
  return list;
}

// A format every codec reaches without a rate converter: 8 kHz for G.711,
// 16 kHz stereo for the others.
Format directFormat(const Codec& codec) { return codec.convertsRate ? Format{8000, 2} : Format{16000, 2}; }

// Counts interleaved samples over all channels: 16 kHz stereo at 20 ms is 2 x 160 x 2 = 640. The
// framing is divided by 10 in whole numbers first, so only multiples of 10 ms come out exact.
size_t samplesPerPacket(const Format& f, uint16_t framingMs) {
  return static_cast<size_t>(f.channels) * (f.rate / 100) * (framingMs / 10);
}

// Format and framing are set before start. The check is an EXPECT because gtest's fatal ASSERT
// macros return without a value and so cannot be used in a function that returns one.
std::unique_ptr<IEncoder> startedEncoder(const Codec& codec, const Format& format, uint16_t framingMs) {
  auto encoder = inFormat(codec.encoder(), format);
  encoder->setFramingMs(framingMs);
  EXPECT_TRUE(encoder->start());
  return encoder;
}

TEST(CodecSkeleton, APacketComesOnlyOnceAFramingPeriodIsCached) {
  for (const Codec& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    const Format format = directFormat(codec);
    auto encoder = startedEncoder(codec, format, 20);
    const size_t needed = samplesPerPacket(format, 20);
    const std::vector<int16_t> signal = AudioSignals::tone(440, format.rate, format.channels, needed, 12000);
    std::vector<uint8_t> packet(4096);
    // A value that extract must overwrite: without it, the check for 0 below could pass although
    // nothing had been written.
    size_t samples = 99;

    // One sample short of a period: 639 of 640 at 16 kHz stereo. The count is in samples, so the
    // cache may end in the middle of a stereo pair.
    encoder->feed(signal.data(), needed - 1, AudioUtils::Vad::vrNoDetector);
    EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(encoder->getCachedSampleCount(), needed - 1) << "a short cache is kept";

    // A single sample completes the period. The packet then uses up the whole cache, which is why
    // the next extract finds nothing.
    encoder->feed(signal.data() + needed - 1, 1, AudioUtils::Vad::vrVoice);
    EXPECT_GT(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
    EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    EXPECT_EQ(samples, 0u);
  }
}

TEST(CodecSkeleton, TwoPeriodsFedAtOnceGiveTwoPacketsThenNone) {
  for (const Codec& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    const Format format = directFormat(codec);
    auto encoder = startedEncoder(codec, format, 20);
    // tone takes its length per channel, so the interleaved count is divided by the channels; the
    // signal is then exactly two packets long.
    const std::vector<int16_t> signal = AudioSignals::tone(440, format.rate, format.channels,
                                                           2 * samplesPerPacket(format, 20) / format.channels, 12000);
    encoder->feed(signal.data(), signal.size(), AudioUtils::Vad::vrNoDetector);
    std::vector<uint8_t> packet(4096);
    size_t samples = 0;
    // Each extract hands out one packet however much is cached, so a caller has to repeat it until
    // it returns 0.
    EXPECT_GT(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    EXPECT_GT(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);
  }
}

// Shifting 2 out of 5 samples leaves 3. Shifting 100 out of those 3 must stop at empty, since an
// unsigned count that went below zero would wrap to a huge value. The encoder is not started, so
// the cache has to work without that.
TEST(CodecSkeleton, ShiftCacheBeyondItsContentEmptiesIt) {
  PcmEncoder encoder;
  const std::vector<int16_t> samples = {1, 2, 3, 4, 5};
  encoder.feed(samples.data(), samples.size(), AudioUtils::Vad::vrNoDetector);
  encoder.shiftCache(2);
  EXPECT_EQ(encoder.getCachedSampleCount(), 3u);
  encoder.shiftCache(100);
  EXPECT_EQ(encoder.getCachedSampleCount(), 0u);
}

TEST(CodecSkeleton, AnEncoderThatCanNeverYieldCachesNothing) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IEncoder>()> make;
    uint16_t framing;
  };
  const std::vector<Case> cases = {
      {"pcm framing 0", [] { return std::make_unique<PcmEncoder>(); }, 0},
      {"ulaw framing 0", [] { return std::make_unique<G711Encoder>(G711Base::ulaw); }, 0},
      {"pcm framing 5", [] { return std::make_unique<PcmEncoder>(); }, 5},
  };
  // 1600 samples are 50 ms of 16 kHz stereo. Over the 100 rounds below, an encoder that cached
  // them would hold 160000 samples that no extract could ever remove.
  const std::vector<int16_t> block(1600, 100);
  std::vector<uint8_t> packet(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = inFormat(c.make(), Format{16000, 2});
    encoder->setFramingMs(c.framing);
    // The result of start is left unchecked, as these cases are about the cache, whether or not an
    // encoder accepts such a framing.
    encoder->start();
    size_t samples = 0;
    for (int i = 0; i < 100; ++i) {
      encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
      EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    }
    EXPECT_EQ(encoder->getCachedSampleCount(), 0u);
  }
  OpusCodecEncoder unset(8000);  // framing 0 until set
  unset.feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
  EXPECT_EQ(unset.getCachedSampleCount(), 0u);
}

TEST(CodecSkeleton, CacheStaysBoundedWhenNobodyExtracts) {
  for (const Codec& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    const Format format = directFormat(codec);
    auto encoder = startedEncoder(codec, format, 20);
    const std::vector<int16_t> block(samplesPerPacket(format, 50), 7);  // a 50-ms device buffer
    for (int i = 0; i < 200; ++i) {
      encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
    }
    // The cache may exceed the retained packets by the last block fed. At 16 kHz stereo a packet
    // is 640 samples and a block 1600, so the limit is kRetainedPackets x 640 + 1600, while 200
    // blocks would come to 320000.
    EXPECT_LE(encoder->getCachedSampleCount(),
              IEncoder::kRetainedPackets * samplesPerPacket(format, 20) + block.size());
    // What is kept is whole packets' worth of the newest audio.
    std::vector<uint8_t> packet(4096);
    size_t samples = 0;
    EXPECT_GT(encoder->extract(packet.data(), packet.size(), &samples), 0u);
  }
}

TEST(CodecSkeleton, NoPacketsBeforeStartOrAfterStop) {
  for (const Codec& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    const Format format = directFormat(codec);
    auto encoder = inFormat(codec.encoder(), format);
    encoder->setFramingMs(20);
    const std::vector<int16_t> block(samplesPerPacket(format, 20), 7);
    std::vector<uint8_t> packet(4096);
    size_t samples = 0;
    encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
    EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    // No new audio is fed between the refused extract and the next one, so the packet after start
    // must come from the block cached before it. The same holds after stop, where the block fed to
    // the stopped encoder gives the packet once it runs again.
    ASSERT_TRUE(encoder->start());
    EXPECT_GT(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    encoder->stop();
    encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
    EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);
    ASSERT_TRUE(encoder->start()) << "a fresh state after stop";
    EXPECT_GT(encoder->extract(packet.data(), packet.size(), &samples), 0u);

    auto decoder = inFormat(codec.decoder(), format);
    std::vector<int16_t> out(1000);
    EXPECT_EQ(decoder->decode(packet.data(), 10, out.data(), out.size()), 0) << "no decoding before start";
  }
}

// The caller's packet buffer is exactly the capacity given, so ASan reports
// any write past it.
TEST(CodecSkeleton, APacketLargerThanTheBufferIsDroppedWithOneErrorLine) {
  CapturingLogger log;
  // Declared after log, so it is destroyed first and the capturing logger outlives its use.
  ScopedLogger scoped(&log);
  struct Case {
    const char* name;
    const char* tag;
    std::function<std::unique_ptr<IEncoder>()> make;
    uint16_t framing;
    size_t capacity;
  };
  // The PCM packets need 80 x 64 = 5120 and 40 x 64 = 2560 bytes, each more than its buffer holds.
  // For G.711, 60 ms at 8 kHz and one byte per sample is about 480 bytes against 100.
  const std::vector<Case> cases = {
      // 16 kHz stereo is 64 bytes per ms: 80 ms does not fit the capture buffer.
      {"pcm 80 ms", "PcmEncoder", [] { return std::make_unique<PcmEncoder>(); }, 80, 4096},
      {"pcm 40 ms in bridging's buffer", "PcmEncoder", [] { return std::make_unique<PcmEncoder>(); }, 40, 2048},
      {"ulaw 60 ms in 100 bytes", "G711Encoder", [] { return std::make_unique<G711Encoder>(G711Base::ulaw); }, 60, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto encoder = inFormat(c.make(), Format{16000, 2});
    encoder->setFramingMs(c.framing);
    ASSERT_TRUE(encoder->start());
    const std::vector<int16_t> block(samplesPerPacket(Format{16000, 2}, c.framing), 9);
    std::vector<uint8_t> packet(c.capacity);
    size_t samples = 0;
    // A packet that does not fit must still leave the cache; if it stayed, every later extract
    // would meet the same packet and the encoder would be stuck. Three rounds show both this and
    // that the error line is not repeated.
    for (int i = 0; i < 3; ++i) {
      encoder->feed(block.data(), block.size(), AudioUtils::Vad::vrNoDetector);
      EXPECT_EQ(encoder->extract(packet.data(), packet.size(), &samples), 0u);
      EXPECT_EQ(samples, 0u);
      EXPECT_EQ(encoder->getCachedSampleCount(), 0u) << "the packet's samples are dropped";
    }
    EXPECT_EQ(log.count(ILogger::error, c.tag, "does not fit"), 1u) << "one line, not one per packet";
  }

  // Opus is told the room it has and stays within it.
  auto opus = inFormat(std::make_unique<OpusCodecEncoder>(24000), Format{16000, 2});
  opus->setFramingMs(20);
  ASSERT_TRUE(opus->start());
  // Noise compresses badly, which makes the encoder press against the limit. The seed is fixed, so
  // each run sees the same samples.
  std::mt19937 random(7);
  std::vector<int16_t> noise(640);
  for (int16_t& sample : noise) sample = static_cast<int16_t>(static_cast<int>(random() % 20000) - 10000);
  for (size_t capacity : {size_t{1}, size_t{3}, size_t{16}}) {
    std::vector<uint8_t> small(capacity);
    size_t samples = 0;
    opus->feed(noise.data(), noise.size(), AudioUtils::Vad::vrNoDetector);
    // The upper bound is all that is asked: returning 0 is acceptable when no packet fits in so
    // few bytes.
    EXPECT_LE(opus->extract(small.data(), small.size(), &samples), capacity);
  }
}

TEST(CodecSkeleton, OversizedOrGarbagePayloadsNeverWritePastTheCapacity) {
  std::mt19937 random(1234);
  // Longer than a 16-bit length can express, and odd, so codecs with two-byte samples or fixed
  // frame sizes also meet an incomplete tail.
  std::vector<uint8_t> garbage(80001);
  for (uint8_t& byte : garbage) byte = static_cast<uint8_t>(random());
  for (const Codec& codec : codecs()) {
    for (const Format& format : kPipelineFormats) {
      for (size_t capacity : {size_t{40000}, size_t{1000}, size_t{7}}) {
        SCOPED_TRACE(std::string(codec.name) + " " + describe(format) + " capacity " + std::to_string(capacity));
        auto decoder = inFormat(codec.decoder(), format);
        ASSERT_TRUE(decoder->start());
        std::vector<int16_t> out(capacity);  // exactly the capacity: ASan sees any overrun
        // The same decoder takes all three payloads in turn, so a payload that was refused or cut
        // short must not upset the handling of the next one.
        for (size_t length : {garbage.size(), size_t{65535}, size_t{1}}) {
          const int decoded = decoder->decode(garbage.data(), length, out.data(), out.size());
          // The result is signed and may be negative, so the capacity is cast to int; an unsigned
          // comparison would turn a negative result into a huge number.
          EXPECT_LE(decoded, static_cast<int>(capacity));
          if (std::string(codec.name) == "opus") {
            EXPECT_LE(decoded, 0);
            EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsRefused);
          }
        }
      }
    }
  }
}

TEST(CodecSkeleton, AConversionThatYieldsNothingReportsStatusTwo) {
  // The rate converter holds back its first input: one byte of G.711 gives
  // nothing at 16 kHz yet.
  auto decoder = inFormat(std::make_unique<G711Decoder>(G711Base::ulaw), Format{16000, 2});
  ASSERT_TRUE(decoder->start());
  // Confirms the premise of the test: without a rate converter there would be nothing to hold the
  // sample back.
  ASSERT_NE(decoder->getResampler(), nullptr);
  const uint8_t code = 0xFF;
  std::vector<int16_t> out(100);
  EXPECT_EQ(decoder->decode(&code, 1, out.data(), out.size()), 0);
  // The status tells this case from a refused payload, since the sample count alone is 0 or less
  // in both.
  EXPECT_EQ(decoder->getLastStatus(), IDecoder::dsConversionEmpty);
}

TEST(CodecSkeleton, PcmNeverConvertsAndRoundTripsExactly) {
  for (const Format& format : kPipelineFormats) {
    SCOPED_TRACE(describe(format));
    auto encoder = inFormat(std::make_unique<PcmEncoder>(), format);
    auto decoder = inFormat(std::make_unique<PcmDecoder>(), format);
    encoder->setFramingMs(20);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());
    EXPECT_EQ(encoder->getResampler(), nullptr);
    EXPECT_EQ(decoder->getResampler(), nullptr);
    const std::vector<int16_t> signal = AudioSignals::tone(1000, format.rate, format.channels, format.rate / 2, 12000);
    // Blocks of 50 ms against packets of 20 ms make packets straddle block borders, so samples
    // kept between feeds are tested too.
    const std::vector<int16_t> decoded =
        CodecHarness::roundTrip(*encoder, *decoder, signal, samplesPerPacket(format, 50));
    // Exact equality needs a signal that ends on a packet border: half a second is 25 packets of
    // 20 ms, so no remainder stays in the encoder's cache.
    EXPECT_EQ(decoded, signal);
  }
  // An odd trailing byte is not a sample.
  PcmDecoder decoder;
  decoder.start();
  std::vector<uint8_t> payload(641, 1);
  std::vector<int16_t> out(1000);
  // 641 bytes hold 320 two-byte samples and one byte over, which is ignored.
  EXPECT_EQ(decoder.decode(payload.data(), payload.size(), out.data(), out.size()), 320);
}

// Through every pipeline format a 1-kHz tone comes back with its energy at
// 1 kHz, once the converters and the codec have settled.
TEST(CodecSkeleton, AToneSurvivesTheRoundTripInEveryPipelineFormat) {
  for (const Codec& codec : codecs()) {
    for (const Format& format : kPipelineFormats) {
      SCOPED_TRACE(std::string(codec.name) + " " + describe(format));
      auto encoder = startedEncoder(codec, format, 20);
      auto decoder = inFormat(codec.decoder(), format);
      ASSERT_TRUE(decoder->start());
      const std::vector<int16_t> signal = AudioSignals::tone(1000, format.rate, format.channels, format.rate, 12000);
      const std::vector<int16_t> decoded =
          CodecHarness::roundTrip(*encoder, *decoder, signal, samplesPerPacket(format, 50));
      // Converts the interleaved count to frames per channel, the unit of the two lengths below.
      const size_t frames = decoded.size() / format.channels;
      ASSERT_GT(frames, static_cast<size_t>(format.rate / 2)) << "most of a second comes back";
      const size_t settled = static_cast<size_t>(format.rate / 5);  // 200 ms
      // Skipping 200 ms and measuring 250 ms reads up to 450 ms, inside the half second asserted
      // above. At 16 kHz that is 3200 + 4000 = 7200 frames out of more than 8000. Raising either
      // length means raising that assertion as well.
      const size_t measured = static_cast<size_t>(format.rate / 4);
      // Channels are measured one by one, so a channel lost or left silent in the conversion
      // cannot hide behind the other. The start offset counts interleaved samples, hence the
      // factor of format.channels.
      for (int channel = 0; channel < format.channels; ++channel) {
        EXPECT_GT(CodecHarness::toneShare(decoded.data() + settled * format.channels, measured, format.channels,
                                          channel, format.rate, 1000),
                  0.9)
            << "channel " << channel;
      }
    }
  }
}

TEST(CodecSkeleton, CreationAndDestructionAreLogged) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  struct Case {
    const char* tag;
    std::function<void()> makeAndDestroy;
    const char* created;
    const char* destroyed;
  };
  // The PCM and G.711 rows never call start, so their created line must come from construction;
  // the other rows start the codec first. Unnamed objects are destroyed at the end of their
  // statement, named ones at the end of the lambda, so both lines are logged before makeAndDestroy
  // returns. The G.711 type 7 is no named value and is expected to be treated as alaw.
  const std::vector<Case> cases = {
      {"PcmEncoder", [] { PcmEncoder e; }, "created pcm encoder", "destroyed encoder"},
      {"PcmDecoder", [] { PcmDecoder d; }, "created pcm decoder", "destroyed decoder"},
      {"G711Encoder", [] { G711Encoder e(G711Base::ulaw); }, "created ulaw encoder", "destroyed encoder"},
      {"G711Encoder", [] { G711Encoder e(G711Base::alaw); }, "created alaw encoder", "destroyed encoder"},
      {"G711Decoder", [] { G711Decoder d(G711Base::ulaw); }, "created ulaw decoder", "destroyed decoder"},
      {"G711Decoder", [] { G711Decoder d(static_cast<G711Base::Type>(7)); }, "created alaw decoder",
       "destroyed decoder"},
      {"OpusCodecEncoder",
       [] {
         OpusCodecEncoder e(8000);
         e.setFramingMs(60);
         e.start();
       },
       "created encoder", "destroyed encoder"},
      {"OpusCodecDecoder",
       [] {
         OpusCodecDecoder d;
         d.start();
         d.stop();
       },
       "created decoder", "destroyed decoder"},
      {"SpeexNbEncoder", [] { SpeexNbEncoder(false, false, 8000).start(); }, "created encoder sr=8000", "destroyed encoder"},
      {"SpeexNbDecoder", [] { SpeexNbDecoder().start(); }, "created decoder", "destroyed decoder"},
      {"AmrNbEncoder", [] { AmrNbEncoder(true, AmrNbEncoder::r4750).start(); }, "created encoder", "destroyed encoder"},
      {"AmrNbDecoder", [] { AmrNbDecoder().start(); }, "created decoder", "destroyed decoder"},
      {"GsmEncoder", [] { GsmEncoder().start(); }, "created encoder", "destroyed encoder"},
      {"GsmDecoder", [] { GsmDecoder().start(); }, "created decoder", "destroyed decoder"},
      {"G729Encoder", [] { G729Encoder().start(); }, "created encoder", "destroyed encoder"},
      {"G729Decoder", [] { G729Decoder().start(); }, "created decoder", "destroyed decoder"},
      {"Codec2Encoder", [] { Codec2Encoder(1200).start(); }, "created encoder r=1200, ns=320, nb=48, sbptx=4",
       "destroyed encoder"},
      {"Codec2Decoder", [] { Codec2Decoder(1200).start(); }, "created decoder", "destroyed decoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.created);
    // Rows share tags and the destroyed text, as the two G711Encoder rows do, so lines left from
    // an earlier row would spoil the exact counts.
    log.clear();
    c.makeAndDestroy();
    EXPECT_EQ(log.count(ILogger::debug, c.tag, c.created), 1u);
    EXPECT_EQ(log.count(ILogger::debug, c.tag, c.destroyed), 1u);
  }
}

}  // namespace
