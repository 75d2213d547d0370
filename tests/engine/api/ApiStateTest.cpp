// The API's state, guards, run state and per-thread result text, tested in
// this process without loading the shared library.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/CapturingLogger.h"
#include "engine/api/HalvexInterface.h"
#include "shared/runtime/TaskExecutor.h"

namespace {

// Gives the test its own API state and a logger to read.
class ApiStateTest : public ::testing::Test {
 protected:
  // Points the API at this fixture's own state. Each test gets a new fixture, so a run state set
  // in one test is not seen by the next.
  void SetUp() override {
    g_globalVars = &m_vars;
    g_unloading = false;
  }
  // The pointer is cleared before m_vars is destroyed with the fixture. Taking both queues empties
  // their slots; a queue left behind would make the next test's installQueues fail.
  void TearDown() override {
    g_globalVars = nullptr;
    g_unloading = false;
    g_libraryInitialized = false;
    HalvexApi::takeCallQueue();
    HalvexApi::takeNotificationQueue();
  }

  GlobalVars m_vars;
  // The order matters: m_scope is declared after m_log and so destroyed before it, and the logger
  // outlives the scope that points to it.
  CapturingLogger m_log;
  ScopedLogger m_scope{&m_log};
};

TEST_F(ApiStateTest, RunStateNames) {
  // The last two cases lie just outside the known states on either side and must give the
  // placeholder text, not a null pointer.
  const std::pair<int32_t, const char*> cases[] = {{rsStopped, "rsStopped"},   {rsStarting, "rsStarting"},
                                                   {rsStarted, "rsStarted"},   {rsStopping, "rsStopping"},
                                                   {4, "***UNKNOWN***"},       {-1, "***UNKNOWN***"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(runStateName(c.first), c.second) << c.first;
  }
}

TEST_F(ApiStateTest, OneLinePerRealTransitionAndNoneWhileUnloading) {
  HalvexApi::setRunState(rsStarting);
  HalvexApi::setRunState(rsStarting);                              // no change: no line
  EXPECT_FALSE(HalvexApi::changeRunState(rsStopped, rsStopping));  // not in that state: nothing
  EXPECT_TRUE(HalvexApi::changeRunState(rsStarting, rsStarted));
  g_unloading = true;
  // The state still changes while unloading and only the log line is left out, so two lines are
  // expected below, not three.
  HalvexApi::setRunState(rsStopping);
  EXPECT_EQ(HalvexApi::getRunState(), rsStopping);

  const auto lines = m_log.find(ILogger::info, "run state transitioning");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "run state transitioning from rsStopped to rsStarting");
  EXPECT_EQ(lines[1], "run state transitioning from rsStarting to rsStarted");
  for (const auto& line : m_log.lines()) {
    EXPECT_EQ(line.tag, "====HalvexInterface====");
  }
}

TEST_F(ApiStateTest, GuardsNameTheExportAndAreSilentWhileUnloading) {
  EXPECT_FALSE(HalvexApi::checkInitialized("halvexDeleteGroup"));
  EXPECT_FALSE(HalvexApi::checkStarted("halvexJoinGroup"));
  EXPECT_EQ(m_log.find(ILogger::warning, "not initialized in halvexDeleteGroup").size(), 1u);
  EXPECT_EQ(m_log.find(ILogger::warning, "not started in halvexJoinGroup").size(), 1u);

  // Cleared so that the warnings of the first half do not hide a line written while unloading.
  m_log.clear();
  g_unloading = true;
  EXPECT_FALSE(HalvexApi::checkInitialized("halvexDeleteGroup"));
  EXPECT_FALSE(HalvexApi::checkStarted("halvexJoinGroup"));
  EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(ApiStateTest, InitialisedNeedsTheFlagAndBothQueues) {
  // The executors are not started here, because being initialised depends on their presence in the
  // slots and not on whether they run.
  const ApiQueue calls = std::make_shared<TaskExecutor>();
  const ApiQueue notifications = std::make_shared<TaskExecutor>();
  g_libraryInitialized = true;
  EXPECT_FALSE(HalvexApi::isInitialized());
  ASSERT_TRUE(HalvexApi::installQueues(calls, nullptr));
  EXPECT_FALSE(HalvexApi::isInitialized());
  // Taking the first queue out again is what lets the second installQueues succeed.
  EXPECT_EQ(HalvexApi::takeCallQueue(), calls);
  ASSERT_TRUE(HalvexApi::installQueues(calls, notifications));
  EXPECT_TRUE(HalvexApi::isInitialized());
  EXPECT_FALSE(HalvexApi::installQueues(std::make_shared<TaskExecutor>(), nullptr)) << "the slots are taken";
  // The refused install has left the earlier queue in its slot.
  EXPECT_EQ(HalvexApi::callQueue(), calls);
  g_libraryInitialized = false;
  EXPECT_FALSE(HalvexApi::isInitialized());
}

TEST_F(ApiStateTest, ACallHoldsItsQueueAfterAShutdownTookItOut) {
  ApiQueue calls = std::make_shared<TaskExecutor>();
  calls->start();
  ASSERT_TRUE(HalvexApi::installQueues(calls, std::make_shared<TaskExecutor>()));
  // Drops the test's own reference, so that the slot and then "held" are the only owners.
  // Otherwise the count of 1 at the end would not hold.
  calls.reset();
  const ApiQueue held = HalvexApi::callQueue();
  ASSERT_NE(held, nullptr);
  // As a shutdown does: out of the slot, stopped, its reference dropped.
  HalvexApi::takeCallQueue()->stop();
  EXPECT_EQ(HalvexApi::callQueue(), nullptr);
  // The call on the stopped queue comes back with false instead of waiting for a task that would
  // not run.
  EXPECT_FALSE(held->submitAndWait("afterShutdown", [] {})) << "refused, and not freed";
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(ApiStateTest, AnExceptionInAnExportBecomesItsFailureResultWithOneLine) {
  // The lambdas name their return types because a body that only throws would be deduced as void.
  // The first throws a std::exception, whose text goes into the line, and the second an int, which
  // has no text to give.
  EXPECT_EQ(HalvexApi::guarded("halvexSome", HALVEX_RESULT_GENERAL_FAILURE, []() -> int32_t {
              throw std::runtime_error("out of something");
            }),
            HALVEX_RESULT_GENERAL_FAILURE);
  EXPECT_STREQ(HalvexApi::guarded("halvexText", "", []() -> const char* { throw 7; }), "");
  // A normal result passes through unchanged and adds no line, so the two failures account for
  // both lines below.
  EXPECT_EQ(HalvexApi::guarded("halvexFine", HALVEX_RESULT_GENERAL_FAILURE, [] { return HALVEX_RESULT_OK; }),
            HALVEX_RESULT_OK);
  const auto lines = m_log.find(ILogger::error, "failed: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "halvexSome failed: out of something");
  EXPECT_EQ(lines[1], "halvexText failed: unknown exception");
}

TEST_F(ApiStateTest, StartedOnlyInTheStartedState) {
  for (int32_t state : {rsStopped, rsStarting, rsStopping}) {
    HalvexApi::setRunState(state);
    EXPECT_FALSE(HalvexApi::isStarted()) << runStateName(state);
  }
  HalvexApi::setRunState(rsStarted);
  EXPECT_TRUE(HalvexApi::isStarted());
}

TEST(ApiResultText, EachThreadKeepsItsOwnTextUntilItsNextCall) {
  std::string& first = HalvexApi::clearedResultText();
  first = "first";
  // Taken before the other thread runs, to show that its call neither moves nor changes this
  // thread's text.
  const char* pointer = first.c_str();
  std::string other;
  std::thread([&other] {
    std::string& text = HalvexApi::clearedResultText();
    text = "other thread";
    // Copied inside the thread, because the text belongs to that thread and does not outlive it.
    other = text;
  }).join();
  EXPECT_STREQ(pointer, "first");
  EXPECT_EQ(other, "other thread");

  std::string& second = HalvexApi::clearedResultText();
  // The same string is emptied and used again, so a pointer that an export returned holds only
  // until the next such call on that thread.
  EXPECT_EQ(&second, &first);
  EXPECT_TRUE(second.empty());
}

TEST(ApiStateExports, NotificationsSwitchAndVersion) {
  EXPECT_EQ(halvexEnableNotifications(0), HALVEX_RESULT_OK);
  EXPECT_FALSE(g_notificationsEnabled);
  // Any value other than zero switches notifications on, even a negative one. This also leaves
  // them on for the tests that follow.
  EXPECT_EQ(halvexEnableNotifications(-7), HALVEX_RESULT_OK);
  EXPECT_TRUE(g_notificationsEnabled);
  EXPECT_STREQ(halvexGetVersion(), HALVEX_TEST_PROJECT_VERSION);
}

}  // namespace
