// The SQL helpers over one in-memory connection.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/utils/SqlUtils.h"

namespace {

class SqlUtilsTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so each one starts with its own empty
  // in-memory database and no test sees tables or rows left by another.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // One call runs several statements separated by semicolons. The primary key on key_name backs
    // the one-row-per-key check, and the two rows in t let a walk stopped after one row be told
    // from a complete one.
    ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr,
                                     "CREATE TABLE kv(key_name TEXT PRIMARY KEY, key_value TEXT);"
                                     "CREATE TABLE t(n INT); INSERT INTO t VALUES (7), (8);"));
  }
  void TearDown() override {
    // With a null second argument SQLite returns the connection's first prepared statement, so
    // null means none is left. Statements local to a test body are already destroyed here. The
    // check has to come before the close, which refuses to close while a statement is outstanding.
    EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr) << "every statement is finalized";
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
};

TEST_F(SqlUtilsTest, SuccessRuleAndErrorTexts) {
  int rows = 0;
  // The lambda captures nothing so that it converts to a plain C callback; the counter therefore
  // travels through the context pointer. A non-zero return asks for the walk to stop.
  auto stopAtFirst = [](void* context, int, char**, char**) {
    ++*static_cast<int*>(context);
    return 1;
  };
  std::string error;
  EXPECT_TRUE(SqlUtils::executeSql(db, stopAtFirst, &rows, "SELECT n FROM t;", &error)) << "a stopped walk succeeds";
  EXPECT_EQ(rows, 1);

  EXPECT_FALSE(SqlUtils::executeSql(db, nullptr, nullptr, "SELEC nonsense;", &error));
  EXPECT_NE(error.find(" [dberror=1]"), std::string::npos) << error;
  // The suffix is 12 characters long, so this proves that the code ends the text, where the line
  // before only proves that it occurs.
  EXPECT_EQ(error.substr(error.size() - 12), " [dberror=1]");

  // Code 21 is SQLITE_MISUSE. Without a connection no message precedes the suffix, not even one
  // left from the previous failure.
  EXPECT_FALSE(SqlUtils::executeSql(nullptr, nullptr, nullptr, "SELECT 1;", &error));
  EXPECT_EQ(error, " [dberror=21]");
}

TEST_F(SqlUtilsTest, SingleValuesReadTheFirstColumnOfTheFirstRow) {
  // The odd starting value makes sure that a later 0 or 7 was really written by the call.
  uint64_t number = 99;
  EXPECT_TRUE(SqlUtils::getSingleVar(db, "SELECT n FROM t ORDER BY n;", "n", &number));
  EXPECT_EQ(number, 7u);
  // An empty result counts as success and overwrites the output with 0, unlike getKvpValue, which
  // leaves its output alone when the key is missing.
  EXPECT_TRUE(SqlUtils::getSingleVar(db, "SELECT n FROM t WHERE n > 100;", "n", &number));
  EXPECT_EQ(number, 0u) << "no row reads as 0";
  std::string text = "old";
  EXPECT_TRUE(SqlUtils::getSingleVar(db, "SELECT NULL;", "x", &text));
  EXPECT_EQ(text, "");
}

TEST_F(SqlUtilsTest, KeyValuesAreBoundNotSpliced) {
  // Pasted into SQL text, the quote after "it" would already end the literal. Reading back the
  // identical text shows that the value travelled as a bound parameter.
  const std::string tricky = "it's \"quoted\"'); DROP TABLE kv; --";
  EXPECT_TRUE(SqlUtils::setKvpValue(db, "kv", "k", tricky.c_str()));
  std::string value;
  EXPECT_TRUE(SqlUtils::getKvpValue(db, "kv", "k", &value));
  EXPECT_EQ(value, tricky);

  EXPECT_TRUE(SqlUtils::setKvpValue(db, "kv", "k", "second"));
  EXPECT_TRUE(SqlUtils::getKvpValue(db, "kv", "k", &value));
  EXPECT_EQ(value, "second") << "a key holds one row";

  // A missing key is a success that leaves the output untouched, so a caller can put a default
  // there first. A stored NULL, tested next, does overwrite it.
  value = "kept";
  EXPECT_TRUE(SqlUtils::getKvpValue(db, "kv", "missing", &value));
  EXPECT_EQ(value, "kept");

  ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr, "INSERT INTO kv VALUES ('null', NULL);"));
  EXPECT_TRUE(SqlUtils::getKvpValue(db, "kv", "null", &value));
  EXPECT_EQ(value, "") << "a stored NULL reads as an empty text";

  std::string error;
  // SQLite cannot bind a table name as a parameter, so the name has to be checked before it
  // becomes part of the statement.
  EXPECT_FALSE(SqlUtils::setKvpValue(db, "kv; DROP TABLE t", "k", "v", &error)) << "only plain table names";
  EXPECT_FALSE(SqlUtils::getKvpValue(db, "no_such_table", "k", &value, &error));
  EXPECT_NE(error.find("[dberror="), std::string::npos);
}

