// What the library's load and unload routines need of the logger, and the
// bounded store of lines kept for an output hook that cannot deliver yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "shared/log/ConsoleLogger.h"
#include "shared/runtime/ThreadAnnotations.h"

// The subsystem the system log files the lines under.
constexpr const char* kLogSubsystemName = "io.halvex.engine";

// Creates the console logger and makes it g_logger: enabled, system-log
// output on, then HALVEX_LOG_LEVEL (only 0 to 4 is taken) and
// HALVEX_LOG_SYSLOG (on when it starts with Y or y, off otherwise). A second
// call returns the logger already installed.
ConsoleLogger* installConsoleLogger(const char* subsystemName = kLogSubsystemName);
// Puts the silent logger back in g_logger and deletes the console logger.
void uninstallConsoleLogger();
// The installed console logger, or null.
ConsoleLogger* installedConsoleLogger();
// Writes what the installed console logger holds queued (nothing when none).
void flushConsoleLogger();

// Lines waiting for a delivery queue that does not exist yet. Bounded: past
// the capacity the oldest line goes and is counted. Any thread adds.
class LogBacklog {
 public:
  struct Entry {
    int level;
    std::string tag;
    std::string line;
  };

  explicit LogBacklog(size_t capacity = 4096) : m_capacity(capacity) {}

  void add(int level, const char* tag, const char* line);
  // The kept lines in order; the backlog is empty afterwards.
  std::vector<Entry> takeAll();
  uint64_t droppedCount();
  size_t size();

 private:
  Mutex m_mutex;
  std::deque<Entry> m_entries HALVEX_GUARDED_BY(m_mutex);
  const size_t m_capacity;
  uint64_t m_dropped HALVEX_GUARDED_BY(m_mutex) = 0;
};
