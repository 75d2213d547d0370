/*
 * Formats each log line on the calling thread and writes it to the console and system log from a
 * queue, so callers do not wait for output. The line is built in one shared buffer under m_mutex,
 * then copied into the queued task. An installed hook takes the line instead of the queue. The
 * queue starts with the first line that needs it, and the destructor drains it before closing the
 * system log handles its tasks use.
 */
#include "shared/log/ConsoleLogger.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "shared/runtime/Environment.h"
#include "shared/runtime/HalvexSemaphore.h"
#include "shared/runtime/Platform.h"

namespace {

// The letter goes into the line's header and the task name labels the queued write; colour or
// symbol is put before the text on the console.
struct LevelStyle {
  const char* letter;
  const char* taskName;
  const char* colour;
  const char* symbol;  // space, symbol, space
  SystemLog::Type_t systemLogType;
};

// Indexed by level, fatal first.
const LevelStyle kStyles[] = {
    {"F", "f", "\033[37;1;41m", " \xF0\x9F\x92\x94 ", SystemLog::Type_t::fault},        // broken heart
    {"E", "e", "\033[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F ", SystemLog::Type_t::fault},  // red heart
    {"W", "w", "\033[33;1m", " \xF0\x9F\x92\x9B ", SystemLog::Type_t::error},          // yellow heart
    {"I", "i", "\033[32;1m", " \xF0\x9F\x92\x9A ", SystemLog::Type_t::info},           // green heart
    {"D", "d", "\033[37m", " \xF0\x9F\x92\x99 ", SystemLog::Type_t::debug},            // blue heart
};
const char* const kColourReset = "\033[0m";
const char* const kSubmitFailed = "Logger failed to submit the i/o task";

const LevelStyle& styleOf(ILogger::Level level) {
  // An out-of-range level takes the fatal style, which keeps the index inside the table.
  if (level < ILogger::fatal || level > ILogger::debug) {
    return kStyles[0];
  }
  return kStyles[level];
}

// Y or y switches on, anything else off; unset or empty leaves the value.
void readSwitch(const char* name, std::atomic<bool>& value) {
  char buffer[1024];
  if (Utils::copyEnvVar(name, buffer, sizeof(buffer)) && buffer[0] != '\0') {
    value = buffer[0] == 'Y' || buffer[0] == 'y';
  }
}

int64_t wallclockMicros() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// getpid is a system call; every line prints the pid. A forked child
// refreshes it.
std::atomic<int> g_processId{0};

void refreshProcessId() { g_processId = static_cast<int>(getpid()); }

int processId() {
  // A local static is initialised once even when threads race here, so the fork handler is
  // registered a single time.
  static const bool registered = [] {
    refreshProcessId();
    pthread_atfork(nullptr, nullptr, refreshProcessId);
    return true;
  }();
  (void)registered;
  return g_processId;
}

}  // namespace

ConsoleLogger::ConsoleLogger(const char* subsystemName)
    : m_subsystemName(subsystemName ? subsystemName : ""), m_line(new char[kLineLimit + 1]) {
  setMaxLevel(info);
  char buffer[1024];
  if (!Utils::copyEnvVar("TERM", buffer, sizeof(buffer))) {
    // No terminal type: an IDE console, which shows symbols but no colours.
    m_useColors = false;
    m_useSymbols = true;
  }
  // Read after the TERM check, so that an explicit setting overrides the guess made from the
  // terminal.
  readSwitch("HALVEX_LOG_USE_COLORS", m_useColors);
  readSwitch("HALVEX_LOG_USE_EMOJI", m_useSymbols);
  if (Utils::copyEnvVar("HALVEX_LOG_LEVEL", buffer, sizeof(buffer)) && buffer[0] != '\0') {
    // Text that is not a number reads as 0, the fatal level. Values of 5 and above are ignored and
    // leave the level at info.
    const int level = atoi(buffer);
    if (level < 5) {
      setMaxLevel(static_cast<Level>(level));
    }
  }
  m_line[0] = '\0';
  openSyslog();
  openSignpostLog();
}

