// The payload map: keys, names, codec identifiers and payload types both
// ways over the built-in table and over policy maps, external codec modules
// taking over and adding entries and giving them back, and the codec factory
// making a working pair for every built-in codec.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/codecs/AmrNbCodec.h"
#include "engine/codecs/Codec2Codec.h"
#include "engine/codecs/ExternalCodec.h"
#include "engine/codecs/G711Codec.h"
#include "engine/codecs/G729Codec.h"
#include "engine/codecs/GsmCodec.h"
#include "engine/codecs/OpusCodec.h"
#include "engine/codecs/PcmCodec.h"
#include "engine/codecs/SpeexCodec.h"
#include "engine/core/Engine.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "engine/codecs/LoadableModule.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/CodecHarness.h"
#include "support/FakeAudioEngine.h"

namespace {

using ConfigurationObjects::RtpMapEntry;
using TxCodec_t = RtpPayloadManager::TxCodec_t;

// Lets the tests pass identifiers that no row has, such as -1 and 99, where the manager expects
// its own codec type.
TxCodec_t codec(int id) { return static_cast<TxCodec_t>(id); }

RtpMapEntry row(const char* name, int id, int payloadType) {
  RtpMapEntry entry;
  entry.name = name;
  entry.halvexType = id;
  entry.rtpPayloadType = payloadType;
  return entry;
}

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A module as the engine leaves it after loading: named, described, never
// opened.
std::unique_ptr<LoadableModule> module(const char* name, int payloadType) {
  // The 16000 Hz and 2 channels are values that registration accepts; the test of refused
  // descriptors overwrites them case by case. The manager is given the raw pointer, so the test
  // keeps ownership.
  auto m = std::make_unique<LoadableModule>();
  m->settings.name = name;
  m->codecDescriptor.rtpPayloadType = payloadType;
  m->codecDescriptor.samplingRate = 16000;
  m->codecDescriptor.channels = 2;
  return m;
}

// Members are built in the order they are declared and destroyed in reverse. The log therefore
// exists before the logger that points to it, and the engine before the manager that holds its
// address.
class RtpPayloadManagerTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so builtIn is already filled although it is declared
  // further down.
  RtpPayloadManagerTest() { manager.updateMap(builtIn); }

  const std::vector<RtpMapEntry> builtIn = Engine::builtInRtpMap();
  CapturingLogger log;
  ScopedLogger scopedLogger{&log};
  FakeAudioEngine engine;
  RtpPayloadManager manager{&engine};
};

TEST_F(RtpPayloadManagerTest, EveryBuiltInRowMapsBothWays) {
  ASSERT_EQ(builtIn.size(), 39u);
  // Several rows share a payload type. Writing them in row order lets later rows overwrite earlier
  // ones, which leaves the key expected to own the type.
  std::map<int, uint32_t> lastKeyOfPayloadType;
  for (size_t i = 0; i < builtIn.size(); ++i) {
    lastKeyOfPayloadType[builtIn[i].rtpPayloadType] = static_cast<uint32_t>(i + 1);
  }
  for (size_t i = 0; i < builtIn.size(); ++i) {
    const RtpMapEntry& r = builtIn[i];
    // Keys are row positions counted from 1, because 0 is the answer for "not found".
    const uint32_t key = static_cast<uint32_t>(i + 1);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(manager.keyOfCoderCode(codec(r.halvexType)), key);
    EXPECT_EQ(manager.keyOfName(r.name.c_str()), key);
    EXPECT_EQ(manager.keyOfName(upper(r.name).c_str()), key) << "names match without regard to case";
    // With an empty name the identifier alone has to lead to the key.
    EXPECT_EQ(manager.determineKey(codec(r.halvexType), ""), key);
    EXPECT_EQ(manager.payloadTypeOfCoderCode(codec(r.halvexType)), r.rtpPayloadType);
    EXPECT_EQ(manager.keyOfPayloadType(static_cast<uint16_t>(r.rtpPayloadType)), lastKeyOfPayloadType[r.rtpPayloadType])
        << "the last row of a payload type owns it";
    EXPECT_TRUE(manager.isSupportedPayloadType(static_cast<uint16_t>(r.rtpPayloadType)));
    EXPECT_TRUE(manager.isSupportedEncoder(codec(r.halvexType)));
    const RtpPayloadManager::Entry_t* entry = manager.findEntry(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->builtIn);
    EXPECT_EQ(entry->module, nullptr);
    auto encoder = manager.getEncoderByKey(key, false);
    auto decoder = manager.getDecoderByKey(key);
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    // Both codecs report the payload type of the row they were asked for by key, including rows
    // that do not own that type in the reverse lookup.
    EXPECT_EQ(encoder->getRtpPayloadType(), r.rtpPayloadType);
    EXPECT_EQ(decoder->getRtpPayloadType(), r.rtpPayloadType);
  }
  // Fixed numbers beside the computed map: they catch a reordering of the table, which the loop
  // above would follow without complaint.
  EXPECT_EQ(manager.keyOfPayloadType(122), 13u) << "ctAmrNb12200";
  EXPECT_EQ(manager.keyOfPayloadType(118), 23u) << "ctOpus24000";
  EXPECT_EQ(manager.keyOfPayloadType(97), 31u) << "ctSpxNb24600";
}

