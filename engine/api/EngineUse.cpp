/*
 * Counts the calls now using the engine so that shutdown can wait them out. A constructor that
 * finds the gate open and an engine present adds a holder, and its destructor takes that holder
 * away. closeAndTake shuts the gate, sleeps until the count is zero and empties g_engine, all
 * under the same lock.
 */
#include "engine/api/EngineUse.h"

#include <condition_variable>
#include <cstddef>

#include "engine/api/HalvexInterface.h"
#include "shared/log/Logger.h"
#include "shared/runtime/ThreadAnnotations.h"

namespace {

struct Gate {
  Mutex lock;
  std::condition_variable idle;
  size_t holders HALVEX_GUARDED_BY(lock) = 0;
  bool closing HALVEX_GUARDED_BY(lock) = false;
};

// Built once and never destroyed: a call may come in while the library is
// unloaded.
Gate& gate() {
  alignas(Gate) static unsigned char storage[sizeof(Gate)];
  static Gate* const built = new (storage) Gate;
  return *built;
}

}  // namespace

EngineUse::EngineUse(const char* exportName) {
  if (!HalvexApi::checkInitialized(exportName)) {
    m_refusal = HALVEX_RESULT_NOT_INITIALIZED;
    return;
  }
  Gate& all = gate();
  {
    MutexLock lock(all.lock);
    if (!all.closing) {
      // Loaded and counted under one lock, so closeAndTake cannot take the engine between the two
      // steps.
      m_engine = g_engine.load();
      if (m_engine != nullptr) {
        all.holders++;
        return;
      }
    }
    m_refusal = all.closing ? HALVEX_RESULT_NOT_STARTED : HALVEX_RESULT_NOT_INITIALIZED;
  }
  if (m_refusal == HALVEX_RESULT_NOT_STARTED) {
    g_logger->w(kApiTag, "not started in %s", exportName);
  } else {
    g_logger->w(kApiTag, "not initialized in %s", exportName);
  }
}

EngineUse::~EngineUse() {
  if (m_engine == nullptr) {
    return;
  }
  Gate& all = gate();
  MutexLock lock(all.lock);
  if (--all.holders == 0) {
    all.idle.notify_all();
  }
}

Engine* EngineUse::closeAndTake() {
  Gate& all = gate();
  UniqueMutexLock lock(all.lock);
  all.closing = true;
  // Waiting releases the lock, which lets the destructors count down.
  lock.wait(all.idle, [&all]() HALVEX_NO_THREAD_SAFETY_ANALYSIS { return all.holders == 0; });
  // Emptied before the gate reopens: later constructors find null.
  Engine* const engine = g_engine.exchange(nullptr);
  all.closing = false;  // from now on there is no engine to hold
  return engine;
}
