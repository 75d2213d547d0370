/*
 * Runs SQLite work along two paths. Fixed SQL text goes through executeSql, which feeds rows to a
 * small callback and turns SQLite's result code into a bool; the single-value and JSON readers are
 * thin layers on it. Text that carries values goes through Statement, which the key/value
 * functions prepare, bind and step within one call. Both paths word their failures with errorText.
 * Inside Statement, m_code is the state that matters: the first failure recorded there turns later
 * binds and steps into no-ops until reset clears it.
 */
#include "shared/utils/SqlUtils.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

namespace SqlUtils {
namespace {

void setError(std::string* error, const char* message, int code) {
  if (error != nullptr) {
    *error = errorText(message, code);
  }
}

// Tells a walk that the caller's callback stopped from an abort that came
// from elsewhere.
struct Walk {
  RowCallback callback;
  void* context;
  bool stopped = false;
};

// sqlite3_exec reports a non-zero answer only as SQLITE_ABORT, so the flag has to be set here,
// before the answer goes back.
int walkRow(void* walkContext, int columns, char** values, char** names) {
  auto* walk = static_cast<Walk*>(walkContext);
  const int answer = walk->callback(walk->context, columns, values, names);
  if (answer != 0) {
    walk->stopped = true;
  }
  return answer;
}

// SQLite hands over text, and strtoull reads its leading digits: "12ab" gives 12, "ab" gives 0.
int firstColumnAsUint64(void* context, int columns, char** values, char**) {
  auto* out = static_cast<uint64_t*>(context);
  *out = (columns > 0 && values[0] != nullptr) ? std::strtoull(values[0], nullptr, 10) : 0;
  return 1;  // one row is all we want
}

int firstColumnAsText(void* context, int columns, char** values, char**) {
  // The assignment copies the bytes, which is needed because the row's pointers are good only
  // during the callback.
  auto* out = static_cast<std::string*>(context);
  *out = (columns > 0 && values[0] != nullptr) ? values[0] : "";
  return 1;
}

int rowAsJsonObject(void* context, int columns, char** values, char** names) {
  auto* rows = static_cast<nlohmann::json*>(context);
  nlohmann::json row = nlohmann::json::object();
  for (int i = 0; i < columns; ++i) {
    // Values stay text, so a stored 5 becomes "5". When two columns share a name, the later one
    // overwrites the earlier.
    row[names[i] ? names[i] : ""] = values[i] ? values[i] : "";
  }
  rows->push_back(std::move(row));
  return 0;
}

// A table name cannot be bound as a parameter, so the key/value functions check it here before
// joining it into the SQL. "kvp_2" passes; "2kvp", "a b" and a name holding a quote do not.
bool isPlainIdentifier(const char* name) {
  if (name == nullptr || *name == '\0' || std::isdigit(static_cast<unsigned char>(*name))) {
    return false;
  }
  for (const char* c = name; *c != '\0'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '_') {
      return false;
    }
  }
  return true;
}

void copyError(const Statement& statement, std::string* error) {
  if (error != nullptr) {
    *error = statement.errorText();
  }
}

}  // namespace

// With a null message and code 21 the result is " [dberror=21]", leading space included.
std::string errorText(const char* message, int code) {
  std::string text = message ? message : "";
  text += " [dberror=" + std::to_string(code) + "]";
  return text;
}

bool executeSql(sqlite3* db, RowCallback callback, void* context, const char* sql, std::string* error) {
  if (db == nullptr) {
    setError(error, nullptr, SQLITE_MISUSE);
    return false;
  }
  Walk walk{callback, context};
  char* message = nullptr;
  // Without a callback walkRow is left out too, so it never calls a null pointer.
  const int code =
      sqlite3_exec(db, sql ? sql : "", callback ? walkRow : nullptr, callback ? &walk : nullptr, &message);
  // A stopped walk is the normal end for getSingleVar: its callbacks answer 1 on the first row,
  // SQLite reports SQLITE_ABORT, and that must count as success.
  const bool ok = code == SQLITE_OK || (code == SQLITE_ABORT && walk.stopped);
  if (!ok) {
    setError(error, message, code);
  } else if (message != nullptr && error != nullptr) {
    *error = message;
  }
  // SQLite allocated the message, so it is released with SQLite's own function, and only after the
  // text was copied out.
  sqlite3_free(message);
  return ok;
}

