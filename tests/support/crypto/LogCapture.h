// Installs itself as g_logger for its lifetime and keeps every line written.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "shared/Logger.h"

// Each override has to open its own va_list, because a variadic function cannot pass its unnamed
// arguments on; the macro relies on parameters called tag and format.
#define LOG_CAPTURE_FORWARD(level) \
  va_list args;                    \
  va_start(args, format);          \
  record(level, tag, format, args); \
  va_end(args)

class LogCapture final : public ILogger {
 public:
  struct Line {
    Level level;
    std::string tag;
    std::string text;
  };

  // The destructor puts the saved logger back, so nested captures must end in reverse order of
  // creation.
  LogCapture() : m_previous(g_logger) { g_logger = this; }
  ~LogCapture() override { g_logger = m_previous; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void d(const char* tag, const char* format, ...) override { LOG_CAPTURE_FORWARD(debug); }
  void i(const char* tag, const char* format, ...) override { LOG_CAPTURE_FORWARD(info); }
  void w(const char* tag, const char* format, ...) override { LOG_CAPTURE_FORWARD(warning); }
  void e(const char* tag, const char* format, ...) override { LOG_CAPTURE_FORWARD(error); }
  void f(const char* tag, const char* format, ...) override { LOG_CAPTURE_FORWARD(fatal); }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
  }
  bool contains(Level level, const std::string& fragment) const {
    // lines() returns a copy made under the lock, so the search neither holds the lock nor sees
    // lines added meanwhile.
    for (const Line& line : lines()) {
      if (line.level == level && line.text.find(fragment) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
  }

 private:
  void record(Level level, const char* tag, const char* format, va_list args) HALVEX_PRINTF_FORMAT(4, 0) {
    // Formatting is done before the lock is taken; text beyond 4095 characters is cut.
    char text[4096];
    std::vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> guard(m_lock);
    // A null tag is kept as an empty string, since std::string cannot be built from null.
    m_lines.push_back({level, tag ? tag : "", text});
  }

  ILogger* m_previous;
  mutable std::mutex m_lock;
  std::vector<Line> m_lines;
};
#undef LOG_CAPTURE_FORWARD
