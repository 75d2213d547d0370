// A task that holds its queue's dispatcher until the test opens it, so a test
// can line up queued work before any of it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TaskGate {
 public:
  // The task to submit: it reports that it runs, then waits to be opened.
  std::function<void()> task() {
    return [this] {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_entered = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_open; });
    };
  }

  bool waitUntilEntered(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [this] { return m_entered; });
  }

  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

  ~TaskGate() { open(); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_open = false;
};

// Polls a condition until it holds or the deadline passes; for states that
// have no event of their own (a queue length, a thread that blocked).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
