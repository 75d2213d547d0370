// Demonstration of what the engine can do so far.
#include <cstdio>
#include <thread>

#include "shared/HalvexSemaphore.h"
#include "shared/Platform.h"
#include "shared/Utils.h"

namespace {

void showClocks() {
  const int64_t start = Utils::getTickMs();
  HalvexSemaphore event;
  event.waitFor(20);
  std::printf("clocks: wall clock %lld ms since the epoch; a 20 ms wait took %lld ms\n",
              static_cast<long long>(Utils::getWallclockMs()), static_cast<long long>(Utils::getTickMs() - start));
}

void showThreadNames() {
  std::thread([] {
    PlatformSetThreadName("apiNotificationQ");
    char name[32];
    PlatformGetThreadName(name, sizeof(name));
    std::printf("thread names: a thread named \"%s\" keeps its whole name\n", name);
  }).join();
}

void showEnvironment() {
  std::printf("environment: HALVEX_LOG_LEVEL=%d, HALVEX_LOG_USE_COLORS=%s\n", Utils::getEnvInt("HALVEX_LOG_LEVEL", 3),
              Utils::getEnvBool("HALVEX_LOG_USE_COLORS", true) ? "on" : "off");
}

}  // namespace

int main() {
  PlatformInit();
  std::printf("Halvex demo\n");
  showClocks();
  showThreadNames();
  showEnvironment();
  PlatformDeinit();
  return 0;
}
