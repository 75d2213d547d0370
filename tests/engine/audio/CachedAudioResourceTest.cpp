// Cached audio: WAVE and headerless files read whole, and the conversion to
// the pipeline format, one second at a time through one converter.
#include "engine/audio/CachedAudioResource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/audio/Resampler.h"
#include "shared/memory/ReferenceHandle.h"
#include "support/AudioFiles.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"

namespace {

using AudioFiles::ScratchDirectory;

// Shared by the test that expects this warning exactly once and the one that expects none, so both
// look for the same text.
constexpr const char* kResampleWarning =
    "CachedAudioResource has incurred a performance hit by resampling source audio file";

// Member order matters: "scoped" is given the address of "log", so it must be declared after it
// and is destroyed before it. Each test gets a fresh resource, log and directory.
class CachedAudioResourceTest : public ::testing::Test {
 protected:
  ReferenceHandle<CachedAudioResource> resource{new CachedAudioResource()};
  CapturingLogger log;
  ScopedLogger scoped{&log};
  ScratchDirectory directory;
};

TEST_F(CachedAudioResourceTest, LoadsAWaveFileWithItsFormat) {
  const std::vector<int16_t> samples = AudioFiles::ramp(8000);
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("a.wav"), 1, 8000, samples));
  ASSERT_TRUE(resource->load(directory.file("a.wav").c_str()));
  EXPECT_EQ(resource->getRate(), 8000);
  EXPECT_EQ(resource->getChannels(), 1);
  ASSERT_EQ(resource->getSampleCount(), samples.size());
  // The count is asserted first, so the comparison cannot run past the loaded samples. The length
  // is in bytes, two per sample.
  EXPECT_EQ(std::memcmp(resource->getSamples(), samples.data(), samples.size() * 2), 0);
}

TEST_F(CachedAudioResourceTest, RawFilesGiveWholeSamplesOrTheirErrorLine) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // none written for a missing file
    bool exists;
    size_t samples;
    const char* line;  // the error line when it fails
  };
  // A sample takes two bytes, and an odd byte at the end is dropped: three bytes give one sample,
  // and 0x99 is lost. One byte is thus a file without samples, which gets a different error line
  // from an empty file.
  const Case cases[] = {
      {"missing", {}, false, 0, "cannot open file '"},
      {"empty", {}, true, 0, "ftell() failed or returned 0 for file '"},
      {"one byte", {0x7F}, true, 0, "no samples in file '"},
      {"three bytes", {0x34, 0x12, 0x99}, true, 1, nullptr},
      {"four bytes", {0x34, 0x12, 0x78, 0x56}, true, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged for an earlier case would still be there when the next one is
    // checked.
    log.clear();
    const std::string path = directory.file(std::string(c.name) + ".raw");
    if (c.exists) {
      ASSERT_TRUE(AudioFiles::writeBytes(path, c.bytes));
    }
    ReferenceHandle<CachedAudioResource> raw(new CachedAudioResource());
    const bool loaded = raw->loadRaw(path.c_str(), 16000, 2);
    EXPECT_EQ(loaded, c.line == nullptr);
    EXPECT_EQ(raw->getSampleCount(), c.samples);
    // The format is expected for failed loads as well, so a rate and channel count do not prove
    // that there are samples. The return value or the sample count tells.
    EXPECT_EQ(raw->getRate(), 16000);
    EXPECT_EQ(raw->getChannels(), 2);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(ILogger::error, std::string(c.line) + path + "'"));
    } else {
      // Little-endian bytes read as the machine's samples.
      ASSERT_NE(raw->getSamples(), nullptr);
      // The bytes 0x34, 0x12 form 0x1234, low byte first.
      EXPECT_EQ(raw->getSamples()[0], 0x1234);
      if (c.samples == 2) {
        EXPECT_EQ(raw->getSamples()[1], 0x5678);
      }
    }
  }
}

