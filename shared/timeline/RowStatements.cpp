#include "shared/timeline/RowStatements.h"

#include <utility>

#include "shared/utils/SqlUtils.h"

RowStatements::RowStatements(const char* sql) : m_sql(sql) {
  MutexLock lock(m_lock);
  m_idle.reserve(kMaxIdle);
}

RowStatements::~RowStatements() { clear(); }

std::unique_ptr<SqlUtils::Statement> RowStatements::take(sqlite3* database) {
  std::vector<std::unique_ptr<SqlUtils::Statement>> stale;  // finalized outside the lock
  {
    MutexLock lock(m_lock);
    if (database == m_database && !m_idle.empty()) {
      std::unique_ptr<SqlUtils::Statement> statement = std::move(m_idle.back());
      m_idle.pop_back();
      return statement;
    }
    if (database != m_database) {
      stale.swap(m_idle);
      m_idle.reserve(kMaxIdle);
      m_database = database;
    }
  }
  return std::make_unique<SqlUtils::Statement>(database, m_sql);
}

void RowStatements::give(std::unique_ptr<SqlUtils::Statement> statement, sqlite3* database) {
  if (!statement) {
    return;
  }
  // Reset now: a statement left stepped would hold its read of the database.
  statement->reset();
  if (!statement->ok()) {
    return;  // never prepared
  }
  {
    MutexLock lock(m_lock);
    if (database == m_database && m_idle.size() < kMaxIdle) {
      m_idle.push_back(std::move(statement));  // within the room reserved
    }
  }
  // One not kept is finalized here, outside the lock.
}

void RowStatements::clear() {
  std::vector<std::unique_ptr<SqlUtils::Statement>> idle;
  {
    MutexLock lock(m_lock);
    idle.swap(m_idle);
    m_idle.reserve(kMaxIdle);
    m_database = nullptr;
  }
}

size_t RowStatements::idleCount() {
  MutexLock lock(m_lock);
  return m_idle.size();
}
