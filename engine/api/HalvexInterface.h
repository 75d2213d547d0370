// The exported API's process-wide state, its guards and the per-thread text
// result, shared by the export families (lifecycle, logging, ...). One set per
// loaded library: one engine per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "halvex/Halvex.h"
#include "shared/discovery/DiscoveryState.h"

class ApplicationHighResTimerNotification;
class CertStore;
class TaskExecutor;
class Engine;

enum RunState_t : int32_t { rsStopped = 0, rsStarting = 1, rsStarted = 2, rsStopping = 3 };

// "rsStopped" ... "rsStopping", "***UNKNOWN***" for any other value.
const char* runStateName(int32_t state);

class GlobalVars {
 public:
  GlobalVars();
  virtual ~GlobalVars();
  GlobalVars(const GlobalVars&) = delete;
  GlobalVars& operator=(const GlobalVars&) = delete;

  // Discovery's lock and fetchers, handed to the engine; they outlive every
  // discovery manager and fetch thread.
  DiscoveryState discovery;
  // The process's one certificate store (owned).
  CertStore* certStore;
  // Changed by the lifecycle calls from the caller's thread, "apiCallQ" and
  // "engineMainQ"; read by every started guard.
  std::atomic<int32_t> runState{rsStopped};

  // API timer slot: the application's high-resolution timer registration,
  // holding one reference while filled. Filled and emptied only by the timer
  // exports (any application thread), read by its ticks on "engineMainQ";
  // stop and shutdown leave it, the unload releases it.
  std::atomic<ApplicationHighResTimerNotification*> applicationTimer{nullptr};
};

// Flags are atomics: the application may call exports from several threads.
extern std::atomic<bool> g_unloading;
extern std::atomic<bool> g_notificationsEnabled;
extern std::atomic<bool> g_libraryInitialized;
extern std::atomic<bool> g_callbacksUsable;
// Created, deleted and used only on "apiCallQ".
extern std::atomic<Engine*> g_engine;
extern GlobalVars* g_globalVars;

extern const char* const kApiTag;  // "====HalvexInterface===="

// "apiCallQ" and "apiNotificationQ" are shared by every call that reaches
// them: a shutdown takes a queue out of its slot and stops it, and the last
// call still holding it destroys it, so no call uses a freed queue.
using ApiQueue = std::shared_ptr<TaskExecutor>;

namespace HalvexApi {

// The queue in its slot now, held for the caller; null while there is none.
ApiQueue callQueue();
ApiQueue notificationQueue();
// Puts both queues in their slots; false, changing nothing, when either slot
// is taken.
bool installQueues(ApiQueue calls, ApiQueue notifications);
// Empties the slot and hands over what it held.
ApiQueue takeCallQueue();
ApiQueue takeNotificationQueue();

// Runs an export's body. An exception that leaves it is logged once
// ("<export> failed: <reason>") and gives `failure`: none crosses into the
// application.
void reportEscapedException(const char* exportName, const char* reason) noexcept;
template <class Result, class Body>
Result guarded(const char* exportName, Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    reportEscapedException(exportName, e.what());
  } catch (...) {
    reportEscapedException(exportName, "unknown exception");
  }
  return failure;
}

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
