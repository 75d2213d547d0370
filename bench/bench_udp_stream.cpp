// The shared-key UDP stream's per-frame cost against bare OpenSSL on the same
// bytes in the same run: sealing a 200-byte frame and queueing it for the
// sender thread (BM_Seal_Streamer) beside one EVP encryption of the 215
// clear bytes with a fresh IV (BM_Seal_Baseline); opening a received datagram
// and handing the frame on (BM_Open_Streamer: decryption, header, session and
// replay checks, the receiver's buffer) beside one EVP decryption of the same
// datagram (BM_Open_Baseline). AES-256-CBC with a full IV; the baselines keep
// their key schedule and set only the IV per pass. The sender thread's work
// (sendto) is on another core and not counted. "heapAllocs": operator new
// calls per frame. The datagrams go to a socket on loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "shared/crypto/PasswordKeys.h"
#include "shared/crypto/Transformer.h"
#include "shared/log/Logger.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/IPacketReceiver.h"
#include "shared/tls/SharedKeyUdpStreamer.h"
#include "shared/utils/Text.h"
#include "support/HeapCounter.h"
#include "support/RatioReporter.h"

namespace {

constexpr uint64_t kSession = 77;
constexpr size_t kFrame = 200;
constexpr char kPassword[] = "00112233445566778899AABBCCDDEEFF";

struct Key {
  uint8_t bytes[32];
  Key() {
    uint8_t password[16];
    Utils::hexStringToBytes(kPassword, password, sizeof(password));
    if (Crypto::aesKeyFromPassword(password, sizeof(password), bytes) != sizeof(bytes)) std::abort();
  }
};
const Key& key() {
  static const Key made;
  return made;
}

// Takes what the streamer hands on and lets it go at once.
class DroppingReceiver : public IPacketReceiver {
 public:
  bool onPacketReceiverConnected(uint64_t) override { return true; }
  bool onPacketReceiverConnectFailed(uint64_t) override { return true; }
  bool onPacketReceiverDisconnected(uint64_t) override { return true; }
  bool onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
    buffer->__release_a_reference();
    return true;
  }
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override {
    return m_pool.allocate(data, length);
  }

 private:
  BufferPool m_pool;
};

// A loopback socket standing for the relay's end; nothing reads it, the
// kernel drops what overflows.
struct RelayEnd {
  int fd = -1;
  int port = 0;
  RelayEnd() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~RelayEnd() { ::close(fd); }
};

SharedKeyUdpStreamer::Settings_t settingsFor(int port) {
  SharedKeyUdpStreamer::Settings_t settings;
  settings.sessionId = kSession;
  settings.cryptoType = 1;
  settings.streamingPassword = kPassword;
  settings.remoteAddress = "127.0.0.1";
  settings.remoteFamily = AF_INET;
  settings.remotePort = port;
  settings.keepaliveIntervalSecs = 60;
  return settings;
}

std::vector<uint8_t> clearDatagram(uint32_t sequence) {
  std::vector<uint8_t> clear = {1, 0, 0};
  for (int shift = 56; shift >= 0; shift -= 8) clear.push_back(static_cast<uint8_t>(kSession >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) clear.push_back(static_cast<uint8_t>(sequence >> shift));
  clear.resize(SharedKeyUdpStreamer::kSealedHeader + kFrame, 0x42);
  return clear;
}

// A context with the key schedule made once; each pass sets only the IV.
EVP_CIPHER_CTX* warmContext(int encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key().bytes, nullptr, encrypt) != 1) std::abort();
  return context;
}

size_t evpPass(EVP_CIPHER_CTX* context, int encrypt, const uint8_t* iv, const uint8_t* in, size_t length,
               uint8_t* out) {
  int written = 0, last = 0;
  if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv, encrypt) != 1 ||
      EVP_CipherUpdate(context, out, &written, in, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(context, out + written, &last) != 1) {
    std::abort();
  }
  return static_cast<size_t>(written + last);
}

