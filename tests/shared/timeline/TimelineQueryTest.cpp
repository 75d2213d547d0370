// Queries of a time line over one seeded table: the filters and the result
// document, caller SQL and what its gate refuses, and row writes that land
// while a query runs to its limit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/runtime/TaskExecutor.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/utils/SqlUtils.h"
#include "support/CapturingLogger.h"
#include "support/TaskGate.h"
#include "support/timeline/TimelineFixtures.h"

namespace {

// One table row for insert(). The defaults make a committed event of type 3 in group {G}. SetUp
// fills it by position, so a field added or moved in the middle shifts the values of the calls
// there.
struct Seed {
  std::string id;
  std::string group = "{G}";
  int type = 3;
  int direction = 0;
  std::string alias;
  std::string nodeId;
  int64_t txId = 0;
  int64_t started = 0;
  int64_t ended = 0;
  // Set on its own: an ended of 0 does not imply it, so a seed for a running event has to give
  // both.
  bool inProgress = false;
};

// Stores a seed twice over: as columns, and as an event document inside the metadata column. The
// query results are built from the metadata, as RowsThatHoldNoEventAreSkipped shows, so the two
// copies have to agree for the expected ids and times to hold.
void insert(sqlite3* db, const Seed& seed) {
  nlohmann::json event = {{"id", seed.id}, {"type", seed.type}, {"started", seed.started}, {"groupId", seed.group}};
  // An event without an end has no "ended" key in its document, while the column below still gets
  // 0.
  if (seed.ended != 0) event["ended"] = seed.ended;
  if (seed.inProgress) event["inProgress"] = true;
  SqlUtils::Statement statement(db,
                                "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, ts_ended, "
                                "in_progress, alias, node_id, tx_id, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                "?9, ?10, ?11);");
  statement.bindText(1, seed.id);
  statement.bindText(2, seed.group);
  statement.bindInt32(3, seed.type);
  statement.bindInt32(4, seed.direction);
  statement.bindInt64(5, seed.started);
  statement.bindInt64(6, seed.ended);
  statement.bindInt32(7, seed.inProgress ? 1 : 0);
  statement.bindText(8, seed.alias);
  statement.bindText(9, seed.nodeId);
  statement.bindInt64(10, seed.txId);
  // The event sits one level down, under "halvexEvent", not at the top of the metadata.
  statement.bindText(11, nlohmann::json{{"halvexEvent", event}}.dump());
  // A failed ASSERT returns from this helper alone. The test is marked as failed, but the caller
  // goes on with its next row.
  ASSERT_TRUE(statement.run()) << statement.errorText();
}

// Folds the table into one string, so that two calls can be compared to prove that nothing
// changed. It covers the id, group, type, in-progress flag and metadata; a change to another
// column, such as alias or ts_started, would not show.
std::string rowsDigest(sqlite3* db) {
  std::string digest;
  // The inner ORDER BY keeps the digest independent of storage order. Without ifnull, a NULL
  // metadata would turn the whole concatenation into NULL, and group_concat would leave that row
  // out.
  SqlUtils::getSingleVar(db,
                         "SELECT group_concat(event_id || '|' || group_id || '|' || type || '|' || in_progress || '|' "
                         "|| ifnull(metadata, ''), ';') FROM (SELECT * FROM timeline_events ORDER BY event_id);",
                         "d", &digest);
  return digest;
}

// A result without "events" gives an empty list. An event must have an "id", because operator[] on
// a const object does not check for a missing key.
std::vector<std::string> idsOf(const nlohmann::json& result) {
  std::vector<std::string> ids;
  for (const nlohmann::json& event : result.value("events", nlohmann::json::array())) ids.push_back(event["id"]);
  return ids;
}

// Both ends are included, and the list counts down when from is the larger: ("E", 59, 12) gives
// the 48 ids E59 to E12. Numbers below ten are padded to two digits, as in E07.
std::vector<std::string> seedIds(const char* prefix, int from, int to) {
  std::vector<std::string> ids;
  // from and to never change in the loop, so the direction chosen on the first pass holds to the
  // end. Equal ends give exactly one id.
  for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i) {
    ids.push_back(std::string(prefix) + (i < 10 ? "0" : "") + std::to_string(i));
  }
  return ids;
}

