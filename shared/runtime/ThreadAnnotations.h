// Clang's thread-safety analysis (-Wthread-safety): each shared field names
// the lock that guards it and each function the locks it needs, and the
// compiler checks every access. The macros expand to nothing elsewhere.
// std::mutex carries no capability attributes in libstdc++, so guarded code
// uses Mutex and its scoped locks below.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define HALVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVEX_THREAD_ANNOTATION(x)
#endif

#define HALVEX_CAPABILITY(x) HALVEX_THREAD_ANNOTATION(capability(x))
#define HALVEX_SCOPED_CAPABILITY HALVEX_THREAD_ANNOTATION(scoped_lockable)
#define HALVEX_GUARDED_BY(x) HALVEX_THREAD_ANNOTATION(guarded_by(x))
#define HALVEX_PT_GUARDED_BY(x) HALVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define HALVEX_REQUIRES(...) HALVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define HALVEX_EXCLUDES(...) HALVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define HALVEX_ACQUIRE(...) HALVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HALVEX_RELEASE(...) HALVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define HALVEX_TRY_ACQUIRE(...) HALVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define HALVEX_RETURN_CAPABILITY(x) HALVEX_THREAD_ANNOTATION(lock_returned(x))
#define HALVEX_NO_THREAD_SAFETY_ANALYSIS HALVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis can reason about.
class HALVEX_CAPABILITY("mutex") Mutex {
 public:
  void lock() HALVEX_ACQUIRE() { m_mutex.lock(); }
  void unlock() HALVEX_RELEASE() { m_mutex.unlock(); }
  bool try_lock() HALVEX_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  // For condition variables, which wait on the std::mutex itself.
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// lock_guard over a Mutex.
class HALVEX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) HALVEX_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~MutexLock() HALVEX_RELEASE() { m_mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_mutex;
};

// unique_lock over a Mutex, for waiting on a std::condition_variable: the
// wait releases and retakes the lock, which the analysis sees as held
// throughout.
class HALVEX_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) HALVEX_ACQUIRE(mutex) : m_lock(mutex.native()) {}
  ~UniqueMutexLock() HALVEX_RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate predicate) {
    cv.wait(m_lock, predicate);
  }
  void wait(std::condition_variable& cv) { cv.wait(m_lock); }
  template <typename TimePoint, typename Predicate>
  bool waitUntil(std::condition_variable& cv, const TimePoint& deadline, Predicate predicate) {
    return cv.wait_until(m_lock, deadline, predicate);
  }
  template <typename Duration, typename Predicate>
  bool waitFor(std::condition_variable& cv, const Duration& timeout, Predicate predicate) {
    return cv.wait_for(m_lock, timeout, predicate);
  }
  // Lets the caller drop the lock early (destroying captured state outside it).
  void unlock() HALVEX_RELEASE() { m_lock.unlock(); }
  void lock() HALVEX_ACQUIRE() { m_lock.lock(); }

 private:
  std::unique_lock<std::mutex> m_lock;
};

// A std::recursive_mutex the analysis can reason about, for objects whose
// notifications may call back into them with the lock held. The analysis
// counts it as held once: inner steps require it (HALVEX_REQUIRES) instead
// of taking it again, and only calls it cannot follow (a virtual
// notification) take it a second time. condition_variable_any waits on it.
class HALVEX_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() HALVEX_ACQUIRE() { m_mutex.lock(); }
  void unlock() HALVEX_RELEASE() { m_mutex.unlock(); }
  bool try_lock() HALVEX_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  std::recursive_mutex m_mutex;
};

// lock_guard over a RecursiveMutex.
class HALVEX_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) HALVEX_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~RecursiveMutexLock() HALVEX_RELEASE() { m_mutex.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& m_mutex;
};
