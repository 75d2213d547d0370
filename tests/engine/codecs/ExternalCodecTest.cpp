// The external codec wrappers over the test codec module: what reaches the
// module and in which order, what a module that misbehaves can and cannot
// do to the pipeline, and a tone through the pair the payload manager makes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/codecs/ExternalCodec.h"
#include "engine/core/Engine.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "engine/codecs/LoadableModule.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/CodecHarness.h"
#include "support/CodecModuleControl.h"
#include "support/FakeAudioEngine.h"

namespace {

// The module logs a create call with its argument text. The tests compare whole logs as strings,
// so these two constants start or make up the expected text and must match the module's wording
// exactly.
const std::string kEncoderKind = "create({\"type\":\"encoder\"});";
const std::string kDecoderKind = "create({\"type\":\"decoder\"});";

class ExternalCodecTest : public ::testing::Test {
 protected:
  // The policy is 16000 Hz mono because that is the format the test codec declares. With any other
  // values each wrapper would log a format warning, which one test below does on purpose.
  ExternalCodecTest() {
    engine.audioPolicy.internalRate = 16000;
    engine.audioPolicy.internalChannels = 1;
    manager.updateMap(Engine::builtInRtpMap());
  }

  // Loads a variant the way the engine does and enters it in the map.
  void load(const char* variant) {
    // The order matters: the table exists only after load, the descriptor comes out of the table,
    // and registration takes the filled descriptor. A failed ASSERT leaves only this helper, so
    // the calling test goes on, possibly with a null control.
    module.settings.name = "testCodec";
    module.settings.file = CodecModuleControl::path(variant);
    ASSERT_TRUE(module.load());
    ASSERT_EQ(module.table().initialize("null"), 0);
    ASSERT_TRUE(module.codecDescriptor.deserialize(module.table().getDescriptor()));
    ASSERT_TRUE(manager.registerExternalCodec(&module));
    control = std::make_unique<CodecModuleControl::Module>(module.settings.file);
    ASSERT_TRUE(control->isOpen());
    // Clearing comes last, so that the logs compared in the tests begin with the first create and
    // hold nothing of the set-up.
    control->clear();
  }

  // Sets the framing before the caller's start, since start is the moment at which the module is
  // told of it. A null encoder is passed on for the test to assert on.
  std::unique_ptr<IEncoder> encoder(uint16_t framingMs) {
    std::unique_ptr<IEncoder> made = manager.getEncoderByName("testCodec", false);
    if (made) {
      made->setFramingMs(framingMs);
    }
    return made;
  }

