// Auto-reset event: at most one pending signal; signals given before anyone
// waits collapse into one. Any thread notifies; one thread at a time waits.
#pragma once

#include <chrono>
#include <condition_variable>

#include "shared/runtime/ThreadAnnotations.h"

class HalvexSemaphore {
 public:
  HalvexSemaphore() = default;
  HalvexSemaphore(const HalvexSemaphore&) = delete;
  HalvexSemaphore& operator=(const HalvexSemaphore&) = delete;
  virtual ~HalvexSemaphore() = default;

  void notify() {
    MutexLock lock(m_mutex);
    m_signalled = true;
    m_condition.notify_one();
  }

  void wait() {
    UniqueMutexLock lock(m_mutex);
    lock.wait(m_condition, [this]() HALVEX_REQUIRES(m_mutex) { return m_signalled; });
    m_signalled = false;
  }

  // Ends on a signal or after ms of the monotonic clock, clearing the signal
  // either way; true when it ended on a signal.
  bool waitFor(int ms) {
    UniqueMutexLock lock(m_mutex);
    const bool signalled = lock.waitFor(m_condition, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                        [this]() HALVEX_REQUIRES(m_mutex) { return m_signalled; });
    m_signalled = false;
    return signalled;
  }

  // Forgets a pending signal, so that a wait after it sees only later ones.
  void reset() {
    MutexLock lock(m_mutex);
    m_signalled = false;
  }

 private:
  Mutex m_mutex;
  std::condition_variable m_condition;
  bool m_signalled HALVEX_GUARDED_BY(m_mutex) = false;
};
