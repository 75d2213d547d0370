/*
 * Turns environment variables into the backend choice and two callbacks for the virtual devices: a
 * generator that loops a file held in memory and a sink that writes a growing WAVE file. The input
 * file is loaded while the settings are applied; the output file is created at the first buffer.
 * Each callback shares ownership of its object, which lives until the last copy of the callback is
 * gone. A mutex in each object serialises the calls, because position and file sizes carry over
 * between buffers.
 */
#include "engine/audio/PlatformAudioSettings.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/Resampler.h"
#include "platform/linux/PlatformAudio.h"
#include "platform/linux/PlatformAudioVirtual.h"
#include "shared/log/Logger.h"
#include "shared/riff/RiffUtils.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/runtime/Environment.h"
#include "shared/utils/Files.h"

namespace AudioUtils {

namespace {

constexpr const char* kLogTag = "PlatformAudio";
// A looped microphone file is held in memory: a few minutes of audio at most.
constexpr uint64_t kMaxLoopBytes = 64ull * 1024 * 1024;
// The RIFF size field has 32 bits and counts 36 header bytes beside the data, which leaves
// 4294967259 bytes for samples.
constexpr uint64_t kMaxWaveDataBytes = 0xFFFFFFFFull - 36;

// A file's samples in the format of the first queue that asks, looped.
class LoopedFile {
 public:
  LoopedFile(std::vector<int16_t> samples, int rate, int channels)
      : m_samples(std::move(samples)), m_rate(rate), m_channels(channels) {}

  // The position outlives the call, so the next buffer goes on where this one ended: with 5
  // samples, position 3 and a count of 4 it copies indexes 3, 4, 0, 1 and leaves 2. An empty file
  // gives silence and never reaches the modulo.
  void fill(int16_t* out, size_t count, const PaFormat_t& format) {
    MutexLock lock(m_mutex);
    const std::vector<int16_t>& samples = inFormat(format);
    if (samples.empty()) {
      std::memset(out, 0, count * sizeof(int16_t));
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      out[i] = samples[m_position];
      m_position = (m_position + 1) % samples.size();
    }
  }

 private:
  // Raw files (rate 0) are taken to be in the queue's format already.
  const std::vector<int16_t>& inFormat(const PaFormat_t& format) HALVEX_REQUIRES(m_mutex) {
    if (m_rate == 0 || (m_rate == format.sampleRate && m_channels == format.channels)) {
      return m_samples;
    }
    // One conversion is cached. A request for another format converts again from the untouched
    // originals and restarts the loop, since the old position may lie past the end of the new
    // samples.
    if (m_convertedRate != format.sampleRate || m_convertedChannels != format.channels) {
      Resampler resampler(m_rate, m_channels, format.sampleRate, format.channels);
      const double ratio = static_cast<double>(format.sampleRate) * format.channels / (m_rate * m_channels);
      // Sized by estimate, then cut to what the resampler returned: 1000 samples from 16000 Hz
      // mono to 48000 Hz stereo have a ratio of 6, so 6064 are allocated.
      m_converted.assign(static_cast<size_t>(static_cast<double>(m_samples.size()) * ratio) + 64, 0);
      m_converted.resize(resampler.process(m_samples.data(), m_samples.size(), m_converted.data(), m_converted.size()));
      m_convertedRate = format.sampleRate;
      m_convertedChannels = format.channels;
      m_position = 0;
    }
    return m_converted;
  }

