// Loads libhalvex.so with dlopen and runs the calls named on its command line,
// in order, printing "= <call> <result>" for each. Tests run it as a child
// process (one engine per process) and read its standard output, where the
// library's own log lines also appear.
//
//   halvex-api-host <library> <call>...
//
// Calls: version, notifications=N, override, override-off, level=N,
// tagext=TEXT, tagext-null, syslog=N, log=LEVEL,TAG,MESSAGE, logger-state,
// nics, hwreport, policy=JSON, identity=JSON, init, init-null, start, stop,
// shutdown, threads, wait-threads=NAME,... (the names once each wanted one
// shows), callbacks (register a table that prints
// "EVENT|<name>|<thread>|<detail>" for the engine events), wait-event=NAME
// (until that event arrived once more), wait-line=TEXT (until the override
// received a line holding TEXT), storm-start=N (N threads log through
// halvexLogMsg until storm-stop), noclose (skip the dlclose at the end).
#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex/Halvex.h"
#include "shared/log/Logger.h"
#include "HostLibrary.h"
#include "tests/support/RuntimeThreads.h"

namespace {

using HostLibrary::symbol;

std::mutex g_printLock;
std::condition_variable g_lineArrived;
std::vector<std::string> g_hookLines;
std::map<std::string, int> g_events;      // arrivals per event
std::map<std::string, int> g_eventsSeen;  // arrivals already waited for

void emit(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_printLock);
  // One write per line: the library's logger writes to the same output.
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void onLogLine(int level, const char* tag, const char* line) {
  char thread[32] = {};
  pthread_getname_np(pthread_self(), thread, sizeof(thread));
  std::string text = std::string("HOOK|") + std::to_string(level) + "|" + tag + "|" + thread + "|" + line;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, "\\n");  // one output line per log line
  }
  emit(text);
  std::lock_guard<std::mutex> lock(g_printLock);
  g_hookLines.push_back(line);
  g_lineArrived.notify_all();
}

std::string currentThreadName() {
  char thread[32] = {};
  pthread_getname_np(pthread_self(), thread, sizeof(thread));
  return thread;
}

void onEvent(const char* name, const char* detail) {
  emit(std::string("EVENT|") + name + "|" + currentThreadName() + "|" + detail);
  std::lock_guard<std::mutex> lock(g_printLock);
  g_events[name]++;
  g_lineArrived.notify_all();
}

void onEngineStarted(const char* detail) { onEvent("onEngineStarted", detail); }
void onEngineStopped(const char* detail) { onEvent("onEngineStopped", detail); }

bool waitForEvent(const std::string& name) {
  std::unique_lock<std::mutex> lock(g_printLock);
  const int wanted = g_eventsSeen[name] + 1;
  if (!g_lineArrived.wait_for(lock, std::chrono::seconds(30), [&] { return g_events[name] >= wanted; })) {
    return false;
  }
  g_eventsSeen[name] = wanted;
  return true;
}

