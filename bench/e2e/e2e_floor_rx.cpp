// The receive floors: a plain program doing only what any receiver of the
// group must do per datagram. "udp" receives and counts; "full" also
// decrypts with the group's cipher and decodes the Opus payload with one
// decoder per SSRC. Runs until SIGTERM or SIGINT.
//
//   e2e_floor_rx GROUP PORT udp|full PASSWORD
//
// Prints "RECEIVED|<datagrams>|<decoded samples>" at the end.
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "E2eSignal.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct DecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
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
    if (decoded > 0) samples += decoded;
  }
  std::printf("RECEIVED|%ld|%ld\n", received, samples);
  return 0;
}
