// What a listener heard of a talker's tone, on the steady clock that every
// process of the machine shares (network namespaces included):
//
//   impair_tone record SAMPLES STAMPS
//     copies 16-bit mono samples from standard input (a GStreamer pipeline
//     whose sink plays at the clock's pace) to the file SAMPLES, and writes
//     "<us> <sample>" to STAMPS for each read: when the block starting at
//     that sample arrived.
//
//   impair_tone analyse --samples FILE --stamps FILE --onset US --end US
//                       [--rate 16000] [--hz 1000] [--peak 8000]
//     FILE is a mono 16-bit WAVE file or raw samples; STAMPS lines
//     "<us> <sample>" place the samples on the clock (each sample after a
//     stamp follows it at the rate). US are the moments the talker's tone
//     began and ended. Prints
//     "RESULT|<tone %>|<gaps>|<mean gap ms>|<longest gap ms>|<latency at onset ms>|<latency at end ms>"
//     where the tone share counts the 20 ms windows that carry the tone
//     against the windows of the talker's tone, the gaps are runs of windows
//     without it between the first and the last that carry it, and the
//     latencies run from the talker's onset (end) to the first (last) sample
//     of the tone the listener played.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/AudioSignals.h"

namespace {

constexpr int kWindowMs = 20;
// A window carries the tone when the tone is at most this much below the
// talker's level and makes at least this share of the window's power.
constexpr double kToneFloorDb = 12.0;
constexpr double kToneShare = 0.5;
// The tone's first and last samples: the first and last at least this share
// of the talker's peak.
constexpr double kEdgeShare = 0.3;

long long steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "impair_tone: %s\nusage: impair_tone record SAMPLES STAMPS\n"
               "       impair_tone analyse --samples FILE --stamps FILE --onset US --end US [--rate 16000]"
               " [--hz 1000] [--peak 8000]\n",
               problem);
  std::exit(2);
}

// ---- record -------------------------------------------------------------------------

int record(const char* samplesPath, const char* stampsPath) {
  // The pipeline ending (or the script) closes the pipe; a signal only ends
  // the copy early.
  signal(SIGINT, SIG_IGN);
  std::FILE* samples = std::fopen(samplesPath, "wb");
  std::FILE* stamps = std::fopen(stampsPath, "w");
  if (samples == nullptr || stamps == nullptr) usage("cannot write the output files");
  std::vector<char> buffer(1 << 16);
  unsigned long long bytes = 0;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got <= 0) break;
    std::fprintf(stamps, "%lld %llu\n", steadyMicros(), bytes / 2);
    std::fwrite(buffer.data(), 1, static_cast<size_t>(got), samples);
    bytes += static_cast<unsigned long long>(got);
  }
  std::fclose(samples);
  std::fclose(stamps);
  return 0;
}

// ---- analyse ------------------------------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t little32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// The samples of a WAVE file's data chunk, or of a raw file.
std::vector<int16_t> readSamples(const std::string& path) {
  const std::string bytes = readFile(path);
  size_t begin = 0, end = bytes.size();
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WAVE") == 0) {
    for (size_t chunk = 12; chunk + 8 <= bytes.size();) {
      const size_t length = little32(bytes, chunk + 4);
      if (bytes.compare(chunk, 4, "data") == 0) {
        begin = chunk + 8;
        end = std::min(bytes.size(), begin + length);
        break;
      }
      chunk += 8 + length + (length & 1);
    }
  }
  std::vector<int16_t> samples((end - begin) / 2);
  std::memcpy(samples.data(), bytes.data() + begin, samples.size() * 2);
  return samples;
}

struct Stamp_t {
  long long micros;
  long long sample;
};

std::vector<Stamp_t> readStamps(const std::string& path) {
  std::vector<Stamp_t> stamps;
  std::ifstream in(path);
  Stamp_t stamp{};
  while (in >> stamp.micros >> stamp.sample) stamps.push_back(stamp);
  std::sort(stamps.begin(), stamps.end(), [](const Stamp_t& a, const Stamp_t& b) { return a.sample < b.sample; });
  return stamps;
}

struct Analysis_t {
  std::string samples, stamps;
  long long onsetMicros = -1, endMicros = -1;
  int rate = 16000;
  double hz = 1000.0;
  double peak = 8000.0;
};

class Heard {
 public:
  Heard(const Analysis_t& settings, std::vector<int16_t> samples, std::vector<Stamp_t> stamps)
      : m_settings(settings), m_samples(std::move(samples)), m_stamps(std::move(stamps)),
        m_window(static_cast<size_t>(settings.rate) * kWindowMs / 1000) {
    for (size_t start = 0; start + m_window <= m_samples.size(); start += m_window) {
      m_tone.push_back(windowHasTone(start));
    }
  }