// The fold over the comma operator appends the lists from left to right, so the order of the
// arguments is the order of the expected rows.
template <typename... Parts>
std::vector<std::string> join(std::vector<std::string> first, const Parts&... rest) {
  (first.insert(first.end(), rest.begin(), rest.end()), ...);
  return first;
}

// Seeds 69 rows: 62 committed and two in progress in {G}, and five in {H} that the filtered
// queries must leave out. The time line under test belongs to {G}.
class TimelineQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One transaction spans all the inserts. It has to be committed before the first query, since
    // the time line reads through store.queries() and not through the handle that writes here.
    ASSERT_TRUE(SqlUtils::executeSql(store.db(), nullptr, nullptr, "BEGIN;"));
    for (int i = 0; i < 60; ++i) {
      // Start and end both grow with i, so the order of the ids is also the order in time: E12
      // runs from 1012 to 2012.
      insert(store.db(), {seedIds("E", i, i)[0], "{G}", 3, 0, "", "", 0, 1000 + i, 2000 + i});
    }
    // R1 and T1 start after every E row and so lead the newest-first lists. Their aliases differ
    // by one trailing double quote, which shows that the alias filter compares whole values and
    // copes with both kinds of quote. The tx id of T1 is 2^32 - 1, too large for a signed 32-bit
    // integer.
    insert(store.db(), {"R1", "{G}", 1, 1, "o'neil", "{PEER}", 7, 1100, 2100});
    insert(store.db(), {"T1", "{G}", 1, 2, "o'neil\"", "{SELF}", 4294967295LL, 1101, 2101});
    insert(store.db(), {"P1", "{G}", 1, 2, "", "", 0, 3000, 0, true});
    insert(store.db(), {"P2", "{G}", 1, 2, "", "", 0, 3001, 0, true});
    // These start at 1501 to 1505, later than any committed row of {G}. A query that lost its
    // group condition would list them first.
    for (int i = 1; i <= 5; ++i) insert(store.db(), {"H" + std::to_string(i), "{H}", 3, 0, "", "", 0, 1500 + i, 2500});
    ASSERT_TRUE(SqlUtils::executeSql(store.db(), nullptr, nullptr, "COMMIT;"));
    TimelineSettings_t settings;
    settings.queryDatabase = store.queries();
    settings.clock = &clock;
    timeline = ReferenceHandle<Timeline>(new Timeline("{G}", "G", settings));
  }
  // Text that is not JSON makes parse throw, which fails the test that called.
  nlohmann::json query(const char* text) { return nlohmann::json::parse(timeline->query(text)); }

  CapturingLogger logger;
  ScopedLogger scopedLogger{&logger};
  ManualClock clock;
  TimelineStore store;
  // Declared last so that it is destroyed first: the time line was given the address of the clock
  // and the query connection of the store.
  ReferenceHandle<Timeline> timeline;
};

