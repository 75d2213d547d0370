// The engine database: a connection from the start task to the stop task,
// with the clean-shutdown marker, the time line's event table and the
// installation's relay device id, and beside it a read-only connection to the
// same database for time-line queries.
//
// "engineMainQ" only, except setPath (the policy's, before start).
#pragma once

#include <string>

#include "shared/config/EnginePolicy.h"

struct sqlite3;

class EngineDatabase final {
 public:
  // The policy is the engine's: its database section and data directory are
  // read at each open.
  explicit EngineDatabase(const ConfigurationObjects::EnginePolicy& policy);
  ~EngineDatabase();
  EngineDatabase(const EngineDatabase&) = delete;
  EngineDatabase& operator=(const EngineDatabase&) = delete;

  // ":memory:", ":pagedmemory:" or a file path.
  void setPath(std::string path) { m_path = std::move(path); }
  const std::string& path() const { return m_path; }

  // Opens both connections, creates the schema where missing, judges from
  // the marker whether maintenance is due and marks the run as unclean;
  // nothing when open. A failed step leaves no connection, with its line.
  void open();
  // Marks a clean shutdown and closes both; nothing when not open.
  void close();

  // Null while closed (or when the query connection did not open).
  sqlite3* writer() const { return m_database; }
  sqlite3* reader() const { return m_queryDatabase; }
  bool maintenanceRequired() const { return m_maintenanceRequired; }
  void clearMaintenanceRequired() { m_maintenanceRequired = false; }

  // The installation's id given to every relay link: kept in the database
  // (when open), made on first use.
  const std::string& deviceIdentifier();

  // The tables and indexes of the engine database, created where missing;
  // throws, with its line logged, when a step fails.
  static void createSchema(sqlite3* db);

 private:
  void verify();
  // Closes without the clean-shutdown mark: for a database that never got
  // through its set-up, whose marker must not claim a clean run.
  void discard();
  // What both connections open: a shared memory URI, the paged file, or the
  // file path.
  std::string openName();
  void openQuery(const std::string& name);
  // The query connection first, then the database; a paged file goes too.
  void closeConnections();

  const ConfigurationObjects::EnginePolicy& m_policy;
  std::string m_path = ":memory:";
  sqlite3* m_database = nullptr;
  sqlite3* m_queryDatabase = nullptr;
  std::string m_pagedFile;  // the ":pagedmemory:" file while open
  bool m_maintenanceRequired = false;
  std::string m_deviceIdentifier;
};
