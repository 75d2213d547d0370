// Allocate/release of pooled packets through the engine's allocator, from one
// and from several threads, against constructing and deleting the same packet
// on the heap. Items per second is the allocate/release rate; "heapAllocs"
// counts operator new calls per iteration: a warm pool shows 0.
#include <benchmark/benchmark.h>

#include "engine/core/Engine.h"
#include "support/HeapCounter.h"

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

template <typename Packet>
static void BM_HeapPacketBaseline(benchmark::State& state) {
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    auto* packet = new Packet();
    packet->assignBuffer(g_datagram, kDatagram);
    benchmark::DoNotOptimize(packet->getBuffer());
    delete packet;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) HeapCounter::report(state, before);
}
BENCHMARK_TEMPLATE(BM_HeapPacketBaseline, RtpPacket)->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(BM_HeapPacketBaseline, BlobPacket)->Threads(1)->Threads(4);

static void BM_PooledPacketAllocateRelease(benchmark::State& state) {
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
BENCHMARK(BM_PooledPacketAllocateRelease)
    ->ArgName("type")
    ->Arg(IPooledPacket::pptRtp)
    ->Arg(IPooledPacket::pptBlob)
    ->Threads(1)
    ->Threads(4);

// A producer hands packets to another thread for release, as the socket
// sender does: allocation and release meet on the pool's lock.
static void BM_PooledPacketCrossThreadRelease(benchmark::State& state) {
  Engine& engine = sharedEngine();
  if (state.thread_index() == 0) warm(engine, IPooledPacket::pptBlob);
  static std::atomic<IPooledPacket*> s_slots[64];
  const size_t slot = static_cast<size_t>(state.thread_index()) & 63;
  for (auto _ : state) {
    // Even threads allocate into their slot, odd ones release from the slot
    // of their even neighbour.
    if ((state.thread_index() & 1) == 0) {
      IPooledPacket* packet = engine.allocatePooledPacket(IPooledPacket::pptBlob);
      packet->assignBuffer(g_datagram, kDatagram);
      IPooledPacket* previous = s_slots[slot].exchange(packet);
      if (previous) previous->release();
    } else if (IPooledPacket* packet = s_slots[slot - 1].exchange(nullptr)) {
      packet->release();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    for (auto& s : s_slots) {
      if (IPooledPacket* packet = s.exchange(nullptr)) packet->release();
    }
  }
}
BENCHMARK(BM_PooledPacketCrossThreadRelease)->Threads(2)->Threads(4);
