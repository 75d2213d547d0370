// Logging exports, the output hook that forwards lines to the application on
// "apiNotificationQ", and the platform exports that need no engine.
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/HalvexInterface.h"
#include "engine/api/HalvexLogging.h"
#include "shared/ConfigurationObjects.h"
#include "shared/log/LoggerSetup.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/Utils.h"

namespace {

std::atomic<HalvexLogFn> g_loggingHook{nullptr};

// Forwarding state. Taken inside the logger's own lock by the hook (order:
// logger lock, then this), and alone by attach and detach, which never log
// while holding it.
// A plain global: its destructor does nothing, so it serves until unload
// whatever the order of static destruction.
Mutex g_forwardingLock;
TaskExecutor* g_forwardingQueue HALVEX_GUARDED_BY(g_forwardingLock) = nullptr;
// Lines produced while no queue can deliver them; bounded, oldest dropped.
// Made on first use and freed by the unload, not by static destruction
// (which runs before the unload routine).
LogBacklog* g_queuedLogMessages HALVEX_GUARDED_BY(g_forwardingLock) = nullptr;
LogBacklog& queuedLogMessages() HALVEX_REQUIRES(g_forwardingLock) {
  if (!g_queuedLogMessages) {
    g_queuedLogMessages = new LogBacklog;
  }
  return *g_queuedLogMessages;
}

// Under forwardingLock. Must not log: the logger's lock is held.
void forwardLocked(int level, const char* tag, const char* line) HALVEX_REQUIRES(g_forwardingLock) {
  if (!g_forwardingQueue) {
    queuedLogMessages().add(level, tag, line);
    return;
  }
  g_forwardingQueue->submit("internalLoggingHook", [level, tag = std::string(tag), line = std::string(line)] {
    if (HalvexLogFn hook = g_loggingHook.load()) {
      hook(level, tag.c_str(), line.c_str());
    }
  });
}

void internalLoggingHook(ILogger::Level level, const char* tag, const char* line) {
  MutexLock lock(g_forwardingLock);
  forwardLocked(level, HalvexApi::orEmpty(tag), HalvexApi::orEmpty(line));
}

}  // namespace

namespace HalvexApi {

void attachLogForwarding(TaskExecutor* queue) {
  MutexLock lock(g_forwardingLock);
  g_forwardingQueue = queue;
  // Replayed under the lock, so a line logged meanwhile cannot overtake them.
  for (const LogBacklog::Entry& entry : queuedLogMessages().takeAll()) {
    forwardLocked(entry.level, entry.tag.c_str(), entry.line.c_str());
  }
}

void detachLogForwarding() {
  MutexLock lock(g_forwardingLock);
  g_forwardingQueue = nullptr;
}

void discardQueuedLogMessages() {
  MutexLock lock(g_forwardingLock);
  delete g_queuedLogMessages;
  g_queuedLogMessages = nullptr;
}

}  // namespace HalvexApi

extern "C" {

void PlatformRequestBeginServiceDiscovery(const char*, int32_t) {
  g_logger->f(kApiTag, "%s not defined for this platform", "PlatformRequestBeginServiceDiscovery");
}

void PlatformRequestEndServiceDiscovery(const char*, int32_t) {
  g_logger->f(kApiTag, "%s not defined for this platform", "PlatformRequestEndServiceDiscovery");
}

const char* PlatformGetAudioDeviceList(bool) { return ""; }

HALVEX_API int32_t halvexSetLoggingOutputOverride(HalvexLogFn fn) {
  return HalvexApi::guarded("halvexSetLoggingOutputOverride", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    ConsoleLogger* console = installedConsoleLogger();
    if (fn) {
      g_loggingHook = fn;
      if (console) {
        console->setOutputOverrideHook(internalLoggingHook);
      }
    } else if (console) {
      // The function stays: lines already on their way still reach it.
      console->setOutputOverrideHook(nullptr);
    }
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexSetLogLevel(int32_t level) {
  return HalvexApi::guarded("halvexSetLogLevel", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    if (static_cast<uint32_t>(level) > ILogger::debug) {
      return HALVEX_RESULT_INVALID_PARAMETERS;
    }
    g_logger->setMaxLevel(static_cast<ILogger::Level>(level));
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexSetLogTagExtension(const char* text) {
  return HalvexApi::guarded("halvexSetLogTagExtension", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    g_logger->setTagExtension(HalvexApi::orEmpty(text));
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexEnableSyslog(int32_t on) {
  return HalvexApi::guarded("halvexEnableSyslog", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    g_logger->setSyslogEnabled(on == 1);
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int32_t halvexLogMsg(int32_t level, const char* tag, const char* message) {
  return HalvexApi::guarded("halvexLogMsg", HALVEX_RESULT_GENERAL_FAILURE, [&] {
    if (!HalvexApi::checkInitialized("halvexLogMsg")) {
      return HALVEX_RESULT_NOT_INITIALIZED;
    }
    tag = HalvexApi::orEmpty(tag);
    message = HalvexApi::orEmpty(message);
    switch (level) {
      case ILogger::fatal:
        g_logger->f(tag, "%s", message);
        break;
      case ILogger::error:
        g_logger->e(tag, "%s", message);
        break;
      case ILogger::warning:
        g_logger->w(tag, "%s", message);
        break;
      case ILogger::info:
        g_logger->i(tag, "%s", message);
        break;
      case ILogger::debug:
        g_logger->d(tag, "%s", message);
        break;
      default:
        g_logger->f(tag, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", level, message);
        break;
    }
    return HALVEX_RESULT_OK;
  });
}

HALVEX_API int64_t halvexGetLoggerNative(void) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(g_logger)); }

HALVEX_API const char* halvexGetNetworkInterfaceDevices(void) {
  return HalvexApi::guarded("halvexGetNetworkInterfaceDevices", "", [&] {
    std::string& result = HalvexApi::clearedResultText();
    ConfigurationObjects::ListOfNetworkInterfaceDevice devices;
    for (const Utils::NetworkInterfaceInfo& nic : Utils::getNics()) {
      devices.list.push_back(ConfigurationObjects::NetworkInterfaceDevice::fromInterfaceInfo(nic));
    }
    result = devices.serialize(-1);
    return result.c_str();
  });
}

HALVEX_API const char* halvexGetHardwareReport(void) {
  return HalvexApi::guarded("halvexGetHardwareReport", "", [&] {
    std::string& result = HalvexApi::clearedResultText();
    g_logger->d(kApiTag, "halvexGetHardwareReport()");
    return result.c_str();
  });
}

}  // extern "C"