// Only the caller's own stop makes an abort a success: a walk that a ROLLBACK
// cut short (a transaction that changed the schema, rolled back from inside
// the row callback) ends with SQLITE_ABORT_ROLLBACK and is a failure.
TEST_F(SqlUtilsTest, AnAbortIsASuccessOnlyWhenTheCallbackAskedForIt) {
  // The context carries the connection as well as the counter, because the callback needs it to
  // issue the ROLLBACK.
  struct Walk {
    sqlite3* db;
    int rows = 0;
    bool rollBack;
  };
  auto callback = [](void* context, int, char**, char**) {
    auto* walk = static_cast<Walk*>(context);
    walk->rows++;
    if (!walk->rollBack) {
      return 1;
    }
    // After the rollback the callback returns 0, so it has not asked for a stop itself. The abort
    // comes from SQLite when the SELECT tries to go on, which is why rows stays at 1 in both
    // cases.
    if (walk->rows == 1) {
      sqlite3_exec(walk->db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    return 0;
  };
  struct Case {
    const char* name;
    bool rollBack;
    bool expected;
  };
  for (const Case& c : {Case{"stopped by the callback", false, true}, Case{"aborted by a rollback", true, false}}) {
    SCOPED_TRACE(c.name);
    // The CREATE TABLE is essential: rolling back a schema change aborts a pending read, while
    // after a rollback without one the SELECT could carry on.
    ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr, "BEGIN; CREATE TABLE scratch(x INT);"));
    Walk walk{db, 0, c.rollBack};
    std::string error;
    EXPECT_EQ(SqlUtils::executeSql(db, callback, &walk, "SELECT n FROM t;", &error), c.expected) << error;
    EXPECT_EQ(walk.rows, 1);
    if (!c.expected) {
      // SQLITE_ABORT_ROLLBACK is 516, and its low byte is 4, the plain SQLITE_ABORT code shown
      // here.
      EXPECT_EQ(error.substr(error.size() - 12), " [dberror=4]") << error;
    }
    // The stopped case still has its transaction open, and the next BEGIN would fail inside it.
    // After the rollback case there is nothing to roll back, so the result is ignored.
    SqlUtils::executeSql(db, nullptr, nullptr, "ROLLBACK;");
  }
}

TEST_F(SqlUtilsTest, RecordsAsJsonParseAndKeepEveryCharacter) {
  // The doubled single quote is SQL for one quote, and the line break is stored as a real control
  // character. JSON forbids both a bare double quote and a raw line break inside a string, so
  // parsing succeeds only if they are escaped.
  ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr,
                                   "CREATE TABLE r(name TEXT, note TEXT);"
                                   "INSERT INTO r VALUES ('quote \" and '' ', NULL), ('b', 'line\nbreak');"));
  std::string json;
  ASSERT_TRUE(SqlUtils::getRecordsAsJson(db, "SELECT name, note FROM r ORDER BY rowid;", &json));
  const nlohmann::json rows = nlohmann::json::parse(json);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "quote \" and ' ");
  EXPECT_EQ(rows[0]["note"], "") << "NULL is an empty text";
  EXPECT_EQ(rows[1]["note"], "line\nbreak");

  // An empty result is "[]" while a failed query clears the output, so the two can be told apart
  // by the text as well.
  ASSERT_TRUE(SqlUtils::getRecordsAsJson(db, "SELECT name FROM r WHERE 0;", &json));
  EXPECT_EQ(json, "[]");
  std::string error;
  EXPECT_FALSE(SqlUtils::getRecordsAsJson(db, "SELECT nothing FROM nowhere;", &json, &error));
  EXPECT_EQ(json, "");
  EXPECT_NE(error.find("[dberror=1]"), std::string::npos);
}

