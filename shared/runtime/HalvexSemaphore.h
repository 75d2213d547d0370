// Auto-reset event: at most one pending signal; signals given before anyone
// waits collapse into one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class HalvexSemaphore {
 public:
  HalvexSemaphore() = default;
  HalvexSemaphore(const HalvexSemaphore&) = delete;
  HalvexSemaphore& operator=(const HalvexSemaphore&) = delete;
  virtual ~HalvexSemaphore() = default;

  void notify() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
    m_condition.notify_one();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
  }

  // Ends on a signal or after ms of the monotonic clock, clearing the signal
  // either way; true when it ended on a signal.
  bool waitFor(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool signalled =
        m_condition.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return m_signalled; });
    m_signalled = false;
    return signalled;
  }

  // Forgets a pending signal, so that a wait after it sees only later ones.
  void reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_signalled = false;
};
