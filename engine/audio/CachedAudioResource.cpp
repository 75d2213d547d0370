/*
 * Fills one owned sample array from a file and can replace it with a converted copy. A load has to
 * come first, since the conversion works from the rate and channel count that the loaders record.
 * Each new array is built aside and then handed to adopt, the one place where the pointer,
 * capacity and count change together. The conversion feeds a single resampler chunk by chunk, so
 * its state carries across chunk boundaries.
 */
#include "engine/audio/CachedAudioResource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/audio/AudioUtils.h"
#include "engine/audio/Resampler.h"
#include "shared/log/Logger.h"
#include "shared/riff/RiffUtils.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

// Ownership comes in with the pointer, so callers release theirs first. A null array forces both
// counts to 0, whatever was passed.
void CachedAudioResource::adopt(int16_t* samples, size_t count, size_t capacity) {
  m_samples.reset();
  m_samples.data = samples;
  m_samples.capacity = samples != nullptr ? capacity : 0;
  m_samples.count = samples != nullptr ? count : 0;
  m_sampleCount = m_samples.count;
}

bool CachedAudioResource::load(const char* path) {
  int channels = 0;
  int rate = 0;
  int16_t* samples = nullptr;
  size_t count = 0;
  if (!RiffUtils::readPcm16BitWaveFile(path, &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr,
                                       nullptr)) {
    // A failed read may already have allocated the array, and nobody else would free it. adopt is
    // not reached, so earlier samples and their format stay.
    delete[] samples;
    return false;
  }
  adopt(samples, count, count);
  m_channels = channels;
  m_rate = rate;
  return true;
}

bool CachedAudioResource::loadRaw(const char* path, int rate, int channels) {
  m_rate = rate;
  m_channels = channels;
  const char* const name = path != nullptr ? path : "";
  File file(std::fopen(name, "rb"));
  if (!file) {
    g_logger->e(kLogTag, "cannot open file '%s'", name);
    return false;
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) {
    g_logger->e(kLogTag, "fseek(SEEK_END) failed for file '%s'", name);
    return false;
  }
  const long size = std::ftell(file.get());
  // ftell answers -1 on failure and 0 for an empty file; one test covers both.
  if (size < 1) {
    g_logger->e(kLogTag, "ftell() failed or returned 0 for file '%s'", name);
    return false;
  }
  const size_t count = static_cast<size_t>(size) / sizeof(int16_t);
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
    g_logger->e(kLogTag, "fseek(SEEK_SET) failed for file '%s'", name);
    return false;
  }
  if (count == 0) {
    g_logger->e(kLogTag, "no samples in file '%s'", name);
    return false;
  }
  // Two spare samples, zeroed with the rest, take an odd last byte.
  std::unique_ptr<int16_t[]> samples(new int16_t[count + 2]);
  std::memset(samples.get(), 0, (count + 1) * sizeof(int16_t));
  // The read is in bytes, not samples: a 5-byte file has a count of 2, and its last byte lands in
  // the third sample, which getSampleCount leaves out.
  if (std::fread(samples.get(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size)) {
    g_logger->e(kLogTag, "cannot read from file '%s'", name);
    adopt(nullptr, 0, 0);
    return false;
  }
  adopt(samples.release(), count, count + 2);
  return true;
}

bool CachedAudioResource::ensureFormatMatches(int rate, int channels, const std::function<bool()>& proceed) {
  if (rate == m_rate && channels == m_channels) {
    return true;
  }
  g_logger->w(kLogTag, "CachedAudioResource has incurred a performance hit by resampling source audio file");
  if (m_rate < 1 || m_channels < 1) {
    return false;
  }
  const size_t inRate = static_cast<size_t>(m_rate);
  const size_t inChannels = static_cast<size_t>(m_channels);
  const size_t ms = static_cast<size_t>(static_cast<float>(m_sampleCount) / static_cast<float>(m_rate) /
                                        static_cast<float>(m_channels) * 1000.0f);
  // Cuts the input to whole milliseconds: 16010 samples of 16000 Hz mono last 1000.625 ms, so
  // 16000 are used. The min keeps float rounding in ms from reaching past the array.
  const size_t inCount = std::min(m_sampleCount, inChannels * inRate * ms / 1000);
  const size_t capacity = AudioUtils::getBufferSamplesCountFor(rate, channels, ms);
  if (inCount == 0 || capacity == 0) {
    return false;
  }
  std::unique_ptr<int16_t[]> converted(new int16_t[capacity + 1]);
  AudioUtils::Resampler resampler(m_rate, m_channels, rate, channels);
  // Whole frames per chunk, so the converter never sees half of one.
  const size_t chunk = inChannels * inRate * kConversionChunkMs / 1000;
  size_t produced = 0;
  for (size_t offset = 0; offset < inCount && produced < capacity; offset += chunk) {
    if (proceed && !proceed()) {
      return false;
    }
    const size_t length = std::min(chunk, inCount - offset);
    // Each call writes behind the previous output and is told only the room left, so the chunks
    // together stay within capacity.
    produced += resampler.process(m_samples.data + offset, length, converted.get() + produced, capacity - produced);
  }
  if (produced == 0) {
    return false;
  }
  adopt(converted.release(), produced, capacity + 1);
  m_rate = rate;
  m_channels = channels;
  return true;
}
