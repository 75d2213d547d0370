// Queries of a group's time line, on the time line's read-only connection.
//
// A filtered query selects the group's rows with every value bound. Caller
// SQL is outside input deciding what SQL runs, so it passes a gate: exactly
// one statement (a tail of blanks and semicolons at most), read-only as SQLite
// judges it, and an authorizer that allows reading rows, selects, recursive
// selects and functions other than load_extension and fts3_tokenizer (which
// hands out and replaces native pointers), so ATTACH, PRAGMA, transactions
// and every write are refused. Both kinds are bounded in time (well inside
// the engine queue's watchdog) and caller SQL in records and bytes too: each
// value is bounded by SQLite itself while the statement runs, and the names
// and values of the records are counted before they are copied.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/config/Requests.h"
#include "shared/log/Logger.h"
#include "shared/timeline/Timeline.h"
#include "shared/utils/SqlUtils.h"

namespace {

// Real time, whatever clock the time line was given: the bound protects the
// engine queue, whose watchdog acts after 2 s.
constexpr int64_t kQueryTimeLimitMs = 1000;
constexpr size_t kMaxRecords = 10000;
constexpr size_t kMaxRecordBytes = 8u << 20;
constexpr int kRefusedCode = SQLITE_AUTH;

bool isAllowedForReading(int action, const char* function) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return true;
    case SQLITE_FUNCTION:
      return function == nullptr ||
             (sqlite3_stricmp(function, "load_extension") != 0 && sqlite3_stricmp(function, "fts3_tokenizer") != 0);
    default:
      return false;
  }
}

// The authorizer, the time bound and the bound on one value, for the length
// of one query.
class QueryGuard {
 public:
  explicit QueryGuard(sqlite3* db)
      : m_db(db),
        m_deadlineNs(SystemClock::instance().nowNanos() + kQueryTimeLimitMs * 1000000),
        m_lengthLimit(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxRecordBytes))) {
    sqlite3_set_authorizer(m_db, authorize, this);
    sqlite3_progress_handler(m_db, 1000, onProgress, this);
  }
  ~QueryGuard() {
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    sqlite3_set_authorizer(m_db, nullptr, nullptr);
    sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, m_lengthLimit);
  }
  QueryGuard(const QueryGuard&) = delete;
  QueryGuard& operator=(const QueryGuard&) = delete;

  bool expired() const { return m_expired; }
  // Something of the statement was refused by the authorizer.
  bool denied() const { return m_denied; }

 private:
  static int authorize(void* context, int action, const char*, const char* function, const char*, const char*) {
    if (isAllowedForReading(action, function)) {
      return SQLITE_OK;
    }
    static_cast<QueryGuard*>(context)->m_denied = true;
    return SQLITE_DENY;
  }

  static int onProgress(void* context) {
    auto* guard = static_cast<QueryGuard*>(context);
    if (SystemClock::instance().nowNanos() >= guard->m_deadlineNs) {
      guard->m_expired = true;
      return 1;
    }
    return 0;
  }

  sqlite3* const m_db;
  const int64_t m_deadlineNs;
  const int m_lengthLimit;  // the connection's own, restored after the query
  bool m_expired = false;
  bool m_denied = false;
};

struct QueryResult {
  bool success = false;
  std::string errorMessage;
  nlohmann::json items = nlohmann::json::array();  // events or records
  uint64_t earliestStart = std::numeric_limits<uint64_t>::max();
  uint64_t latestEnd = 0;
};

std::string failureOf(const SqlUtils::Statement& statement, const QueryGuard& guard) {
  if (guard.expired()) {
    return SqlUtils::errorText(("query stopped after " + std::to_string(kQueryTimeLimitMs) + " ms").c_str(),
                               SQLITE_INTERRUPT);
  }
  return statement.errorText();
}

std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

bool isBlankTail(const char* tail) {
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    if (*tail != ';' && *tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != '\f' &&
        *tail != '\v') {
      return false;
    }
  }
  return true;
}

void runCallerSql(sqlite3* db, const std::string& sql, QueryResult& result) {
  const QueryGuard guard(db);
  const char* tail = nullptr;
  SqlUtils::Statement statement(db, sql.c_str(), &tail);
  if (!statement.ok()) {
    // A refusal of the authorizer has the one code of every refusal here.
    result.errorMessage =
        guard.denied() ? SqlUtils::errorText(sqlite3_errmsg(db), kRefusedCode) : statement.errorText();
    return;
  }
  if (!isBlankTail(tail)) {
    result.errorMessage = SqlUtils::errorText("caller SQL must be one statement", kRefusedCode);
    return;
  }
  if (!statement.isReadOnly()) {
    result.errorMessage = SqlUtils::errorText("caller SQL must only read", kRefusedCode);
    return;
  }
  size_t bytes = 0;
  int code = statement.step();
  for (; code == SQLITE_ROW; code = statement.step()) {
    if (result.items.size() == kMaxRecords) {
      result.errorMessage =
          SqlUtils::errorText(("more than " + std::to_string(kMaxRecords) + " records").c_str(), SQLITE_TOOBIG);
      return;
    }
    nlohmann::json record = nlohmann::json::object();
    for (int column = 0; column < statement.columnCount(); ++column) {
      // A name repeats in every record: it counts as much as a value.
      std::string name = statement.columnName(column);
      bytes += name.size() + statement.columnBytes(column);
      if (bytes > kMaxRecordBytes) {
        result.errorMessage = SqlUtils::errorText(
            ("records of more than " + std::to_string(kMaxRecordBytes) + " bytes").c_str(), SQLITE_TOOBIG);
        return;
      }
      record[std::move(name)] = statement.columnText(column);
    }
    result.items.push_back(std::move(record));
  }
  if (code != SQLITE_DONE) {
    result.errorMessage = failureOf(statement, guard);
    return;
  }
  result.success = true;
}

