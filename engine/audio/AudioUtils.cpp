/*
 * Computes in place or into buffers the caller supplies, and keeps no state of its own between
 * calls. Gain and volume both end in scale, which multiplies in float, while mixing adds in int;
 * both paths finish in clampToSample, so loud results saturate instead of wrapping. The
 * conversions between stereo and mono share two templates, one instance for 16-bit samples and one
 * for floats.
 */
#include "engine/audio/AudioUtils.h"

#include <cstdlib>
#include <cstring>

namespace AudioUtils {

namespace {

inline int16_t clampToSample(float value) {
  // The range is tested before the cast because converting a float that does not fit int16_t is
  // undefined. 40000.0 gives 32767, and -1.9 gives -1.
  if (value >= 32767.0f) {
    return 32767;
  }
  if (value <= -32768.0f) {
    return -32768;
  }
  return static_cast<int16_t>(value);  // truncation toward zero
}

inline int16_t clampToSample(int value) {
  return static_cast<int16_t>(value > 32767 ? 32767 : (value < -32768 ? -32768 : value));
}

// count bounds the index, not the number of samples changed: with a stride of 2 only every second
// sample is touched.
void scale(int16_t* samples, size_t count, size_t stride, float factor) {
  for (size_t i = 0; i < count; i += stride) {
    samples[i] = clampToSample(static_cast<float>(samples[i]) * factor);
  }
}

}  // namespace

void applyGain(int16_t* samples, size_t count, int channels, int gainPercent) {
  if (samples == nullptr || count == 0 || channels < 1 || gainPercent == 0) {
    return;
  }
  // A gain of 50 is a factor of 1.5, so 30000 becomes 45000 and clamps to 32767. A gain of -100 is
  // a factor of 0, silence.
  scale(samples, count * static_cast<size_t>(channels), 1, static_cast<float>(gainPercent + 100) / 100.0f);
}

void applyVolume(int16_t* samples, size_t frames, int channels, int leftPercent, int rightPercent) {
  if (samples == nullptr || frames == 0 || channels < 1 || (leftPercent == 100 && rightPercent == 100)) {
    return;
  }
  if (leftPercent == 0 && rightPercent == 0) {
    std::memset(samples, 0, frames * static_cast<size_t>(channels) * sizeof(int16_t));
    return;
  }
  if (channels == 2) {
    scale(samples, frames * 2, 2, static_cast<float>(leftPercent) / 100.0f);
    // Starting one sample in selects the right channel, and the bound drops by one to match. Three
    // frames touch samples 0, 2, 4 above and 1, 3, 5 here.
    scale(samples + 1, frames * 2 - 1, 2, static_cast<float>(rightPercent) / 100.0f);
    return;
  }
  // The mean is taken in integers before the division by 100: 75 and 50 give 62, a factor of 0.62,
  // and 1 and 0 give silence.
  scale(samples, frames, 1, static_cast<float>((leftPercent + rightPercent) / 2) / 100.0f);
}

void mixAudio(const int16_t* source, int16_t* destination, size_t count) {
  if (source == nullptr || destination == nullptr) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    // The sum is made in int, where two samples cannot overflow. Each call clamps, so the order of
    // several sources can matter: 30000 + 10000 - 10000 ends at 22767, not 30000.
    destination[i] = clampToSample(static_cast<int>(source[i]) + static_cast<int>(destination[i]));
  }
}

void mixMonoAudio(const int16_t* source, int16_t* destination, size_t count) {
  mixAudio(source, destination, count);
}

void createWhiteNoise(int16_t* samples, size_t count, int channels) {
  if (samples == nullptr || count == 0 || channels == 0) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    int value = std::rand() % 16383;
    if (std::rand() % 100 < 51) {
      value = -value;
    }
    // The magnitude is at most 16382, and 16382 / 250 is 65 after truncation.
    samples[i] = static_cast<int16_t>(value / 250);
  }
}

size_t getBufferSamplesCountFor(int rate, int channels, size_t ms) {
  if (rate < 1 || channels < 1) {
    return 0;
  }
  // Exact integer arithmetic: a float product of 44.1 x 50 can land just
  // below 2205 and lose a sample to the truncation.
  const unsigned __int128 product = static_cast<unsigned __int128>(rate) * ms * static_cast<unsigned>(channels);
  // Truncation comes after the channels are multiplied in, so a stereo result need not be even:
  // 11025 Hz for 20 ms gives 441000 / 1000 = 441.
  return static_cast<size_t>(product / 1000);
}

size_t getBufferMsFor(int rate, int channels, size_t samples) {
  if (rate < 1 || channels < 1) {
    return 0;
  }
  const unsigned __int128 product = static_cast<unsigned __int128>(samples) * 1000;
  return static_cast<size_t>(product / (static_cast<unsigned>(rate) * static_cast<unsigned>(channels)));
}

void mixStereoAudio(const int16_t* source, int16_t* destination, size_t frames) {
  mixAudio(source, destination, frames * 2);
}

void splitStereo(const int16_t* in, size_t count, int16_t* left, int16_t* right) {
  if (in == nullptr || left == nullptr || right == nullptr) {
    return;
  }
  for (size_t i = 0; i < count / 2; ++i) {
    left[i] = in[2 * i];
    right[i] = in[2 * i + 1];
  }
}

void createStereo(const int16_t* left, const int16_t* right, size_t frames, int16_t* out) {
  if (left == nullptr || right == nullptr || out == nullptr) {
    return;
  }
  for (size_t i = 0; i < frames; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
}

namespace {

// From the end, so that no sample is overwritten before it is copied.
template <typename Sample>
void inflateInPlace(Sample* buffer, size_t frames) {
  if (buffer == nullptr) {
    return;
  }
  // The body sees i from frames - 1 down to 0, and zero frames run no pass.
  for (size_t i = frames; i-- > 0;) {
    const Sample sample = buffer[i];
    buffer[2 * i] = sample;
    buffer[2 * i + 1] = sample;
  }
}

// The operands are promoted to int, so 32767 + 32767 does not overflow, and a mean needs no clamp.
// -3 and 0 give -1.
inline int16_t meanOf(int16_t a, int16_t b) { return static_cast<int16_t>((a + b) / 2); }
inline float meanOf(float a, float b) { return (a + b) * 0.5f; }

// Forwards, in place too: pair k is read before position k is written.
template <typename Sample>
void deflate(const Sample* in, size_t count, Sample* out) {
  if (in == nullptr || out == nullptr) {
    return;
  }
  for (size_t k = 0; k < count / 2; ++k) {
    out[k] = meanOf(in[2 * k], in[2 * k + 1]);
  }
}

}  // namespace

void inflateToStereo(int16_t* buffer, size_t frames) { inflateInPlace(buffer, frames); }
void inflateToStereo(float* buffer, size_t frames) { inflateInPlace(buffer, frames); }
// Only the first count / 2 samples are rewritten; the rest of the buffer keeps its old contents.
void deflateToMono(int16_t* buffer, size_t count) { deflate(buffer, count, buffer); }
void deflateToMono(const int16_t* in, size_t count, int16_t* out) { deflate(in, count, out); }
void deflateToMono(float* buffer, size_t count) { deflate(buffer, count, buffer); }
void deflateToMono(const float* in, size_t count, float* out) { deflate(in, count, out); }

}  // namespace AudioUtils