TEST_F(TimelineQueryTest, FiltersSelectTheGroupsRows) {
  struct Case {
    const char* name;
    const char* text;
    // The order counts as well as the content, since the lists are compared element by element.
    std::vector<std::string> ids;
    int64_t started;  // -1: no "started" nor "ended"
    int64_t ended;
  };
  // Two rows plus 48 make the default limit of 50. The expected span follows from them: the
  // smallest start is 1012, from E12, and the largest end is 2101, from T1.
  const std::vector<std::string> newestFifty = join({"T1", "R1"}, seedIds("E", 59, 12));
  // The cases with a text but no "mostRecentFirst" list the oldest first, as "type" does with R1
  // before T1. Both time bounds are inclusive: 1058 lets in E58, and 2100 lets in R1 but not T1,
  // which ends at 2101. Rows in progress add no end of their own, so P2, P1 and T1 together still
  // end at 2101, and P1 and P2 alone give 0.
  const std::vector<Case> cases = {
      {"no text: 50 newest committed", nullptr, newestFifty, 1012, 2101},
      {"empty text", "", newestFifty, 1012, 2101},
      {"unreadable text runs the defaults", "{not json", newestFifty, 1012, 2101},
      {"in progress too", R"({"onlyCommitted":false,"mostRecentFirst":true,"maxCount":3})", {"P2", "P1", "T1"}, 1101,
       2101},
      {"maxCount 0 is no limit", R"({"maxCount":0,"mostRecentFirst":true})",
       join({"T1", "R1"}, seedIds("E", 59, 0)), 1000, 2101},
      {"maxCount -1 is no limit", R"({"maxCount":-1,"mostRecentFirst":true})",
       join({"T1", "R1"}, seedIds("E", 59, 0)), 1000, 2101},
      {"oldest first", R"({"maxCount":2,"mostRecentFirst":false})", {"E00", "E01"}, 1000, 2001},
      {"alias with a quote", R"({"onlyAlias":"o'neil\""})", {"T1"}, 1101, 2101},
      {"alias without it", R"({"onlyAlias":"o'neil"})", {"R1"}, 1100, 2100},
      {"node id", R"({"onlyNodeId":"{PEER}"})", {"R1"}, 1100, 2100},
      {"direction", R"({"onlyDirection":1})", {"R1"}, 1100, 2100},
      {"type", R"({"onlyType":1})", {"R1", "T1"}, 1100, 2101},
      {"a transmission id above 2^31", R"({"onlyTxId":4294967295})", {"T1"}, 1101, 2101},
      {"time bounds", R"({"startedOnOrAfter":1058,"endedOnOrBefore":2100})", {"E58", "E59", "R1"}, 1058, 2100},
      {"none ended", R"({"onlyCommitted":false,"startedOnOrAfter":3000})", {"P1", "P2"}, 3000, 0},
      {"nothing matches", R"({"onlyNodeId":"{NOBODY}"})", {}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json result = query(c.text);
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(idsOf(result), c.ids);
    EXPECT_EQ(result["count"], c.ids.size());
    EXPECT_TRUE(result["execMs"].is_number_float());
    EXPECT_FALSE(result.contains("records"));
    EXPECT_FALSE(result.contains("errorMessage"));
    // With no rows there is no span to report, but "events" is still there as an empty array.
    if (c.started < 0) {
      EXPECT_FALSE(result.contains("started"));
      EXPECT_FALSE(result.contains("ended"));
      EXPECT_TRUE(result["events"].is_array());
    } else {
      EXPECT_EQ(result["started"], c.started);
      EXPECT_EQ(result["ended"], c.ended);
    }
    // This runs the query a second time and compares whole texts, "execMs" included. That can
    // match because the time line was given a ManualClock, which the test does not move between
    // the runs.
    EXPECT_EQ(result.dump(), timeline->query(c.text)) << "compact, keys sorted";
  }
  // The line comes from the "{not json" case; the log is not cleared between cases.
  EXPECT_TRUE(logger.contains(ILogger::error, Timeline::kLogTag, "cannot deserialize query parameters"));
}

TEST_F(TimelineQueryTest, RowsThatHoldNoEventAreSkipped) {
  // Spoils the two oldest rows in different ways, text that does not parse and NULL, because each
  // has its own log line.
  ASSERT_TRUE(SqlUtils::executeSql(store.db(), nullptr, nullptr,
                                   "UPDATE timeline_events SET metadata = 'not json' WHERE event_id = 'E00';"
                                   "UPDATE timeline_events SET metadata = NULL WHERE event_id = 'E01';"));
  // The limit counts rows read, not events returned: E00, E01 and E02 use up the three, two are
  // dropped, and E03 is not fetched in their place. "count" is then 1.
  const nlohmann::json result = query(R"({"maxCount":3,"mostRecentFirst":false})");
  EXPECT_EQ(idsOf(result), std::vector<std::string>{"E02"});
  EXPECT_EQ(result["count"], 1);
  EXPECT_TRUE(logger.contains(ILogger::error, Timeline::kLogTag, "cannot deserialize metadata [not json]"));
  EXPECT_TRUE(logger.contains(ILogger::error, Timeline::kLogTag, "null or empty metadata"));
}

TEST_F(TimelineQueryTest, CallerSqlGivesRecordsOfTexts) {
  const nlohmann::json result =
      query(R"({"sql":"select event_id, type, null as absent from timeline_events where event_id = 'R1';"})");
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["count"], 1);
  // Values arrive as text whatever their SQL type: the integer 1 becomes "1" and NULL becomes an
  // empty string. The column alias is the key.
  EXPECT_EQ(result["records"], nlohmann::json::parse(R"([{"absent":"","event_id":"R1","type":"1"}])"));
  EXPECT_FALSE(result.contains("events"));
  EXPECT_FALSE(result.contains("started"));

  const nlohmann::json broken = query(R"({"sql":"selec nonsense"})");
  EXPECT_EQ(broken["success"], false);
  // 1 is SQLITE_ERROR, which SQLite gives for a syntax error.
  EXPECT_NE(broken["errorMessage"].get<std::string>().find("[dberror=1]"), std::string::npos);
  EXPECT_FALSE(broken.contains("count"));
  EXPECT_EQ(query(nullptr)["count"], 50) << "a failed statement leaves the next query working";
}

TEST_F(TimelineQueryTest, CallerSqlThatWouldChangeAnythingIsRefused) {
  const std::string dir = store.directory();
  const std::string before = rowsDigest(store.db());
  struct Case {
    std::string sql;
    // The text expected in the error message; an empty one marks a statement that must pass.
    const char* code;
  };
  const std::vector<Case> cases = {
      {"select 1; delete from timeline_events", "[dberror=23]"},
      {"select 1; ; ", ""},
      {"commit", "[dberror=23]"},
      {"begin", "[dberror=23]"},
      {"rollback", "[dberror=23]"},
      {"attach database '" + dir + "/x' as x", "[dberror=23]"},
      {"vacuum into '" + dir + "/y'", "[dberror=23]"},
      {"pragma writable_schema=1", "[dberror=23]"},
      {"pragma table_info(timeline_events)", "[dberror=23]"},
      {"delete from timeline_events", "[dberror=23]"},
      {"update timeline_events set type = 9", "[dberror=23]"},
      {"insert into timeline_events (event_id, group_id, type, direction, ts_started, in_progress) values ('Z', "
       "'{G}', 1, 1, 1, 0)",
       "[dberror=23]"},
      {"drop table timeline_events", "[dberror=23]"},
      {"create table z(a)", "[dberror=23]"},
      {"select load_extension('x')", "[dberror=23]"},
      {"select LOAD_EXTENSION('x', 'y')", "[dberror=23]"},
      {"with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c", "[dberror=9]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Building the JSON with the library escapes the quotes in the SQL.
    const nlohmann::json result = query(nlohmann::json{{"sql", c.sql}}.dump().c_str());
    if (*c.code == '\0') {
      EXPECT_EQ(result["success"], true) << "a tail of blanks and semicolons is allowed";
      continue;
    }
    EXPECT_EQ(result["success"], false) << result.dump();
    EXPECT_NE(result.value("errorMessage", std::string()).find(c.code), std::string::npos) << result.dump();
  }
  // ATTACH and VACUUM INTO can create files, so an unchanged table alone would not prove that they
  // were stopped.
  EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/y"));
  EXPECT_EQ(rowsDigest(store.db()), before);
  // After the refused transaction commands and the interrupted statement, the same connection must
  // still serve an ordinary query.
  EXPECT_EQ(query(nullptr)["count"], 50);
}

// Names repeat in every record and a single value can be made huge inside
// the statement: both count toward the bound before anything is copied, and
// the tokenizer function that hands out native pointers is refused.
TEST_F(TimelineQueryTest, CallerSqlIsBoundedBeforeItIsCopied) {
  const std::string before = rowsDigest(store.db());
  // A new limit of -1 changes nothing and returns the current one.
  const int lengthLimit = sqlite3_limit(store.queries(), SQLITE_LIMIT_LENGTH, -1);
  const std::string longName(10000, 'n');
  struct Case {
    std::string sql;
    // The words before the code tell two refusals apart that share 18, SQLITE_TOOBIG: "bytes" for
    // the bound on the whole result and "too big" for a single value.
    const char* code;
  };
  // In the first case the values are one digit each, but the name of 10,000 characters repeats in
  // 2000 records, which makes 20,000,000 bytes of names.
  const std::vector<Case> cases = {
      {"with recursive c(x) as (select 1 union all select x + 1 from c limit 2000) select 1 as \"" + longName +
           "\" from c",
       "bytes [dberror=18]"},
      // SQLite itself refuses the value while the statement runs: nothing of
      // it is made, let alone copied.
      {"select zeroblob(100000000) as a, zeroblob(100000000) as b", "too big [dberror=18]"},
      {"select randomblob(9000000)", "too big [dberror=18]"},
      {"select fts3_tokenizer('simple')", "[dberror=23]"},
      {"select FTS3_TOKENIZER('simple', x'00')", "[dberror=23]"},
  };
  for (const Case& c : cases) {
    // Cut short because the first statement contains the name of 10,000 characters.
    SCOPED_TRACE(c.sql.substr(0, 80));
    const nlohmann::json result = query(nlohmann::json{{"sql", c.sql}}.dump().c_str());
    EXPECT_EQ(result["success"], false) << result.dump().substr(0, 200);
    EXPECT_NE(result.value("errorMessage", std::string()).find(c.code), std::string::npos)
        << result.dump().substr(0, 200);
  }
  // Just under the bound still passes, and the connection's own limits come
  // back for the rows that the filtered queries read.
  const nlohmann::json fits = query(nlohmann::json{{"sql", "select zeroblob(4000000) as a"}}.dump().c_str());
  EXPECT_EQ(fits["success"], true);
  EXPECT_EQ(sqlite3_limit(store.queries(), SQLITE_LIMIT_LENGTH, -1), lengthLimit);
  EXPECT_EQ(rowsDigest(store.db()), before);
  EXPECT_EQ(query(nullptr)["count"], 50);
}

TEST_F(TimelineQueryTest, NoDatabaseIsMisuse) {
  // Built without settings, so there is no connection to query.
  const ReferenceHandle<Timeline> unconnected(new Timeline("{G}", "G"));
  const nlohmann::json result = nlohmann::json::parse(unconnected->query(nullptr));
  EXPECT_EQ(result["success"], false);
  // The message part is empty, hence the leading blank. 21 is SQLITE_MISUSE.
  EXPECT_EQ(result["errorMessage"], " [dberror=21]");
  EXPECT_TRUE(result.contains("execMs"));
  // Exactly the three keys checked above: no "count" and no "events".
  EXPECT_EQ(result.size(), 3u);
}

// The rows of committed events are written on "timelineIo" through the
// writer connection; a query on the reader that runs to its limit holds them
// up but loses none.
TEST(TimelineQueryWhileWriting, RowTasksLandDuringALongQuery) {
  TimelineStore store;
  ManualClock clock;
  ConfigurationObjects::EnginePolicyTimelines policy;
  policy.storageRoot = store.root();
  policy.disableSigningAndVerification = true;
  TimelineManager manager(clock);
  manager.setQueryDatabase(store.queries());
  ASSERT_TRUE(manager.configure(&policy, store.db(), false));
  manager.start();
  const ReferenceHandle<Timeline> timeline = manager.allocateTimeline("{G}", "G");
  TaskGate gate;
  // The gate task holds up the queue. Waiting until it has been entered makes sure that it is
  // ahead of the row tasks submitted below.
  ASSERT_TRUE(manager.getQueue()->submit("gate", gate.task()));
  ASSERT_TRUE(gate.waitUntilEntered());
  for (int i = 0; i < 100; ++i) {
    timeline->allocateEvent(3, 6, 0)->commit();
  }
  EXPECT_TRUE(store.rowIds().empty()) << "the row tasks wait behind the gate";
  // Opened right before the query, so that the row writes fall into the time the query runs.
  gate.open();
  // The recursion has no end, as count(*) >= 0 is true for any table, and its condition reads the
  // very table that the row tasks write to. It can stop only at the limit, which is why success is
  // false.
  const nlohmann::json result = nlohmann::json::parse(timeline->query(
      R"({"sql":"with recursive c(x) as (select 1 union all select x + 1 from c where (select count(*) from timeline_events) >= 0) select count(*) from c"})"));
  EXPECT_EQ(result["success"], false);
  // Submitted after the row tasks, so once it has run they have run too. Without it the count
  // below could be taken too early.
  ASSERT_TRUE(manager.getQueue()->submitAndWait("flush", [] {}));
  EXPECT_EQ(store.rowIds().size(), 100u);
  manager.unloadGroupTimeline("{G}");
}

}  // namespace
