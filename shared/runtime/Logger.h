// The logging interface every component writes through, and the one
// process-wide instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "shared/runtime/ThreadAnnotations.h"

#if defined(__GNUC__)
#define HALVEX_PRINTF_FORMAT(fmtIndex, argsIndex) __attribute__((format(printf, fmtIndex, argsIndex)))
#else
#define HALVEX_PRINTF_FORMAT(fmtIndex, argsIndex)
#endif

class ILogger {
 public:
  // 32 bits wide: a maximum level below 0 (from the environment) silences
  // every level.
  enum Level : int32_t { fatal = 0, error = 1, warning = 2, info = 3, debug = 4 };

  virtual ~ILogger() = default;

  virtual bool proceedAtLevel(Level level) { return isEnabled() && getMaxLevel() >= level; }
  virtual void setMaxLevel(Level level) { m_maxLevel = level; }
  virtual Level getMaxLevel() { return m_maxLevel; }
  virtual void setSyslogEnabled(bool enabled) { m_syslogEnabled = enabled; }
  virtual bool isSyslogEnabled() { return m_syslogEnabled; }
  virtual void enable() { m_enabled = true; }
  virtual void disable() { m_enabled = false; }
  virtual bool isEnabled() { return m_enabled; }

  // `this` is argument 1, so the format is argument 3.
  // Waits at most timeoutMs for the lines given before the call to be
  // written out; true when they were. A logger that writes at once has
  // nothing to wait for. For a last line before the process ends.
  virtual bool flushFor(int timeoutMs) { return true; }

  virtual void d(const char* tag, const char* format, ...) HALVEX_PRINTF_FORMAT(3, 4) = 0;
  virtual void i(const char* tag, const char* format, ...) HALVEX_PRINTF_FORMAT(3, 4) = 0;
  virtual void w(const char* tag, const char* format, ...) HALVEX_PRINTF_FORMAT(3, 4) = 0;
  virtual void e(const char* tag, const char* format, ...) HALVEX_PRINTF_FORMAT(3, 4) = 0;
  virtual void f(const char* tag, const char* format, ...) HALVEX_PRINTF_FORMAT(3, 4) = 0;
  virtual void signpostEvent(const void* object, const char* tag, const char* format, ...)
      HALVEX_PRINTF_FORMAT(4, 5) {}

  // Appended to every tag; null or "" removes it.
  void setTagExtension(const char* extension) {
    MutexLock lock(m_tagExtensionMutex);
    m_tagExtension = extension ? extension : "";
  }
  std::string getTagExtension() const {
    MutexLock lock(m_tagExtensionMutex);
    return m_tagExtension;
  }

 protected:
  // Copies the extension into buffer (always terminated), for formatting
  // without allocating.
  void copyTagExtension(char* buffer, size_t size) const {
    MutexLock lock(m_tagExtensionMutex);
    const size_t length = m_tagExtension.size() < size ? m_tagExtension.size() : size - 1;
    m_tagExtension.copy(buffer, length);
    buffer[length] = '\0';
  }

 private:
  // Any thread logs while another changes these.
  std::atomic<Level> m_maxLevel{debug};
  std::atomic<bool> m_syslogEnabled{false};
  mutable Mutex m_tagExtensionMutex;
  std::string m_tagExtension HALVEX_GUARDED_BY(m_tagExtensionMutex);
  std::atomic<bool> m_enabled{true};
};

// Never null: until the library's load routine installs the console logger it
// is a logger that writes nothing, so code may log from static initialisers
// and unit tests.
extern ILogger* g_logger;

// The logger that writes nothing, for restoring g_logger.
ILogger* silentLogger();
