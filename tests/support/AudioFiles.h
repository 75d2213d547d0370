// Audio files for the file-audio tests, in a directory of their own that goes
// with the fixture: WAVE files of a known ramp and headerless byte files.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/riff/RiffUtils.h"

namespace AudioFiles {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvex-audio-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      m_path = pattern;
    }
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!m_path.empty()) {
      std::filesystem::remove_all(m_path, ignored);
    }
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string file(const std::string& name) const { return m_path + "/" + name; }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Sample i of a ramp that wraps within the 16-bit range, so every position of
// a long signal can be told from its neighbours.
inline int16_t rampAt(size_t i) { return static_cast<int16_t>(static_cast<int32_t>(i % 65536) - 32768); }

inline std::vector<int16_t> ramp(size_t count, size_t first = 0) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = rampAt(first + i);
  }
  return samples;
}

inline bool writeWave(const std::string& path, int channels, int rate, const std::vector<int16_t>& samples) {
  return RiffUtils::writePcm16BitWaveFile(path.c_str(), channels, rate, samples.data(), samples.size(), nullptr,
                                          nullptr);
}

inline bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

struct Wave {
  bool read = false;
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> samples;
};

inline Wave readWave(const std::string& path) {
  Wave wave;
  int16_t* samples = nullptr;
  size_t count = 0;
  wave.read = RiffUtils::readPcm16BitWaveFile(path.c_str(), &wave.channels, &wave.rate, &samples, &count, nullptr,
                                              nullptr, false, nullptr, nullptr);
  if (samples != nullptr) {
    wave.samples.assign(samples, samples + count);
  }
  delete[] samples;
  return wave;
}

}  // namespace AudioFiles
