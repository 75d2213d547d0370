// What the comparison programs share: the one signal (a tone encoded once
// with Opus as a group's default transmit settings encode it: 16 kHz mono
// pipeline, 8000 bit/s, 60 ms frames, restricted low delay), its RTP
// packets per talker, the group's encryption, multicast sockets on the
// loopback interface and the CPU time of processes.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/Transformer.h"

namespace E2eSignal {

constexpr int kRate = 16000;
constexpr int kFramingMs = 60;
constexpr int kFrameSamples = kRate * kFramingMs / 1000;
constexpr int kBitRate = 8000;
constexpr uint8_t kPayloadType = 118;    // Opus in the engine's built-in RTP map
constexpr uint32_t kTimestampStep = 48 * kFramingMs;  // Opus RTP clock: 48 per millisecond
constexpr size_t kRtpHeaderBytes = 12;
constexpr int kSignalSeconds = 3;        // frames encoded once and replayed in a loop
constexpr double kToneHz = 1000.0;

inline std::vector<int16_t> toneFrame(size_t frameIndex) {
  std::vector<int16_t> samples(kFrameSamples);
  for (int i = 0; i < kFrameSamples; ++i) {
    const double t = static_cast<double>(frameIndex * kFrameSamples + static_cast<size_t>(i)) / kRate;
    samples[static_cast<size_t>(i)] = static_cast<int16_t>(std::lrint(8000.0 * std::sin(2.0 * 3.14159265358979323846 * kToneHz * t)));
  }
  return samples;
}

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using EncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

inline EncoderPtr makeEncoder() {
  int error = OPUS_OK;
  EncoderPtr encoder(opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
  if (!encoder || error != OPUS_OK) {
    std::fprintf(stderr, "opus_encoder_create: %d\n", error);
    std::exit(2);
  }
  opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitRate));
  opus_encoder_ctl(encoder.get(), OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_60_MS));
  opus_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return encoder;
}

// The signal's Opus frames, encoded once.
inline std::vector<std::vector<uint8_t>> encodedFrames() {
  EncoderPtr encoder = makeEncoder();
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < static_cast<size_t>(kSignalSeconds * 1000 / kFramingMs); ++i) {
    const std::vector<int16_t> pcm = toneFrame(i);
    uint8_t packet[1500];
    const opus_int32 size = opus_encode(encoder.get(), pcm.data(), kFrameSamples, packet, sizeof(packet));
    if (size <= 0) {
      std::fprintf(stderr, "opus_encode: %d\n", size);
      std::exit(2);
    }
    frames.emplace_back(packet, packet + size);
  }
  return frames;
}

inline size_t writeRtpHeader(uint8_t* out, bool marker, uint16_t sequence, uint32_t timestamp, uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kPayloadType);
  out[2] = static_cast<uint8_t>(sequence >> 8);
  out[3] = static_cast<uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
  return kRtpHeaderBytes;
}

// The payload of an RTP packet: past the CSRCs and any header extension;
// null when the packet is not plain RTP of the signal's payload type.
inline const uint8_t* rtpPayload(const uint8_t* packet, size_t length, size_t* payloadLength, uint32_t* ssrc) {
  if (length < kRtpHeaderBytes || (packet[0] >> 6) != 2 || (packet[1] & 0x7F) != kPayloadType) return nullptr;
  size_t offset = kRtpHeaderBytes + 4u * (packet[0] & 0x0F);
  if ((packet[0] & 0x10) != 0) {
    if (offset + 4 > length) return nullptr;
    offset += 4 + 4u * ((static_cast<size_t>(packet[offset + 2]) << 8) | packet[offset + 3]);
  }
  if (offset >= length) return nullptr;
  *ssrc = (static_cast<uint32_t>(packet[8]) << 24) | (static_cast<uint32_t>(packet[9]) << 16) |
          (static_cast<uint32_t>(packet[10]) << 8) | packet[11];
  *payloadLength = length - offset;
  return packet + offset;
}

