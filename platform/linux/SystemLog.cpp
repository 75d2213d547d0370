/*
 * Writes log lines to syslog, whose connection belongs to the whole process and is therefore
 * shared by counting open handles. The first open connects and the last close disconnects, both
 * under the mutex; writing takes no lock and uses the handle only as proof that the log is open.
 */
#include "shared/log/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace SystemLog {

struct Handle {
  std::string subsystem;
  std::string category;
};

namespace {
std::mutex g_mutex;
int g_openHandles = 0;
// openlog keeps the pointer: the identity must outlive every line.
std::string g_identity;
}  // namespace

Handle* open(const char* subsystem, const char* category) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only the first handle sets the identity: if "a" is opened and then "b", lines carry "a" until
  // both are closed.
  if (g_openHandles++ == 0) {
    g_identity = subsystem ? subsystem : "";
    openlog(g_identity.c_str(), LOG_PID, LOG_USER);
  }
  return new Handle{subsystem ? subsystem : "", category ? category : ""};
}

void close(Handle* handle) {
  if (!handle) {
    return;
  }
  delete handle;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_openHandles == 0) {
    closelog();
  }
}

int priorityOf(Type_t type) {
  switch (type) {
    case Type_t::debug:
      return LOG_DEBUG;
    case Type_t::info:
      return LOG_INFO;
    case Type_t::error:
      return LOG_ERR;
    case Type_t::fault:
      break;
  }
  return LOG_CRIT;
}

bool isTypeEnabled(const Handle* handle, Type_t type) {
  if (!handle) {
    return false;
  }
  // setlogmask(0) reads the mask without changing it.
  return (setlogmask(0) & LOG_MASK(priorityOf(type))) != 0;
}

void write(Handle* handle, Type_t type, const char* text) {
  if (handle && text) {
    // The fixed format keeps percent signs in the text from being read as conversions.
    syslog(priorityOf(type), "%s", text);
  }
}

bool signpostsEnabled(const Handle*) { return false; }

}  // namespace SystemLog