// The filtered selection; every value is a bound parameter.
class FilteredQuery {
 public:
  FilteredQuery(const std::string& groupId, const ConfigurationObjects::TimelineQueryParameters& p) {
    add("SELECT metadata FROM timeline_events WHERE group_id = ?", text(groupId));
    if (p.onlyCommitted) m_sql += " AND in_progress = 0";
    if (!p.onlyAlias.empty()) add(" AND alias = ?", text(p.onlyAlias));
    if (!p.onlyNodeId.empty()) add(" AND node_id = ?", text(p.onlyNodeId));
    if (p.onlyDirection > 0) add(" AND direction = ?", number(p.onlyDirection));
    if (p.onlyType > 0) add(" AND type = ?", number(p.onlyType));
    if (p.onlyTxId > 0) add(" AND tx_id = ?", number(p.onlyTxId));
    if (p.startedOnOrAfter != 0) add(" AND ts_started >= ?", number(clamped(p.startedOnOrAfter)));
    if (p.endedOnOrBefore != 0) add(" AND ts_ended <= ?", number(clamped(p.endedOnOrBefore)));
    m_sql += p.mostRecentFirst ? " ORDER BY ts_started DESC" : " ORDER BY ts_started ASC";
    if (p.maxCount > 0) add(" LIMIT ?", number(p.maxCount));
  }

  void bind(SqlUtils::Statement& statement) const {
    for (size_t i = 0; i < m_values.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      if (m_values[i].isText) {
        statement.bindText(index, m_values[i].text);
      } else {
        statement.bindInt64(index, m_values[i].number);
      }
    }
  }
  const std::string& sql() const { return m_sql; }

 private:
  struct Value {
    bool isText;
    std::string text;
    int64_t number;
  };
  static int64_t clamped(uint64_t value) {
    return static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max()));
  }
  static Value text(const std::string& value) { return {true, value, 0}; }
  static Value number(int64_t value) { return {false, std::string(), value}; }
  void add(const char* clause, Value value) {
    m_sql += clause;
    m_values.push_back(std::move(value));
  }

  std::string m_sql;
  std::vector<Value> m_values;
};

void runFilteredQuery(sqlite3* db, const std::string& groupId,
                      const ConfigurationObjects::TimelineQueryParameters& parameters, QueryResult& result) {
  const QueryGuard guard(db);
  const FilteredQuery query(groupId, parameters);
  SqlUtils::Statement statement(db, query.sql().c_str());
  query.bind(statement);
  const ReferenceHandle<TimelineEvent> scratch(new TimelineEvent());
  int code = statement.step();
  for (; code == SQLITE_ROW; code = statement.step()) {
    const std::string metadata = statement.columnText(0);
    if (metadata.empty()) {
      g_logger->e(Timeline::kLogTag, "null or empty metadata");
      continue;
    }
    if (!scratch->deserialize(metadata.c_str())) {
      g_logger->e(Timeline::kLogTag, "cannot deserialize metadata [%s]", printable(metadata).c_str());
      continue;
    }
    result.earliestStart = std::min(result.earliestStart, scratch->started);
    result.latestEnd = std::max(result.latestEnd, scratch->ended);
    result.items.push_back(scratch->sourceDocument.get());
  }
  if (code != SQLITE_DONE) {
    result.errorMessage = failureOf(statement, guard);
    return;
  }
  result.success = true;
}

}  // namespace

std::string Timeline::query(const char* queryJson) {
  const int64_t startedNs = clock().nowNanos();
  ConfigurationObjects::TimelineQueryParameters parameters;
  if (queryJson != nullptr && *queryJson != '\0' && !parameters.deserialize(queryJson)) {
    g_logger->e(kLogTag, "cannot deserialize query parameters");
    parameters = ConfigurationObjects::TimelineQueryParameters();
  }
  sqlite3* const db = m_settings.queryDatabase;
  QueryResult result;
  if (db == nullptr) {
    result.errorMessage = SqlUtils::errorText(nullptr, SQLITE_MISUSE);
  } else if (!parameters.sql.empty()) {
    runCallerSql(db, parameters.sql, result);
  } else {
    runFilteredQuery(db, m_groupId, parameters, result);
  }
  nlohmann::json document = nlohmann::json::object();
  document["success"] = result.success;
  if (result.success) {
    document["count"] = result.items.size();
    if (!parameters.sql.empty()) {
      document["records"] = std::move(result.items);
    } else {
      if (!result.items.empty()) {
        document["started"] = result.earliestStart;
        document["ended"] = result.latestEnd;
      }
      document["events"] = std::move(result.items);
    }
  } else {
    document["errorMessage"] = result.errorMessage;
  }
  document["execMs"] = static_cast<double>(clock().nowNanos() - startedNs) / 1000000.0;
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
