// Free-list pools of pooled objects (RTP and blob packets) shared by the
// engine queue, the socket threads and the relay-link threads.
#pragma once

#include <new>

#include "shared/memory/IPooledPacket.h"
#include "shared/memory/ThreadCachedFreeList.h"

// Only idle objects are held; objects in use are not tracked, so every one of
// them must be released before the pool is destroyed. The object a thread
// released last is handed out first on that thread. Idle objects wait in a
// free list with a cache per thread, so that the threads which allocate and
// release at once do not meet at one lock; a warm pool allocates nothing on
// either path.
template <typename T>
class ThreadsafeObjectPool : public IObjectPool {
 public:
  ThreadsafeObjectPool() : m_idle(&destroyIdle) {}
  ThreadsafeObjectPool(const ThreadsafeObjectPool&) = delete;
  ThreadsafeObjectPool& operator=(const ThreadsafeObjectPool&) = delete;
  ~ThreadsafeObjectPool() override = default;

  // Deletes every idle object.
  void clear() override { m_idle.clear(); }

  // A recycled or new object, readied by initForUse; null when memory cannot
  // be had.
  IPooledObject* allocatePooledObject() override {
    IPooledObject* object = static_cast<IPooledObject*>(m_idle.take());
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
    if (object != nullptr) {
      m_idle.give(object);
    }
  }

  // Idle objects, those that threads keep at hand included.
  size_t idleCount() { return m_idle.idleCount(); }

 private:
  static void destroyIdle(void* object) { delete static_cast<IPooledObject*>(object); }

  ThreadCachedFreeList m_idle;
};
