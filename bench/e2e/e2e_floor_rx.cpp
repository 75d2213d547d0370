// The receive floors: a plain program doing only what any receiver of the
// group must do. "udp" receives and counts; "full" also decrypts with the
// group's cipher, decodes the Opus payload with one decoder per SSRC into
// that talker's ring, and plays as a speaker does: a second thread woken
// every 20 ms takes 20 ms of each talker's ring, mixes them and hands the
// mix to the same tone meter the engine's host runs on its speaker. Runs
// until SIGTERM or SIGINT.
//
//   e2e_floor_rx GROUP PORT udp|full PASSWORD
//
// Prints "RECEIVED|<datagrams>|<decoded samples>" at the end, and in "full"
// mode "TONE|1000|<dBFS>|<active windows>|<windows>" for what it played.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "E2eSignal.h"
#include "tests/support/ToneMeter.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

constexpr int kPullMs = 20;
constexpr size_t kPullSamples = E2eSignal::kRate * kPullMs / 1000;

struct DecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

// One talker's decoded audio, written by the receive loop and read by the
// speaker thread, both under the rings' lock. Playing starts once a whole
// frame is there, and stops again when the ring runs dry.
struct TalkerRing {
  static constexpr size_t kCapacity = E2eSignal::kRate;  // one second
  int16_t samples[kCapacity] = {};
  size_t readAt = 0;
  size_t filled = 0;
  bool playing = false;

  void write(const int16_t* pcm, size_t count) {
    for (size_t i = 0; i < count && filled < kCapacity; ++i, ++filled) {
      samples[(readAt + filled) % kCapacity] = pcm[i];
    }
  }
  // Adds up to count samples into mix with saturation; how many it added.
  size_t mixInto(int32_t* mix, size_t count) {
    if (!playing && filled < static_cast<size_t>(E2eSignal::kFrameSamples)) return 0;
    playing = true;
    const size_t taken = std::min(count, filled);
    for (size_t i = 0; i < taken; ++i) mix[i] += samples[(readAt + i) % kCapacity];
    readAt = (readAt + taken) % kCapacity;
    filled -= taken;
    if (filled == 0) playing = false;
    return taken;
  }
};

struct Playout {
  std::mutex lock;
  std::map<uint32_t, std::unique_ptr<TalkerRing>> rings;  // under lock
  ToneMeter meter{E2eSignal::kRate, 1};                   // the speaker thread's
  std::atomic<bool> quit{false};

  void write(uint32_t ssrc, const int16_t* pcm, size_t count) {
    std::lock_guard<std::mutex> held(lock);
    std::unique_ptr<TalkerRing>& ring = rings[ssrc];
    if (!ring) ring = std::make_unique<TalkerRing>();
    ring->write(pcm, count);
  }

  // 20 ms of every talker mixed, at each period's moment on the clock.
  void speaker() {
    int32_t mix[kPullSamples];
    int16_t block[kPullSamples];
    auto next = std::chrono::steady_clock::now();
    while (!quit.load()) {
      std::fill_n(mix, kPullSamples, 0);
      {
        std::lock_guard<std::mutex> held(lock);
        for (auto& entry : rings) entry.second->mixInto(mix, kPullSamples);
      }
      for (size_t i = 0; i < kPullSamples; ++i) {
        block[i] = static_cast<int16_t>(std::clamp<int32_t>(mix[i], INT16_MIN, INT16_MAX));
      }
      meter.add(block, kPullSamples);
      next += std::chrono::milliseconds(kPullMs);
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
      std::this_thread::sleep_until(next);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s GROUP PORT udp|full PASSWORD\n", argv[0]);
    return 2;
  }
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const bool full = std::strcmp(argv[3], "full") == 0;
  const int fd = E2eSignal::multicastReceiver(argv[1], std::atoi(argv[2]));
  auto cipher = E2eSignal::groupCipher(argv[4], false);
  std::map<uint32_t, std::unique_ptr<OpusDecoder, DecoderDeleter>> decoders;
  Playout playout;
  std::thread speaker;
  if (full) speaker = std::thread([&playout] { playout.speaker(); });
  uint8_t datagram[2048];
  uint8_t clear[2048];
  int16_t pcm[E2eSignal::kRate * 120 / 1000];
  long received = 0;
  long samples = 0;
  std::printf("READY\n");
  std::fflush(stdout);
  while (!g_stop) {
    pollfd wanted{fd, POLLIN, 0};
    if (poll(&wanted, 1, 200) <= 0) continue;
    const ssize_t got = recv(fd, datagram, sizeof(datagram), 0);
    if (got <= 0) continue;
    ++received;
    if (!full) continue;
    const size_t length = cipher->transform(datagram, static_cast<size_t>(got), 0, clear);
    size_t payloadLength = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = E2eSignal::rtpPayload(clear, length, &payloadLength, &ssrc);
    if (!payload) continue;
    auto& decoder = decoders[ssrc];
    if (!decoder) {
      int error = OPUS_OK;
      decoder.reset(opus_decoder_create(E2eSignal::kRate, 1, &error));
    }
    const int decoded = opus_decode(decoder.get(), payload, static_cast<opus_int32>(payloadLength), pcm,
                                    static_cast<int>(sizeof(pcm) / sizeof(pcm[0])), 0);
    if (decoded > 0) {
      samples += decoded;
      playout.write(ssrc, pcm, static_cast<size_t>(decoded));
    }
  }
  std::printf("RECEIVED|%ld|%ld\n", received, samples);
  if (full) {
    playout.quit = true;
    speaker.join();
    const ToneMeter::Level_t level = playout.meter.level(E2eSignal::kToneHz);
    std::printf("TONE|1000|%.1f|%zu|%zu\n", level.dbfs, level.activeWindows, level.windows);
  }
  return 0;
}
