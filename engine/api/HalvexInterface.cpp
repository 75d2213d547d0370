// The API's process-wide state, guards, run state and per-thread text result,
// and the two state exports.
#include "engine/api/HalvexInterface.h"

#include <condition_variable>
#include <new>

#include "engine/api/ApplicationHighResTimerNotification.h"
#include "shared/runtime/ThreadAnnotations.h"

#include "shared/log/Logger.h"
#include "shared/crypto/CertStore.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/ThreadAnnotations.h"

#ifndef HALVEX_VERSION_TEXT
#error "the build defines HALVEX_VERSION_TEXT"
#endif

std::atomic<bool> g_unloading{false};
std::atomic<bool> g_notificationsEnabled{false};
std::atomic<bool> g_libraryInitialized{false};
std::atomic<bool> g_callbacksUsable{false};
std::atomic<Engine*> g_engine{nullptr};
GlobalVars* g_globalVars = nullptr;

const char* const kApiTag = "====HalvexInterface====";

GlobalVars::GlobalVars() : certStore(new CertStore()) {}
GlobalVars::~GlobalVars() {
  // API timer slot: the engine is gone by now, so this is the last reference.
  if (ApplicationHighResTimerNotification* timer = applicationTimer.exchange(nullptr)) {
    timer->onReleaseHighResTimerReference();
  }
  delete certStore;
}

const char* runStateName(int32_t state) {
  switch (state) {
    case rsStopped:
      return "rsStopped";
    case rsStarting:
      return "rsStarting";
    case rsStarted:
      return "rsStarted";
    case rsStopping:
      return "rsStopping";
    default:
      return "***UNKNOWN***";
  }
}

namespace {

// The slots of the two API queues. Built in static storage on first use and
// never destroyed: static destruction runs before the unload routine, which
// still shuts down through them, and nothing of them is left on the heap once
// the library is gone.
struct QueueSlots {
  Mutex lock;
  ApiQueue calls HALVEX_GUARDED_BY(lock);
  ApiQueue notifications HALVEX_GUARDED_BY(lock);
};

QueueSlots& slots() {
  alignas(QueueSlots) static unsigned char storage[sizeof(QueueSlots)];
  static QueueSlots* const built = new (storage) QueueSlots;
  return *built;
}

// Hands the slot's queue over outside the lock: when it is the last
// reference, the queue's destruction joins its threads.
ApiQueue take(ApiQueue QueueSlots::*slot) {
  QueueSlots& all = slots();
  ApiQueue taken;
  {
    MutexLock lock(all.lock);
    taken.swap(all.*slot);
  }
  return taken;
}

}  // namespace

namespace HalvexApi {

ApiQueue callQueue() {
  QueueSlots& all = slots();
  MutexLock lock(all.lock);
  return all.calls;
}

ApiQueue notificationQueue() {
  QueueSlots& all = slots();
  MutexLock lock(all.lock);
  return all.notifications;
}

bool installQueues(ApiQueue calls, ApiQueue notifications) {
  QueueSlots& all = slots();
  MutexLock lock(all.lock);
  if (all.calls || all.notifications) {
    return false;
  }
  all.calls = std::move(calls);
  all.notifications = std::move(notifications);
  return true;
}

ApiQueue takeCallQueue() { return take(&QueueSlots::calls); }

ApiQueue takeNotificationQueue() { return take(&QueueSlots::notifications); }

void reportEscapedException(const char* exportName, const char* reason) noexcept {
  try {
    g_logger->e(kApiTag, "%s failed: %s", exportName, reason);
  } catch (...) {
    // Out of memory even for the line: the failure code alone must do.
  }
}

bool isInitialized() {
  if (!g_libraryInitialized) {
    return false;
  }
  QueueSlots& all = slots();
  MutexLock lock(all.lock);
  return all.calls && all.notifications;
}

bool isStarted() { return getRunState() == rsStarted; }

bool checkInitialized(const char* exportName) {
  if (isInitialized()) {
    return true;
  }
  if (!g_unloading) {
    g_logger->w(kApiTag, "not initialized in %s", exportName);
  }
  return false;
}

bool checkStarted(const char* exportName) {
  if (isStarted()) {
    return true;
  }
  if (!g_unloading) {
    g_logger->w(kApiTag, "not started in %s", exportName);
  }
  return false;
}

int32_t getRunState() { return g_globalVars ? g_globalVars->runState.load() : static_cast<int32_t>(rsStopped); }

namespace {
// Wakes waitForRunState; plain globals whose destructors do nothing.
// The run state itself is an atomic; waiters check it under this lock.
Mutex g_runStateLock;
std::condition_variable g_runStateChanged;
// Held across a change and its log line, so that the lines of changes made
// on different threads are written in the order the changes took effect.
Mutex g_runStateOrder;

// Logs before waking the waiters: a shutdown woken by the change disables
// the logger.
void logTransition(int32_t from, int32_t to) HALVEX_REQUIRES(g_runStateOrder) {
  if (!g_unloading) {
    g_logger->i(kApiTag, "run state transitioning from %s to %s", runStateName(from), runStateName(to));
  }
  {
    // A waiter between its check and its wait holds the lock: taking it
    // here means the notification cannot fall into that gap.
    MutexLock lock(g_runStateLock);
  }
  g_runStateChanged.notify_all();
}
}  // namespace

int32_t setRunState(int32_t state) {
  if (!g_globalVars) {
    return rsStopped;
  }
  MutexLock order(g_runStateOrder);
  const int32_t previous = g_globalVars->runState.exchange(state);
  if (previous != state) {
    logTransition(previous, state);
  }
  return previous;
}

bool changeRunState(int32_t expected, int32_t state) {
  if (!g_globalVars) {
    return false;
  }
  MutexLock order(g_runStateOrder);
  if (!g_globalVars->runState.compare_exchange_strong(expected, state)) {
    return false;
  }
  if (expected != state) {
    logTransition(expected, state);
  }
  return true;
}

void waitForRunState(int32_t state) {
  UniqueMutexLock lock(g_runStateLock);
  lock.wait(g_runStateChanged, [state] { return getRunState() == state; });
}

std::string& clearedResultText() {
  thread_local std::string result;
  result.clear();
  return result;
}

}  // namespace HalvexApi

extern "C" {

HALVEX_API int32_t halvexEnableNotifications(int32_t enable) {
  g_notificationsEnabled = enable != 0;
  return HALVEX_RESULT_OK;
}

HALVEX_API const char* halvexGetVersion(void) { return HALVEX_VERSION_TEXT; }

}  // extern "C"
