// The environment settings of the platform audio: the backend, a file looped
// as the virtual microphone, and the WAVE file the virtual speaker writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/PlatformAudioSettings.h"
#include "platform/linux/PlatformAudio.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "shared/riff/RiffUtils.h"
#include "shared/utils/Files.h"
#include "support/AudioSignals.h"
#include "support/CapturingLogger.h"
#include "support/ScopedEnv.h"

namespace {

// What a virtual queue of the layer saw, one period at a time.
struct Captured {
  std::vector<int16_t> samples;
  // The queue hands back the Captured given to run() as user. Samples are 16 bits, hence dataBytes
  // / 2. The buffer is not enqueued again, so each one is filled once and run() needs one per
  // period.
  static void onInput(void* user, PaQueue*, PaBuffer_t* buffer, uint64_t, uint32_t) {
    auto* self = static_cast<Captured*>(user);
    const auto* data = static_cast<const int16_t*>(buffer->data);
    self->samples.insert(self->samples.end(), data, data + buffer->dataBytes / 2);
  }
  static void onOutput(void*, PaQueue*, PaBuffer_t*) {}
};

class PlatformAudioSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X's in place, so it needs a writable string; the name is kept only
    // once the directory exists.
    std::string pattern = Utils::getTempDirectory() + "/halvex-audio-env-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    PaVirtual::reset();
    paSetBackend(paBackendVirtual);
  }
  void TearDown() override {
    PaVirtual::reset();
    // The backend is a setting of the whole process, so it is put back for the tests that follow.
    paSetBackend(paBackendAuto);
    Utils::recursiveDelete(directory.c_str());
  }

  // periods buffers of one virtual queue, in the manual clock.
  static void run(PaDirection_t direction, const PaFormat_t& format, size_t periods, size_t samplesPerBuffer,
                  Captured& captured, const std::vector<int16_t>& toPlay = {}) {
    // With the manual clock, periods pass only in advance(), so the number of buffers handled is
    // exact.
    PaVirtual::setManualClock(true);
    PaQueue* queue = nullptr;
    ASSERT_EQ(direction == paDirInput ? paNewInput(format, &Captured::onInput, &captured, &queue)
                                      : paNewOutput(format, &Captured::onOutput, &captured, &queue),
              paOk);
    std::vector<PaBuffer_t*> buffers(periods);
    for (size_t i = 0; i < periods; ++i) {
      ASSERT_EQ(paAllocateBuffer(queue, static_cast<uint32_t>(samplesPerBuffer * 2), &buffers[i]), paOk);
      // An output buffer counts as full only by this field; here the whole capacity is used, two
      // bytes a sample.
      buffers[i]->dataBytes = buffers[i]->capacityBytes;
      if (!toPlay.empty()) {
        // toPlay, when given, must hold at least periods * samplesPerBuffer samples, since buffer
        // i is copied from sample i * samplesPerBuffer.
        std::copy_n(toPlay.data() + i * samplesPerBuffer, samplesPerBuffer, static_cast<int16_t*>(buffers[i]->data));
      }
      // Every buffer is in the queue before the start, so each period advanced below finds one
      // waiting.
      ASSERT_EQ(paEnqueueBuffer(queue, buffers[i]), paOk);
    }
    ASSERT_EQ(paStart(queue), paOk);
    ASSERT_TRUE(PaVirtual::advance(static_cast<unsigned>(periods)));
    // The queue holds a pointer to captured, so it is disposed of before the caller's object can
    // go away.
    ASSERT_EQ(paDispose(queue), paOk);
  }

  std::string directory;
};

TEST_F(PlatformAudioSettingsTest, TheBackendVariableChoosesOrLeavesTheBackend) {
  CapturingLogger log;
  ScopedLogger scoped(&log);
  struct Case {
    const char* value;
    PaBackend_t set;
  };
  // "Virtual" shows that case does not matter, and "speakers" that an unknown word is warned about
  // and taken as auto.
  for (const Case& c : {Case{"alsa", paBackendAlsa}, Case{"Virtual", paBackendVirtual}, Case{"auto", paBackendAuto},
                        Case{"speakers", paBackendAuto}}) {
    SCOPED_TRACE(c.value);
    // Each named backend is applied over a different one, so a setting that did nothing would be
    // noticed.
    paSetBackend(paBackendVirtual);
    if (c.set == paBackendVirtual) {
      paSetBackend(paBackendAlsa);
    }
    ScopedEnv backend(AudioUtils::kAudioBackendVariable, c.value);
    AudioUtils::applyPlatformAudioSettings();
    // Auto is not reported as such: paGetBackend() gives what it came to, ALSA with a card present
    // and virtual without.
    const PaBackend_t expected =
        c.set == paBackendAuto ? (paAlsaCardPresent() ? paBackendAlsa : paBackendVirtual) : c.set;
    EXPECT_EQ(paGetBackend(), expected);
  }
  EXPECT_TRUE(log.contains(ILogger::warning, "HALVEX_AUDIO_BACKEND='speakers' is none of auto, virtual, alsa"));
  // Unset: left as it is.
  paSetBackend(paBackendAlsa);
  ScopedEnv none(AudioUtils::kAudioBackendVariable, nullptr);
  AudioUtils::applyPlatformAudioSettings();
  EXPECT_EQ(paGetBackend(), paBackendAlsa);
}