TEST_F(RtpPayloadManagerTest, TheFactoryMakesEachFamilyWithItsSettings) {
  // Identifier 20 sits in row 14: identifiers and keys are separate numberings and must not be
  // swapped.
  EXPECT_EQ(manager.determineKey(codec(20), ""), 14u);
  auto opus = manager.getEncoderByKey(14, false);
  auto* opusEncoder = dynamic_cast<OpusCodecEncoder*>(opus.get());
  ASSERT_NE(opusEncoder, nullptr);
  EXPECT_EQ(opusEncoder->getBitRate(), 6000);
  EXPECT_EQ(opusEncoder->getRtpPayloadType(), 118);

  const char* amrNames[] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
                            "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};
  // The names are listed in mode order, so the index is also the expected mode, from 0 for 4750 to
  // 7 for 12200.
  for (int mode = 0; mode < 8; ++mode) {
    auto encoder = manager.getEncoderByName(amrNames[mode], true);
    auto* amr = dynamic_cast<AmrNbEncoder*>(encoder.get());
    ASSERT_NE(amr, nullptr) << amrNames[mode];
    EXPECT_EQ(amr->getMode(), mode);
  }

  // The DTX choice reaches Speex (and AMR-NB); variable bit rate stays off.
  auto speex = manager.getEncoderByName("ctSpxNb11000", true);
  ASSERT_NE(dynamic_cast<SpeexNbEncoder*>(speex.get()), nullptr);
  // The settings are seen through the line logged on start, so the encoder has to be started
  // before the log is searched.
  ASSERT_TRUE(speex->start());
  EXPECT_TRUE(log.contains(ILogger::debug, "SpeexNbEncoder", "br=11000, vbr=0, dtx=1"));

  // The family prefix is "ctC2", so this name splits into Codec2 and 1300, not into 21300; the
  // logged rate confirms the split.
  auto codec2 = manager.getEncoderByName("ctC21300", false);
  ASSERT_NE(dynamic_cast<Codec2Encoder*>(codec2.get()), nullptr);
  ASSERT_TRUE(codec2->start());
  EXPECT_TRUE(log.contains(ILogger::debug, "Codec2Encoder", "created encoder r=1300"));

  // Lambdas without captures convert to plain function pointers, so the table can hold one type
  // test per family.
  struct Decoder_t {
    const char* name;
    bool (*is)(IDecoder*);
  };
  const Decoder_t decoders[] = {
      {"ctPcm", [](IDecoder* d) { return dynamic_cast<PcmDecoder*>(d) != nullptr; }},
      {"ctG711ulaw", [](IDecoder* d) { return dynamic_cast<G711Decoder*>(d) != nullptr; }},
      {"ctGsm610", [](IDecoder* d) { return dynamic_cast<GsmDecoder*>(d) != nullptr; }},
      {"ctAmrNb5900", [](IDecoder* d) { return dynamic_cast<AmrNbDecoder*>(d) != nullptr; }},
      {"ctOpus16000", [](IDecoder* d) { return dynamic_cast<OpusCodecDecoder*>(d) != nullptr; }},
      {"ctSpxNb2150", [](IDecoder* d) { return dynamic_cast<SpeexNbDecoder*>(d) != nullptr; }},
      {"ctG729a", [](IDecoder* d) { return dynamic_cast<G729Decoder*>(d) != nullptr; }},
      {"ctC2700", [](IDecoder* d) { return dynamic_cast<Codec2Decoder*>(d) != nullptr; }},
  };
  for (const Decoder_t& d : decoders) {
    auto decoder = manager.getDecoderByName(d.name);
    // A missing decoder also fails here without a crash, since dynamic_cast of a null pointer
    // gives null.
    EXPECT_TRUE(d.is(decoder.get())) << d.name;
  }

  // Every codec gets the pipeline format.
  engine.audioPolicy.internalRate = 8000;
  engine.audioPolicy.internalChannels = 1;
  auto narrow = manager.getDecoderByName("ctGsm610");
  EXPECT_EQ(narrow->getPipelineSamplingRate(), 8000);
  EXPECT_EQ(narrow->getPipelineChannels(), 1);
  // The codec's own rate and channels are reported separately from the pipeline's; here both
  // happen to be 8000 Hz mono.
  EXPECT_EQ(narrow->getSamplingRate(), 8000);
  EXPECT_EQ(narrow->getChannels(), 1);
}

