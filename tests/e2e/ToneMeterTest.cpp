// The speaker measurement the call tests rely on: a tone's level read where
// it was played, silence left out, other frequencies far below.
#include <gtest/gtest.h>

#include <cmath>

#include "support/AudioSignals.h"
#include "support/ToneMeter.h"

namespace {

// The peak is in 16-bit sample units. The number of frames does not depend on the channels: 2000
// ms at 16000 Hz are 32000 frames, mono or stereo.
void addTone(ToneMeter& meter, double hz, int rate, int channels, double peak, int ms) {
  const size_t frames = static_cast<size_t>(rate) * static_cast<size_t>(ms) / 1000;
  const std::vector<int16_t> samples = AudioSignals::tone(hz, rate, channels, frames, peak);
  meter.add(samples.data(), samples.size());
}

// The vector's samples start as zero. The meter is fed samples and not frames, hence the factor
// for the channels.
void addSilence(ToneMeter& meter, int rate, int channels, int ms) {
  const std::vector<int16_t> silence(static_cast<size_t>(rate) * static_cast<size_t>(ms) / 1000 *
                                     static_cast<size_t>(channels));
  meter.add(silence.data(), silence.size());
}

TEST(ToneMeter, ReadsTheToneWhereItPlayedWhateverTheFormat) {
  struct Case {
    int rate;
    int channels;
    double hz;
    double peak;
  };
  for (const Case& c : {Case{16000, 1, 1000, 8000}, Case{8000, 1, 1000, 16000}, Case{16000, 2, 750, 4000},
                        Case{8000, 2, 2500, 30000}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz x" << c.channels << ", " << c.hz << " Hz");
    ToneMeter meter(c.rate, c.channels);
    addSilence(meter, c.rate, c.channels, 1000);  // before the talk starts
    addTone(meter, c.hz, c.rate, c.channels, c.peak, 2000);
    addSilence(meter, c.rate, c.channels, 1500);  // after it ended
    // Decibels below a full-scale peak of 32768: a peak of 8000 gives about -12.25.
    const double expected = 20.0 * std::log10(c.peak / 32768.0);
    const ToneMeter::Level_t at = meter.level(c.hz);
    EXPECT_NEAR(at.dbfs, expected, 0.5);
    // The 4500 ms fed in make 45 windows of 100 ms each, and the 2000 ms of tone fill 20 of them.
    EXPECT_EQ(at.activeWindows, 20u);  // the silent windows do not count
    EXPECT_EQ(at.windows, 45u);
    // For 1000 Hz these are 500, 1500 and 1300 Hz. The highest, 3750 Hz in the last case, is still
    // below half its rate of 8000.
    for (const double other : {c.hz / 2, c.hz * 1.5, c.hz + 300}) {
      EXPECT_LT(meter.level(other).dbfs, expected - 30.0) << other << " Hz";
    }
  }
}

TEST(ToneMeter, SilenceHasNoLevelAndTheStoreIsBounded) {
  ToneMeter meter(16000, 1, 2);
  addSilence(meter, 16000, 1, 1000);
  EXPECT_EQ(meter.level(1000).activeWindows, 0u);
  EXPECT_EQ(meter.level(1000).dbfs, ToneMeter::kSilenceDbfs);
  // With the silence, four seconds or 64000 samples have now been fed to a meter made for two.
  addTone(meter, 1000, 16000, 1, 8000, 3000);
  EXPECT_EQ(meter.samples().size(), 32000u);  // two seconds kept, no more
  meter.clear();
  EXPECT_EQ(meter.level(1000).windows, 0u);
  EXPECT_EQ(meter.rmsDbfs(), ToneMeter::kSilenceDbfs);
}

}  // namespace
