#include "shared/memory/ThreadCachedFreeList.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

namespace {
std::atomic<uint64_t> g_nextListId{1};

// A cache's lock. Its thread takes it for every take and give and nobody else
// wants it but clear, idleCount and the list's end, so one exchange takes it
// and a plain store gives it back; a waiter (seldom) spins, then yields.
class HALVEX_CAPABILITY("mutex") CacheLock {
 public:
  void lock() HALVEX_ACQUIRE() {
    for (int spins = 0; m_held.exchange(true, std::memory_order_acquire); ++spins) {
      while (m_held.load(std::memory_order_relaxed)) {
        if (++spins % 64 == 0) {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() HALVEX_RELEASE() { m_held.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_held{false};
};

class HALVEX_SCOPED_CAPABILITY CacheLockGuard {
 public:
  explicit CacheLockGuard(CacheLock& lock) HALVEX_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
  ~CacheLockGuard() HALVEX_RELEASE() { m_lock.unlock(); }
  CacheLockGuard(const CacheLockGuard&) = delete;
  CacheLockGuard& operator=(const CacheLockGuard&) = delete;

 private:
  CacheLock& m_lock;
};
}  // namespace

Mutex ThreadCachedFreeList::s_registryLock;

// One thread's cache of one list, on a line of its own so that threads do not
// share lines. Its thread reaches it through the thread's table; the list
// through m_caches.
struct alignas(64) ThreadCachedFreeList::Cache {
  CacheLock lock;
  ThreadCachedFreeList* owner HALVEX_GUARDED_BY(ThreadCachedFreeList::s_registryLock) = nullptr;  // null: list gone
  size_t count HALVEX_GUARDED_BY(lock) = 0;
  void* items[kCacheItems] HALVEX_GUARDED_BY(lock);  // the last given back at the end
};

// The calling thread's caches by list id. Plain data, so reading it needs no
// initialisation check and stays valid while the thread's other thread-local
// objects are destroyed; the caches go back to their lists from the hook
// below when the thread ends.
struct ThreadCacheTable {
  struct Entry_t {
    uint64_t listId;
    ThreadCachedFreeList::Cache* cache;
  };
  Entry_t* entries;
  size_t count;
  size_t capacity;
  bool ended;  // the caches are gone: the lists' shared parts serve this thread

  static void endThread();
  // Drops the caches of lists that are gone; then room for one more entry.
  static bool makeRoom(ThreadCacheTable& table) HALVEX_REQUIRES(ThreadCachedFreeList::s_registryLock);
};

namespace {
thread_local ThreadCacheTable t_table = {nullptr, 0, 0, false};

// Its destructor, registered by the thread's first cache, ends the thread's
// caches.
struct ThreadEndHook {
  bool armed = false;
  ~ThreadEndHook() { ThreadCacheTable::endThread(); }
};
thread_local ThreadEndHook t_endHook;
}  // namespace

void ThreadCacheTable::endThread() {
  ThreadCacheTable& table = t_table;
  table.ended = true;
  {
    MutexLock registry(ThreadCachedFreeList::s_registryLock);
    for (size_t i = 0; i < table.count; ++i) {
      ThreadCachedFreeList::Cache* const cache = table.entries[i].cache;
      if (cache->owner != nullptr) {
        cache->owner->retireLocked(*cache);
      }
      delete cache;
    }
  }
  delete[] table.entries;
  table.entries = nullptr;
  table.count = 0;
  table.capacity = 0;
}

bool ThreadCacheTable::makeRoom(ThreadCacheTable& table) {
  size_t kept = 0;
  for (size_t i = 0; i < table.count; ++i) {
    if (table.entries[i].cache->owner == nullptr) {
      delete table.entries[i].cache;
    } else {
      table.entries[kept++] = table.entries[i];
    }
  }
  table.count = kept;
  if (table.count < table.capacity) {
    return true;
  }
  const size_t capacity = std::max<size_t>(4, table.capacity * 2);
  Entry_t* const grown = new (std::nothrow) Entry_t[capacity];
  if (grown == nullptr) {
    return false;
  }
  std::copy(table.entries, table.entries + table.count, grown);
  delete[] table.entries;
  table.entries = grown;
  table.capacity = capacity;
  return true;
}

ThreadCachedFreeList::ThreadCachedFreeList(Destroy_t destroy)
    : m_destroy(destroy), m_id(g_nextListId.fetch_add(1, std::memory_order_relaxed)) {}

ThreadCachedFreeList::~ThreadCachedFreeList() {
  std::vector<void*> idle;
  collectIdle(idle, true);
  destroyAll(idle);
}

ThreadCachedFreeList::Cache* ThreadCachedFreeList::localCache() {
  ThreadCacheTable& table = t_table;
  for (size_t i = 0; i < table.count; ++i) {
    if (table.entries[i].listId == m_id) {
      return table.entries[i].cache;
    }
  }
  return table.ended ? nullptr : registerCache();
}

ThreadCachedFreeList::Cache* ThreadCachedFreeList::registerCache() {
  ThreadCacheTable& table = t_table;
  MutexLock registry(s_registryLock);
  if (!ThreadCacheTable::makeRoom(table)) {
    return nullptr;
  }
  Cache* const cache = new (std::nothrow) Cache;
  if (cache == nullptr) {
    return nullptr;
  }
  try {
    m_caches.push_back(cache);
  } catch (const std::bad_alloc&) {
    delete cache;
    return nullptr;
  }
  cache->owner = this;
  table.entries[table.count++] = {m_id, cache};
  t_endHook.armed = true;
  return cache;
}

void* ThreadCachedFreeList::take() {
  void* item = nullptr;
  take(&item, 1);
  return item;
}

size_t ThreadCachedFreeList::take(void** out, size_t count) {
  Cache* const cache = localCache();
  size_t taken = 0;
  if (cache == nullptr) {
    MutexLock shared(m_sharedLock);
    for (; taken < count && !m_shared.empty(); ++taken) {
      out[taken] = m_shared.back();
      m_shared.pop_back();
    }
    return taken;
  }
  CacheLockGuard lock(cache->lock);
  while (taken < count) {
    if (cache->count == 0) {
      refillLocked(*cache);
      if (cache->count == 0) {
        break;
      }
    }
    out[taken++] = cache->items[--cache->count];
  }
  return taken;
}

void ThreadCachedFreeList::give(void* item) {
  Cache* const cache = localCache();
  if (cache == nullptr) {
    MutexLock shared(m_sharedLock);
    try {
      m_shared.push_back(item);
    } catch (const std::bad_alloc&) {
      m_destroy(item);  // an idle item: the pool makes another when it needs one
    }
    return;
  }
  CacheLockGuard lock(cache->lock);
  if (cache->count == kCacheItems) {
    spillLocked(*cache);
  }
  cache->items[cache->count++] = item;
}

void ThreadCachedFreeList::refillLocked(Cache& cache) {
  MutexLock shared(m_sharedLock);
  const size_t moved = std::min(kBatchItems, m_shared.size());
  // In order, so that the item given back last ends on top.
  std::copy(m_shared.end() - static_cast<std::ptrdiff_t>(moved), m_shared.end(), cache.items);
  m_shared.resize(m_shared.size() - moved);
  cache.count = moved;
}

void ThreadCachedFreeList::spillLocked(Cache& cache) {
  // The oldest half goes; the items given back last stay at hand.
  {
    MutexLock shared(m_sharedLock);
    try {
      m_shared.insert(m_shared.end(), cache.items, cache.items + kBatchItems);
    } catch (const std::bad_alloc&) {
      std::for_each(cache.items, cache.items + kBatchItems, m_destroy);
    }
  }
  std::memmove(cache.items, cache.items + kBatchItems, (cache.count - kBatchItems) * sizeof(void*));
  cache.count -= kBatchItems;
}

void ThreadCachedFreeList::retireLocked(Cache& cache) {
  CacheLockGuard lock(cache.lock);
  {
    MutexLock shared(m_sharedLock);
    try {
      m_shared.insert(m_shared.end(), cache.items, cache.items + cache.count);
    } catch (const std::bad_alloc&) {
      std::for_each(cache.items, cache.items + cache.count, m_destroy);
    }
  }
  cache.count = 0;
  cache.owner = nullptr;
  m_caches.erase(std::find(m_caches.begin(), m_caches.end(), &cache));
}

size_t ThreadCachedFreeList::idleCount() {
  size_t idle = 0;
  MutexLock registry(s_registryLock);
  for (Cache* const cache : m_caches) {
    CacheLockGuard lock(cache->lock);
    idle += cache->count;
  }
  MutexLock shared(m_sharedLock);
  return idle + m_shared.size();
}

void ThreadCachedFreeList::clear() {
  std::vector<void*> idle;
  collectIdle(idle, false);
  destroyAll(idle);
}

void ThreadCachedFreeList::collectIdle(std::vector<void*>& idle, bool detach) {
  MutexLock registry(s_registryLock);
  for (Cache* const cache : m_caches) {
    CacheLockGuard lock(cache->lock);
    idle.insert(idle.end(), cache->items, cache->items + cache->count);
    cache->count = 0;
    if (detach) {
      cache->owner = nullptr;  // its thread deletes it
    }
  }
  if (detach) {
    m_caches.clear();
  }
  MutexLock shared(m_sharedLock);
  idle.insert(idle.end(), m_shared.begin(), m_shared.end());
  std::vector<void*>().swap(m_shared);
}

void ThreadCachedFreeList::destroyAll(const std::vector<void*>& idle) const {
  // Outside every lock: an item's destructor may give back items of its own.
  for (void* const item : idle) {
    m_destroy(item);
  }
}