  Mutex m_mutex;
  const std::vector<int16_t> m_samples;
  const int m_rate;  // 0 for a raw file
  const int m_channels;
  std::vector<int16_t> m_converted HALVEX_GUARDED_BY(m_mutex);
  int m_convertedRate HALVEX_GUARDED_BY(m_mutex) = 0;
  int m_convertedChannels HALVEX_GUARDED_BY(m_mutex) = 0;
  size_t m_position HALVEX_GUARDED_BY(m_mutex) = 0;
};

// Tries the path as a WAVE file first and as headerless samples when that reader refuses it. A
// WAVE file that reads but has an unsupported rate or channel count gives null and is not retried
// as raw.
std::shared_ptr<LoopedFile> loadLoopedFile(const std::string& path) {
  int channels = 0;
  int rate = 0;
  int16_t* samples = nullptr;
  size_t count = 0;
  if (RiffUtils::readPcm16BitWaveFile(path.c_str(), &channels, &rate, &samples, &count, nullptr, nullptr, false,
                                      nullptr, nullptr)) {
    std::unique_ptr<int16_t[]> owned(samples);
    if (rate < 8000 || channels < 1 || channels > 2) {
      g_logger->e(kLogTag, "virtual microphone file '%s' has %d channels at %d Hz", path.c_str(), channels, rate);
      return nullptr;
    }
    return std::make_shared<LoopedFile>(std::vector<int16_t>(owned.get(), owned.get() + count), rate, channels);
  }
  Utils::NamedFile file(path.c_str(), Utils::FileKind_t::riff);
  std::string bytes;
  if (!file.isOpen() || file.size() > kMaxLoopBytes || !file.readAll(bytes)) {
    g_logger->e(kLogTag, "cannot read virtual microphone file '%s': %s", path.c_str(),
                file.isOpen() && file.size() > kMaxLoopBytes ? "too large" : file.failure().c_str());
    return nullptr;
  }
  std::vector<int16_t> raw(bytes.size() / sizeof(int16_t));
  std::memcpy(raw.data(), bytes.data(), raw.size() * sizeof(int16_t));
  return std::make_shared<LoopedFile>(std::move(raw), 0, 0);
}

// A WAVE file that grows as the speaker plays; its sizes are brought up to
// date after every buffer, so it reads whole at any moment.
class WaveStream {
 public:
  explicit WaveStream(std::string path) : m_path(std::move(path)) {}
  ~WaveStream() {
    if (m_file != nullptr) {
      std::fclose(m_file);
    }
  }

  // The first buffer creates the file and fixes its format. A buffer that would pass the size
  // limit is dropped whole, because the 32-bit size fields could not express it.
  void write(const int16_t* samples, size_t count, const PaFormat_t& format) {
    MutexLock lock(m_mutex);
    if (m_failed || (m_file == nullptr && !open(format))) {
      return;
    }
    if (format.sampleRate != m_format.sampleRate || format.channels != m_format.channels) {
      return;  // a second speaker of another format: the file keeps the first
    }
    const uint64_t bytes = count * sizeof(int16_t);
    if (m_dataBytes + bytes > kMaxWaveDataBytes) {
      return;
    }
    // An earlier update leaves the file position inside the header, so each append seeks to the
    // end first.
    if (std::fseek(m_file, 0, SEEK_END) != 0 || std::fwrite(samples, sizeof(int16_t), count, m_file) != count) {
      fail("cannot write");
      return;
    }
    m_dataBytes += bytes;
    uint8_t size[4];
    putU32(size, static_cast<uint32_t>(m_dataBytes));
    // The data size sits at offset 40: 12 bytes of RIFF and WAVE, 24 of the fmt chunk, 4 of the
    // data id. After 960 bytes of samples the two fields hold 996 and 960.
    if (!RiffUtils::writeRiffHeader(m_file, static_cast<uint32_t>(36 + m_dataBytes)) ||
        std::fseek(m_file, 40, SEEK_SET) != 0 || std::fwrite(size, 1, 4, m_file) != 4 || std::fflush(m_file) != 0) {
      fail("cannot update");
    }
  }

 private:
  // Shifting gives little-endian bytes on a host of either order, as WAVE requires: 48000 becomes
  // 80 BB 00 00 in hex.
  static void putU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }

