// The process's logger: formats each line on the caller's thread and writes
// it on its own queue "logger" to standard output (plain, coloured or with a
// symbol per level) and the system log, or hands it to an output hook that
// the host installed instead.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/log/Logger.h"
#include "shared/log/SystemLog.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/ThreadAnnotations.h"

class ConsoleLogger : public ILogger {
 public:
  // Receives every line instead of the logger's own outputs, on the logging
  // thread with the logger's mutex held: it must not log.
  using OutputHook = void (*)(ILogger::Level level, const char* tag, const char* line);

  static constexpr size_t kLineLimit = 32768;  // terminator included
  static constexpr uint64_t kQueueLimit = 8192;

  // Level 3; colours without symbols, or symbols without colours when TERM is
  // unset; then HALVEX_LOG_USE_COLORS, HALVEX_LOG_USE_EMOJI, HALVEX_LOG_LEVEL.
  explicit ConsoleLogger(const char* subsystemName);
  // Writes what is queued, then stops the queue.
  ~ConsoleLogger() override;

  void d(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void i(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void w(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void e(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void f(const char* tag, const char* format, ...) override HALVEX_PRINTF_FORMAT(3, 4);
  void signpostEvent(const void* object, const char* tag, const char* format, ...) override
      HALVEX_PRINTF_FORMAT(4, 5);

  // Stops the queue: lines not yet written are discarded. enable() lets the
  // next line start it again.
  void disable() override;
  // Returns once every line queued before the call is written (nothing when
  // the queue is not running). Not from a line's own output.
  void flush();
  // The same with a bound, for a thread that must go on (the watchdog's
  // abort) even when the logger's queue is stuck.
  bool flushFor(int timeoutMs) override;

  void setOutputOverrideHook(OutputHook hook);
  void setUseColors(bool on);
  void setUseEmoji(bool on);
  bool isUsingColors();
  bool isUsingEmoji();

  // The line header for a wall-clock time in microseconds since the epoch:
  // "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/%8p-%16s] %s/%s%s: " in local
  // time, with the calling thread's handle and name. Returns its length.
  static size_t formatHeader(char* buffer, size_t size, int64_t epochMicros, const char* letter, const char* tag,
                             const char* extension);

  bool isQueueRunning() const { return m_queue.isRunning(); }

 protected:
  // The "logger" queue, for tests that must hold it.
  TaskExecutor& outputQueue() { return m_queue; }

 private:
  void log(Level level, const char* tag, const char* format, va_list args);
  size_t fillInitial(const char* letter, const char* tag);
  void doConsoleOutput(const char* colour, const char* symbol, const char* text);
  void doSyslogOutput(Level level, const char* text);
  void writeLine(Level level, const std::string& line);
  void startQueueLocked() HALVEX_REQUIRES(m_mutex);
  void openSyslog();
  void closeSyslog();
  void openSignpostLog();
  void closeSignpostLog();

  const std::string m_subsystemName;
  // Read by the queue as it writes, changed from any thread.
  std::atomic<bool> m_useColors{true};
  std::atomic<bool> m_useSymbols{false};
  // Any thread logs: each line is formatted into the one line buffer, whose
  // bytes are used only under this mutex (the analysis cannot follow a
  // unique_ptr's target).
  Mutex m_mutex;
  OutputHook m_hook HALVEX_GUARDED_BY(m_mutex) = nullptr;
  const std::unique_ptr<char[]> m_line;
  // Opened by the constructor and closed by the destructor, while the queue
  // that writes to them is not running.
  SystemLog::Handle* m_syslog = nullptr;
  SystemLog::Handle* m_signposts = nullptr;
  TaskExecutor m_queue;
};
