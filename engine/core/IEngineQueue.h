// The engine's serial queue "engineMainQ" as the engine's services see it:
// work posted by name. Any thread.
#pragma once

#include <functional>
#include <utility>

#include "shared/runtime/TaskExecutor.h"

class IEngineQueue {
 public:
  virtual ~IEngineQueue() = default;
  // False once the queue is gone (after the engine's cleanup), which drops
  // the task. A TaskFunction, not a std::function: a small closure (a timer's
  // tick, a frame's wake) then rides in the task itself, unallocated.
  virtual bool post(const char* name, TaskFunction task) = 0;
  // As post, from a thread of the engine's own whose only job is to hand the
  // queue work (a core timer's thread): when the queue is idle the task runs
  // right there, in its place in the queue's order, and the queue's thread
  // is not woken for it. Never from an application's thread.
  virtual bool postOrRunHere(const char* name, TaskFunction task) { return post(name, std::move(task)); }
  // The queue's counters; all zero once it is gone.
  virtual TaskExecutor::Statistics_t statistics() = 0;
};

// Posts to a queue held through its owner's pointer, which the owner nulls
// when it deletes the queue: from then on every task is dropped.
class EngineQueuePoster final : public IEngineQueue {
 public:
  explicit EngineQueuePoster(TaskExecutor* const& queue) : m_queue(queue) {}
  bool post(const char* name, TaskFunction task) override {
    return m_queue != nullptr && m_queue->submit(name, std::move(task));
  }
  bool postOrRunHere(const char* name, TaskFunction task) override {
    return m_queue != nullptr && m_queue->runHereOrSubmit(name, std::move(task));
  }
  TaskExecutor::Statistics_t statistics() override {
    return m_queue != nullptr ? m_queue->getStatistics() : TaskExecutor::Statistics_t{};
  }

 private:
  TaskExecutor* const& m_queue;
};