TEST_F(RtpPayloadManagerTest, LookupsThatFindNothingAnswerNone) {
  // The identifier is tried first and the name serves as the fallback, matched without regard to
  // case. With neither usable the key is 0.
  EXPECT_EQ(manager.determineKey(codec(-1), "CTOPUS8000"), 15u);
  EXPECT_EQ(manager.determineKey(codec(99), "ctPcm"), 5u) << "an identifier without an entry falls back to the name";
  EXPECT_EQ(manager.determineKey(codec(-1), nullptr), 0u);
  EXPECT_EQ(manager.determineKey(codec(99), "nothing"), 0u);

  auto amr = manager.getDecoderByPayloadType(122);
  ASSERT_NE(dynamic_cast<AmrNbDecoder*>(amr.get()), nullptr);
  EXPECT_EQ(amr->getRtpPayloadType(), 122);
  EXPECT_EQ(manager.getDecoderByPayloadType(100), nullptr);
  EXPECT_FALSE(manager.isSupportedPayloadType(100));
  EXPECT_EQ(manager.keyOfPayloadType(100), 0u);
  EXPECT_EQ(manager.getDecoderByKey(0), nullptr);
  // The built-in table has 39 rows, so 40 is the first key past its end.
  EXPECT_EQ(manager.getDecoderByKey(40), nullptr);
  EXPECT_EQ(manager.getEncoderByKey(0, false), nullptr);
  EXPECT_EQ(manager.getEncoderByCoderCode(codec(99), false), nullptr);
  EXPECT_EQ(manager.getDecoderByName(nullptr), nullptr);
  EXPECT_EQ(manager.keyOfCoderCode(codec(99)), 0u);
  EXPECT_EQ(manager.payloadTypeOfCoderCode(codec(99)), 0u);

  EXPECT_FALSE(manager.isSupportedEncoder(codec(99)));
  EXPECT_TRUE(log.contains(ILogger::debug, "RtpPayloadManager",
                           "isSupportedEncoder could not find a keyed entry for encoder 99"));
}

