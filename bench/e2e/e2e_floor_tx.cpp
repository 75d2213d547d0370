// The send floor: every 60 ms one frame of the tone encoded with Opus,
// wrapped in RTP, encrypted with the group's cipher and sent to the group on
// the loopback interface, for the given time.
//
//   e2e_floor_tx GROUP PORT SECONDS PASSWORD
//
// Prints "SENT|<datagrams>" and "CPU|<microseconds of this process's CPU
// time over the sending loop>" at the end.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "E2eSignal.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s GROUP PORT SECONDS PASSWORD\n", argv[0]);
    return 2;
  }
  const sockaddr_in target = E2eSignal::groupAddress(argv[1], std::atoi(argv[2]));
  const int rounds = std::atoi(argv[3]) * 1000 / E2eSignal::kFramingMs;
  auto cipher = E2eSignal::groupCipher(argv[4], true);
  auto encoder = E2eSignal::makeEncoder();
  const int fd = E2eSignal::multicastSender();
  std::vector<std::vector<int16_t>> pcm;
  for (size_t i = 0; i < 50; ++i) pcm.push_back(E2eSignal::toneFrame(i));  // 3 s of tone, made ahead
  uint8_t packet[1600];
  uint8_t sealed[1600 + Crypto::Transformer::kMaxExpansion];
  long sent = 0;
  timespec cpuStart{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int round = 0; round < rounds; ++round) {
    size_t length = E2eSignal::writeRtpHeader(packet, round == 0, static_cast<uint16_t>(round + 1),
                                              static_cast<uint32_t>(round) * E2eSignal::kTimestampStep, 0x48560100u);
    const opus_int32 bytes = opus_encode(encoder.get(), pcm[static_cast<size_t>(round) % pcm.size()].data(),
                                         E2eSignal::kFrameSamples, packet + length,
                                         static_cast<opus_int32>(sizeof(packet) - length));
    if (bytes > 0) {
      length += static_cast<size_t>(bytes);
      const size_t sealedLength = cipher->transform(packet, length, 0, sealed);
      if (sendto(fd, sealed, sealedLength, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) > 0) ++sent;
    }
    next.tv_nsec += E2eSignal::kFramingMs * 1000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);  // a talker's pace
  }
  timespec cpuEnd{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
  close(fd);
  std::printf("SENT|%ld\nCPU|%.0f\n", sent,
              static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) * 1e6 +
                  static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e3);
  return 0;
}
