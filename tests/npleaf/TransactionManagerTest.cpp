/*
 * Checks how transaction ids are handed out, cancelled and expired, on a clock moved by hand so
 * that no test sleeps. Each tracked id carries a callback that records it. Moving the clock fires
 * nothing by itself: expiries show up only when performHousekeeping() runs afterwards.
 */
#include "npleaf/TransactionManager.h"

#include <gtest/gtest.h>

#include <vector>

#include "shared/runtime/Clock.h"

namespace {

struct Fired {
  std::vector<uint32_t> ids;
  // Static, so that it fits a plain function pointer; the context brings the object back.
  static void record(uint32_t id, void* context) { static_cast<Fired*>(context)->ids.push_back(id); }
};

class TransactionManagerTest : public ::testing::Test {
 protected:
  ManualClock clock;
  // Declared after the clock it is built with, as members are initialised in this order.
  TransactionManager manager{clock};
  Fired fired;

  uint32_t track(uint32_t timeoutMs) { return manager.beginTracking(&Fired::record, &fired, timeoutMs); }
};

TEST_F(TransactionManagerTest, IdsAreConsecutiveFromOne) {
  EXPECT_EQ(track(100), 1u);
  EXPECT_EQ(track(100), 2u);
  manager.cancelTracking(2);
  EXPECT_EQ(track(100), 3u) << "a cancelled id is not handed out again at once";
}

TEST_F(TransactionManagerTest, NearTheWrapTrackedIdsAndZeroAreSkipped) {
  // Sets the id counted as last handed out, so the next one is 0xFFFFFFFE.
  manager.setLastId(0xFFFFFFFD);
  EXPECT_EQ(track(100), 0xFFFFFFFEu);
  manager.setLastId(0);
  EXPECT_EQ(track(100), 1u);
  EXPECT_EQ(track(100), 2u);
  // The counter comes round again while 0xFFFFFFFE, 1 and 2 are still tracked.
  manager.setLastId(0xFFFFFFFC);
  EXPECT_EQ(track(100), 0xFFFFFFFDu);
  EXPECT_EQ(track(100), 0xFFFFFFFFu) << "0xFFFFFFFE is still tracked";
  EXPECT_EQ(track(100), 3u) << "0 means no transaction on the wire; 1 and 2 are tracked";
  // Tracked are 1, 2, 3, 0xFFFFFFFD, 0xFFFFFFFE and 0xFFFFFFFF.
  EXPECT_EQ(manager.trackedCount(), 6u);
}

TEST_F(TransactionManagerTest, EachExpiryFiresOnceInIdOrder) {
  const uint32_t late = track(500);
  const uint32_t first = track(100);
  const uint32_t second = track(100);
  const uint32_t cancelled = track(100);
  manager.cancelTracking(cancelled);

  clock.advanceMs(99);
  manager.performHousekeeping();
  EXPECT_TRUE(fired.ids.empty()) << "not yet due";

  clock.advanceMs(1);  // the deadline itself counts as passed
  manager.performHousekeeping();
  EXPECT_EQ(fired.ids, (std::vector<uint32_t>{first, second}));

  manager.performHousekeeping();
  manager.cancelTracking(first);  // fired already: nothing to do
  EXPECT_EQ(fired.ids.size(), 2u);
  EXPECT_EQ(manager.trackedCount(), 1u);

  // 99, 1 and 400 add up to the 500 ms of the first id.
  clock.advanceMs(400);
  manager.performHousekeeping();
  EXPECT_EQ(fired.ids, (std::vector<uint32_t>{first, second, late}));
  EXPECT_EQ(manager.trackedCount(), 0u);
}

TEST_F(TransactionManagerTest, CancelAllForgetsEveryId) {
  track(10);
  track(10);
  manager.cancelAllTracking();
  clock.advanceMs(20);
  manager.performHousekeeping();
  EXPECT_TRUE(fired.ids.empty());
  EXPECT_EQ(track(10), 3u);
}

}  // namespace
