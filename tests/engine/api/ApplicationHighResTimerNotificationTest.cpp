/*
 * Checks that a timer notification passes its three tick calls to one function as phases 1, 2 and
 * 3, with interval and count unchanged, and that it deletes itself on the last release. The
 * recorder and the deletion counter are globals, so the test resets both first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/api/ApplicationHighResTimerNotification.h"

namespace {

struct Phase {
  uint32_t phase;
  uint64_t intervalNs;
  uint64_t tickCount;
};
std::vector<Phase> g_phases;
void recordPhase(uint32_t phase, uint64_t intervalNs, uint64_t tickCount) {
  g_phases.push_back(Phase{phase, intervalNs, tickCount});
}

int g_deleted = 0;
class CountedNotification : public ApplicationHighResTimerNotification {
 protected:
  // The destructor is protected, so the test cannot delete the object itself and must create it
  // with new.
  ~CountedNotification() override { g_deleted++; }
};

TEST(ApplicationHighResTimerNotification, MapsTheThreeCallsToPhasesAndTheLastReleaseDeletes) {
  g_phases.clear();
  g_deleted = 0;
  auto* notification = new CountedNotification();
  notification->intervalNs = 20000000;
  notification->tickFunction = recordPhase;
  // Two references are taken, so the first release must leave the object alive.
  notification->onAddHighResTimerReference();
  notification->onAddHighResTimerReference();
  notification->onHighResTimerPreTick(20000000, 41);
  notification->onHighResTimerTick(20000000, 41);
  notification->onHighResTimerPostTick(20000000, 41);
  ASSERT_EQ(g_phases.size(), 3u);
  for (uint32_t n = 0; n < 3; ++n) {
    EXPECT_EQ(g_phases[n].phase, n + 1);
    EXPECT_EQ(g_phases[n].intervalNs, 20000000u);
    EXPECT_EQ(g_phases[n].tickCount, 41u);
  }
  notification->onReleaseHighResTimerReference();
  EXPECT_EQ(g_deleted, 0);
  notification->onReleaseHighResTimerReference();
  EXPECT_EQ(g_deleted, 1);
}

}  // namespace
