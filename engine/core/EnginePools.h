// Free-list pools of pooled objects (RTP and blob packets) shared by the
// engine queue, the socket threads and the relay-link threads.
#pragma once

#include <mutex>
#include <new>
#include <vector>

#include "shared/memory/IPooledPacket.h"

// Only idle objects are held; objects in use are not tracked, so every one of
// them must be released before the pool is destroyed. The object released
// last is handed out first. Idle pointers live in a vector that keeps its
// capacity, so a warm pool allocates nothing on either path.
template <typename T>
class ThreadsafeObjectPool : public IObjectPool {
 public:
  ThreadsafeObjectPool() = default;
  ThreadsafeObjectPool(const ThreadsafeObjectPool&) = delete;
  ThreadsafeObjectPool& operator=(const ThreadsafeObjectPool&) = delete;
  ~ThreadsafeObjectPool() override { clear(); }

  // Deletes every idle object.
  void clear() override {
    std::vector<IPooledObject*> idle;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      idle.swap(m_idle);
    }
    for (IPooledObject* object : idle) {
      delete object;
    }
  }

  // A recycled or new object, readied by initForUse (outside the lock);
  // null when memory cannot be had.
  IPooledObject* allocatePooledObject() override {
    IPooledObject* object = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_idle.empty()) {
        object = m_idle.back();
        m_idle.pop_back();
      }
    }
    if (object == nullptr) {
      object = new (std::nothrow) T();
      if (object == nullptr) {
        return nullptr;
      }
      object->setPool(this);
    }
    object->initForUse();
    return object;
  }

  T* allocate() { return static_cast<T*>(allocatePooledObject()); }

  void releasePooledObject(IPooledObject* object) override {
    if (object == nullptr) {
      return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.push_back(object);
  }

  size_t idleCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<IPooledObject*> m_idle;
};
