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

// One counter per thread slot, each on a line of its own: a single shared
// counter would make every allocation of every thread meet at one line, and
// slow the heap baselines of the multi-threaded benchmarks down with it.
constexpr size_t kSlots = 64;
struct alignas(64) Slot_t {
  std::atomic<uint64_t> count{0};
};
inline Slot_t g_slots[kSlots];
inline std::atomic<size_t> g_nextSlot{0};

inline void count() {
  thread_local const size_t slot = g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  g_slots[slot].count.fetch_add(1, std::memory_order_relaxed);
}

inline uint64_t allocations() {
  uint64_t total = 0;
  for (const Slot_t& slot : g_slots) total += slot.count.load(std::memory_order_relaxed);
  return total;
}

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
  HeapCounter::count();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