ConsoleLogger::~ConsoleLogger() {
  // Refusing new lines first keeps callers from refilling the queue while the loop below waits for
  // it to empty. A queue that was never started skips the loop.
  m_queue.setAcceptingWork(false);
  // Let the queue write what it holds; a wait on an event would need the
  // queue to accept one more task.
  while (m_queue.isRunning() && !m_queue.isIdle()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_queue.stop();
  // Only after the queue has stopped, since writeLine uses this handle.
  closeSyslog();
  closeSignpostLog();
}

// The level is tested before the arguments are touched, so a filtered line costs no formatting and
// takes no lock.
#define HALVEX_LOG_AT(method, level)                                  \
  void ConsoleLogger::method(const char* tag, const char* format, ...) { \
    if (!proceedAtLevel(level)) {                                     \
      return;                                                         \
    }                                                                 \
    va_list args;                                                     \
    va_start(args, format);                                           \
    log(level, tag, format, args);                                    \
    va_end(args);                                                     \
  }

HALVEX_LOG_AT(d, debug)
HALVEX_LOG_AT(i, info)
HALVEX_LOG_AT(w, warning)
HALVEX_LOG_AT(e, error)
HALVEX_LOG_AT(f, fatal)

#undef HALVEX_LOG_AT

size_t ConsoleLogger::formatHeader(char* buffer, size_t size, int64_t epochMicros, const char* letter,
                                   const char* tag, const char* extension) {
  time_t seconds = static_cast<time_t>(epochMicros / 1000000);
  // Rounding can reach 1000, which must carry into the seconds: 1999600 microseconds gives second
  // 1 and 999.6 ms, rounded to 1000, and so becomes second 2 with 0 ms.
  int milliseconds = static_cast<int>(std::lround(static_cast<double>(epochMicros % 1000000) / 1000.0));
  if (milliseconds == 1000) {
    milliseconds = 0;
    seconds++;
  }
  // Local time changes once a second: convert only then.
  thread_local time_t t_convertedSecond = -1;
  // Kept per thread, so the cached conversion needs no lock of its own.
  thread_local tm t_local;
  if (seconds != t_convertedSecond) {
    localtime_r(&seconds, &t_local);
    t_convertedSecond = seconds;
  }
  const tm& local = t_local;
  char threadName[32];
  // Names the thread that logs, because the header is built there and not on the queue.
  PlatformGetThreadName(threadName, sizeof(threadName));
  const int written = snprintf(buffer, size, "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/%8p-%16s] %s/%s%s: ",
                               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                               local.tm_sec, milliseconds, processId(),
                               reinterpret_cast<void*>(pthread_self()), threadName, letter, tag ? tag : "",
                               extension ? extension : "");
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // snprintf returns the length it wanted, not the length it wrote. A cut header therefore reports
  // size - 1, so that the caller's append offset stays inside the buffer.
  return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
}

// Writes into the shared m_line, so the caller must hold m_mutex until it has finished with the
// text.
size_t ConsoleLogger::fillInitial(const char* letter, const char* tag) {
  char extension[256];
  copyTagExtension(extension, sizeof(extension));
  return formatHeader(m_line.get(), kLineLimit, wallclockMicros(), letter, tag, extension);
}

// Called with m_mutex held, so two first lines cannot both start the queue. The name and limit are
// set before the start.
void ConsoleLogger::startQueueLocked() {
  m_queue.name = "logger";
  m_queue.maxQueueSize = kQueueLimit;
  m_queue.start();
}

void ConsoleLogger::log(Level level, const char* tag, const char* format, va_list args) {
  const LevelStyle& style = styleOf(level);
  MutexLock lock(m_mutex);
  const size_t headerLength = fillInitial(style.letter, tag);
  // The message gets what the header left of the limit; a longer one is cut but still ends in NUL.
  vsnprintf(m_line.get() + headerLength, kLineLimit - headerLength, format, args);
  // The hook runs on the caller's thread with m_mutex held. It is given the shared buffer, which
  // the next line overwrites, so it must copy any text it keeps.
  if (m_hook) {
    m_hook(level, tag, m_line.get());
    return;
  }
  // The task needs its own copy, since m_line may hold another line by the time the queue runs it.
  std::string line(m_line.get());
  if (!m_queue.isRunning()) {
    startQueueLocked();
  }
  const bool queued = m_queue.submit(
      style.taskName, [this, level, line = std::move(line)] { writeLine(level, line); }, TaskExecutor::kBounded);
  // A refused line is lost. Only this notice is printed, directly from the caller's thread and in
  // the error style.
  if (!queued) {
    const LevelStyle& errorStyle = styleOf(error);
    doConsoleOutput(errorStyle.colour, errorStyle.symbol, kSubmitFailed);
  }
}

void ConsoleLogger::writeLine(Level level, const std::string& line) {
  const LevelStyle& style = styleOf(level);
  doConsoleOutput(style.colour, style.symbol, line.c_str());
  // Not a virtual call: this runs on the queue while the logger may be in
  // its destructor, draining.
  if (ILogger::isSyslogEnabled()) {
    doSyslogOutput(level, line.c_str());
  }
}

void ConsoleLogger::doConsoleOutput(const char* colour, const char* symbol, const char* text) {
  // Whole lines even when the failure line is written from a caller's thread
  // while the queue writes.
  flockfile(stdout);
  // Colours win when both switches are on; the symbol is used only without them.
  if (m_useColors) {
    fputs(colour, stdout);
    fputs(text, stdout);
    fputs(kColourReset, stdout);
  } else if (m_useSymbols) {
    fputs(symbol, stdout);
    fputs(text, stdout);
  } else {
    fputs(text, stdout);
  }
  fputc('\n', stdout);
  // Pushes the line out at once, even when stdout is a pipe or file and therefore fully buffered.
  fflush(stdout);
  funlockfile(stdout);
}

void ConsoleLogger::doSyslogOutput(Level level, const char* text) {
  const SystemLog::Type_t type = styleOf(level).systemLogType;
  // The handle is tested first, so a log that did not open just skips this output.
  if (m_syslog && SystemLog::isTypeEnabled(m_syslog, type)) {
    SystemLog::write(m_syslog, type, text);
  }
}

void ConsoleLogger::signpostEvent(const void* object, const char*, const char* format, ...) {
  MutexLock lock(m_mutex);
  if (!m_signposts || !SystemLog::signpostsEnabled(m_signposts) || object == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  vsnprintf(m_line.get(), kLineLimit, format, args);
  va_end(args);
  // This platform has no signpost facility to hand the text to.
}

void ConsoleLogger::disable() {
  ILogger::disable();
  // Taken so that the stop cannot cross with log() starting or feeding the queue.
  MutexLock lock(m_mutex);
  m_queue.stop();
}

void ConsoleLogger::flush() {
  // The queue runs in order: once this empty task has run, so has every line
  // ahead of it.
  if (m_queue.isRunning()) {
    // Ignores the accept switch, so that a flush still gets through when ordinary lines are being
    // refused.
    m_queue.submitAndWait("flush", [] {}, TaskExecutor::kIgnoreAcceptSwitch);
  }
}

// True when the queue is not running, as there is nothing to wait for; false when the task is
// refused or the time runs out first.
bool ConsoleLogger::flushFor(int timeoutMs) {
  if (!m_queue.isRunning()) {
    return true;
  }
  // Shared with the task: a wait that gives up leaves it to the task.
  const auto written = std::make_shared<HalvexSemaphore>();
  if (!m_queue.submit("flush", [written] { written->notify(); }, TaskExecutor::kIgnoreAcceptSwitch)) {
    return false;
  }
  return written->waitFor(timeoutMs);
}

void ConsoleLogger::setOutputOverrideHook(OutputHook hook) {
  // Waits for a line in progress, so the previous hook is no longer being called once this
  // returns. An empty hook sends lines to the queue again.
  MutexLock lock(m_mutex);
  m_hook = hook;
}

// The switches are atomic and read when a line is written, so a change needs no lock and also
// applies to lines already queued.
void ConsoleLogger::setUseColors(bool on) { m_useColors = on; }
void ConsoleLogger::setUseEmoji(bool on) { m_useSymbols = on; }
bool ConsoleLogger::isUsingColors() { return m_useColors; }
bool ConsoleLogger::isUsingEmoji() { return m_useSymbols; }

void ConsoleLogger::openSyslog() {
  // A second call keeps the handle that is already open.
  if (!m_syslog) {
    m_syslog = SystemLog::open(m_subsystemName.c_str(), "all");
  }
}

void ConsoleLogger::closeSyslog() {
  SystemLog::close(m_syslog);
  // Cleared so that later output skips the closed handle and openSyslog can open a new one.
  m_syslog = nullptr;
}

void ConsoleLogger::openSignpostLog() {
  if (!m_signposts) {
    m_signposts = SystemLog::open(m_subsystemName.c_str(), "PointsOfInterest");
  }
}

void ConsoleLogger::closeSignpostLog() {
  SystemLog::close(m_signposts);
  m_signposts = nullptr;
}
