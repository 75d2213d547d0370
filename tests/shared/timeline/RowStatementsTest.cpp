// The kept row statements: each belongs to the connection it was prepared
// on, is reset when given back (a stepped statement would keep its read of
// the database), and none is left on a connection once cleared.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

#include "shared/timeline/RowStatements.h"
#include "shared/utils/SqlUtils.h"
#include "support/timeline/TimelineFixtures.h"

namespace {

constexpr const char* kCountSql = "SELECT count(*) FROM timeline_events;";

size_t statementsOn(sqlite3* db) {
  size_t count = 0;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(db, statement)) {
    ++count;
  }
  return count;
}

bool anyBusyOn(sqlite3* db) {
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(db, statement)) {
    if (sqlite3_stmt_busy(statement)) return true;
  }
  return false;
}

TEST(RowStatements, AStatementIsReusedOnlyOnItsOwnConnectionAndResetWhenGivenBack) {
  TimelineStore first;
  TimelineStore second;
  first.addRow("{G}", "{E1}");
  RowStatements kept(kCountSql);

  std::unique_ptr<SqlUtils::Statement> statement = kept.take(first.db());
  ASSERT_TRUE(statement->ok());
  ASSERT_EQ(statement->step(), SQLITE_ROW);  // stepped, not done: busy until reset
  SqlUtils::Statement* const prepared = statement.get();
  kept.give(std::move(statement), first.db());
  EXPECT_FALSE(anyBusyOn(first.db()));

  statement = kept.take(first.db());
  EXPECT_EQ(statement.get(), prepared) << "the idle one comes back";
  ASSERT_EQ(statement->step(), SQLITE_ROW);
  EXPECT_EQ(statement->columnInt64(0), 1) << "it runs again from the start";
  kept.give(std::move(statement), first.db());

  // Taking for another connection finalizes the idle ones of the first.
  statement = kept.take(second.db());
  ASSERT_TRUE(statement->ok());
  EXPECT_EQ(statementsOn(first.db()), 0u);
  ASSERT_EQ(statement->step(), SQLITE_ROW);
  EXPECT_EQ(statement->columnInt64(0), 0) << "it reads the second database";
  // One of the first connection's, given back late, is not kept.
  std::unique_ptr<SqlUtils::Statement> late = std::make_unique<SqlUtils::Statement>(first.db(), kCountSql);
  kept.give(std::move(late), first.db());
  EXPECT_EQ(statementsOn(first.db()), 0u);
  kept.give(std::move(statement), second.db());
  EXPECT_EQ(kept.idleCount(), 1u);

  kept.clear();
  EXPECT_EQ(statementsOn(second.db()), 0u);
}

TEST(RowStatements, AtMostTheIdleLimitIsKept) {
  TimelineStore store;
  RowStatements kept(kCountSql);
  std::vector<std::unique_ptr<SqlUtils::Statement>> out;
  for (size_t i = 0; i < RowStatements::kMaxIdle + 4; ++i) out.push_back(kept.take(store.db()));
  for (auto& statement : out) kept.give(std::move(statement), store.db());
  EXPECT_EQ(kept.idleCount(), RowStatements::kMaxIdle);
  EXPECT_EQ(statementsOn(store.db()), RowStatements::kMaxIdle);
}

}  // namespace