bool getSingleVar(sqlite3* db, const char* sql, const char*, uint64_t* value) {
  *value = 0;
  return executeSql(db, firstColumnAsUint64, value, sql);
}

bool getSingleVar(sqlite3* db, const char* sql, const char*, std::string* value) {
  value->clear();
  return executeSql(db, firstColumnAsText, value, sql);
}

bool getRecordsAsJson(sqlite3* db, const char* sql, std::string* json, std::string* error) {
  nlohmann::json rows = nlohmann::json::array();
  if (!executeSql(db, rowAsJsonObject, &rows, sql, error)) {
    json->clear();
    return false;
  }
  // Stored bytes need not be UTF-8; they become U+FFFD rather than failing.
  *json = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

bool setKvpValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* error) {
  if (!isPlainIdentifier(table)) {
    setError(error, "not a table name", SQLITE_MISUSE);
    return false;
  }
  Statement statement(db, (std::string("INSERT OR REPLACE INTO \"") + table +
                           "\" (key_name, key_value) VALUES (?1, ?2);")
                              .c_str());
  // The bind results can be ignored: a failed bind sticks in the statement, and run then returns
  // false with that first error.
  statement.bindText(1, key ? key : "");
  statement.bindText(2, value ? value : "");
  const bool ok = statement.run();
  if (!ok) {
    copyError(statement, error);
  }
  return ok;
}

// A missing key is a success too, so a caller can preset *value with a default. Only a refused
// table name or an SQLite failure gives false.
bool getKvpValue(sqlite3* db, const char* table, const char* key, std::string* value, std::string* error) {
  if (!isPlainIdentifier(table)) {
    setError(error, "not a table name", SQLITE_MISUSE);
    return false;
  }
  Statement statement(db, (std::string("SELECT key_value FROM \"") + table + "\" WHERE key_name = ?1;").c_str());
  statement.bindText(1, key ? key : "");
  const int code = statement.step();
  if (code == SQLITE_ROW) {
    *value = statement.columnText(0);
    return true;
  }
  if (code != SQLITE_DONE) {
    copyError(statement, error);
    return false;
  }
  return true;
}

// ----------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, const char* sql) : Statement(db, sql, nullptr) {}

Statement::Statement(sqlite3* db, const char* sql, const char** tail) : m_db(db) {
  const char* text = sql ? sql : "";
  // Set before anything can fail, so that a caller looping over the text finds its end even when
  // there is no connection.
  if (tail != nullptr) {
    *tail = text + std::char_traits<char>::length(text);
  }
  if (db == nullptr) {
    fail(SQLITE_MISUSE);
    return;
  }
  const int code = sqlite3_prepare_v2(db, text, -1, &m_statement, tail);
  if (code != SQLITE_OK) {
    fail(code);
  } else if (m_statement == nullptr) {
    // Text without a statement (only blanks or comments).
    m_code = SQLITE_MISUSE;
    // Written directly instead of through fail, because SQLite saw no error here and its message
    // would not describe the case.
    m_error = SqlUtils::errorText("no statement", m_code);
  } else {
    m_prepared = true;
  }
}

// Finalizing null does nothing, so failed and moved-from objects need no special case.
Statement::~Statement() { sqlite3_finalize(m_statement); }

