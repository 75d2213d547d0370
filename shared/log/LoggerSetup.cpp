/*
 * Creates and removes the process's one console logger under a single mutex, and implements the
 * bounded store of waiting lines. Installing configures the logger before g_logger points to it;
 * uninstalling puts the silent logger back before the delete. The line store has a lock of its
 * own.
 */
#include "shared/log/LoggerSetup.h"

#include <cstdlib>

#include "shared/runtime/Environment.h"

namespace {
Mutex g_installMutex;
ConsoleLogger* g_console HALVEX_GUARDED_BY(g_installMutex) = nullptr;
}  // namespace

ConsoleLogger* installConsoleLogger(const char* subsystemName) {
  MutexLock lock(g_installMutex);
  if (g_console) {
    return g_console;
  }
  ConsoleLogger* logger = new ConsoleLogger(subsystemName);
  logger->enable();
  logger->setSyslogEnabled(true);
  char value[2048];
  if (Utils::copyEnvVar("HALVEX_LOG_LEVEL", value, sizeof(value)) && value[0] != '\0') {
    const int level = atoi(value);
    // A number outside the range, such as 7 or -1, leaves the level as the constructor set it.
    if (level >= ILogger::fatal && level <= ILogger::debug) {
      logger->setMaxLevel(static_cast<ILogger::Level>(level));
    }
  }
  if (Utils::copyEnvVar("HALVEX_LOG_SYSLOG", value, sizeof(value))) {
    logger->setSyslogEnabled(value[0] == 'Y' || value[0] == 'y');
  }
  g_console = logger;
  g_logger = logger;
  return logger;
}

void uninstallConsoleLogger() {
  ConsoleLogger* logger;
  {
    MutexLock lock(g_installMutex);
    logger = g_console;
    g_console = nullptr;
    // A different logger placed in g_logger meanwhile stays there.
    if (g_logger == logger) {
      g_logger = silentLogger();
    }
  }
  // Outside the lock, because the destructor first writes what is queued. Null when nothing was
  // installed, which delete ignores.
  delete logger;
}

void flushConsoleLogger() {
  // Under the install lock, so the logger cannot be deleted meanwhile; its
  // queue writes without that lock.
  MutexLock lock(g_installMutex);
  if (g_console != nullptr) {
    g_console->flush();
  }
}

ConsoleLogger* installedConsoleLogger() {
  MutexLock lock(g_installMutex);
  return g_console;
}

void LogBacklog::add(int level, const char* tag, const char* line) {
  MutexLock lock(m_mutex);
  // Without this case a capacity of 0 would reach pop_front on an empty deque.
  if (m_capacity == 0) {
    m_dropped++;
    return;
  }
  // With capacity 2 and lines A and B held, adding C leaves B and C and counts one drop.
  if (m_entries.size() >= m_capacity) {
    m_entries.pop_front();
    m_dropped++;
  }
  m_entries.push_back(Entry{level, tag ? tag : "", line ? line : ""});
}

std::vector<LogBacklog::Entry> LogBacklog::takeAll() {
  MutexLock lock(m_mutex);
  std::vector<Entry> taken(std::make_move_iterator(m_entries.begin()), std::make_move_iterator(m_entries.end()));
  m_entries.clear();
  return taken;
}

uint64_t LogBacklog::droppedCount() {
  MutexLock lock(m_mutex);
  return m_dropped;
}

size_t LogBacklog::size() {
  MutexLock lock(m_mutex);
  return m_entries.size();
}
