// A logger double that keeps every line it is given, for tests that check
// what was logged. Install it with ScopedLogger.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "shared/log/Logger.h"

class CapturingLogger : public ILogger {
 public:
  struct Line {
    Level level;
    std::string tag;
    std::string message;
  };

  void d(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void i(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void w(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void e(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void f(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);

  std::vector<Line> lines();
  void clear();
  // True when some line of that level (and tag) holds the text.
  bool contains(Level level, const std::string& text);
  bool contains(Level level, const std::string& tag, const std::string& text);
  // How many lines of that level and tag hold the text.
  size_t count(Level level, const std::string& tag, const std::string& text);
  // The messages of that level that hold the text.
  std::vector<std::string> find(Level level, const std::string& text);
  // Waits until some line of that level (and tag) holds the text; false after
  // the deadline.
  bool waitFor(Level level, const std::string& text, std::chrono::milliseconds deadline);
  bool waitFor(Level level, const std::string& tag, const std::string& text, std::chrono::milliseconds deadline);
  // Waits until at least count lines of that level and tag hold the text.
  bool waitForCount(Level level, const std::string& tag, const std::string& text, size_t count,
                    std::chrono::milliseconds deadline);

 private:
  void keep(Level level, const char* tag, const char* format, va_list args);
  // A null tag matches every tag.
  static bool matches(const Line& line, Level level, const std::string* tag, const std::string& text);
  size_t countLocked(Level level, const std::string* tag, const std::string& text) const;
  bool waitForCountOf(Level level, const std::string* tag, const std::string& text, size_t count,
                      std::chrono::milliseconds deadline);

  std::mutex m_lock;
  std::condition_variable m_kept;
  std::vector<Line> m_lines;
};

// Installs a logger as g_logger for one scope.
class ScopedLogger {
 public:
  explicit ScopedLogger(ILogger* logger) : m_previous(g_logger) { g_logger = logger; }
  ~ScopedLogger() { g_logger = m_previous; }
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  ILogger* m_previous;
};