TEST_F(RtpPayloadManagerTest, APolicyMapReplacesTheBuiltInOne) {
  // The rows get the running numbers 1 to 6. The fourth has no codec identifier, yet it uses up
  // number 4, so ctPcm is still 5.
  manager.updateMap({row("ctOpus8000", 21, 111), row("ctAmrNb9999", 60, 122), row("ctMelpe2400", 70, 90),
                     row("vendorCodec", -1, 96), row("ctPcm", 5, 111), row("mystery", 71, 95)});
  EXPECT_EQ(manager.entries().size(), 6u);
  EXPECT_EQ(manager.keyOfName("ctG711ulaw"), 0u) << "nothing of the built-in map is left";
  EXPECT_EQ(manager.keyOfCoderCode(codec(21)), 1u) << "keys start again at 1";
  // Losing payload type 111 to a later row affects the lookup by payload type alone; from the
  // identifier, the row still gives its own 111.
  EXPECT_EQ(manager.payloadTypeOfCoderCode(codec(21)), 111);
  EXPECT_EQ(manager.keyOfPayloadType(111), 5u) << "the later row took payload type 111";

  // A rate the encoder has no mode for still decodes as its family.
  const uint32_t amr = manager.keyOfName("ctAmrNb9999");
  EXPECT_EQ(amr, 2u);
  EXPECT_NE(dynamic_cast<AmrNbDecoder*>(manager.getDecoderByKey(amr).get()), nullptr);
  EXPECT_EQ(manager.getEncoderByKey(amr, false), nullptr);

  // Having a row is not enough: MELPe is reported as unsupported although identifier 70 is in the
  // map.
  EXPECT_FALSE(manager.isSupportedEncoder(codec(70)));
  EXPECT_TRUE(log.contains(ILogger::debug, "RtpPayloadManager", "isSupportedEncoder failed for MELPe encoder 70"));
  EXPECT_TRUE(manager.isSupportedEncoder(codec(71))) << "a name the factory cannot build is still supported";
  EXPECT_EQ(manager.getEncoderByKey(manager.keyOfName("mystery"), false), nullptr);

  // Without a codec identifier: bit 16, not built in, and no codec without a
  // module.
  const uint32_t vendor = manager.keyOfName("VENDORCODEC");
  // Bit 16 marks an entry without a codec identifier, and the low bits keep the running number:
  // 0x10000 + 4 = 0x10004.
  EXPECT_EQ(vendor, 0x10000u + 4);
  EXPECT_FALSE(manager.findEntry(vendor)->builtIn);
  EXPECT_EQ(manager.keyOfPayloadType(96), vendor);
  EXPECT_EQ(manager.getDecoderByKey(vendor), nullptr);
  EXPECT_EQ(manager.getEncoderByKey(vendor, false), nullptr);

  // Emptied, the map keeps its count: the next key continues it.
  manager.clearMap();
  EXPECT_TRUE(manager.entries().empty());
  EXPECT_FALSE(manager.isSupportedPayloadType(96));
  auto m = module("late", 100);
  EXPECT_TRUE(manager.registerExternalCodec(m.get()));
  EXPECT_EQ(manager.keyOfName("late"), 0x10000u + 7);
}

