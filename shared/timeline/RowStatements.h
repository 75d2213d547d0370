// The prepared statements of the time lines' row writes, kept for reuse on
// their connection: preparing the row's INSERT OR REPLACE costs some eighty
// heap allocations, and every save of every active event writes its row.
// A statement is taken and bound on the engine queue, run on "timelineIo"
// (or inline) and given back there; any thread takes and gives. clear runs
// once no taken statement is still out (the manager's stop, after its queue
// has run everything) and before the connection closes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "shared/runtime/ThreadAnnotations.h"

struct sqlite3;
namespace SqlUtils {
class Statement;
}

class RowStatements {
 public:
  static constexpr size_t kMaxIdle = 16;  // beyond this, given-back statements are finalized

  // The text is not copied: a literal.
  explicit RowStatements(const char* sql);
  ~RowStatements();
  RowStatements(const RowStatements&) = delete;
  RowStatements& operator=(const RowStatements&) = delete;

  // A statement of the text on that connection, ready to bind: an idle one,
  // else a newly prepared one (which may have failed: see Statement::ok).
  // Taking for another connection than the idle ones' finalizes them.
  std::unique_ptr<SqlUtils::Statement> take(sqlite3* database) HALVEX_EXCLUDES(m_lock);
  // A statement taken for database, after its run: reset and kept, or
  // finalized when it failed to prepare, belongs to another connection than
  // the idle ones or there are enough idle already.
  void give(std::unique_ptr<SqlUtils::Statement> statement, sqlite3* database) HALVEX_EXCLUDES(m_lock);
  // Finalizes every idle statement.
  void clear() HALVEX_EXCLUDES(m_lock);
  size_t idleCount() HALVEX_EXCLUDES(m_lock);

 private:
  const char* const m_sql;
  Mutex m_lock;
  sqlite3* m_database HALVEX_GUARDED_BY(m_lock) = nullptr;  // the idle statements' connection
  std::vector<std::unique_ptr<SqlUtils::Statement>> m_idle HALVEX_GUARDED_BY(m_lock);
};
