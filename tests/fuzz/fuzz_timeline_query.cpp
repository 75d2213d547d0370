// Statement texts from outside through the time line's caller-SQL gate, as a
// query document carries them, against a seeded file database. Besides a
// crash or a sanitizer report, a result that is not a JSON document, a changed
// row or schema, or a new file in the database's directory (ATTACH, VACUUM
// INTO) fails the run.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "engine/core/Engine.h"
#include "shared/timeline/Timeline.h"
#include "shared/utils/SqlUtils.h"

namespace {

class SeededStore {
 public:
  SeededStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvex-fuzz-sql-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    m_directory = pattern;
    s_directory = m_directory;
    const std::string path = m_directory + "/engine.sqlite";
    if (sqlite3_open(path.c_str(), &m_writer) != SQLITE_OK) std::abort();
    Engine::createDatabaseSchema(m_writer);
    const bool seeded = SqlUtils::executeSql(
        m_writer, nullptr, nullptr,
        "INSERT INTO engine_kv_pairs VALUES ('shutdown_ok', '0');"
        "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, ts_ended, in_progress, alias, "
        "metadata, tx_id) VALUES ('{E1}', '{G}', 1, 2, 1000, 2000, 0, 'o''neil', "
        "'{\"halvexEvent\":{\"id\":\"{E1}\",\"type\":1,\"started\":1000,\"ended\":2000}}', 4294967295),"
        "('{E2}', '{G}', 3, 0, 1500, 0, 1, '', '{\"halvexEvent\":{\"id\":\"{E2}\",\"type\":3,\"started\":1500,"
        "\"inProgress\":true}}', 0), ('{E3}', '{H}', 1, 1, 1700, 1800, 0, 'x', NULL, 7);");
    if (!seeded || sqlite3_open_v2(path.c_str(), &m_reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    TimelineSettings_t settings;
    settings.queryDatabase = m_reader;
    m_timeline = ReferenceHandle<Timeline>(new Timeline("{G}", "G", settings));
    m_digest = digest();
    m_files = files();
  }

  static void removeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(s_directory, ignored);
  }

  void check(const uint8_t* data, size_t size) {
    const std::string sql(reinterpret_cast<const char*>(data), size);
    const std::string document =
        nlohmann::json{{"sql", sql}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string result = m_timeline->query(document.c_str());
    if (!nlohmann::json::parse(result, nullptr, false).is_object()) std::abort();
    if (digest() != m_digest || files() != m_files) std::abort();
  }

 private:
  // Every row of both tables and the schema, through the writer.
  std::string digest() const {
    std::string text;
    SqlUtils::getSingleVar(m_writer,
                           "SELECT (SELECT group_concat(event_id || group_id || type || direction || ts_started || "
                           "ifnull(ts_ended, '') || in_progress || ifnull(alias, '') || ifnull(metadata, '') || "
                           "ifnull(tx_id, ''), ';') FROM timeline_events) || '|' || (SELECT group_concat(key_name || "
                           "ifnull(key_value, ''), ';') FROM engine_kv_pairs) || '|' || (SELECT group_concat(sql, ';') "
                           "FROM sqlite_master);",
                           "digest", &text);
    return text;
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_directory, error)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static inline std::string s_directory;
  std::string m_directory;
  sqlite3* m_writer = nullptr;
  sqlite3* m_reader = nullptr;
  ReferenceHandle<Timeline> m_timeline;
  std::string m_digest;
  std::set<std::string> m_files;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // For the whole run; its directory goes when the run ends.
  static SeededStore* store = [] {
    auto* created = new SeededStore();
    std::atexit([] { SeededStore::removeDirectory(); });
    return created;
  }();
  store->check(data, size);
  return 0;
}
