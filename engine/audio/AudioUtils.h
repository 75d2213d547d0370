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
// samples x 1000 / (rate x channels), truncated: how long a buffer of that
// many samples plays. 0 for a rate or channel count below 1.
size_t getBufferMsFor(int rate, int channels, size_t samples);

// The same as mixAudio over 2 x frames interleaved samples.
void mixStereoAudio(const int16_t* source, int16_t* destination, size_t frames);

// Stereo and mono conversions; count is a sample count and expected even,
// frames a count of sample pairs.
// left[i] = in[2i], right[i] = in[2i + 1] for count / 2 frames.
void splitStereo(const int16_t* in, size_t count, int16_t* left, int16_t* right);
// out[2i] = left[i], out[2i + 1] = right[i].
void createStereo(const int16_t* left, const int16_t* right, size_t frames, int16_t* out);
// In place, from the end: sample i goes to 2i and 2i + 1; the buffer holds
// 2 x frames.
void inflateToStereo(int16_t* buffer, size_t frames);
void inflateToStereo(float* buffer, size_t frames);
// The mean of each pair, (a + b) / 2 toward zero (x 0.5 for floats), for k
// below count / 2: in place, or into out.
void deflateToMono(int16_t* buffer, size_t count);
void deflateToMono(const int16_t* in, size_t count, int16_t* out);
void deflateToMono(float* buffer, size_t count);
void deflateToMono(const float* in, size_t count, float* out);

}  // namespace AudioUtils
