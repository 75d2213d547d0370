// Keeps every log line while it is installed as g_logger, for tests of the
// network code that check what it logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shared/Logger.h"

// Log calls from any thread end in add, which stores the formatted line under m_mutex and wakes
// waiters; the queries take the same mutex. Nested recorders must be destroyed in reverse order of
// creation, because each one puts back the logger it found.
class LogRecorder : public ILogger {
 public:
  struct Line {
    Level level;
    std::string tag;
    std::string message;
  };

  LogRecorder() : m_previous(g_logger) { g_logger = this; }
  ~LogRecorder() override { g_logger = m_previous; }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

// Variadic arguments can't be passed on directly, so each level's method wraps them in a va_list
// for the shared add.
#define HALVEX_LOG_RECORDER_LEVEL(method, level)      \
  void method(const char* tag, const char* format, ...) override { \
    va_list args;                                     \
    va_start(args, format);                           \
    add(level, tag, format, args);                    \
    va_end(args);                                     \
  }
  HALVEX_LOG_RECORDER_LEVEL(d, debug)
  HALVEX_LOG_RECORDER_LEVEL(i, info)
  HALVEX_LOG_RECORDER_LEVEL(w, warning)
  HALVEX_LOG_RECORDER_LEVEL(e, error)
  HALVEX_LOG_RECORDER_LEVEL(f, fatal)
#undef HALVEX_LOG_RECORDER_LEVEL

  // How many lines at that level and tag contain the text.
  size_t count(Level level, const std::string& tag, const std::string& contains) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return countLocked(level, tag, contains);
  }
  // The tag must match exactly, but the text may stand anywhere in the message; an empty text
  // matches each line of that level and tag.
  bool contains(Level level, const std::string& tag, const std::string& text) { return count(level, tag, text) > 0; }

  bool waitFor(Level level, const std::string& tag, const std::string& text, std::chrono::milliseconds deadline) {
    return waitForCount(level, tag, text, 1, deadline);
  }
  // Waits until at least count lines at that level and tag contain the text.
  bool waitForCount(Level level, const std::string& tag, const std::string& text, size_t count,
                    std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> guard(m_mutex);
    // The condition is tested before the first wait, so lines logged earlier count too. It uses
    // countLocked because count would lock the mutex this thread already holds. The result is
    // false if the deadline passes first.
    return m_added.wait_for(guard, deadline, [&] { return countLocked(level, tag, text) >= count; });
  }

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Returns a copy, which the caller can walk while other threads go on logging.
    return m_lines;
  }

 private:
  size_t countLocked(Level level, const std::string& tag, const std::string& contains) const {
    size_t found = 0;
    for (const Line& line : m_lines) {
      // The comparison yields 0 or 1, so adding it counts the matches.
      found += line.level == level && line.tag == tag && line.message.find(contains) != std::string::npos;
    }
    return found;
  }

  void add(Level level, const char* tag, const char* format, va_list args) {
    char text[2048];
    // Longer messages are cut to 2047 characters plus the terminator. Formatting comes before the
    // lock to keep the locked part short.
    vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> guard(m_mutex);
    // A null tag is stored as an empty one, since a std::string can't be built from null.
    m_lines.push_back({level, tag ? tag : "", text});
    m_added.notify_all();
  }

  ILogger* m_previous;
  std::mutex m_mutex;
  std::condition_variable m_added;
  std::vector<Line> m_lines;
};
