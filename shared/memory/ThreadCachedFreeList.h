// The idle items of a pool (held as untyped pointers), kept so that pools
// scale across threads: each thread keeps up to kCacheItems idle items of its
// own in front of a shared list, so a thread that takes and gives back items
// touches only its own cache, under a lock that no other thread takes but
// clear, idleCount and the list's end. The shared list's mutex is taken once
// per kBatchItems items, when a cache runs empty (refill) or full (spill).
// Items come back last in, first out on each thread. A thread's cache goes
// back to the shared list when the thread ends; the list's destructor
// destroys every idle item, those in the caches of live threads too.
//
// Any thread takes, gives, counts and clears; the list must outlive every
// call on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/runtime/ThreadAnnotations.h"

class ThreadCachedFreeList {
 public:
  static constexpr size_t kCacheItems = 32;
  static constexpr size_t kBatchItems = kCacheItems / 2;

  // Destroys one idle item: called by clear and the destructor.
  using Destroy_t = void (*)(void* item);

  explicit ThreadCachedFreeList(Destroy_t destroy);
  ThreadCachedFreeList(const ThreadCachedFreeList&) = delete;
  ThreadCachedFreeList& operator=(const ThreadCachedFreeList&) = delete;
  ~ThreadCachedFreeList();

  // The item this thread gave back last, else one of those given back last
  // by others; null when none is idle.
  void* take();
  // Up to count items into out, as take would give them one by one; returns
  // how many.
  size_t take(void** out, size_t count);
  void give(void* item);

  // Idle items in the shared list and in every thread's cache.
  size_t idleCount();
  // Destroys every idle item.
  void clear();

 private:
  struct Cache;
  friend struct ThreadCacheTable;

  // Guards every list's caches and their owners: taken to make a cache, when
  // a thread ends, and by clear, idleCount and the destructor; never on the
  // way of take and give. Order: the registry lock, a cache's lock, a list's
  // shared lock.
  static Mutex s_registryLock;

  // The calling thread's cache of this list, made on first use; null when
  // none can be had (out of memory, or the thread is ending), and the
  // caller then uses the shared list directly.
  Cache* localCache();
  Cache* registerCache();
  // The caller holds cache.lock (which the analysis cannot name here).
  void refillLocked(Cache& cache) HALVEX_NO_THREAD_SAFETY_ANALYSIS;
  void spillLocked(Cache& cache) HALVEX_NO_THREAD_SAFETY_ANALYSIS;
  // A cache whose thread ends: its items go to the shared list.
  void retireLocked(Cache& cache) HALVEX_REQUIRES(s_registryLock) HALVEX_NO_THREAD_SAFETY_ANALYSIS;
  // Moves every idle item out, for destruction outside the locks.
  void collectIdle(std::vector<void*>& idle, bool detach);
  void destroyAll(const std::vector<void*>& idle) const;

  const Destroy_t m_destroy;
  const uint64_t m_id;  // never reused, unlike the list's address
  Mutex m_sharedLock;
  std::vector<void*> m_shared HALVEX_GUARDED_BY(m_sharedLock);  // the last given back at the end
  std::vector<Cache*> m_caches HALVEX_GUARDED_BY(s_registryLock);
};
