#include "engine/audio/AudioUtils.h"

#include <cstdlib>
#include <cstring>

namespace AudioUtils {

namespace {

inline int16_t clampToSample(float value) {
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
    scale(samples + 1, frames * 2 - 1, 2, static_cast<float>(rightPercent) / 100.0f);
    return;
  }
  scale(samples, frames, 1, static_cast<float>((leftPercent + rightPercent) / 2) / 100.0f);
}

void mixAudio(const int16_t* source, int16_t* destination, size_t count) {
  if (source == nullptr || destination == nullptr) {
    return;
  }
  for (size_t i = 0; i < count; ++i) {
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
  return static_cast<size_t>(product / 1000);
}

}  // namespace AudioUtils
