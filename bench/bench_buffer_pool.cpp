// Allocate/release of a warm BufferPool, from one and from several threads,
// against a plain heap allocation and copy of the same payload. The
// "heapAllocs" counter counts operator new calls per iteration: a warm pool
// should show 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/BufferPool.h"

namespace {

std::atomic<uint64_t> g_heapAllocations{0};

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

void reportHeap(benchmark::State& state, uint64_t before) {
  state.counters["heapAllocs"] = benchmark::Counter(static_cast<double>(g_heapAllocations.load() - before),
                                                    benchmark::Counter::kAvgIterations);
}

}  // namespace

// Counting replacements of the global allocation functions (malloc-backed, so
// the warning about free on new'd memory does not apply).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

static void BM_HeapCopyBaseline(benchmark::State& state) {
  const uint64_t before = g_heapAllocations.load();
  const size_t length = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* bytes = new unsigned char[length + 1];
    std::memcpy(bytes, g_payload, length);
    benchmark::DoNotOptimize(bytes);
    delete[] bytes;
  }
  if (state.thread_index() == 0) reportHeap(state, before);
}
BENCHMARK(BM_HeapCopyBaseline)->Arg(64)->Arg(1200)->Threads(1)->Threads(4);

static void BM_WarmPoolAllocateRelease(benchmark::State& state) {
  BufferPool& pool = sharedPool();
  if (state.thread_index() == 0) warm(pool, 64);
  const size_t length = static_cast<size_t>(state.range(0));
  const uint64_t before = g_heapAllocations.load();
  for (auto _ : state) {
    ReferencedBuffer* buffer = pool.allocate(g_payload, length);
    benchmark::DoNotOptimize(buffer->data.data);
    buffer->__release_a_reference();
  }
  if (state.thread_index() == 0) reportHeap(state, before);
}
BENCHMARK(BM_WarmPoolAllocateRelease)->Arg(64)->Arg(1200)->Threads(1)->Threads(4);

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