bool waitForHookLine(const std::string& text) {
  std::unique_lock<std::mutex> lock(g_printLock);
  return g_lineArrived.wait_for(lock, std::chrono::seconds(30), [&] {
    for (const std::string& line : g_hookLines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

// The sanitizer runtime's threads, left out of the names.
std::set<std::string> g_runtimeThreads;

std::string threadNames() {
  std::string names;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.' || g_runtimeThreads.count(entry->d_name) != 0) {
        continue;
      }
      std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      if (FILE* file = std::fopen(path.c_str(), "r")) {
        char name[64] = {};
        if (std::fgets(name, sizeof(name), file)) {
          name[std::strcspn(name, "\n")] = '\0';
          names += std::string(names.empty() ? "" : ",") + name;
        }
        std::fclose(file);
      }
    }
    closedir(tasks);
  }
  return names;
}

// A new thread carries its creator's name until it names itself, so the
// names are read until every wanted one shows, for up to 30 s.
std::string threadNamesOnceNamed(const std::string& wanted) {
  const std::vector<std::string> wantedNames = HostLibrary::split(wanted);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string names = threadNames();
    const std::vector<std::string> running = HostLibrary::split(names);
    const bool all = std::all_of(wantedNames.begin(), wantedNames.end(), [&](const std::string& name) {
      return std::find(running.begin(), running.end(), name) != running.end();
    });
    if (all || std::chrono::steady_clock::now() > deadline) {
      return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

using LifecycleFn = int32_t();
using InitializeFn = int32_t(const char*, const char*, const char*);

std::atomic<bool> g_storming{false};
std::vector<std::thread> g_stormers;

void startStorm(int threads) {
  auto* logMsg = symbol<decltype(halvexLogMsg)>("halvexLogMsg");
  g_storming = true;
  for (int i = 0; i < threads; ++i) {
    g_stormers.emplace_back([logMsg] {
      while (g_storming) {
        logMsg(HALVEX_LOG_LEVEL_INFO, "Storm", "line");
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing, so the queues stay small
      }
    });
  }
}

void stopStorm() {
  g_storming = false;
  for (std::thread& thread : g_stormers) {
    thread.join();
  }
  g_stormers.clear();
}

std::string g_policy;
std::string g_identity = "{}";  // an identity that gives nothing

std::string callLifecycle(const char* name) {
  LifecycleFn* fn = symbol<LifecycleFn>(name);
  return fn ? std::to_string(fn()) : "missing";
}

std::string run(const std::string& call) {
  const size_t equals = call.find('=');
  const std::string name = call.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : call.substr(equals + 1);
  if (name == "version") {
    return symbol<decltype(halvexGetVersion)>("halvexGetVersion")();
  }
  if (name == "notifications") {
    return std::to_string(
        symbol<decltype(halvexEnableNotifications)>("halvexEnableNotifications")(atoi(value.c_str())));
  }
  if (name == "override" || name == "override-off") {
    auto* fn = symbol<decltype(halvexSetLoggingOutputOverride)>("halvexSetLoggingOutputOverride");
    return std::to_string(fn(name == "override" ? onLogLine : nullptr));
  }
  if (name == "level") {
    return std::to_string(symbol<decltype(halvexSetLogLevel)>("halvexSetLogLevel")(atoi(value.c_str())));
  }
  if (name == "tagext" || name == "tagext-null") {
    auto* fn = symbol<decltype(halvexSetLogTagExtension)>("halvexSetLogTagExtension");
    return std::to_string(fn(name == "tagext" ? value.c_str() : nullptr));
  }
  if (name == "syslog") {
    return std::to_string(symbol<decltype(halvexEnableSyslog)>("halvexEnableSyslog")(atoi(value.c_str())));
  }
  if (name == "log") {
    const size_t first = value.find(',');
    const size_t second = value.find(',', first + 1);
    auto* fn = symbol<decltype(halvexLogMsg)>("halvexLogMsg");
    return std::to_string(fn(atoi(value.substr(0, first).c_str()), value.substr(first + 1, second - first - 1).c_str(),
                             value.substr(second + 1).c_str()));
  }
  if (name == "logger-state") {
    auto* logger = reinterpret_cast<ILogger*>(symbol<decltype(halvexGetLoggerNative)>("halvexGetLoggerNative")());
    return "level=" + std::to_string(logger->getMaxLevel()) + " syslog=" + std::to_string(logger->isSyslogEnabled());
  }
  if (name == "nics") {
    return symbol<decltype(halvexGetNetworkInterfaceDevices)>("halvexGetNetworkInterfaceDevices")();
  }
  if (name == "hwreport") {
    return std::string("[") + symbol<decltype(halvexGetHardwareReport)>("halvexGetHardwareReport")() + "]";
  }
  if (name == "policy") {
    g_policy = value;
    return "0";
  }
  if (name == "identity") {
    g_identity = value;
    return "0";
  }
  if (name == "init" || name == "init-null") {
    InitializeFn* fn = symbol<InitializeFn>("halvexInitialize");
    if (!fn) {
      return "missing";
    }
    return std::to_string(name == "init" ? fn(g_policy.c_str(), g_identity.c_str(), "")
                                         : fn(nullptr, nullptr, nullptr));
  }
  if (name == "start" || name == "stop" || name == "shutdown") {
    return callLifecycle(("halvex" + std::string(1, static_cast<char>(name[0] - 32)) + name.substr(1)).c_str());
  }
  if (name == "wait-threads") {
    return threadNamesOnceNamed(value);
  }
  if (name == "threads") {
    return threadNames();
  }
  if (name == "callbacks") {
    auto* fn = symbol<int32_t(const HalvexEvents_t*)>("halvexRegisterEventCallbacks");
    HalvexEvents_t table = {};
    table.onEngineStarted = onEngineStarted;
    table.onEngineStopped = onEngineStopped;
    return fn ? std::to_string(fn(&table)) : "missing";
  }
  if (name == "wait-event") {
    return waitForEvent(value) ? "found" : "timeout";
  }
  if (name == "storm-start") {
    startStorm(atoi(value.c_str()));
    return "0";
  }
  if (name == "storm-stop") {
    stopStorm();
    return "0";
  }
  if (name == "wait-line") {
    return waitForHookLine(value) ? "found" : "timeout";
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  g_runtimeThreads = RuntimeThreads::settle();
  if (!HostLibrary::load(argc, argv)) {
    return 2;
  }
  bool close = true;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "noclose") == 0) {
      close = false;
      continue;
    }
    const std::string result = run(argv[i]);
    emit("= " + std::string(argv[i]).substr(0, std::string(argv[i]).find('=')) + " " + result);
  }
  if (close) {
    HostLibrary::unload();
    emit("= unloaded " + threadNames());
  }
  return 0;
}
