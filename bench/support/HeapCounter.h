// Counts heap allocations, for benchmarks that show a hot path allocating
// nothing: every malloc, calloc, realloc and aligned allocation of the
// process, so those of the C libraries (the codecs, OpenSSL, SQLite) count
// as well as operator new, which it replaces to allocate through malloc. It
// defines those functions, so a benchmark program includes it from its one
// source file only. Under AddressSanitizer, whose runtime owns malloc and
// operator new (and reports memory that one allocates and the other frees),
// nothing is replaced: the runtime's allocation hook counts instead.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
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

// The "heapAllocs" counter: allocations per iteration since `before`.
inline void report(benchmark::State& state, uint64_t before) {
  state.counters["heapAllocs"] =
      benchmark::Counter(static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
}

}  // namespace HeapCounter

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                        void (*freeHook)(const volatile void*));
namespace HeapCounter {
inline void onSanitizerMalloc(const volatile void*, size_t) { count(); }
inline void onSanitizerFree(const volatile void*) {}
inline const int g_sanitizerHooks = __sanitizer_install_malloc_and_free_hooks(onSanitizerMalloc, onSanitizerFree);
}  // namespace HeapCounter
#else
// glibc's allocator does the work.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
  HeapCounter::count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  HeapCounter::count();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  HeapCounter::count();
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  HeapCounter::count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  HeapCounter::count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  HeapCounter::count();
  void* const pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr && size != 0) return ENOMEM;
  *out = pointer;
  return 0;
}
}  // extern "C"

// Malloc-backed (counted in malloc), so the warning about free on new'd
// memory does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif  // __SANITIZE_ADDRESS__
