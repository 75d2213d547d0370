// Small helpers over one SQLite connection: running SQL text with a row
// callback, reading one value, and a key/value table.
//
// A run succeeds when SQLite reports done (0) or a walk stopped by the row
// callback (4). Error texts are SQLite's message, when it gave one, followed
// by " [dberror=<code>]". A null connection fails with the misuse code 21.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace SqlUtils {

// Column values and names are texts; a value may be null. Non-zero stops the
// walk of the rows.
using RowCallback = int (*)(void* context, int columns, char** values, char** names);

// Every statement of the text, in order. On success a message SQLite still
// gave (the notice of a stopped walk) is handed back as the error text.
bool executeSql(sqlite3* db, RowCallback callback, void* context, const char* sql, std::string* error = nullptr);

// The first column of the first row (the column name is informational):
// 0 or "" for NULL and when there is no row.
bool getSingleVar(sqlite3* db, const char* sql, const char* column, uint64_t* value);
bool getSingleVar(sqlite3* db, const char* sql, const char* column, std::string* value);

// Key and value are bound as parameters. The table name must be a plain
// identifier (letters, digits, '_'); anything else is refused unrun.
bool setKvpValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* error = nullptr);
// Without a row the value keeps what it held; NULL reads as "".
bool getKvpValue(sqlite3* db, const char* table, const char* key, std::string* value, std::string* error = nullptr);

}  // namespace SqlUtils
