// The RTP packet path per voice packet against the work it cannot avoid,
// measured side by side in the same iteration (in batches, so that the clock
// reads do not weigh on operations of a few nanoseconds):
//   - building and encrypting one 60-ms Opus voice packet (60 bytes at 8 kbps)
//     with the talker header on (all four fields), beside a bare
//     Transformer::transform of the same clear bytes;
//   - parsing one received datagram (the acceptance test and the talker
//     header), beside copying it.
// The reported time is per packet on the packet path; "bareNs" is the
// baseline's per packet, "ratio" path / baseline, and "heapAllocs" operator
// new calls per packet once warm (bench/support/HeapCounter.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/crypto/Transformer.h"
#include "support/HeapCounter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 100;
constexpr size_t kOpusPayload = 60;

double elapsedNs(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

void report(benchmark::State& state, double pathNs, double bareNs, uint64_t allocationsBefore) {
  const double packets = static_cast<double>(state.iterations()) * kBatch;
  const uint64_t allocations = HeapCounter::allocations() - allocationsBefore;
  state.counters["heapAllocs"] = static_cast<double>(allocations) / packets;
  state.counters["bareNs"] = bareNs / packets;
  state.counters["ratio"] = bareNs > 0 ? pathNs / bareNs : 0;
}

// A talker header with every field, as the first packets of a transmission carry.
size_t talkerHeader(uint8_t* out) {
  _HalvexAlias_t alias;
  std::memcpy(alias.text, "Dispatch 7      ", 16);
  _HalvexNodeId_t node;
  for (int i = 0; i < 16; ++i) node.bytes[i] = static_cast<uint8_t>(i * 17);
  return RtpUtils::buildHalvexHeader(0x0100, 3, 0x0F, out, &alias, &node, 0x0042, 0xDEADBEEF);
}

void BM_BuildAndEncryptVoicePacket(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 0x5A);
  auto encryptor = Crypto::newEncryptor(Crypto::Transformer::aAes256Cbc, key.data(), 256);
  uint8_t header[RtpUtils::kMaxTalkerHeaderBytes];
  const size_t headerBytes = talkerHeader(header);
  const std::vector<uint8_t> payload(kOpusPayload, 0x3C);
  RtpPacket packet;
  SmartBuffer<unsigned char> scratch;
  // The clear datagram the bare transform gets.
  packet.buildSkeleton(header, headerBytes, payload.data(), payload.size());
  packet.buildHeader(111, false, 0x12345678, 1, 2880, header, headerBytes, RtpUtils::kTalkerHeaderProfile);
  const std::vector<uint8_t> clear(packet.getBuffer(), packet.getBuffer() + packet.getSize());
  std::vector<uint8_t> bareOut(clear.size() + Crypto::Transformer::kMaxExpansion);
  packet.encrypt(encryptor.get(), &scratch);  // warm: buffers at working size

  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  double pathNs = 0;
  double bareNs = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      packet.buildSkeleton(header, headerBytes, payload.data(), payload.size());
      packet.buildHeader(111, false, 0x12345678, sequence++, timestamp += 2880, header, headerBytes,
                         RtpUtils::kTalkerHeaderProfile);
      if (!packet.encrypt(encryptor.get(), &scratch)) {
        state.SkipWithError("encryption failed");
        return;
      }
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(encryptor->transform(clear.data(), clear.size(), 0, bareOut.data()));
    }
    const auto t2 = Clock::now();
    pathNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9 / kBatch);
  }
  report(state, pathNs, bareNs, before);
}

void BM_ParseReceivedDatagram(benchmark::State& state) {
  uint8_t header[RtpUtils::kMaxTalkerHeaderBytes];
  const size_t headerBytes = talkerHeader(header);
  const std::vector<uint8_t> payload(kOpusPayload, 0x3C);
  RtpPacket packet;
  packet.buildSkeleton(header, headerBytes, payload.data(), payload.size());
  packet.buildHeader(111, false, 0x12345678, 1, 2880, header, headerBytes, RtpUtils::kTalkerHeaderProfile);
  const std::vector<uint8_t> datagram(packet.getBuffer(), packet.getBuffer() + packet.getSize());
  std::vector<uint8_t> copy(datagram.size());
  RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t parsed;

  double pathNs = 0;
  double bareNs = 0;
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(datagram.data());
      benchmark::DoNotOptimize(RtpUtils::readHalvexHeader(datagram.data(), datagram.size(), &parsed));
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(datagram.data());
      std::memcpy(copy.data(), datagram.data(), datagram.size());
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    pathNs += elapsedNs(t0, t1);
    bareNs += elapsedNs(t1, t2);
    state.SetIterationTime(elapsedNs(t0, t1) * 1e-9 / kBatch);
  }
  report(state, pathNs, bareNs, before);
}

}  // namespace

BENCHMARK(BM_BuildAndEncryptVoicePacket)->UseManualTime();
BENCHMARK(BM_ParseReceivedDatagram)->UseManualTime();
