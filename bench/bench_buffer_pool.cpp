// Allocate/release of a warm BufferPool, from one and from several threads,
// against a plain heap allocation and copy of the same payload (the "Heap"
// rows, measured in the same run; "vs_heap" is the pool's speed against
// them). Items per second is the rate of all threads together. The
// "heapAllocs" counter counts operator new calls per iteration: a warm pool
// should show 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "shared/memory/BufferPool.h"
#include "support/HeapCounter.h"
#include "support/RatioReporter.h"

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

void payloadRows(benchmark::internal::Benchmark* rows) {
  rows->Arg(64)->Arg(1200)->Threads(1)->Threads(4)->UseRealTime();
}

static void BM_AllocateRelease_Heap(benchmark::State& state) {
  const uint64_t before = HeapCounter::allocations();
  const size_t length = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* bytes = new unsigned char[length + 1];
    std::memcpy(bytes, g_payload, length);
    benchmark::DoNotOptimize(bytes);
    delete[] bytes;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) HeapCounter::report(state, before);
}
BENCHMARK(BM_AllocateRelease_Heap)->Apply(payloadRows);

static void BM_AllocateRelease_Pool(benchmark::State& state) {
  BufferPool& pool = sharedPool();
  if (state.thread_index() == 0) warm(pool, 64);
  const size_t length = static_cast<size_t>(state.range(0));
  const uint64_t before = HeapCounter::allocations();
  for (auto _ : state) {
    ReferencedBuffer* buffer = pool.allocate(g_payload, length);
    benchmark::DoNotOptimize(buffer->data.data);
    buffer->__release_a_reference();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) HeapCounter::report(state, before);
}
BENCHMARK(BM_AllocateRelease_Pool)->Apply(payloadRows);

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
BENCHMARK(BM_WarmPoolWithSenderAddress)->Apply(payloadRows);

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
BENCHMARK(BM_WarmPoolSharedOnce)->Apply(payloadRows);

// The receive path's shape: even threads allocate (the socket readers), odd
// ones release what their even neighbour handed over (the engine queue).
template <typename Allocate, typename Release>
void crossThread(benchmark::State& state, Allocate allocate, Release release) {
  static std::atomic<unsigned char*> s_slots[64];
  const size_t slot = static_cast<size_t>(state.thread_index()) & 63;
  const size_t length = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if ((state.thread_index() & 1) == 0) {
      if (unsigned char* previous = s_slots[slot].exchange(allocate(length))) release(previous);
    } else if (s_slots[slot - 1].load(std::memory_order_relaxed) != nullptr) {
      // Looked at first: an exchange on an empty slot would take its line
      // from the allocating thread for nothing.
      if (unsigned char* bytes = s_slots[slot - 1].exchange(nullptr)) release(bytes);
    }
  }
  // Buffers allocated: the releasing threads' rounds are not items.
  state.SetItemsProcessed((state.thread_index() & 1) == 0 ? state.iterations() : 0);
  if (state.thread_index() == 0) {
    for (auto& s : s_slots) {
      if (unsigned char* bytes = s.exchange(nullptr)) release(bytes);
    }
  }
}

// The heap rows carry the bytes themselves; the pool rows a buffer's address.
static void BM_CrossThreadRelease_Heap(benchmark::State& state) {
  crossThread(
      state,
      [](size_t length) {
        auto* bytes = new unsigned char[length + 1];
        std::memcpy(bytes, g_payload, length);
        return bytes;
      },
      [](unsigned char* bytes) { delete[] bytes; });
}
BENCHMARK(BM_CrossThreadRelease_Heap)->Arg(1200)->Threads(2)->Threads(4)->UseRealTime();

static void BM_CrossThreadRelease_Pool(benchmark::State& state) {
  BufferPool& pool = sharedPool();
  if (state.thread_index() == 0) warm(pool, 64);
  crossThread(
      state,
      [&pool](size_t length) { return reinterpret_cast<unsigned char*>(pool.allocate(g_payload, length)); },
      [](unsigned char* buffer) { reinterpret_cast<ReferencedBuffer*>(buffer)->__release_a_reference(); });
}
BENCHMARK(BM_CrossThreadRelease_Pool)->Arg(1200)->Threads(2)->Threads(4)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(RatioReporter::Baselines{{"Heap", "vs_heap"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
