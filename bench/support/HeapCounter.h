// Counts calls of the global allocation functions, for benchmarks that show
// a hot path allocating nothing. It replaces operator new and delete, so a
// benchmark program includes it from its one source file only.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace HeapCounter {

inline std::atomic<uint64_t> g_allocations{0};

inline uint64_t allocations() { return g_allocations.load(); }

// The "heapAllocs" counter: operator new calls per iteration since `before`.
inline void report(benchmark::State& state, uint64_t before) {
  state.counters["heapAllocs"] =
      benchmark::Counter(static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
}

}  // namespace HeapCounter

// Malloc-backed, so the warning about free on new'd memory does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  HeapCounter::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
