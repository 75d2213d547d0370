// The engine queue for a test of one of the engine's services: posted tasks
// wait, with their names, until the test runs them on its own thread; once
// closed (the engine's cleanup), every post is refused and the task dropped.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/IEngineQueue.h"

class EngineQueueDouble final : public IEngineQueue {
 public:
  bool post(const char* name, TaskFunction task) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
      return false;
    }
    m_tasks.emplace_back(name, std::move(task));
    return true;
  }

  // Runs every waiting task in order, and those they post; the names run.
  std::vector<std::string> runAll() {
    std::vector<std::string> names;
    for (;;) {
      std::pair<std::string, TaskFunction> next;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tasks.empty()) {
          return names;
        }
        next = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      names.push_back(next.first);
      next.second();
    }
  }

  // What statistics answers.
  void setStatistics(const TaskExecutor::Statistics_t& statistics) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statistics = statistics;
  }
  TaskExecutor::Statistics_t statistics() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statistics;
  }

  size_t waiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
  }

  void close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_tasks.clear();
  }

 private:
  std::mutex m_mutex;
  bool m_closed = false;
  TaskExecutor::Statistics_t m_statistics;
  std::deque<std::pair<std::string, TaskFunction>> m_tasks;
};
