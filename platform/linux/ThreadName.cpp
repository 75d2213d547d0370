// Linux thread names hold at most 15 characters. The logical name, which the
// logger prints, is kept whole per thread; the kernel gets its first 15.
#include <pthread.h>

#include <cstring>
#include <string>

#include "shared/runtime/Platform.h"

namespace {
constexpr size_t kKernelNameMax = 15;
thread_local std::string t_threadName;
thread_local bool t_named = false;
}  // namespace

extern "C" {

void PlatformSetThreadName(const char* name) {
  t_threadName = name ? name : "";
  t_named = true;
  const std::string kernelName = t_threadName.substr(0, kKernelNameMax);
  pthread_setname_np(pthread_self(), kernelName.c_str());
}

bool PlatformIsLibraryThread(void) { return t_named; }

int PlatformGetThreadName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) {
    return -1;
  }
  memset(buffer, 0, size);
  if (!t_named) {
    // Threads we did not name (the host's own) report what the kernel has.
    return pthread_getname_np(pthread_self(), buffer, size);
  }
  strncpy(buffer, t_threadName.c_str(), size - 1);
  return 0;
}
}
