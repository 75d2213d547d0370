// The whole of one audio file in memory as interleaved 16-bit samples: what a
// file microphone plays and what the engine caches by file name.
//
// Threads: loaded and converted by one thread (a file microphone's reader, or
// the engine queue for the cache) before it is shared; read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/SmartBuffer.h"

class CachedAudioResource : public ReferenceCountedObject {
 public:
  static constexpr const char* kLogTag = "CachedAudioResource";
  // The conversion runs through one resampler this many milliseconds of the
  // source at a time, so its scratch stays at a second's worth.
  static constexpr size_t kConversionChunkMs = 1000;

  CachedAudioResource() = default;

  // A 16-bit PCM RIFF/WAVE file, signature not checked.
  bool load(const char* path);
  // A headerless file of 16-bit samples in the machine's byte order, taken to
  // be at this rate and channel count. An odd last byte is not a sample.
  bool loadRaw(const char* path, int rate, int channels);
  // Converts the samples to this format when it differs. The tail past the
  // last whole millisecond and what the converter still holds at the end are
  // lost. `proceed` is asked between chunks; when it answers false the
  // conversion is abandoned, the samples stay as they were, and false is
  // returned.
  bool ensureFormatMatches(int rate, int channels, const std::function<bool()>& proceed = {});

  int getRate() const { return m_rate; }
  int getChannels() const { return m_channels; }
  const int16_t* getSamples() const { return m_samples.data; }
  size_t getSampleCount() const { return m_sampleCount; }

 private:
  // Takes over a new[] array of count samples.
  void adopt(int16_t* samples, size_t count, size_t capacity);

  int m_channels = 0;
  int m_rate = 0;
  SmartBuffer<int16_t> m_samples;
  size_t m_sampleCount = 0;  // of all channels
};