  // Members are destroyed in reverse order, so the capturing logger stays installed until the
  // module and the manager are gone. The wrappers are locals of the tests and go earlier still.
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  FakeAudioEngine engine;
  RtpPayloadManager manager{&engine};
  LoadableModule module;
  std::unique_ptr<CodecModuleControl::Module> control;
};

TEST_F(ExternalCodecTest, ACreateWithoutHandleGivesWrappersThatYieldNothingAndNeverCallTheModule) {
  load("nohandle");
  std::unique_ptr<IEncoder> enc = encoder(20);
  std::unique_ptr<IDecoder> dec = manager.getDecoderByName("testCodec");
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  EXPECT_FALSE(enc->start());
  EXPECT_FALSE(dec->start());

  const std::vector<int16_t> block = AudioSignals::tone(400, 16000, 1, 320, 8000);
  enc->feed(block.data(), block.size(), AudioUtils::Vad::vrVoice);
  uint8_t packet[4096];
  // The 99 is there to be overwritten: a 0 afterwards proves that extract wrote the count even
  // though it gave no packet.
  size_t samples = 99;
  EXPECT_EQ(enc->extract(packet, sizeof(packet), &samples), 0u);
  EXPECT_EQ(samples, 0u);
  int16_t out[640];
  EXPECT_EQ(dec->decode(packet, 640, out, 640), 0);
  // A decoder without an instance plays nothing but still reports dsDecoded, so a caller cannot
  // tell this case from the status.
  EXPECT_EQ(dec->getLastStatus(), IDecoder::dsDecoded);
  enc->reset();
  dec->reset();
  enc->stop();
  dec->stop();
  enc.reset();
  dec.reset();

  EXPECT_EQ(control->log(), kEncoderKind + kDecoderKind) << "nothing but the two creates";
  EXPECT_EQ(control->nullHandleCalls(), 0);
  EXPECT_FALSE(log.contains(ILogger::debug, "created encoder"));
  // Wrappers are counted whether or not they got an instance, so the count must return to 0 here
  // too.
  EXPECT_EQ(module.wrapperCount(), 0);
}

TEST_F(ExternalCodecTest, TheModuleLearnsTheFramingBeforeItsStartAndOnlyThen) {
  load("ok");
  std::unique_ptr<IEncoder> enc = encoder(60);
  ASSERT_TRUE(enc->start());
  EXPECT_EQ(control->log(), kEncoderKind + "framing(60);start;");
  EXPECT_TRUE(log.contains(ILogger::debug, ExternalEncoder::kLogTag, "created encoder 'testCodec'"));
  EXPECT_EQ(enc->getRtpTsMultiplier(), 16) << "the descriptor's";
  EXPECT_EQ(enc->getSmoothingTxMs(), 0.0);
  EXPECT_EQ(enc->getRtpPayloadType(), 101);
  EXPECT_EQ(enc->getImplementationSamplingRate(), 16000);
  EXPECT_EQ(enc->getImplementationChannels(), 1);

  // The wrapper takes the new value at once and returns it from getFramingMs, but the running
  // instance is not told. The 20 waits for the next start, which the end of this test checks.
  enc->setFramingMs(20);
  EXPECT_EQ(enc->getFramingMs(), 20);
  EXPECT_EQ(control->log().find("framing(20)"), std::string::npos) << "a started instance keeps its framing";

  // Feed and extract go to the module, which frames by the 60 ms it was given.
  const std::vector<int16_t> block = AudioSignals::tone(400, 16000, 1, 960, 8000);
  enc->feed(block.data(), block.size(), AudioUtils::Vad::vrVoice);
  uint8_t packet[4096];
  size_t samples = 0;
  // 60 ms at 16000 Hz are 960 samples, and at 2 bytes each 1920 bytes. Had the 20 reached the
  // module, the packet would hold 640 bytes.
  EXPECT_EQ(enc->extract(packet, sizeof(packet), &samples), 1920u);
  EXPECT_EQ(samples, 960u);
  EXPECT_EQ(enc->extract(packet, sizeof(packet), &samples), 0u);

  enc->reset();
  enc->stop();
  EXPECT_TRUE(log.contains(ILogger::debug, ExternalEncoder::kLogTag, "destroyed encoder 'testCodec'"));
  EXPECT_EQ(enc->extract(packet, sizeof(packet), &samples), 0u);
  enc->feed(block.data(), block.size(), AudioUtils::Vad::vrVoice);
  // Extract ran twice before the stop but the log shows one packet, because an extract that finds
  // too few samples leaves no entry. The feed and the extract after the stop leave none either.
  EXPECT_EQ(control->log(), kEncoderKind + "framing(60);start;feed(960);packet(960);reset;destroy;")
      << "nothing reaches the module once its instance is gone";

  control->clear();
  ASSERT_TRUE(enc->start());
  EXPECT_EQ(control->log(), kEncoderKind + "framing(20);start;") << "a new instance learns the framing of now";
  // This resets the unique_ptr and so deletes the wrapper, unlike enc->reset() above, which only
  // resets the codec. The instance is still running, so the destructor has to destroy it.
  enc.reset();
  EXPECT_EQ(control->log(), kEncoderKind + "framing(20);start;destroy;") << "destruction destroys the instance";
  EXPECT_EQ(control->nullHandleCalls(), 0);
}

TEST_F(ExternalCodecTest, RtpTsMultiplierOutsideSixteenBitsFallsBackToEight) {
  // The usable range is 1 to 65535. A plain cast to 16 bits would turn 65536 into 0 and -1 into
  // 65535, so values outside the range must be caught before the narrowing.
  for (const auto& [declared, used] : {std::pair<int32_t, uint16_t>{16, 16}, {1, 1}, {65535, 65535}, {-1, 8},
                                       {0, 8}, {65536, 8}}) {
    EXPECT_EQ(ExternalEncoder::rtpTsMultiplierOf(declared), used) << declared;
  }
}

TEST_F(ExternalCodecTest, OversizedModuleResultsYieldNothingWithTheirLine) {
  load("ok");
  std::unique_ptr<IEncoder> enc = encoder(20);
  std::unique_ptr<IDecoder> dec = manager.getDecoderByName("testCodec");
  ASSERT_TRUE(enc->start());
  ASSERT_TRUE(dec->start());
  const std::vector<int16_t> block = AudioSignals::tone(400, 16000, 1, 320, 8000);
  std::vector<uint8_t> packet(4096);
  size_t samples = 0;

  // A packet larger than the module may write, into either kind of buffer.
  control->misbehave(4097, 0);
  // The limit of 4096 is the same for both capacities. The error line is counted after both rounds
  // and must still be there just once.
  for (const size_t capacity : {size_t{4096}, size_t{2048}}) {
    SCOPED_TRACE(capacity);
    enc->feed(block.data(), block.size(), AudioUtils::Vad::vrVoice);
    EXPECT_EQ(enc->extract(packet.data(), capacity, &samples), 0u);
    EXPECT_EQ(samples, 0u);
  }
  EXPECT_EQ(log.count(ILogger::error, ExternalEncoder::kLogTag, "gave a packet of 4097 bytes, more than 4096"), 1u)
      << "once per wrapper";

  // A well-formed packet that the caller's buffer cannot take is dropped;
  // one that it can take arrives whole through the wrapper's own buffer.
  control->misbehave(0, 0);
  // Drops what the two failed rounds may have left behind, so that the next packets are made of
  // the blocks fed from here on.
  enc->reset();
  enc->feed(block.data(), block.size(), AudioUtils::Vad::vrVoice);
  // A 20 ms packet is 320 samples or 640 bytes, so 639 is the largest capacity that fails and 640
  // the smallest that works.
  EXPECT_EQ(enc->extract(packet.data(), 639, &samples), 0u);
  EXPECT_TRUE(log.contains(ILogger::error, ExternalEncoder::kLogTag, "a packet of 640 bytes does not fit the 639"));
  enc->feed(block.data(), block.size(), AudioUtils::Vad::vrVoice);
  ASSERT_EQ(enc->extract(packet.data(), 640, &samples), 640u);
  EXPECT_EQ(samples, 320u);
  EXPECT_EQ(0, std::memcmp(packet.data(), block.data(), 640));

  // A decode count below 0 or above the capacity plays nothing.
  std::vector<int16_t> out(320);
  // The payload is a good one throughout, so only the count the module returns can be at fault.
  // 321 is one sample more than the buffer holds.
  for (const int count : {-1, 321, 100000}) {
    SCOPED_TRACE(count);
    control->misbehave(0, count);
    EXPECT_EQ(dec->decode(packet.data(), 640, out.data(), out.size()), 0);
  }
  EXPECT_EQ(log.count(ILogger::error, ExternalDecoder::kLogTag, "decoded -1 samples into a capacity of 320"), 1u);
  control->misbehave(0, 320);
  EXPECT_EQ(dec->decode(packet.data(), 640, out.data(), out.size()), 320) << "the capacity itself is fine";
}

TEST_F(ExternalCodecTest, AToneRoundTripsThroughTheFactorysPair) {
  load("ok");
  const uint32_t key = manager.keyOfName("testCodec");
  // The name and the payload type must lead to the same key, because the encoder is then made by
  // key and the decoder by payload type.
  EXPECT_EQ(key, RtpPayloadManager::kNoCodecIdBit + 40) << "after the 39 built-in rows";
  EXPECT_EQ(manager.keyOfPayloadType(101), key);
  std::unique_ptr<IEncoder> enc = manager.getEncoderByKey(key, false);
  std::unique_ptr<IDecoder> dec = manager.getDecoderByPayloadType(101);
  ASSERT_NE(dynamic_cast<ExternalEncoder*>(enc.get()), nullptr);
  ASSERT_NE(dynamic_cast<ExternalDecoder*>(dec.get()), nullptr);
  EXPECT_EQ(module.wrapperCount(), 2);
  EXPECT_EQ(dec->getRtpPayloadType(), 101);
  // This encoder does not come from the fixture's helper, so its framing has to be set here, again
  // before start.
  enc->setFramingMs(20);
  ASSERT_TRUE(enc->start());
  ASSERT_TRUE(dec->start());
  EXPECT_TRUE(log.contains(ILogger::debug, ExternalDecoder::kLogTag, "created decoder 'testCodec'"));

  const std::vector<int16_t> signal = AudioSignals::tone(400, 16000, 1, 16000, 8000);
  // Blocks of 160 samples are 10 ms, so the encoder has to gather two of them for each packet. The
  // 16000 samples make exactly 50 packets, which is why the sizes can be equal with no tail lost.
  const std::vector<int16_t> decoded = CodecHarness::roundTrip(*enc, *dec, signal, 160);
  ASSERT_EQ(decoded.size(), signal.size());
  EXPECT_EQ(decoded, signal) << "the module carries PCM unchanged";
  EXPECT_GT(CodecHarness::toneShare(decoded.data(), decoded.size(), 1, 0, 16000, 400), 0.98);

  dec.reset();
  EXPECT_TRUE(log.contains(ILogger::debug, ExternalDecoder::kLogTag, "destroyed decoder 'testCodec'"));
  enc.reset();
  EXPECT_EQ(module.wrapperCount(), 0);
  EXPECT_EQ(control->nullHandleCalls(), 0);
}

TEST_F(ExternalCodecTest, AModuleOfAnotherFormatIsWarnedOfAndGetsThePipelinesSamples) {
  // The policy changes after the fixture has built the manager, and the warning below shows that
  // the wrappers still pick up the new values.
  engine.audioPolicy.internalRate = 8000;
  engine.audioPolicy.internalChannels = 2;
  load("ok");
  std::unique_ptr<IEncoder> enc = encoder(20);
  std::unique_ptr<IDecoder> dec = manager.getDecoderByName("testCodec");
  ASSERT_TRUE(enc->start());
  ASSERT_TRUE(dec->start());
  // A mismatch brings a warning but no resampler, so the module gets the samples as they are.
  EXPECT_EQ(enc->getResampler(), nullptr);
  EXPECT_EQ(dec->getResampler(), nullptr);
  EXPECT_EQ(log.count(ILogger::warning, ExternalEncoder::kLogTag,
                      "module 'testCodec' declares 16000 Hz with 1 channel(s) but is given the pipeline's 8000 Hz with 2"),
            1u);
  EXPECT_EQ(log.count(ILogger::warning, ExternalDecoder::kLogTag, "declares 16000 Hz"), 1u);

  // 320 interleaved pipeline samples are one 20-ms packet to the module.
  const std::vector<int16_t> block = AudioSignals::tone(400, 8000, 2, 160, 8000);
  enc->feed(block.data(), block.size(), AudioUtils::Vad::vrVoice);
  uint8_t packet[4096];
  size_t samples = 0;
  // 8000 Hz with 2 channels gives 16000 samples a second, as many as the module's 16000 Hz mono.
  // That is why 320 samples still make one packet of 640 bytes here.
  ASSERT_EQ(enc->extract(packet, sizeof(packet), &samples), 640u);
  std::vector<int16_t> out(320);
  ASSERT_EQ(dec->decode(packet, 640, out.data(), out.size()), 320);
  EXPECT_EQ(out, block) << "unchanged both ways";
}

}  // namespace
