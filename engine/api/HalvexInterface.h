// The exported API's process-wide state, its guards and the per-thread text
// result, shared by the export families (lifecycle, logging, ...). One set per
// loaded library: one engine per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include "halvex/Halvex.h"

class CertStore;
class TaskExecutor;
class Engine;
class UrlRetriever;

enum RunState_t : int32_t { rsStopped = 0, rsStarting = 1, rsStarted = 2, rsStopping = 3 };

// "rsStopped" ... "rsStopping", "***UNKNOWN***" for any other value.
const char* runStateName(int32_t state);

class GlobalVars {
 public:
  GlobalVars();
  virtual ~GlobalVars();
  GlobalVars(const GlobalVars&) = delete;
  GlobalVars& operator=(const GlobalVars&) = delete;

  // Guards the two fetcher members; used only by discovery.
  std::recursive_mutex discoveryLock;
  std::set<UrlRetriever*> activeUrlRetrievers;
  std::list<UrlRetriever*> finishedUrlRetrievers;
  // HALVEX_LOG_ARGS_CLASSES, upper-cased at load; written only then.
  std::string logArgsClasses;
  // The process's one certificate store (owned).
  CertStore* certStore;
  // Changed by the lifecycle calls from the caller's thread, "apiCallQ" and
  // "engineMainQ"; read by every started guard.
  std::atomic<int32_t> runState{rsStopped};
};

// Flags are atomics: the application may call exports from several threads.
extern std::atomic<bool> g_unloading;
extern std::atomic<bool> g_notificationsEnabled;
extern std::atomic<bool> g_libraryInitialized;
extern std::atomic<bool> g_callbacksUsable;
extern std::atomic<TaskExecutor*> g_apiCallQ;
extern std::atomic<TaskExecutor*> g_apiNotificationQ;
extern std::atomic<Engine*> g_engine;
extern GlobalVars* g_globalVars;

extern const char* const kApiTag;  // "====HalvexInterface===="

namespace HalvexApi {

// Initialised: library set up and both API queues exist. Otherwise warns
// "not initialized in <exportName>" (not while unloading) and returns false.
bool checkInitialized(const char* exportName);
// Run state is rsStarted. Otherwise warns "not started in <exportName>".
bool checkStarted(const char* exportName);
// The two tests without their warnings.
bool isInitialized();
bool isStarted();

// Sets the run state, writing "run state transitioning from %s to %s" for a
// real change (not while unloading). Returns the previous state.
int32_t setRunState(int32_t state);
// Changes the state only when it is `expected`; logs like setRunState.
bool changeRunState(int32_t expected, int32_t state);
int32_t getRunState();
// Blocks until the run state is `state` (woken by every change, no polling).
void waitForRunState(int32_t state);

// The calling thread's text result, emptied. Text-returning exports fill it
// and return resultText().c_str().
std::string& clearedResultText();

// NULL as "".
inline const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace HalvexApi
