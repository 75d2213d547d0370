// Sample arithmetic of the audio path. Samples are signed 16-bit with
// channels interleaved; every result is clamped to the 16-bit range and
// truncated toward zero. None of these allocate; each runs on the caller's
// thread ("engineMainQ" for the mixer and the receive path).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/audio/Resampler.h"

namespace AudioUtils {

// Multiplies count x channels samples by (gainPercent + 100) / 100; a gain
// of 0 leaves them alone.
void applyGain(int16_t* samples, size_t count, int channels, int gainPercent);

// Both 0 silences the frames x channels samples, both 100 leaves them. Two
// channels scale left and right apart; any other count scales frames samples
// by the integer mean of the two percentages.
void applyVolume(int16_t* samples, size_t frames, int channels, int leftPercent, int rightPercent);

// destination[i] = clamp(source[i] + destination[i]) for count samples.
void mixAudio(const int16_t* source, int16_t* destination, size_t count);
// The same, for the bridging path's mono blocks.
void mixMonoAudio(const int16_t* source, int16_t* destination, size_t count);

// count samples of quiet noise (-65 .. 65) from rand(), which the library's
// load seeds; nothing when count x channels is 0.
void createWhiteNoise(int16_t* samples, size_t count, int channels);

// (rate / 1000) x ms x channels, truncated: the samples a device buffer of
// that length holds. 0 for a rate or channel count below 1.
size_t getBufferSamplesCountFor(int rate, int channels, size_t ms);

}  // namespace AudioUtils