  bool open(const PaFormat_t& format) HALVEX_REQUIRES(m_mutex) {
    m_file = std::fopen(m_path.c_str(), "wb");
    if (m_file == nullptr) {
      fail("cannot create");
      return false;
    }
    m_format = format;
    uint8_t fmt[16] = {};
    fmt[0] = 1;  // PCM
    fmt[2] = static_cast<uint8_t>(format.channels);
    putU32(fmt + 4, static_cast<uint32_t>(format.sampleRate));
    putU32(fmt + 8, static_cast<uint32_t>(format.sampleRate * format.channels * 2));
    fmt[12] = static_cast<uint8_t>(format.channels * 2);
    fmt[14] = 16;
    size_t total = 0;
    const uint8_t dataHeader[8] = {'d', 'a', 't', 'a', 0, 0, 0, 0};
    if (!RiffUtils::writeRiffHeader(m_file, 36) || std::fwrite("WAVE", 1, 4, m_file) != 4 ||
        !RiffUtils::writeChunk(m_file, "fmt ", fmt, sizeof(fmt), &total, nullptr) ||
        std::fwrite(dataHeader, 1, sizeof(dataHeader), m_file) != sizeof(dataHeader) || std::fflush(m_file) != 0) {
      fail("cannot write the header of");
      return false;
    }
    return true;
  }

  // Final for this stream: the flag makes later writes return at once, so the error is logged
  // once, and the null pointer keeps the destructor from closing the file again.
  void fail(const char* what) HALVEX_REQUIRES(m_mutex) {
    g_logger->e(kLogTag, "%s virtual speaker file '%s'", what, m_path.c_str());
    m_failed = true;
    if (m_file != nullptr) {
      std::fclose(m_file);
      m_file = nullptr;
    }
  }

  Mutex m_mutex;
  const std::string m_path;
  std::FILE* m_file HALVEX_GUARDED_BY(m_mutex) = nullptr;
  PaFormat_t m_format HALVEX_GUARDED_BY(m_mutex);
  uint64_t m_dataBytes HALVEX_GUARDED_BY(m_mutex) = 0;
  bool m_failed HALVEX_GUARDED_BY(m_mutex) = false;
};

// The case of the letters is ignored; an unknown value falls back to auto rather than keeping the
// current backend.
void applyBackend(const std::string& value) {
  if (strcasecmp(value.c_str(), "auto") == 0) {
    paSetBackend(paBackendAuto);
  } else if (strcasecmp(value.c_str(), "virtual") == 0) {
    paSetBackend(paBackendVirtual);
  } else if (strcasecmp(value.c_str(), "alsa") == 0) {
    paSetBackend(paBackendAlsa);
  } else {
    g_logger->w(kLogTag, "%s='%s' is none of auto, virtual, alsa - using auto", kAudioBackendVariable,
                value.c_str());
    paSetBackend(paBackendAuto);
  }
}

}  // namespace

void applyPlatformAudioSettings() {
  if (const char* backend = std::getenv(kAudioBackendVariable)) {
    applyBackend(backend);
  }
  if (const char* input = std::getenv(kVirtualInputVariable)) {
    // Set but empty, or naming a file that cannot be loaded, the variable installs an empty
    // generator in place of an earlier one.
    std::shared_ptr<LoopedFile> looped = *input != '\0' ? loadLoopedFile(input) : nullptr;
    PaVirtual::setInputGenerator(looped ? PaVirtual::Generator([looped](int16_t* samples, size_t count,
                                                                          const PaFormat_t& format) {
      looped->fill(samples, count, format);
    })
                                        : PaVirtual::Generator());
  }
  if (const char* output = std::getenv(kVirtualOutputVariable)) {
    auto stream = *output != '\0' ? std::make_shared<WaveStream>(output) : nullptr;
    PaVirtual::setOutputSink(stream ? PaVirtual::Sink([stream](const int16_t* samples, size_t count,
                                                                 const PaFormat_t& format) {
      stream->write(samples, count, format);
    })
                                    : PaVirtual::Sink());
  }
}

// Threads that arrive during the first call wait until it has finished, so none goes on with
// settings half applied.
void ensurePlatformAudioSettings() {
  static std::once_flag once;
  std::call_once(once, applyPlatformAudioSettings);
}

}  // namespace AudioUtils
