// Counts the heap allocations of a process it is preloaded into
// (LD_PRELOAD), so the comparison run can tell allocations per frame of the
// engine's node and of the floor alike, without either program's help.
// Every malloc, calloc, realloc and aligned allocation adds one to a counter
// kept in the file "<HALVEX_ALLOC_COUNT_DIR>/<pid>.allocs" (8 bytes, shared
// mapping), which the driver reads before and after its window. The calls go
// on to glibc's own allocator.
//
// To find where they come from: HALVEX_ALLOC_TRACE=SECONDS also records the
// call stack of every allocation from that many seconds after the process
// started (so its start is left out) into "<pid>.stacks", with the process's
// mappings, copied once a second meanwhile, in "<pid>.maps"; bench/e2e/alloc_stacks.py groups
// and names them. Slow (a system call per allocation): for finding, not for
// the figures.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

uint64_t g_early = 0;            // counts until the file is mapped
uint64_t* g_counter = &g_early;  // then the mapped counter

// ---- the stack trace (HALVEX_ALLOC_TRACE) ---------------------------------------------

// One record of "<pid>.stacks"; the reader (alloc_stacks.py) knows this layout.
struct StackRecord_t {
  uint64_t monotonicNanos;
  uint32_t threadId;
  uint32_t depth;
  char threadName[16];
  void* frames[30];
};

int g_stacksFd = -1;                 // set once by the constructor, when tracing
uint64_t g_traceFromNanos = 0;       // records from then on
uint64_t g_mapsCopiedSecond = 0;     // the maps are appended once a second while recording
__thread bool t_inTrace __attribute__((tls_model("initial-exec"))) = false;  // the unwinder's own allocations

uint64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void copyFile(const char* from, const char* to) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  const int out = open(to, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  char block[4096];
  ssize_t n = 0;
  while (in >= 0 && out >= 0 && (n = read(in, block, sizeof(block))) > 0) {
    if (write(out, block, static_cast<size_t>(n)) != n) break;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

bool pathWithSuffix(char* path, size_t room, const char* suffix);

void traceAllocation() {
  if (g_stacksFd < 0 || t_inTrace) return;
  const uint64_t now = monotonicNanos();
  if (now < g_traceFromNanos) return;
  t_inTrace = true;
  // Libraries loaded later (the engine's, by dlopen) appear in a later copy.
  const uint64_t second = now / 1000000000u;
  uint64_t copied = __atomic_load_n(&g_mapsCopiedSecond, __ATOMIC_ACQUIRE);
  if (copied != second && __atomic_compare_exchange_n(&g_mapsCopiedSecond, &copied, second, false, __ATOMIC_ACQ_REL,
                                                      __ATOMIC_ACQUIRE)) {
    char mapsPath[4096];
    if (pathWithSuffix(mapsPath, sizeof(mapsPath), ".maps")) copyFile("/proc/self/maps", mapsPath);
  }
  StackRecord_t record{};
  record.monotonicNanos = now;
  record.threadId = static_cast<uint32_t>(gettid());
  prctl(PR_GET_NAME, record.threadName, 0, 0, 0);
  record.depth = static_cast<uint32_t>(backtrace(record.frames, 30));
  // O_APPEND keeps each record whole across threads.
  if (write(g_stacksFd, &record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) g_stacksFd = -1;
  t_inTrace = false;
}

inline void count() {
  __atomic_fetch_add(g_counter, 1, __ATOMIC_RELAXED);
  traceAllocation();
}

// "<directory>/<pid><suffix>" without anything that could allocate.
bool pathWithSuffix(char* path, size_t room, const char* suffix) {
  const char* const directory = std::getenv("HALVEX_ALLOC_COUNT_DIR");
  if (directory == nullptr) return false;
  const size_t length = std::strlen(directory);
  char digits[24];
  size_t n = 0;
  for (long pid = static_cast<long>(getpid()); pid > 0 && n < sizeof(digits); pid /= 10) {
    digits[n++] = static_cast<char>('0' + pid % 10);
  }
  const size_t suffixLength = std::strlen(suffix) + 1;
  if (length + 1 + n + suffixLength > room) return false;
  std::memcpy(path, directory, length);
  path[length] = '/';
  for (size_t i = 0; i < n; ++i) path[length + 1 + i] = digits[n - 1 - i];
  std::memcpy(path + length + 1 + n, suffix, suffixLength);
  return true;
}

void openTrace() {
  const char* const seconds = std::getenv("HALVEX_ALLOC_TRACE");
  char path[4096];
  if (seconds == nullptr || !pathWithSuffix(path, sizeof(path), ".stacks")) return;
  void* warm[1];
  t_inTrace = true;
  backtrace(warm, 1);  // loads the unwinder now, not inside a counted allocation
  t_inTrace = false;
  g_traceFromNanos = monotonicNanos() + static_cast<uint64_t>(std::atol(seconds)) * 1000000000u;
  g_stacksFd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

__attribute__((constructor)) void mapCounter() {
  openTrace();
  char path[4096];
  if (!pathWithSuffix(path, sizeof(path), ".allocs")) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(uint64_t)) == 0) {
    void* const mapped = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
      *static_cast<uint64_t*>(mapped) = __atomic_load_n(&g_early, __ATOMIC_RELAXED);
      __atomic_store_n(&g_counter, static_cast<uint64_t*>(mapped), __ATOMIC_RELEASE);
    }
  }
  close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}

void* realloc(void* pointer, size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* const pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr && size != 0) return ENOMEM;
  *out = pointer;
  return 0;
}

}  // extern "C"