// The source is left with the misuse code, so ok() is false and later calls on it stop before they
// reach the null handle.
Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_statement(std::exchange(other.m_statement, nullptr)),
      m_prepared(std::exchange(other.m_prepared, false)),
      m_code(std::exchange(other.m_code, SQLITE_MISUSE)),
      m_error(std::move(other.m_error)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalized before its handle is overwritten, or it would
    // leak.
    sqlite3_finalize(m_statement);
    m_db = std::exchange(other.m_db, nullptr);
    m_statement = std::exchange(other.m_statement, nullptr);
    m_prepared = std::exchange(other.m_prepared, false);
    m_code = std::exchange(other.m_code, SQLITE_MISUSE);
    m_error = std::move(other.m_error);
  }
  return *this;
}

// The message is taken at once because the next call on the connection may replace it. The result
// is false in every case, so callers can return it directly.
bool Statement::fail(int code) {
  if (m_code == SQLITE_OK) {
    m_code = code;
    m_error = SqlUtils::errorText(m_db ? sqlite3_errmsg(m_db) : nullptr, code);
  }
  return false;
}

bool Statement::checkBind(int code) { return code == SQLITE_OK || fail(code); }

bool Statement::bindText(int index, const char* text) {
  if (!ok()) return false;
  if (text == nullptr) return bindNull(index);
  return checkBind(sqlite3_bind_text(m_statement, index, text, -1, SQLITE_TRANSIENT));
}

// The length is passed along, so zero bytes inside the string are kept, while the pointer overload
// stops at the first one.
bool Statement::bindText(int index, const std::string& text) {
  if (!ok()) return false;
  return checkBind(
      sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLite keeps only the pointer, so a temporary string must not be passed here.
bool Statement::bindTextUncopied(int index, const std::string& text) {
  if (!ok()) return false;
  return checkBind(sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

bool Statement::bindInt32(int index, int32_t value) {
  return ok() && checkBind(sqlite3_bind_int(m_statement, index, value));
}

bool Statement::bindInt64(int index, int64_t value) {
  return ok() && checkBind(sqlite3_bind_int64(m_statement, index, static_cast<sqlite3_int64>(value)));
}

bool Statement::bindNull(int index) { return ok() && checkBind(sqlite3_bind_null(m_statement, index)); }

int Statement::step() {
  if (!ok()) return m_code;
  const int code = sqlite3_step(m_statement);
  // This includes SQLITE_BUSY: trying again takes a reset first, and then all bindings anew.
  if (code != SQLITE_ROW && code != SQLITE_DONE) {
    fail(code);
  }
  return code;
}

bool Statement::run() {
  int code = step();
  while (code == SQLITE_ROW) {
    code = step();
  }
  return code == SQLITE_DONE;
}

// SQLite refuses new bindings on a statement in mid-run, hence the reset first. Clearing the
// bindings keeps a parameter that is not bound again from carrying its old value into the next
// run.
void Statement::reset() {
  if (!m_prepared) return;
  sqlite3_reset(m_statement);
  sqlite3_clear_bindings(m_statement);
  m_code = SQLITE_OK;
  m_error.clear();
}

bool Statement::isReadOnly() const { return m_prepared && sqlite3_stmt_readonly(m_statement) != 0; }

int Statement::columnCount() const { return m_prepared ? sqlite3_column_count(m_statement) : 0; }

std::string Statement::columnName(int column) const {
  const char* name = m_prepared ? sqlite3_column_name(m_statement, column) : nullptr;
  return name ? name : "";
}

bool Statement::columnIsNull(int column) const {
  return !m_prepared || sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::string Statement::columnText(int column) const {
  if (!m_prepared) return "";
  // The text is fetched before its size: the first call may convert the value, and the byte count
  // then belongs to the converted text.
  const unsigned char* text = sqlite3_column_text(m_statement, column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(m_statement, column)));
}

// A number is measured as its text, so 12345 counts 5 bytes.
size_t Statement::columnBytes(int column) const {
  if (!m_prepared || sqlite3_column_type(m_statement, column) == SQLITE_NULL) return 0;
  return static_cast<size_t>(sqlite3_column_bytes(m_statement, column));
}

int64_t Statement::columnInt64(int column) const {
  return m_prepared ? static_cast<int64_t>(sqlite3_column_int64(m_statement, column)) : 0;
}

}  // namespace SqlUtils