// The group's cipher for its password (hexadecimal text), as the group
// makes it; exits when it cannot.
inline std::unique_ptr<Crypto::Transformer> groupCipher(const std::string& hexPassword, bool encrypt) {
  std::vector<uint8_t> password(hexPassword.size() / 2);
  for (size_t i = 0; i < password.size(); ++i) {
    password[i] = static_cast<uint8_t>(std::strtoul(hexPassword.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  uint8_t key[Crypto::kPasswordKeyBytes];
  if (password.empty() || Crypto::aesKeyFromPassword(password.data(), password.size(), key) != sizeof(key)) {
    std::fprintf(stderr, "cannot derive the group key\n");
    std::exit(2);
  }
  auto cipher = encrypt ? Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key, 256)
                        : Crypto::newDecryptor(Crypto::Transformer::aAes256Cbc, key, 256);
  if (cipher->getMode() == Crypto::Transformer::mFailed) {
    std::fprintf(stderr, "cannot make the group cipher\n");
    std::exit(2);
  }
  return cipher;
}

inline sockaddr_in groupAddress(const std::string& address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return to;
}

// A socket that sends to multicast groups through the loopback interface.
inline int multicastSender() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char on = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on));
  return fd;
}

// A socket bound to the port and joined to the group on the loopback interface.
inline int multicastReceiver(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in local = groupAddress(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    std::perror("bind");
    std::exit(2);
  }
  ip_mreq membership{};
  inet_pton(AF_INET, address.c_str(), &membership.imr_multiaddr);
  membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    std::perror("IP_ADD_MEMBERSHIP");
    std::exit(2);
  }
  return fd;
}

// One thread's scheduler counters: run time and the times it went to sleep
// of its own accord (each one a later wake-up).
struct ThreadCounters_t {
  double cpuMicros = 0.0;
  long wakeups = 0;
};

// The threads of a process by name (threads of one name add up), for telling
// where its time went between two samples.
inline std::map<std::string, ThreadCounters_t> threadCounters(pid_t pid) {
  std::map<std::string, ThreadCounters_t> byName;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  DIR* tasks = opendir(base.c_str());
  if (!tasks) return byName;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = base + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    ThreadCounters_t& counters = byName[name];
    double ns = 0.0;
    if (std::ifstream(task + "/schedstat") >> ns) counters.cpuMicros += ns / 1000.0;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) counters.wakeups += std::atol(line.c_str() + 24);
    }
  }
  closedir(tasks);
  return byName;
}

// What each thread name added between the two samples.
inline std::map<std::string, ThreadCounters_t> threadDelta(const std::map<std::string, ThreadCounters_t>& before,
                                                          const std::map<std::string, ThreadCounters_t>& after) {
  std::map<std::string, ThreadCounters_t> delta;
  for (const auto& [name, counters] : after) {
    ThreadCounters_t d = counters;
    const auto earlier = before.find(name);
    if (earlier != before.end()) {
      d.cpuMicros -= earlier->second.cpuMicros;
      d.wakeups -= earlier->second.wakeups;
    }
    delta[name] = d;
  }
  return delta;
}

// CPU time a process has had so far, in microseconds: the sum of its threads'
// run times (nanosecond counts of the scheduler), or the tick counts when
// those are missing.
inline double processCpuMicros(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  double total = 0.0;
  bool any = false;
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(base + "/task/" + entry->d_name + "/schedstat");
      double ns = 0.0;
      if (in >> ns) {
        total += ns / 1000.0;
        any = true;
      }
    }
    closedir(tasks);
  }
  if (any) return total;
  std::ifstream in(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::vector<std::string> fields;
  size_t start = close + 2;
  while (start < text.size()) {
    const size_t space = text.find(' ', start);
    fields.push_back(text.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  // Fields 14 and 15 of the line (utime, stime) are the 12th and 13th after the name.
  if (fields.size() < 13) return 0.0;
  const double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace E2eSignal
