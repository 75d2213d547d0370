// Allocate/release of pooled packets through the engine's allocator, from one
// and from several threads, against constructing and deleting the same packet
// on the heap (the "Heap" rows, measured in the same run; "vs_heap" is the
// pool's speed against them). Items per second is the allocate/release rate
// of all threads together; "heapAllocs" counts operator new calls per
// iteration: a warm pool shows 0.
#include <benchmark/benchmark.h>

#include <atomic>

#include "engine/core/Engine.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/RtpPacket.h"
#include "support/HeapCounter.h"
#include "support/RatioReporter.h"

namespace {

constexpr size_t kDatagram = 200;  // a voice packet with its header
uint8_t g_datagram[kDatagram];

Engine& sharedEngine() {
  static Engine* engine = new Engine;  // outlives every benchmark thread
  return *engine;
}

// Enough idle packets for every thread, loaded once so their arrays exist.
void warm(Engine& engine, IPooledPacket::PooledPacketType_t type) {
  IPooledPacket* held[64];
  for (auto& packet : held) {
    packet = engine.allocatePooledPacket(type);
    packet->assignBuffer(g_datagram, kDatagram);
  }
  for (auto* packet : held) packet->release();
}

}  // namespace

IPooledPacket* newPacket(IPooledPacket::PooledPacketType_t type) {
  if (type == IPooledPacket::pptRtp) return new RtpPacket();
  return new BlobPacket();
}

void packetRows(benchmark::internal::Benchmark* rows) {
  rows->ArgName("type")->Arg(IPooledPacket::pptRtp)->Arg(IPooledPacket::pptBlob)->Threads(1)->Threads(4)->UseRealTime();
}

static void BM_PacketAllocateRelease_Heap(benchmark::State& state) {
  const auto type = static_cast<IPooledPacket::PooledPacketType_t>(state.range(0));
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    IPooledPacket* packet = newPacket(type);
    packet->assignBuffer(g_datagram, kDatagram);
    benchmark::DoNotOptimize(packet->getBuffer());
    delete packet;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) HeapCounter::report(state, before);
}
BENCHMARK(BM_PacketAllocateRelease_Heap)->Apply(packetRows);

static void BM_PacketAllocateRelease_Pool(benchmark::State& state) {
  Engine& engine = sharedEngine();
  const auto type = static_cast<IPooledPacket::PooledPacketType_t>(state.range(0));
  if (state.thread_index() == 0) warm(engine, type);
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    IPooledPacket* packet = engine.allocatePooledPacket(type);
    packet->assignBuffer(g_datagram, kDatagram);
    benchmark::DoNotOptimize(packet->getBuffer());
    packet->release();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) HeapCounter::report(state, before);
}
BENCHMARK(BM_PacketAllocateRelease_Pool)->Apply(packetRows);

// A producer hands packets to another thread for release, as the socket
// sender does: even threads allocate into their slot, odd ones release from
// the slot of their even neighbour.
template <typename Allocate, typename Release>
void crossThread(benchmark::State& state, Allocate allocate, Release release) {
  static std::atomic<IPooledPacket*> s_slots[64];
  const size_t slot = static_cast<size_t>(state.thread_index()) & 63;
  for (auto _ : state) {
    if ((state.thread_index() & 1) == 0) {
      IPooledPacket* packet = allocate();
      packet->assignBuffer(g_datagram, kDatagram);
      if (IPooledPacket* previous = s_slots[slot].exchange(packet)) release(previous);
    } else if (s_slots[slot - 1].load(std::memory_order_relaxed) != nullptr) {
      // Looked at first: an exchange on an empty slot would take its line
      // from the allocating thread for nothing.
      if (IPooledPacket* packet = s_slots[slot - 1].exchange(nullptr)) release(packet);
    }
  }
  // Packets allocated: the releasing threads' rounds are not items.
  state.SetItemsProcessed((state.thread_index() & 1) == 0 ? state.iterations() : 0);
  if (state.thread_index() == 0) {
    for (auto& s : s_slots) {
      if (IPooledPacket* packet = s.exchange(nullptr)) release(packet);
    }
  }
}

static void BM_PacketCrossThreadRelease_Heap(benchmark::State& state) {
  crossThread(
      state, [] { return newPacket(IPooledPacket::pptBlob); }, [](IPooledPacket* packet) { delete packet; });
}
BENCHMARK(BM_PacketCrossThreadRelease_Heap)->Threads(2)->Threads(4)->UseRealTime();

static void BM_PacketCrossThreadRelease_Pool(benchmark::State& state) {
  Engine& engine = sharedEngine();
  if (state.thread_index() == 0) warm(engine, IPooledPacket::pptBlob);
  crossThread(
      state, [&engine] { return engine.allocatePooledPacket(IPooledPacket::pptBlob); },
      [](IPooledPacket* packet) { packet->release(); });
}
BENCHMARK(BM_PacketCrossThreadRelease_Pool)->Threads(2)->Threads(4)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(RatioReporter::Baselines{{"Heap", "vs_heap"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