TEST_F(CachedAudioResourceTest, TheSameFormatIsKeptWithoutAWarning) {
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("a.wav"), 2, 16000, AudioFiles::ramp(3200)));
  ASSERT_TRUE(resource->load(directory.file("a.wav").c_str()));
  // Comparing the address, not only the contents, shows that a matching format causes no new
  // buffer and that pointers obtained earlier remain valid.
  const int16_t* const before = resource->getSamples();
  EXPECT_TRUE(resource->ensureFormatMatches(16000, 2));
  EXPECT_EQ(resource->getSamples(), before);
  EXPECT_FALSE(log.contains(ILogger::warning, kResampleWarning));
}

// 2.5 s of 8 kHz mono to the default pipeline: more than one chunk and a
// partial one, compared with the same converter given the whole file at once.
TEST_F(CachedAudioResourceTest, ChunkedConversionMatchesAConversionInOneCall) {
  // 20000 samples at 8000 per second make chunks of 8000, 8000 and 4000, so the result contains
  // two seams and a short end.
  const std::vector<int16_t> source = AudioSignals::speechLike(8000, 1, 20000, 8000);
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("a.wav"), 1, 8000, source));
  ASSERT_TRUE(resource->load(directory.file("a.wav").c_str()));

  ASSERT_TRUE(resource->ensureFormatMatches(16000, 2));
  EXPECT_EQ(log.count(ILogger::warning, CachedAudioResource::kLogTag, kResampleWarning), 1u);
  EXPECT_EQ(resource->getRate(), 16000);
  EXPECT_EQ(resource->getChannels(), 2);

  // The converter holds samples back between calls. The chunked path must therefore keep one
  // converter for the whole file: a new one per chunk would lose those samples at each seam, and
  // the counts below would differ.
  AudioUtils::Resampler oneShot(8000, 1, 16000, 2);
  // Twice the rate and twice the channels turn 20000 samples into at most 80000, the capacity
  // passed below. The vector is then cut to the number of samples the converter returned.
  std::vector<int16_t> expected(80001);
  expected.resize(oneShot.process(source.data(), source.size(), expected.data(), 80000));
  ASSERT_GT(expected.size(), 79000u) << "only the converter's held samples are missing";
  ASSERT_EQ(resource->getSampleCount(), expected.size());
  EXPECT_EQ(std::memcmp(resource->getSamples(), expected.data(), expected.size() * 2), 0);
}

TEST_F(CachedAudioResourceTest, AFailedOrAbandonedConversionKeepsTheSamples) {
  ASSERT_TRUE(AudioFiles::writeWave(directory.file("a.wav"), 1, 8000, AudioFiles::ramp(16000)));
  struct Case {
    const char* name;
    int rate;
    int channels;
    bool proceed;
  };
  // The first two formats are refused although the callback agrees. The third is a valid one, and
  // only the callback's false ends it.
  const Case cases[] = {
      {"three channels", 16000, 3, true},
      {"no rate", 0, 2, true},
      {"abandoned", 16000, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceHandle<CachedAudioResource> file(new CachedAudioResource());
    ASSERT_TRUE(file->load(directory.file("a.wav").c_str()));
    // The callback lets a caller give up on a conversion. Giving up is reported as false, just
    // like a refused format, so the result alone does not tell them apart.
    EXPECT_FALSE(file->ensureFormatMatches(c.rate, c.channels, [&c] { return c.proceed; }));
    EXPECT_EQ(file->getRate(), 8000);
    EXPECT_EQ(file->getChannels(), 1);
    // Rate, channels and samples must still belong together after a failure. The source is two
    // seconds long, and checking its last sample shows that the tail was kept too, so the old
    // buffer may be replaced only once the conversion has succeeded.
    ASSERT_EQ(file->getSampleCount(), 16000u);
    EXPECT_EQ(file->getSamples()[15999], AudioFiles::rampAt(15999));
  }
}

}  // namespace
