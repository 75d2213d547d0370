/*
 * Builds RTP packets by hand, one per Opus frame, encrypts each and sends it as a single UDP
 * datagram. The encoder and cipher are made once and serve the whole stream, while sequence
 * number, timestamp and tone position are all derived from the frame index. A steady clock paces
 * the loop.
 */
#include "PlainTalker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/Transformer.h"
#include "shared/utils/Text.h"
#include "support/AudioSignals.h"

namespace PlainTalker {

namespace {

constexpr int kRate = 16000;
constexpr int kFramingMs = 60;
// 16000 * 60 / 1000 = 960 samples per frame.
constexpr int kFrameSamples = kRate * kFramingMs / 1000;
constexpr uint8_t kOpusPayloadType = 118;  // the engine's built-in map
// RTP timestamps for Opus count at 48 kHz whatever rate the encoder runs at, so a 60 ms frame
// advances them by 48 * 60 = 2880, not by 960.
constexpr uint32_t kTimestampStep = 48 * kFramingMs;

struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

std::unique_ptr<Crypto::Transformer> encryptor(const std::string& hexPassword) {
  std::vector<uint8_t> password(hexPassword.size() / 2);
  if (password.empty() ||
      Utils::hexStringToBytes(hexPassword.c_str(), password.data(), password.size()) != password.size()) {
    return nullptr;
  }
  uint8_t key[Crypto::kPasswordKeyBytes];
  if (Crypto::aesKeyFromPassword(password.data(), password.size(), key) != sizeof(key)) return nullptr;
  return Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key, 256);
}

}  // namespace

int talk(const std::string& address, int port, const std::string& hexPassword, double hz, int seconds,
         uint32_t ssrc) {
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
      opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
  const auto cipher = encryptor(hexPassword);
  // Checked before the socket is opened, so this return has nothing to close. -1 tells a failed
  // setup from a run that sent 0 datagrams.
  if (!encoder || !cipher) return -1;
  opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(8000));
  opus_encoder_ctl(encoder.get(), OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_60_MS));

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);

  int sent = 0;
  auto next = std::chrono::steady_clock::now();
  // The division rounds down: one second gives 1000 / 60 = 16 frames, which is 960 ms of sound.
  for (int frame = 0; frame < seconds * 1000 / kFramingMs; ++frame) {
    const std::vector<int16_t> pcm = AudioSignals::tone(hz, kRate, 1, kFrameSamples, 8000.0,
                                                        static_cast<size_t>(frame) * kFrameSamples);
    // 0x80 is RTP version 2 with no padding, extension or CSRC. The marker bit is set on the first
    // packet alone: its second byte is 0xF6, later ones have 0x76.
    uint8_t packet[1500] = {0x80, static_cast<uint8_t>((frame == 0 ? 0x80 : 0) | kOpusPayloadType)};
    const uint16_t sequence = static_cast<uint16_t>(frame + 1);
    const uint32_t timestamp = static_cast<uint32_t>(frame) * kTimestampStep;
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    // Both fields go out in network byte order, highest byte first.
    for (int i = 0; i < 4; ++i) {
      packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
      packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    const opus_int32 bytes = opus_encode(encoder.get(), pcm.data(), kFrameSamples, packet + 12, sizeof(packet) - 12);
    if (bytes <= 0) break;
    // The encrypted datagram can be longer than the packet, hence the extra room.
    uint8_t sealed[sizeof(packet) + Crypto::Transformer::kMaxExpansion];
    const size_t length = cipher->transform(packet, 12 + static_cast<size_t>(bytes), 0, sealed);
    if (length > 0 && sendto(fd, sealed, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) > 0) ++sent;
    // Advancing the previous deadline, rather than adding 60 ms to the current time, keeps
    // encoding and sending time from adding up as drift.
    next += std::chrono::milliseconds(kFramingMs);
    std::this_thread::sleep_until(next);  // a talker's pace
  }
  close(fd);
  return sent;
}

}  // namespace PlainTalker
