// Small helpers over one SQLite connection: running fixed SQL text with a row
// callback, reading one value, dumping rows as JSON, a key/value table, and a
// prepared statement for everything that carries a value.
//
// A run succeeds when SQLite reports done (0), or an abort (4) that the row
// callback asked for by answering non-zero; an abort for any other reason (a
// rollback under a pending read) is a failure. Error texts are SQLite's
// message, when it gave one, followed by " [dberror=<code>]". A null
// connection fails with the misuse code 21 and no message.
//
// Values never go into SQL text: executeSql runs fixed texts only, and every
// id, text or number goes through Statement's bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace SqlUtils {

// Column values and names are texts; a value may be null. Non-zero stops the
// walk of the rows.
using RowCallback = int (*)(void* context, int columns, char** values, char** names);

// "<message> [dberror=<code>]"; a null message gives the suffix alone.
std::string errorText(const char* message, int code);

// Every statement of the text, in order. On success a message SQLite still
// gave (the notice of a stopped walk) is handed back as the error text.
bool executeSql(sqlite3* db, RowCallback callback, void* context, const char* sql, std::string* error = nullptr);

// The first column of the first row (the column name is informational):
// 0 or "" for NULL and when there is no row.
bool getSingleVar(sqlite3* db, const char* sql, const char* column, uint64_t* value);
bool getSingleVar(sqlite3* db, const char* sql, const char* column, std::string* value);

// The rows as a JSON array of objects, column name to value text ("" for
// NULL); emptied on failure.
bool getRecordsAsJson(sqlite3* db, const char* sql, std::string* json, std::string* error = nullptr);

// Key and value are bound as parameters. The table name must be a plain
// identifier (letters, digits, '_'); anything else is refused unrun.
bool setKvpValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* error = nullptr);
// Without a row the value keeps what it held; NULL reads as "".
bool getKvpValue(sqlite3* db, const char* table, const char* key, std::string* value, std::string* error = nullptr);

// One prepared statement, finalized when the object goes, whatever happened.
// The first failure (prepare, bind or step) sticks, with SQLite's message as
// it was at that moment: later binds and steps do nothing and report it.
// Parameter and column indexes are SQLite's (parameters from 1, columns from
// 0). Not shared between threads while in use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  // Prepares the first statement of the text; *tail is set to what follows
  // it (the end of the text when nothing does).
  Statement(sqlite3* db, const char* sql, const char** tail);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;

  bool ok() const { return m_code == 0; }
  // Prepared, and changes nothing in the database when run.
  bool isReadOnly() const;
  // 0 while no step has failed; 21 for a statement without a connection.
  int errorCode() const { return m_code; }
  const std::string& errorText() const { return m_error; }

  // A null text binds NULL. Texts are copied.
  bool bindText(int index, const char* text);
  bool bindText(int index, const std::string& text);
  // Not copied: the text must stay as it is until the statement has run and
  // been reset, or the parameter is bound again.
  bool bindTextUncopied(int index, const std::string& text);
  bool bindInt32(int index, int32_t value);
  bool bindInt64(int index, int64_t value);
  bool bindNull(int index);

  // SQLITE_ROW (100), SQLITE_DONE (101) or the failure code.
  int step();
  // Steps to the end, ignoring rows; true when done.
  bool run();
  // Ready to run again with new bindings; forgets an earlier step failure
  // (never a failed prepare).
  void reset();

  int columnCount() const;
  std::string columnName(int column) const;
  bool columnIsNull(int column) const;
  // "" for NULL.
  std::string columnText(int column) const;
  // The bytes columnText would copy, without copying them.
  size_t columnBytes(int column) const;
  int64_t columnInt64(int column) const;

 private:
  bool fail(int code);
  bool checkBind(int code);

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_statement = nullptr;
  bool m_prepared = false;
  int m_code = 0;
  std::string m_error;
};

}  // namespace SqlUtils
