// Counts the heap allocations of a process it is preloaded into
// (LD_PRELOAD), so the comparison run can tell allocations per frame of the
// engine's node and of the floor alike, without either program's help.
// Every malloc, calloc, realloc and aligned allocation adds one to a counter
// kept in the file "<HALVEX_ALLOC_COUNT_DIR>/<pid>.allocs" (8 bytes, shared
// mapping), which the driver reads before and after its window. The calls go
// on to glibc's own allocator.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

uint64_t g_early = 0;            // counts until the file is mapped
uint64_t* g_counter = &g_early;  // then the mapped counter

inline void count() { __atomic_fetch_add(g_counter, 1, __ATOMIC_RELAXED); }

// "<directory>/<pid>.allocs" without anything that could allocate.
bool counterPath(char* path, size_t room) {
  const char* const directory = std::getenv("HALVEX_ALLOC_COUNT_DIR");
  if (directory == nullptr) return false;
  const size_t length = std::strlen(directory);
  char digits[24];
  size_t n = 0;
  for (long pid = static_cast<long>(getpid()); pid > 0 && n < sizeof(digits); pid /= 10) {
    digits[n++] = static_cast<char>('0' + pid % 10);
  }
  const char suffix[] = ".allocs";
  if (length + 1 + n + sizeof(suffix) > room) return false;
  std::memcpy(path, directory, length);
  path[length] = '/';
  for (size_t i = 0; i < n; ++i) path[length + 1 + i] = digits[n - 1 - i];
  std::memcpy(path + length + 1 + n, suffix, sizeof(suffix));
  return true;
}

__attribute__((constructor)) void mapCounter() {
  char path[4096];
  if (!counterPath(path, sizeof(path))) return;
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
