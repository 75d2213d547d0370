// Allocate/release of a warm BufferPool, from one and from several threads,
// against a plain heap allocation and copy of the same payload. The
// "heapAllocs" counter counts operator new calls per iteration: a warm pool
// should show 0.
#include <benchmark/benchmark.h>

#include <cstring>

#include "shared/memory/BufferPool.h"
#include "support/HeapCounter.h"

namespace {

constexpr size_t kMaxPayload = 1200;  // a typical datagram
unsigned char g_payload[kMaxPayload];

BufferPool& sharedPool() {
  static BufferPool* pool = new BufferPool;  // outlives every benchmark thread
  return *pool;
}

void warm(BufferPool& pool, int buffers) {
  ReferencedBuffer* held[64];
  for (int i = 0; i < buffers; ++i) held[i] = pool.allocate(g_payload, kMaxPayload);
  for (int i = 0; i < buffers; ++i) held[i]->__release_a_reference();
}

}  // namespace

static void BM_HeapCopyBaseline(benchmark::State& state) {
  const uint64_t before = HeapCounter::allocations();
  const size_t length = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* bytes = new unsigned char[length + 1];
    std::memcpy(bytes, g_payload, length);
    benchmark::DoNotOptimize(bytes);
    delete[] bytes;
  }
  if (state.thread_index() == 0) HeapCounter::report(state, before);
}
BENCHMARK(BM_HeapCopyBaseline)->Arg(64)->Arg(1200)->Threads(1)->Threads(4);

static void BM_WarmPoolAllocateRelease(benchmark::State& state) {
  BufferPool& pool = sharedPool();
  if (state.thread_index() == 0) warm(pool, 64);
  const size_t length = static_cast<size_t>(state.range(0));
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    ReferencedBuffer* buffer = pool.allocate(g_payload, length);
    benchmark::DoNotOptimize(buffer->data.data);
    buffer->__release_a_reference();
  }
  if (state.thread_index() == 0) HeapCounter::report(state, before);
}
BENCHMARK(BM_WarmPoolAllocateRelease)->Arg(64)->Arg(1200)->Threads(1)->Threads(4);

// As the UDP reader uses each buffer: the datagram, then its sender's address
// (a sockaddr_storage) in the scratch space.
static void BM_WarmPoolWithSenderAddress(benchmark::State& state) {
  BufferPool& pool = sharedPool();
  if (state.thread_index() == 0) warm(pool, 64);
  const size_t length = static_cast<size_t>(state.range(0));
  const unsigned char sender[128] = {};
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    ReferencedBuffer* buffer = pool.allocate(g_payload, length);
    buffer->scratch.replace(sender, sizeof(sender));
    benchmark::DoNotOptimize(buffer->scratch.data);
    buffer->__release_a_reference();
  }
  if (state.thread_index() == 0) HeapCounter::report(state, before);
}
BENCHMARK(BM_WarmPoolWithSenderAddress)->Arg(64)->Arg(1200)->Threads(1)->Threads(4);

// A buffer handed to another holder before the last release, as on the
// receive path (reader thread -> engine queue).
static void BM_WarmPoolSharedOnce(benchmark::State& state) {
  BufferPool& pool = sharedPool();
  if (state.thread_index() == 0) warm(pool, 64);
  const size_t length = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    ReferencedBuffer* buffer = pool.allocate(g_payload, length);
    buffer->__add_a_reference();
    buffer->__release_a_reference();
    buffer->__release_a_reference();
  }
}
BENCHMARK(BM_WarmPoolSharedOnce)->Arg(64)->Arg(1200)->Threads(1)->Threads(4);
