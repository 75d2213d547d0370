// The SQL helpers over one in-memory connection.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "shared/utils/SqlUtils.h"

namespace {

class SqlUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr,
                                     "CREATE TABLE kv(key_name TEXT PRIMARY KEY, key_value TEXT);"
                                     "CREATE TABLE t(n INT); INSERT INTO t VALUES (7), (8);"));
  }
  void TearDown() override { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

TEST_F(SqlUtilsTest, SuccessRuleAndErrorTexts) {
  int rows = 0;
  auto stopAtFirst = [](void* context, int, char**, char**) {
    ++*static_cast<int*>(context);
    return 1;
  };
  std::string error;
  EXPECT_TRUE(SqlUtils::executeSql(db, stopAtFirst, &rows, "SELECT n FROM t;", &error)) << "a stopped walk succeeds";
  EXPECT_EQ(rows, 1);

  EXPECT_FALSE(SqlUtils::executeSql(db, nullptr, nullptr, "SELEC nonsense;", &error));
  EXPECT_NE(error.find(" [dberror=1]"), std::string::npos) << error;
  EXPECT_EQ(error.substr(error.size() - 12), " [dberror=1]");

  EXPECT_FALSE(SqlUtils::executeSql(nullptr, nullptr, nullptr, "SELECT 1;", &error));
  EXPECT_EQ(error, " [dberror=21]");
}

TEST_F(SqlUtilsTest, SingleValuesReadTheFirstColumnOfTheFirstRow) {
  uint64_t number = 99;
  EXPECT_TRUE(SqlUtils::getSingleVar(db, "SELECT n FROM t ORDER BY n;", "n", &number));
  EXPECT_EQ(number, 7u);
  EXPECT_TRUE(SqlUtils::getSingleVar(db, "SELECT n FROM t WHERE n > 100;", "n", &number));
  EXPECT_EQ(number, 0u) << "no row reads as 0";
  std::string text = "old";
  EXPECT_TRUE(SqlUtils::getSingleVar(db, "SELECT NULL;", "x", &text));
  EXPECT_EQ(text, "");
}

TEST_F(SqlUtilsTest, KeyValuesAreBoundNotSpliced) {
  const std::string tricky = "it's \"quoted\"'); DROP TABLE kv; --";
  EXPECT_TRUE(SqlUtils::setKvpValue(db, "kv", "k", tricky.c_str()));
  std::string value;
  EXPECT_TRUE(SqlUtils::getKvpValue(db, "kv", "k", &value));
  EXPECT_EQ(value, tricky);

  EXPECT_TRUE(SqlUtils::setKvpValue(db, "kv", "k", "second"));
  EXPECT_TRUE(SqlUtils::getKvpValue(db, "kv", "k", &value));
  EXPECT_EQ(value, "second") << "a key holds one row";

  value = "kept";
  EXPECT_TRUE(SqlUtils::getKvpValue(db, "kv", "missing", &value));
  EXPECT_EQ(value, "kept");

  std::string error;
  EXPECT_FALSE(SqlUtils::setKvpValue(db, "kv; DROP TABLE t", "k", "v", &error)) << "only plain table names";
  EXPECT_FALSE(SqlUtils::getKvpValue(db, "no_such_table", "k", &value, &error));
  EXPECT_NE(error.find("[dberror="), std::string::npos);
}

}  // namespace
