/*
 * Formats each log call into a stored line and lets a test search those lines or block until
 * enough have arrived. The level methods funnel through keep, which appends to m_lines under
 * m_lock and signals m_kept. Queries and waits take the same lock and share one match rule, so one
 * thread can log while another waits.
 */
#include "CapturingLogger.h"

#include <cstdarg>
#include <cstdio>

// A macro because va_start must run in the variadic function itself; each user needs parameters
// named tag and format, with format the last one before the dots.
#define HALVEX_CAPTURE(levelName)        \
  va_list args;                          \
  va_start(args, format);                \
  keep(levelName, tag, format, args);    \
  va_end(args)

void CapturingLogger::d(const char* tag, const char* format, ...) { HALVEX_CAPTURE(debug); }
void CapturingLogger::i(const char* tag, const char* format, ...) { HALVEX_CAPTURE(info); }
void CapturingLogger::w(const char* tag, const char* format, ...) { HALVEX_CAPTURE(warning); }
void CapturingLogger::e(const char* tag, const char* format, ...) { HALVEX_CAPTURE(error); }
void CapturingLogger::f(const char* tag, const char* format, ...) { HALVEX_CAPTURE(fatal); }

void CapturingLogger::keep(Level level, const char* tag, const char* format, va_list args) {
  if (!proceedAtLevel(level)) {
    return;
  }
  // Measuring consumes the argument list, so it runs on a copy and leaves args intact for the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length (a formatting error) is kept as an empty message, so the line still counts.
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) {
    // The size includes the terminator: "x=42" has length 4 and needs 5, or its last character
    // would be cut.
    vsnprintf(&message[0], message.size() + 1, format, args);
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.push_back(Line{level, tag ? tag : "", std::move(message)});
  m_kept.notify_all();
}

bool CapturingLogger::matches(const Line& line, Level level, const std::string* tag, const std::string& text) {
  return line.level == level && (tag == nullptr || line.tag == *tag) && line.message.find(text) != std::string::npos;
}

// The caller must hold m_lock; the mutex is not recursive, so locking again here could deadlock.
size_t CapturingLogger::countLocked(Level level, const std::string* tag, const std::string& text) const {
  size_t found = 0;
  for (const Line& line : m_lines) {
    found += matches(line, level, tag, text) ? 1 : 0;
  }
  return found;
}

std::vector<CapturingLogger::Line> CapturingLogger::lines() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lines;
}

void CapturingLogger::clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.clear();
}

bool CapturingLogger::contains(Level level, const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  return countLocked(level, nullptr, text) > 0;
}

bool CapturingLogger::contains(Level level, const std::string& tag, const std::string& text) {
  return count(level, tag, text) > 0;
}

size_t CapturingLogger::count(Level level, const std::string& tag, const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  return countLocked(level, &tag, text);
}

std::vector<std::string> CapturingLogger::find(Level level, const std::string& text) {
  std::vector<std::string> found;
  std::lock_guard<std::mutex> guard(m_lock);
  for (const Line& line : m_lines) {
    if (matches(line, level, nullptr, text)) {
      found.push_back(line.message);
    }
  }
  return found;
}

bool CapturingLogger::waitFor(Level level, const std::string& text, std::chrono::milliseconds deadline) {
  return waitForCountOf(level, nullptr, text, 1, deadline);
}

bool CapturingLogger::waitFor(Level level, const std::string& tag, const std::string& text,
                              std::chrono::milliseconds deadline) {
  return waitForCountOf(level, &tag, text, 1, deadline);
}

bool CapturingLogger::waitForCount(Level level, const std::string& tag, const std::string& text, size_t count,
                                   std::chrono::milliseconds deadline) {
  return waitForCountOf(level, &tag, text, count, deadline);
}

bool CapturingLogger::waitForCountOf(Level level, const std::string* tag, const std::string& text, size_t count,
                                     std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> guard(m_lock);
  // The condition is tested before sleeping, so lines kept earlier count too. The wait releases
  // the lock while asleep, which lets keep append.
  return m_kept.wait_for(guard, deadline, [&] { return countLocked(level, tag, text) >= count; });
}
