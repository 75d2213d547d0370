/*
 * Checks that a thread name set through the platform layer reads back whole, even where the kernel
 * keeps less of it. Names are set and read inside short-lived threads, so the test runner's own
 * thread is never renamed.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "shared/runtime/Platform.h"

namespace {

std::string kernelThreadName() {
  // The comm file ends in a newline, which getline drops. If it can't be opened, the result is an
  // empty string.
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadName, RoundTripKeepsTheWholeLogicalName) {
  struct Case {
    const char* name;
    const char* expected;
    const char* kernel;
  };
  // The kernel holds 15 characters plus a terminator: udpSocketReader just fits, while the 16
  // characters of apiNotificationQ lose the final Q there only.
  const Case cases[] = {
      {"engineMainQ", "engineMainQ", "engineMainQ"},
      {"udpSocketReader", "udpSocketReader", "udpSocketReader"},
      {"apiNotificationQ", "apiNotificationQ", "apiNotification"},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      PlatformSetThreadName(c.name);
      EXPECT_TRUE(PlatformIsLibraryThread());
      char buffer[32];
      // Filling with x exposes a missing terminator, above all in the null case, where an empty
      // string is expected.
      memset(buffer, 'x', sizeof(buffer));
      EXPECT_EQ(PlatformGetThreadName(buffer, sizeof(buffer)), 0);
      EXPECT_STREQ(buffer, c.expected);
      EXPECT_EQ(kernelThreadName(), c.kernel);
    }).join();
  }
}

TEST(ThreadName, ShortBufferIsTruncatedAndTerminated) {
  std::thread([] {
    PlatformSetThreadName("engineMainQ");
    // Seven bytes leave room for six characters and the terminator, hence "engine".
    char buffer[7];
    EXPECT_EQ(PlatformGetThreadName(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "engine");
  }).join();
}

TEST(ThreadName, UnnamedThreadReportsTheKernelName) {
  std::thread([] {
    EXPECT_FALSE(PlatformIsLibraryThread()) << "a host's thread is not the library's";
    char buffer[32];
    EXPECT_EQ(PlatformGetThreadName(buffer, sizeof(buffer)), 0);
    // A new Linux thread inherits its creator's name, so the expected value is read and not fixed.
    EXPECT_EQ(std::string(buffer), kernelThreadName());
  }).join();
}

}  // namespace
