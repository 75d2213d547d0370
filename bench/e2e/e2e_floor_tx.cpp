// The send floor: the least a talker does to send the tone as the engine's
// group does. A capture device's 20 ms blocks, each at its moment on the
// clock; on each block the capture processing that the engine's policy and
// the group's document ask for (voice detection, gain control, the input
// gate), with the engine's own processing classes; every 60 ms one frame
// encoded with Opus, wrapped in RTP, encrypted with the group's cipher and
// sent to the group on the loopback interface, for the given time.
//
//   e2e_floor_tx GROUP PORT SECONDS PASSWORD [GROUP-DOCUMENT POLICY-DOCUMENT]
//
// Without the documents no block is processed. Prints "SENT|<datagrams>",
// "PROCESSING|<what ran on each block>" and "CPU|<microseconds of this
// process's CPU time over the sending loop>" at the end.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "E2eSignal.h"
#include "engine/audio/Agc.h"
#include "engine/audio/AudioGate.h"
#include "engine/audio/Vad.h"
#include "shared/config/EnginePolicy.h"
#include "shared/config/Group.h"

namespace {

constexpr int kBlockMs = 20;  // what a capture device hands over at a time
constexpr int kBlockSamples = E2eSignal::kRate * kBlockMs / 1000;
constexpr int kBlocksPerFrame = E2eSignal::kFramingMs / kBlockMs;

std::string readFile(const char* path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the engine runs on every captured block for this policy and group
// (the detector and gain control of the input, the gate of the group), at
// the floor's own format.
struct CaptureProcessing {
  std::unique_ptr<AudioUtils::Vad> vad;
  std::unique_ptr<AudioUtils::Agc> agc;
  std::unique_ptr<AudioUtils::AudioGate> gate;

  bool load(const char* groupPath, const char* policyPath) {
    ConfigurationObjects::Group group;
    ConfigurationObjects::EnginePolicy policy;
    if (!group.deserialize(readFile(groupPath).c_str()) || !policy.deserialize(readFile(policyPath).c_str())) {
      return false;
    }
    const ConfigurationObjects::EnginePolicyAudio& audio = policy.audio;
    if (audio.vad.enabled) {
      vad = std::make_unique<AudioUtils::Vad>();
      vad->initialize(E2eSignal::kRate, audio.vad.mode);
    }
    if (audio.inputAgc.enabled) {
      const ConfigurationObjects::Agc& a = audio.inputAgc;
      agc = std::make_unique<AudioUtils::Agc>();
      if (!agc->initialize(E2eSignal::kRate, 1, AudioUtils::Agc::amAdaptiveDigital, a.minLevel, a.maxLevel,
                           a.compressionGainDb, a.enableLimiter, a.targetLevelDb)) {
        return false;
      }
    }
    const ConfigurationObjects::AudioGate& g = group.gateIn;
    if (g.enabled) {
      gate = std::make_unique<AudioUtils::AudioGate>(g.useVad, g.windowMin, g.windowMax, g.coefficient, g.hangMs);
    }
    return true;
  }

  std::string describe() const {
    std::string text;
    for (const auto& [on, name] : {std::pair<bool, const char*>{vad != nullptr, "vad"},
                                   {agc != nullptr, "agc"},
                                   {gate != nullptr, "gate"}}) {
      if (on) text += text.empty() ? name : std::string(",") + name;
    }
    return text.empty() ? "none" : text;
  }

  // In place; false when the block is not sent (the gate is closed). Gain
  // control may hold samples back, so the count can shrink.
  bool process(int16_t* samples, size_t* count) {
    if (vad) vad->process(samples, *count);
    if (agc) {
      agc->feed(samples, *count);
      *count = agc->extract(samples, *count);
    }
    return !gate || gate->process(samples, *count);
  }
};

void advance(timespec& at, long ms) {
  at.tv_nsec += ms * 1000000L;
  while (at.tv_nsec >= 1000000000L) {
    at.tv_nsec -= 1000000000L;
    ++at.tv_sec;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: %s GROUP PORT SECONDS PASSWORD [GROUP-DOCUMENT POLICY-DOCUMENT]\n", argv[0]);
    return 2;
  }
  CaptureProcessing processing;
  if (argc == 7 && !processing.load(argv[5], argv[6])) {
    std::fprintf(stderr, "cannot read the group document %s or the policy %s\n", argv[5], argv[6]);
    return 2;
  }
  const sockaddr_in target = E2eSignal::groupAddress(argv[1], std::atoi(argv[2]));
  const int rounds = std::atoi(argv[3]) * 1000 / E2eSignal::kFramingMs;
  auto cipher = E2eSignal::groupCipher(argv[4], true);
  auto encoder = E2eSignal::makeEncoder();
  const int fd = E2eSignal::multicastSender();
  std::vector<std::vector<int16_t>> pcm;
  for (size_t i = 0; i < 50; ++i) pcm.push_back(E2eSignal::toneFrame(i));  // 3 s of tone, made ahead
  int16_t block[kBlockSamples];
  int16_t frame[E2eSignal::kFrameSamples];
  size_t framed = 0;
  uint16_t sequence = 0;
  uint8_t packet[1600];
  uint8_t sealed[1600 + Crypto::Transformer::kMaxExpansion];
  long sent = 0;
  timespec cpuStart{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int round = 0; round < rounds * kBlocksPerFrame; ++round) {
    const std::vector<int16_t>& tone = pcm[static_cast<size_t>(round / kBlocksPerFrame) % pcm.size()];
    std::memcpy(block, tone.data() + (round % kBlocksPerFrame) * kBlockSamples, sizeof(block));  // the device's copy
    size_t count = kBlockSamples;
    if (processing.process(block, &count)) {
      const size_t taken = std::min(count, static_cast<size_t>(E2eSignal::kFrameSamples) - framed);
      std::memcpy(frame + framed, block, taken * sizeof(int16_t));
      framed += taken;
    }
    if (framed == static_cast<size_t>(E2eSignal::kFrameSamples)) {
      framed = 0;
      size_t length = E2eSignal::writeRtpHeader(packet, sequence == 0, static_cast<uint16_t>(sequence + 1),
                                                static_cast<uint32_t>(sequence) * E2eSignal::kTimestampStep,
                                                0x48560100u);
      ++sequence;
      const opus_int32 bytes = opus_encode(encoder.get(), frame, E2eSignal::kFrameSamples, packet + length,
                                           static_cast<opus_int32>(sizeof(packet) - length));
      if (bytes > 0) {
        length += static_cast<size_t>(bytes);
        const size_t sealedLength = cipher->transform(packet, length, 0, sealed);
        if (sendto(fd, sealed, sealedLength, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) > 0) {
          ++sent;
        }
      }
    }
    advance(next, kBlockMs);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);  // the device's pace
  }
  timespec cpuEnd{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
  close(fd);
  std::printf("SENT|%ld\nPROCESSING|%s\nCPU|%.0f\n", sent, processing.describe().c_str(),
              static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) * 1e6 +
                  static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e3);
  return 0;
}