TEST_F(RtpPayloadManagerTest, ModulesTakeOverOrAddEntriesAndGiveThemBack) {
  // The name matches row 15, so the module takes that entry over. Its own payload type of 77 is
  // set aside, and the entry keeps 118.
  auto opus = module("ctOpus8000", 77);
  auto vendor = module("acmeCodec", 96);
  ASSERT_TRUE(manager.registerExternalCodec(opus.get()));
  ASSERT_TRUE(manager.registerExternalCodec(vendor.get()));

  // Taken over: key, identifier, payload type and name stay.
  const RtpPayloadManager::Entry_t* taken = manager.findEntry(15);
  ASSERT_NE(taken, nullptr);
  EXPECT_FALSE(taken->builtIn);
  EXPECT_EQ(taken->module, opus.get());
  EXPECT_EQ(taken->rtpPayloadType, 118);
  EXPECT_EQ(manager.keyOfCoderCode(codec(21)), 15u);
  // Before the takeover the last Opus row, key 23, owned 118. The entry taken over now claims it,
  // so incoming packets of that type reach the module.
  EXPECT_EQ(manager.keyOfPayloadType(118), 15u);
  // The module's own codec, which cannot start here: the module was never opened.
  std::unique_ptr<IEncoder> external = manager.getEncoderByKey(15, false);
  ASSERT_NE(dynamic_cast<ExternalEncoder*>(external.get()), nullptr);
  EXPECT_EQ(external->getRtpPayloadType(), 118);
  EXPECT_FALSE(external->start());
  EXPECT_NE(dynamic_cast<ExternalDecoder*>(manager.getDecoderByPayloadType(118).get()), nullptr);
  // The encoder made from the module is let go before the module is unregistered below.
  external.reset();
  EXPECT_TRUE(manager.isSupportedEncoder(codec(21)));

  // Added: the running number continues after the 39 rows.
  const uint32_t added = manager.keyOfName("acmecodec");
  // Number 40 with bit 16 set gives 0x10028. The entry has no codec identifier, so codecId is -1.
  EXPECT_EQ(added, 0x10000u + 40);
  EXPECT_EQ(manager.findEntry(added)->module, vendor.get());
  EXPECT_EQ(manager.findEntry(added)->codecId, -1);
  EXPECT_EQ(manager.keyOfPayloadType(96), added);

  manager.unregisterExternalCodec(opus.get());
  // The entry is looked up again because unregistering may have replaced the one the old pointer
  // referred to.
  taken = manager.findEntry(15);
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(taken->builtIn);
  EXPECT_EQ(taken->module, nullptr);
  EXPECT_NE(dynamic_cast<OpusCodecEncoder*>(manager.getEncoderByKey(15, false).get()), nullptr);
  // Giving the entry back also returns 118 to the last row that names it, not to row 15.
  EXPECT_EQ(manager.keyOfPayloadType(118), 23u) << "as though the module had never come";
  EXPECT_EQ(manager.keyOfPayloadType(96), added) << "the other module keeps its entry";

  manager.unregisterExternalCodec(vendor.get());
  EXPECT_EQ(manager.findEntry(added), nullptr);
  EXPECT_EQ(manager.keyOfName("acmeCodec"), 0u);
  EXPECT_FALSE(manager.isSupportedPayloadType(96));
  EXPECT_EQ(manager.entries().size(), 39u);

  // The module has no entry left, so this second call must change nothing.
  manager.unregisterExternalCodec(vendor.get());  // twice is harmless
  EXPECT_FALSE(manager.registerExternalCodec(nullptr));
}

