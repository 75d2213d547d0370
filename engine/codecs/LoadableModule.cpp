/*
 * Opens a shared library, runs its entry symbol once and keeps the function table that the entry
 * left in the exchange buffer. load() drops an earlier library, checks the file, opens it, finds
 * the entry, prepares the buffer and makes the call; failures after the check pass through
 * unload(), so a finished load() leaves either both a handle and a table or neither. The
 * constructor fills the host block beforehand, and the address in it lets the library call back
 * into evt_Logger. That callback formats into a single line buffer shared by all modules, under
 * one lock.
 */
#include "engine/codecs/LoadableModule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shared/log/Logger.h"

namespace {

const char* const kTag = "Lm";

// Held from formatting until the logger call has returned, since modules may log from several
// threads into the one buffer.
std::mutex g_moduleLogLock;
// Static, so a module's thread need not have 32 KB of stack to spare; vsnprintf cuts longer text
// to 32767 characters and the terminator.
char g_moduleLogLine[32768];

ILogger::Level engineLevel(int moduleLevel) {
  switch (moduleLevel) {
    case 1:
      return ILogger::error;
    case 2:  // modules use 2 for chatter, not for warnings
    case 4:
      return ILogger::debug;
    case 3:
      return ILogger::info;
    default:
      return ILogger::error;
  }
}

}  // namespace

void evt_Logger(int level, const char* tag, const char* format, ...) {
  const ILogger::Level mapped = engineLevel(level);
  // The level is tested before the lock and the formatting, so a suppressed message costs neither.
  if (format == nullptr || !g_logger->proceedAtLevel(mapped)) {
    return;
  }
  const char* const safeTag = tag ? tag : "";
  std::lock_guard<std::mutex> guard(g_moduleLogLock);
  va_list args;
  va_start(args, format);
  vsnprintf(g_moduleLogLine, sizeof(g_moduleLogLine), format, args);
  va_end(args);
  switch (mapped) {
    case ILogger::debug:
      // The finished line goes through "%s" because it may itself contain percent signs, which
      // must not be read as a format a second time.
      g_logger->d(safeTag, "%s", g_moduleLogLine);
      break;
    case ILogger::info:
      g_logger->i(safeTag, "%s", g_moduleLogLine);
      break;
    default:
      g_logger->e(safeTag, "%s", g_moduleLogLine);
      break;
  }
}

LoadableModule::LoadableModule() {
  const uint32_t length = kHostBlockSize;
  void (*const logger)(int, const char*, const char*, ...) = &evt_Logger;
  static_assert(sizeof(logger) == 8, "the host block holds an 8-byte address");
  // Copied as bytes because the address starts at offset 4, where a direct pointer store would be
  // misaligned; 4 + 8 bytes fill the block of 12.
  std::memcpy(m_hostBlock, &length, sizeof(length));
  std::memcpy(m_hostBlock + 4, &logger, sizeof(logger));
}

LoadableModule::~LoadableModule() { unload(); }

bool LoadableModule::load() {
  const char* const path = settings.file.c_str();
  // A repeated load replaces the earlier library, so a file refused below leaves nothing loaded.
  unload();
  if (!isTrustedFile(path)) {
    return false;
  }
  m_library = dlopen(path, RTLD_LAZY);
  if (m_library == nullptr) {
    g_logger->f(kTag, "dlopen('%s') failed, errno=%d", path, errno);
    logDlError();
    unload();
    return false;
  }
  dlerror();  // clear any stale error before the lookup
  const auto entry = reinterpret_cast<EntryFunction>(dlsym(m_library, kEntrySymbol));
  if (entry == nullptr) {
    g_logger->f(kTag, "cannot load symbol '%s', errno=%d", kEntrySymbol, errno);
    // Logged before unload(), whose dlclose could replace the pending error text.
    logDlError();
    unload();
    return false;
  }
  // A fixed buffer is used at whatever capacity it has, and one that already holds 512 or more is
  // reused.
  if (!exchange.fixed && exchange.capacity < kExchangeBufferSize - 1) {
    exchange.reset();
    exchange.reserve(kExchangeBufferSize - 1);  // reserve gives n + 1: 513 bytes
  }
  if (entry(m_hostBlock, exchange.data, exchange.capacity) != 0) {
    g_logger->f(kTag, "%s() failed in '%s'", kEntrySymbol, path);
    unload();
    return false;
  }
  m_table = ExternalCodecModuleTable::read(exchange.data, exchange.capacity);
  return true;
}

int LoadableModule::unload() {
  if (m_library == nullptr) {
    return 0;
  }
  // The table goes first because its functions live in the library that dlclose may unmap.
  m_table = ExternalCodecModuleTable();
  const int result = dlclose(m_library);
  m_library = nullptr;
  return result;
}

// Native code runs with the process's rights: refuse a library file that
// others could have replaced. Bare names are searched by the loader in the
// system's own directories and are not checked here.
bool LoadableModule::isTrustedFile(const char* path) const {
  if (std::strchr(path, '/') == nullptr) {
    return true;
  }
  struct stat info {};
  if (stat(path, &info) != 0) {
    return true;  // dlopen reports the missing file
  }
  const bool foreignOwner = info.st_uid != 0 && info.st_uid != geteuid();
  const bool worldWritable = (info.st_mode & S_IWOTH) != 0;
  if (!S_ISREG(info.st_mode) || foreignOwner || worldWritable) {
    // When several reasons apply, the first in this order is named: a directory owned by another
    // user is logged as not a regular file.
    g_logger->f(kTag, "refusing module '%s': %s", path,
                !S_ISREG(info.st_mode) ? "not a regular file"
                : foreignOwner         ? "owned by another user"
                                       : "writable by anyone");
    return false;
  }
  // The resolved path serves the log alone; a realpath that fails does not refuse the file.
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr && g_logger->proceedAtLevel(ILogger::info)) {
    g_logger->i(kTag, "loading module '%s' from '%s'", settings.name.c_str(), resolved);
  }
  return true;
}

void LoadableModule::logDlError() const {
  // dlerror() hands out its text once and then clears it, so a second call for the same failure
  // would find null and log nothing.
  const char* const reason = dlerror();
  if (reason != nullptr) {
    g_logger->f(kTag, "%s", reason);
  }
}