TEST_F(PlatformAudioSettingsTest, AWaveFileIsLoopedAsTheMicrophoneInTheQueuesFormat) {
  // One second of 500 Hz at 8 kHz mono, heard by a 16 kHz stereo microphone.
  const std::string path = directory + "/mic.wav";
  // 500 Hz makes a whole number of cycles in the file's one second, so the tone runs on smoothly
  // where the loop joins.
  const std::vector<int16_t> tone = AudioSignals::tone(500, 8000, 1, 8000, 9000);
  ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(path.c_str(), 1, 8000, tone.data(), tone.size(), nullptr, nullptr));
  ScopedEnv input(AudioUtils::kVirtualInputVariable, path.c_str());
  AudioUtils::applyPlatformAudioSettings();
  Captured captured;
  // 75 buffers of 640 samples are 24000 stereo frames, half a second more than the file lasts.
  run(paDirInput, PaFormat_t{16000, 2}, 75, 640, captured);  // 1.5 s: past the loop's end
  ASSERT_EQ(captured.samples.size(), 75u * 640);
  // The second channel is checked, which a mono file fills only if it is copied to both.
  const std::vector<int16_t> right = AudioSignals::channel(captured.samples, 2, 1);
  EXPECT_EQ(AudioSignals::dominantFrequency(right, 16000, 200, 1500, 25), 500);
  // Skips the first 16000 samples of the channel, one second, so what remains can only come from
  // the second time round.
  const std::vector<int16_t> looped(right.begin() + 16000, right.end());
  EXPECT_EQ(AudioSignals::dominantFrequency(looped, 16000, 200, 1500, 25), 500);
}

TEST_F(PlatformAudioSettingsTest, ARawFileIsTakenInTheQueuesFormatAndABadOneLeavesSilence) {
  const std::string path = directory + "/mic.raw";
  const std::vector<int16_t> samples = {1, -2, 3, -4, 5, -6};
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(samples.data(), 2, samples.size(), file), samples.size());
  // Closing flushes the samples to disk before the settings read the file.
  std::fclose(file);
  {
    ScopedEnv input(AudioUtils::kVirtualInputVariable, path.c_str());
    AudioUtils::applyPlatformAudioSettings();
    Captured captured;
    run(paDirInput, PaFormat_t{16000, 1}, 1, 8, captured);
    // Six samples for a buffer of eight: the file starts again for the last two. A raw file has no
    // header, so its samples are taken as they are.
    EXPECT_EQ(captured.samples, (std::vector<int16_t>{1, -2, 3, -4, 5, -6, 1, -2}));
  }
  CapturingLogger log;
  ScopedLogger scoped(&log);
  ScopedEnv missing(AudioUtils::kVirtualInputVariable, (directory + "/none.wav").c_str());
  AudioUtils::applyPlatformAudioSettings();
  EXPECT_TRUE(log.contains(ILogger::error, "PlatformAudio", "cannot read virtual microphone file"));
  Captured captured;
  run(paDirInput, PaFormat_t{16000, 1}, 1, 8, captured);
  // The raw file set earlier in this test must not be heard any more either: a file that cannot be
  // read gives zeros.
  EXPECT_EQ(captured.samples, std::vector<int16_t>(8, 0));
}

TEST_F(PlatformAudioSettingsTest, TheSpeakerWritesAWaveFileThatReadsWholeAsItGrows) {
  const std::string path = directory + "/speaker.wav";
  ScopedEnv output(AudioUtils::kVirtualOutputVariable, path.c_str());
  AudioUtils::applyPlatformAudioSettings();
  // 3 * 320 frames of stereo are 1920 samples, just the three buffers of 640 that run() copies.
  const std::vector<int16_t> tone = AudioSignals::tone(300, 16000, 2, 3 * 320, 7000);
  Captured unused;
  run(paDirOutput, PaFormat_t{16000, 2}, 3, 640, unused, tone);
  int channels = 0, rate = 0;
  int16_t* samples = nullptr;
  size_t count = 0;
  // The file is read before PaVirtual::reset(), so its header must already give the right length.
  ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(path.c_str(), &channels, &rate, &samples, &count, nullptr, nullptr,
                                              false, nullptr, nullptr));
  // The reader hands over an array; owning it here frees it even when the ASSERT below leaves the
  // test early.
  std::unique_ptr<int16_t[]> owned(samples);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 16000);
  ASSERT_EQ(count, tone.size());
  EXPECT_EQ(std::vector<int16_t>(samples, samples + count), tone);
}

}  // namespace
