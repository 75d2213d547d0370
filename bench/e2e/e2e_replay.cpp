// Replays the signal to a multicast group on the loopback interface at real
// time pace: every 60 ms one frame per talker, each talker with an SSRC,
// sequence and timestamp of its own, encrypted with the group's password
// (or clear with "-"). With "split", talker i goes to port + i.
//
//   e2e_replay GROUP PORT TALKERS SECONDS PASSWORD|- [split]
//
// Prints "SENT|<datagrams>" at the end.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "E2eSignal.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s GROUP PORT TALKERS SECONDS PASSWORD|- [split]\n", argv[0]);
    return 2;
  }
  const std::string group = argv[1];
  const int port = std::atoi(argv[2]);
  const int talkers = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  const std::string password = argv[5];
  const bool split = argc > 6 && std::strcmp(argv[6], "split") == 0;
  const auto frames = E2eSignal::encodedFrames();
  auto cipher = password == "-" ? nullptr : E2eSignal::groupCipher(password, true);

  const int fd = E2eSignal::multicastSender();
  std::vector<sockaddr_in> targets;
  for (int t = 0; t < talkers; ++t) targets.push_back(E2eSignal::groupAddress(group, split ? port + t : port));
  uint8_t packet[1600];
  uint8_t sealed[1600 + Crypto::Transformer::kMaxExpansion];
  const int rounds = seconds * 1000 / E2eSignal::kFramingMs;
  long sent = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int round = 0; round < rounds; ++round) {
    const std::vector<uint8_t>& frame = frames[static_cast<size_t>(round) % frames.size()];
    for (int t = 0; t < talkers; ++t) {
      const uint32_t ssrc = 0x48560000u + static_cast<uint32_t>(t);
      size_t length = E2eSignal::writeRtpHeader(packet, round == 0, static_cast<uint16_t>(round + 1),
                                                static_cast<uint32_t>(round) * E2eSignal::kTimestampStep + 1000u * t,
                                                ssrc);
      std::memcpy(packet + length, frame.data(), frame.size());
      length += frame.size();
      const uint8_t* out = packet;
      if (cipher) {
        length = cipher->transform(packet, length, 0, sealed);
        out = sealed;
      }
      if (sendto(fd, out, length, 0, reinterpret_cast<const sockaddr*>(&targets[static_cast<size_t>(t)]),
                 sizeof(sockaddr_in)) > 0) {
        ++sent;
      }
    }
    next.tv_nsec += E2eSignal::kFramingMs * 1000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);  // the talkers' pace
  }
  close(fd);
  std::printf("SENT|%ld\n", sent);
  return 0;
}