TEST_F(SqlUtilsTest, StatementBindsValuesVerbatim) {
  ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr, "CREATE TABLE v(k TEXT PRIMARY KEY, t TEXT, i INT);"));
  const std::string quoted = "a 'single' and \"double\" quote; DROP TABLE v; --";
  struct Row {
    const char* key;
    std::function<void(SqlUtils::Statement&)> bind;
    bool textIsNull;
    std::string text;
    int64_t number;
  };
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  const int64_t max64 = std::numeric_limits<int64_t>::max();
  // Both a NULL and an empty text read back as "", so textIsNull is what separates the "null text"
  // row from the "int64 min" row. The integer limits would show any narrowing to 32 bits or detour
  // through a double.
  const Row rows[] = {
      {"quotes", [&](SqlUtils::Statement& s) { s.bindText(2, quoted); s.bindInt32(3, -1); }, false, quoted, -1},
      {"null text", [](SqlUtils::Statement& s) { s.bindText(2, nullptr); s.bindNull(3); }, true, "", 0},
      {"int64 min", [&](SqlUtils::Statement& s) { s.bindText(2, ""); s.bindInt64(3, min64); }, false, "", min64},
      {"int64 max", [&](SqlUtils::Statement& s) { s.bindText(2, "x"); s.bindInt64(3, max64); }, false, "x", max64},
      {"int32 min",
       [](SqlUtils::Statement& s) { s.bindText(2, "y"); s.bindInt32(3, std::numeric_limits<int32_t>::min()); },
       false, "y", std::numeric_limits<int32_t>::min()},
  };
  // One prepared statement serves all rows. It must be reset after each run before new values can
  // be bound; on the first pass the reset has nothing to undo.
  SqlUtils::Statement insert(db, "INSERT INTO v VALUES (?1, ?2, ?3);");
  for (const Row& row : rows) {
    insert.reset();
    insert.bindText(1, row.key);
    row.bind(insert);
    ASSERT_TRUE(insert.run()) << row.key << ": " << insert.errorText();
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // Parameters are numbered from 1 but columns from 0, so column 1 is i.
    SqlUtils::Statement select(db, "SELECT t, i FROM v WHERE k = ?1;");
    select.bindText(1, std::string(row.key));
    ASSERT_EQ(select.step(), SQLITE_ROW);
    EXPECT_EQ(select.columnIsNull(0), row.textIsNull);
    EXPECT_EQ(select.columnText(0), row.text);
    EXPECT_EQ(select.columnInt64(1), row.number);
    EXPECT_EQ(select.columnName(1), "i");
    EXPECT_EQ(select.step(), SQLITE_DONE);
  }
}

TEST_F(SqlUtilsTest, StatementFailuresStickWithTheirCode) {
  ASSERT_TRUE(SqlUtils::executeSql(db, nullptr, nullptr, "CREATE TABLE u(k TEXT PRIMARY KEY);"));
  SqlUtils::Statement insert(db, "INSERT INTO u VALUES (?1);");
  insert.bindText(1, "once");
  ASSERT_TRUE(insert.run());
  insert.reset();
  insert.bindText(1, "once");
  EXPECT_FALSE(insert.run()) << "a duplicate key fails the step";
  EXPECT_EQ(insert.errorCode(), SQLITE_CONSTRAINT);
  EXPECT_EQ(insert.errorText().substr(insert.errorText().size() - 13), " [dberror=19]") << insert.errorText();
  // A failed step is remembered: binding is refused and step repeats the same code, until reset
  // clears the state.
  EXPECT_FALSE(insert.bindText(1, "other")) << "nothing runs after a failure";
  EXPECT_EQ(insert.step(), SQLITE_CONSTRAINT);
  insert.reset();
  insert.bindText(1, "other");
  EXPECT_TRUE(insert.run()) << "reset makes it usable again";

  SqlUtils::Statement broken(db, "INSERT INTO nowhere VALUES (?1);");
  EXPECT_FALSE(broken.ok());
  EXPECT_FALSE(broken.bindInt32(1, 1));
  EXPECT_EQ(broken.step(), SQLITE_ERROR);
  EXPECT_NE(broken.errorText().find("no such table"), std::string::npos) << broken.errorText();
  // A failed prepare left no compiled statement behind, so here reset has nothing to restore, in
  // contrast to the failed step above.
  broken.reset();
  EXPECT_FALSE(broken.ok()) << "a failed prepare stays failed";

  SqlUtils::Statement noConnection(nullptr, "SELECT 1;");
  EXPECT_EQ(noConnection.step(), SQLITE_MISUSE);
  EXPECT_EQ(noConnection.errorText(), " [dberror=21]");

  SqlUtils::Statement moved(db, "SELECT 1;");
  // Both objects are destroyed at the end of the test, so the source of the move must give up its
  // handle or the statement would be finalized twice.
  SqlUtils::Statement target = std::move(moved);
  EXPECT_EQ(target.step(), SQLITE_ROW) << "the statement moves with its state; one finalize in all";
}

}  // namespace
