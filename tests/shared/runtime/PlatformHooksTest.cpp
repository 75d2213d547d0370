/*
 * Checks the platform hooks by their visible effects: the signal that ends a child, the process's
 * ignored-signal mask, the init count and the results of the secret calls. Abort runs in a forked
 * child, so neither its death nor its environment changes reach the test process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "shared/runtime/Platform.h"

namespace {

// Runs PlatformInit + PlatformAbort in a child and returns the signal it died of.
int abortSignalWithEnv(const char* value) {
  const pid_t child = fork();
  if (child == 0) {
    if (value) {
      setenv("HALVEX_PLATFORM_DEBUG_ON_ABORT", value, 1);
    } else {
      unsetenv("HALVEX_PLATFORM_DEBUG_ON_ABORT");
    }
    // Restores the default action, which ends the process, in case the child inherited another
    // one.
    signal(SIGTRAP, SIG_DFL);
    PlatformInit();
    PlatformAbort();
    _exit(0);  // resumed after a trap
  }
  int status = 0;
  waitpid(child, &status, 0);
  // 0 means the child exited normally, which matches none of the expected signals.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(PlatformHooks, AbortTrapsOnlyWhenDebugOnAbortStartsWithOne) {
  struct Case {
    const char* value;
    int signal;
  };
  const Case cases[] = {{"1", SIGTRAP}, {"1yes", SIGTRAP}, {"0", SIGABRT}, {"yes", SIGABRT}, {nullptr, SIGABRT}};
  for (const Case& c : cases) {
    EXPECT_EQ(abortSignalWithEnv(c.value), c.signal) << (c.value ? c.value : "(unset)");
  }
}

TEST(PlatformHooks, DeinitNeverTakesTheCountBelowZero) {
  const int before = PlatformState::initCount();
  PlatformInit();
  PlatformInit();
  EXPECT_EQ(PlatformState::initCount(), before + 2);
  // The count is before + 2 here, so this makes one call more than needed to reach zero.
  for (int i = 0; i < before + 3; ++i) {
    PlatformDeinit();
  }
  EXPECT_EQ(PlatformState::initCount(), 0);
}

TEST(PlatformHooks, InitIgnoresBrokenPipeProcessWide) {
  PlatformInit();
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long ignored = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      // The mask is hexadecimal and signal n has bit n - 1: SIGPIPE is 13, so bit 12, or 0x1000,
      // must be set.
      ignored = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  EXPECT_TRUE(ignored & (1ULL << (SIGPIPE - 1)));
  PlatformDeinit();
}

TEST(PlatformHooks, SecretsAreNeverAvailable) {
  const uint8_t secret[] = {1, 2, 3};
  uint8_t buffer[8];
  size_t size = sizeof(buffer);
  EXPECT_FALSE(PlatformStoreSecret("k", secret, sizeof(secret)));
  EXPECT_FALSE(PlatformGetSecret("k", buffer, &size));
  EXPECT_FALSE(PlatformDeleteSecret("k"));
}

}  // namespace
