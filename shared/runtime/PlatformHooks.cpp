/*
 * Keeps the process-wide abort mode and the count of outstanding initialisations; the remaining
 * hooks do nothing or return false.
 */
#include "shared/runtime/Platform.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "shared/runtime/Environment.h"

namespace {
std::atomic<bool> g_debugOnAbort{false};
std::atomic<int> g_initCount{0};
}  // namespace

extern "C" {

bool PlatformInit() {
  srand(static_cast<unsigned>(time(nullptr)));

  char value[1024];
  // Read anew on each call; only the first character counts, so "10" also turns it on.
  g_debugOnAbort = Utils::copyEnvVar("HALVEX_PLATFORM_DEBUG_ON_ABORT", value, sizeof(value)) && value[0] == '1';

  // fetch_add returns the count before the call, so this also runs again once the count has gone
  // back to 0.
  if (g_initCount.fetch_add(1) == 0) {
    // Writes to a vanished peer must fail with EPIPE rather than end the host.
    signal(SIGPIPE, SIG_IGN);
  }
  return true;
}

void PlatformDeinit() {
  int count = g_initCount.load();
  // A failed exchange reloads count, so the test sees the current value and surplus calls never
  // take it below 0.
  while (count > 0 && !g_initCount.compare_exchange_weak(count, count - 1)) {
  }
}

void PlatformAbort() {
  if (g_debugOnAbort) {
    raise(SIGTRAP);
    return;
  }
  abort();
}

void PlatformOnProcessStarted() {}
void PlatformOnProcessEnded() {}
void PlatformOnThreadStarted() {}
void PlatformOnThreadEnded() {}
void PlatformOnPlatformChangeNotification(const char*) {}
void PlatformEnableAec() {}
void PlatformDisableAec() {}

bool PlatformStoreSecret(const char*, const uint8_t*, size_t) { return false; }
bool PlatformDeleteSecret(const char*) { return false; }
bool PlatformGetSecret(const char*, uint8_t*, size_t*) { return false; }
}

namespace PlatformState {
int initCount() { return g_initCount.load(); }
}  // namespace PlatformState
