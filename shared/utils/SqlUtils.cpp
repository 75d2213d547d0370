#include "shared/utils/SqlUtils.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>

namespace SqlUtils {
namespace {

bool succeeded(int code) { return code == SQLITE_OK || code == SQLITE_ABORT; }

std::string errorText(const char* message, int code) {
  std::string text = message ? message : "";
  text += " [dberror=" + std::to_string(code) + "]";
  return text;
}

void setError(std::string* error, const char* message, int code) {
  if (error != nullptr) {
    *error = errorText(message, code);
  }
}

int firstColumnAsUint64(void* context, int columns, char** values, char**) {
  auto* out = static_cast<uint64_t*>(context);
  *out = (columns > 0 && values[0] != nullptr) ? std::strtoull(values[0], nullptr, 10) : 0;
  return 1;  // one row is all we want
}

int firstColumnAsText(void* context, int columns, char** values, char**) {
  auto* out = static_cast<std::string*>(context);
  *out = (columns > 0 && values[0] != nullptr) ? values[0] : "";
  return 1;
}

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

// Prepares, binds the texts in order, steps once, finalises. Row values go
// to `row` when a row comes back.
bool runBound(sqlite3* db, const std::string& sql, const char* const* texts, int count, std::string* row,
              std::string* error) {
  if (db == nullptr) {
    setError(error, nullptr, SQLITE_MISUSE);
    return false;
  }
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (code != SQLITE_OK) {
    setError(error, sqlite3_errmsg(db), code);
    sqlite3_finalize(statement);
    return false;
  }
  for (int i = 0; i < count && code == SQLITE_OK; ++i) {
    code = sqlite3_bind_text(statement, i + 1, texts[i] ? texts[i] : "", -1, SQLITE_TRANSIENT);
  }
  if (code == SQLITE_OK) {
    code = sqlite3_step(statement);
  }
  if (code == SQLITE_ROW) {
    if (row != nullptr) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      *row = text ? reinterpret_cast<const char*>(text) : "";
    }
    code = SQLITE_DONE;
  }
  const bool ok = code == SQLITE_DONE;
  if (!ok) {
    setError(error, sqlite3_errmsg(db), code);
  }
  sqlite3_finalize(statement);
  return ok;
}

}  // namespace

bool executeSql(sqlite3* db, RowCallback callback, void* context, const char* sql, std::string* error) {
  if (db == nullptr) {
    setError(error, nullptr, SQLITE_MISUSE);
    return false;
  }
  char* message = nullptr;
  const int code = sqlite3_exec(db, sql ? sql : "", callback, context, &message);
  const bool ok = succeeded(code);
  if (!ok) {
    setError(error, message, code);
  } else if (message != nullptr && error != nullptr) {
    *error = message;
  }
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

bool setKvpValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* error) {
  if (!isPlainIdentifier(table)) {
    setError(error, "not a table name", SQLITE_MISUSE);
    return false;
  }
  const std::string sql = std::string("INSERT OR REPLACE INTO \"") + table + "\" (key_name, key_value) VALUES (?, ?);";
  const char* texts[] = {key, value};
  return runBound(db, sql, texts, 2, nullptr, error);
}

bool getKvpValue(sqlite3* db, const char* table, const char* key, std::string* value, std::string* error) {
  if (!isPlainIdentifier(table)) {
    setError(error, "not a table name", SQLITE_MISUSE);
    return false;
  }
  const std::string sql = std::string("SELECT key_value FROM \"") + table + "\" WHERE key_name = ?;";
  const char* texts[] = {key};
  return runBound(db, sql, texts, 1, value, error);
}

}  // namespace SqlUtils