TEST_F(RtpPayloadManagerTest, AModuleWhoseDescriptorCannotServeIsRefused) {
  struct Case {
    int payloadType;
    int rate;
    int channels;
    bool accepted;
  };
  // Payload types 0 and 127 are the ends of the accepted range, with 128 and -1 just outside it.
  // Each refused case has a single bad value, so the refusal can be traced to it.
  for (const Case& c : {Case{0, 16000, 1, true}, Case{127, 8000, 2, true}, Case{128, 16000, 1, false},
                        Case{200, 16000, 1, false}, Case{-1, 16000, 1, false}, Case{96, -1, 1, false},
                        Case{96, 0, 1, false}, Case{96, 16000, -1, false}, Case{96, 16000, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.payloadType << " " << c.rate << " " << c.channels);
    auto m = module("acmeCodec", c.payloadType);
    m->codecDescriptor.samplingRate = c.rate;
    m->codecDescriptor.channels = c.channels;
    // Cleared for each case, or the refusal logged for an earlier one would still be found.
    log.clear();
    EXPECT_EQ(manager.registerExternalCodec(m.get()), c.accepted);
    EXPECT_EQ(manager.keyOfName("acmeCodec") != 0, c.accepted);
    // Compares just the start of the message, because the wording after "its" is left open. An
    // accepted module must not log it.
    EXPECT_EQ(log.contains(ILogger::error, "RtpPayloadManager", "module 'acmeCodec' refused: its"), !c.accepted);
    // Also called for refused modules, where it has nothing to remove; either way the next case
    // starts from the 39 built-in rows.
    manager.unregisterExternalCodec(m.get());
  }
  EXPECT_EQ(manager.entries().size(), 39u);
}

TEST_F(RtpPayloadManagerTest, AnEntryServedByTwoModulesStaysWhileEitherIsLoaded) {
  auto first = module("acmeCodec", 96);
  // The name differs in case alone, so it finds the same entry. Its payload type of 98 does not
  // replace the 96 the entry was created with.
  auto second = module("ACMECODEC", 98);
  manager.registerExternalCodec(first.get());
  manager.registerExternalCodec(second.get());
  const uint32_t key = manager.keyOfName("acmeCodec");
  EXPECT_EQ(manager.findEntry(key)->module, second.get()) << "the second took over the first's entry";
  EXPECT_EQ(manager.keyOfPayloadType(96), key) << "with the payload type the entry was given";

  // The first module no longer serves the entry, so removing it must leave the second in place.
  manager.unregisterExternalCodec(first.get());
  ASSERT_NE(manager.findEntry(key), nullptr);
  EXPECT_EQ(manager.findEntry(key)->module, second.get());
  // This entry was added by a module and has no built-in row behind it, so it disappears along
  // with its payload type.
  manager.unregisterExternalCodec(second.get());
  EXPECT_EQ(manager.findEntry(key), nullptr);
  EXPECT_FALSE(manager.isSupportedPayloadType(96));
}

// A tone through the factory's pair, the way the capture pipeline and
// the inbound processor drive them, for every row of the built-in map.
TEST_F(RtpPayloadManagerTest, EveryBuiltInPairRoundTripsATone) {
  // Well inside the band of every vocoder: the low Speex modes lose tones
  // some way above it.
  const double kToneHz = 400;
  for (const RtpMapEntry& r : builtIn) {
    SCOPED_TRACE(r.name);
    // Codec2 encodes only in an 8000-Hz mono pipeline.
    const bool codec2 = strncasecmp(r.name.c_str(), "ctC2", 4) == 0;
    // Set before the codecs are made, because they take the pipeline format at creation.
    engine.audioPolicy.internalRate = codec2 ? 8000 : 16000;
    engine.audioPolicy.internalChannels = codec2 ? 1 : 2;
    const int rate = engine.audioPolicy.internalRate;
    const int channels = engine.audioPolicy.internalChannels;
    const uint32_t key = manager.keyOfName(r.name.c_str());
    auto encoder = manager.getEncoderByKey(key, false);
    auto decoder = manager.getDecoderByKey(key);
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    // The framing is chosen before start, so the encoder opens with it.
    encoder->setFramingMs(60);
    ASSERT_TRUE(encoder->start());
    ASSERT_TRUE(decoder->start());

    // Two seconds of signal: 32000 frames at 16000 Hz, or 16000 at 8000 Hz.
    const size_t frames = static_cast<size_t>(rate) * 2;
    // Codec2 is given a speech-like signal, and its output is judged by loudness further down,
    // while the other codecs get a pure tone whose share can be measured.
    const auto signal = codec2 ? AudioSignals::speechLike(rate, channels, frames, 3000.0)
                               : AudioSignals::tone(kToneHz, rate, channels, frames, 10000.0);
    // Counted in samples across channels: 2 * 16000 / 50 = 640 for stereo, 160 for the Codec2
    // pipeline.
    const size_t block = static_cast<size_t>(channels * rate / 50);  // 20 ms
    const auto decoded = CodecHarness::roundTrip(*encoder, *decoder, signal, block, 4096, 80000);
    const size_t decodedFrames = decoded.size() / static_cast<size_t>(channels);
    // Also a bounds check. The measurement skips half a second and reads another half, so it ends
    // at frame 16000 of 32000; with fewer frames decoded it would read past the end.
    ASSERT_GT(decodedFrames, frames / 2) << "most of the signal comes back";
    // Skips the first half second, where codec delay and start-up would disturb the result. It is
    // an offset in samples, so it is multiplied by the channel count: 8000 * 2 = 16000.
    const size_t settled = static_cast<size_t>(rate / 2) * static_cast<size_t>(channels);
    const size_t measured = static_cast<size_t>(rate / 2);
    if (codec2) {
      // Asks just that the level stays within 8 dB of the input over the same stretch; the
      // waveform itself is not compared.
      EXPECT_NEAR(AudioSignals::rmsDbfs(decoded.data() + settled, measured),
                  AudioSignals::rmsDbfs(signal.data() + settled, measured), 8.0);
    } else {
      // Channels are measured one by one, so a silent or distorted channel cannot hide behind a
      // good one.
      for (int channel = 0; channel < channels; ++channel) {
        EXPECT_GT(CodecHarness::toneShare(decoded.data() + settled, measured, channels, channel, rate, kToneHz), 0.9)
            << "channel " << channel;
      }
    }
  }
}

}  // namespace
