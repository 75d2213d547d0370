/*
 * Checks that a semaphore holds at most one pending signal, that a wait uses it up, and that the
 * tick clocks are consistent. Elapsed time shows whether a wait blocked. Lower bounds equal the
 * timeouts, while upper bounds leave wide room for a slow machine.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shared/runtime/HalvexSemaphore.h"
#include "shared/Utils.h"

namespace {

TEST(HalvexSemaphore, SignalsCollapseIntoOne) {
  HalvexSemaphore event;
  event.notify();
  event.notify();
  event.notify();
  const int64_t start = Utils::getTickMs();
  event.wait();  // the pending signal: at once
  // Had the three signals been counted, this would return at once and elapsed would fall short of
  // 50.
  event.waitFor(50);  // nothing pending: the whole timeout
  const int64_t elapsed = Utils::getTickMs() - start;
  EXPECT_GE(elapsed, 50);
  EXPECT_LT(elapsed, 5000);
}

TEST(HalvexSemaphore, WaitForEndsEarlyOnASignalFromAnotherThread) {
  HalvexSemaphore event;
  const int64_t start = Utils::getTickMs();
  std::thread signaller([&] { event.notify(); });
  // The signal may come before or during this wait; either way it ends the wait early.
  event.waitFor(60000);
  signaller.join();
  EXPECT_LT(Utils::getTickMs() - start, 30000);
}

TEST(HalvexSemaphore, WaitForClearsTheSignal) {
  HalvexSemaphore event;
  event.notify();
  event.waitFor(1000);
  const int64_t start = Utils::getTickMs();
  event.waitFor(30);
  EXPECT_GE(Utils::getTickMs() - start, 30);
}

TEST(HalvexSemaphore, WaitForSaysWhetherItWasSignalledAndResetForgetsASignal) {
  HalvexSemaphore event;
  event.notify();
  EXPECT_TRUE(event.waitFor(0));
  EXPECT_FALSE(event.waitFor(0));
  event.notify();
  event.reset();
  EXPECT_FALSE(event.waitFor(10));
  event.reset();  // nothing pending: harmless
  event.notify();
  EXPECT_TRUE(event.waitFor(10));
}

TEST(Clocks, TicksNeverDecreaseAndAgreeInUnits) {
  int64_t last = Utils::getTickMs();
  for (int i = 0; i < 10000; ++i) {
    const int64_t now = Utils::getTickMs();
    ASSERT_GE(now, last);
    last = now;
  }
  const int64_t nanos = Utils::getTickNanos();
  const int64_t micros = Utils::getTickMicros();
  // Nanos are read first and the division rounds down: 1999 ns gives 1, not above the later
  // micros.
  EXPECT_LE(nanos / 1000, micros);
  EXPECT_GT(Utils::getWallclockMs(), 1600000000000LL);  // after 2020
}

}  // namespace