  int print() const {
    const auto first = std::find(m_tone.begin(), m_tone.end(), true);
    if (first == m_tone.end() || m_stamps.empty()) {
      std::printf("RESULT|0.0|0|0|0|-|-\n");
      return 0;
    }
    const size_t firstWindow = static_cast<size_t>(first - m_tone.begin());
    const size_t lastWindow = m_tone.size() - 1 - static_cast<size_t>(std::find(m_tone.rbegin(), m_tone.rend(), true) -
                                                                       m_tone.rbegin());
    size_t toneWindows = 0, gaps = 0, gapWindows = 0, longest = 0, run = 0;
    for (size_t w = firstWindow; w <= lastWindow; ++w) {
      if (m_tone[w]) {
        ++toneWindows;
        if (run > 0) {
          ++gaps;
          gapWindows += run;
          longest = std::max(longest, run);
        }
        run = 0;
      } else {
        ++run;
      }
    }
    const double talkerWindows = static_cast<double>(m_settings.endMicros - m_settings.onsetMicros) / 1000.0 / kWindowMs;
    const double onsetMs = (microsOf(firstEdge(firstWindow)) - static_cast<double>(m_settings.onsetMicros)) / 1000.0;
    const double endMs = (microsOf(lastEdge(lastWindow)) - static_cast<double>(m_settings.endMicros)) / 1000.0;
    std::printf("RESULT|%.1f|%zu|%.0f|%zu|%.0f|%.0f\n", 100.0 * static_cast<double>(toneWindows) / talkerWindows, gaps,
                gaps ? static_cast<double>(gapWindows * kWindowMs) / static_cast<double>(gaps) : 0.0,
                longest * kWindowMs, onsetMs, endMs);
    return 0;
  }

 private:
  bool windowHasTone(size_t start) const {
    const std::vector<int16_t> window(m_samples.begin() + static_cast<std::ptrdiff_t>(start),
                                      m_samples.begin() + static_cast<std::ptrdiff_t>(start + m_window));
    const double amplitude = 2.0 * std::sqrt(AudioSignals::goertzelPower(window, m_settings.hz, m_settings.rate));
    double energy = 0.0;
    for (const int16_t sample : window) energy += static_cast<double>(sample) * sample;
    const double meanSquare = energy / static_cast<double>(m_window);
    return amplitude >= m_settings.peak * std::pow(10.0, -kToneFloorDb / 20.0) &&
           amplitude * amplitude / 2.0 >= kToneShare * meanSquare;
  }

  // The first sample of the tone, looked for from the window before the
  // first that carries it.
  size_t firstEdge(size_t firstWindow) const {
    const size_t from = (firstWindow > 0 ? firstWindow - 1 : 0) * m_window;
    for (size_t i = from; i < m_samples.size(); ++i) {
      if (std::abs(static_cast<double>(m_samples[i])) >= kEdgeShare * m_settings.peak) return i;
    }
    return firstWindow * m_window;
  }

  // The sample after the tone's last, looked for up to the end of the window
  // after the last that carries it.
  size_t lastEdge(size_t lastWindow) const {
    const size_t to = std::min(m_samples.size(), (lastWindow + 2) * m_window);
    for (size_t i = to; i > lastWindow * m_window; --i) {
      if (std::abs(static_cast<double>(m_samples[i - 1])) >= kEdgeShare * m_settings.peak) return i;
    }
    return (lastWindow + 1) * m_window;
  }

  // When the sample played: the last stamp at or before it, and the rate.
  double microsOf(size_t sample) const {
    const Stamp_t* base = &m_stamps.front();
    for (const Stamp_t& stamp : m_stamps) {
      if (stamp.sample > static_cast<long long>(sample)) break;
      base = &stamp;
    }
    return static_cast<double>(base->micros) +
           static_cast<double>(static_cast<long long>(sample) - base->sample) * 1e6 / m_settings.rate;
  }

  const Analysis_t& m_settings;
  const std::vector<int16_t> m_samples;
  const std::vector<Stamp_t> m_stamps;
  const size_t m_window;
  std::vector<bool> m_tone;
};

int analyse(int argc, char** argv) {
  Analysis_t settings;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--samples") settings.samples = value;
    else if (name == "--stamps") settings.stamps = value;
    else if (name == "--onset") settings.onsetMicros = std::atoll(value);
    else if (name == "--end") settings.endMicros = std::atoll(value);
    else if (name == "--rate") settings.rate = std::atoi(value);
    else if (name == "--hz") settings.hz = std::atof(value);
    else if (name == "--peak") settings.peak = std::atof(value);
    else usage(("unknown setting " + name).c_str());
  }
  if (settings.samples.empty() || settings.stamps.empty() || settings.onsetMicros < 0 ||
      settings.endMicros <= settings.onsetMicros || settings.rate <= 0 || settings.peak <= 0.0) {
    usage("--samples, --stamps, --onset and a later --end are needed");
  }
  const Heard heard(settings, readSamples(settings.samples), readStamps(settings.stamps));
  return heard.print();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "record") == 0) return record(argv[2], argv[3]);
  if (argc >= 2 && std::strcmp(argv[1], "analyse") == 0) return analyse(argc, argv);
  usage("record or analyse");
}