void BM_Seal_Baseline(benchmark::State& state) {
  EVP_CIPHER_CTX* context = warmContext(1);
  const std::vector<uint8_t> clear = clearDatagram(1);
  std::vector<uint8_t> out(16 + clear.size() + 32);
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    RAND_bytes(out.data(), 16);
    benchmark::DoNotOptimize(evpPass(context, 1, out.data(), clear.data(), clear.size(), out.data() + 16));
  }
  HeapCounter::report(state, before);
  state.SetItemsProcessed(state.iterations());
  EVP_CIPHER_CTX_free(context);
}

void BM_Seal_Streamer(benchmark::State& state) {
  g_logger->disable();
  RelayEnd relay;
  DroppingReceiver receiver;
  SharedKeyUdpStreamer streamer("bench", &receiver, 0);
  streamer.setSettings(settingsFor(relay.port));
  if (!streamer.start()) {
    state.SkipWithError("the streamer did not start");
    return;
  }
  BufferPool pool;
  const std::vector<uint8_t> frame(kFrame, 0x42);
  ReferencedBuffer* buffer = pool.allocate(frame.data(), frame.size());
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(streamer.enqueue(buffer));
  }
  HeapCounter::report(state, before);
  state.SetItemsProcessed(state.iterations());
  buffer->__release_a_reference();
  streamer.stop();
}

void BM_Open_Baseline(benchmark::State& state) {
  EVP_CIPHER_CTX* sealing = warmContext(1);
  EVP_CIPHER_CTX* context = warmContext(0);
  const std::vector<uint8_t> clear = clearDatagram(1);
  std::vector<uint8_t> datagram(16 + clear.size() + 32);
  RAND_bytes(datagram.data(), 16);
  datagram.resize(16 + evpPass(sealing, 1, datagram.data(), clear.data(), clear.size(), datagram.data() + 16));
  EVP_CIPHER_CTX_free(sealing);
  std::vector<uint8_t> out(datagram.size() + 32);
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        evpPass(context, 0, datagram.data(), datagram.data() + 16, datagram.size() - 16, out.data()));
  }
  HeapCounter::report(state, before);
  state.SetItemsProcessed(state.iterations());
  EVP_CIPHER_CTX_free(context);
}

void BM_Open_Streamer(benchmark::State& state) {
  g_logger->disable();
  DroppingReceiver receiver;
  SharedKeyUdpStreamer streamer("bench", &receiver, 0);
  streamer.setSettings(settingsFor(1));
  const auto sealer = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key().bytes, 256);
  // The replay window takes each number once: seal batches of fresh numbers
  // outside the timed part.
  constexpr size_t kBatch = 4096;
  std::vector<std::vector<uint8_t>> batch(kBatch);
  std::vector<uint8_t> scratch;
  uint32_t sequence = 0;
  size_t next = kBatch;
  uint64_t allocations = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (std::vector<uint8_t>& datagram : batch) {
        const std::vector<uint8_t> clear = clearDatagram(++sequence);
        datagram.resize(clear.size() + Crypto::Transformer::kMaxExpansion);
        datagram.resize(sealer->transform(clear.data(), clear.size(), 0, datagram.data()));
      }
      next = 0;
      state.ResumeTiming();
    }
    scratch = batch[next++];  // the reader's receive area, overwritten in place
    const uint64_t before = HeapCounter::allocations();
    if (!streamer.receiveDatagramForTesting(scratch.data(), scratch.size())) {
      state.SkipWithError("a datagram was refused");
      break;
    }
    allocations += HeapCounter::allocations() - before;
  }
  state.counters["heapAllocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Seal_Baseline);
BENCHMARK(BM_Seal_Streamer);
BENCHMARK(BM_Open_Baseline);
BENCHMARK(BM_Open_Streamer);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(RatioReporter::Baselines{{"Baseline", "vs_baseline"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
