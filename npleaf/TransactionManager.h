// Transaction ids for relay requests that expect an answer, each with a
// deadline, and the time-outs of those not answered in time.
//
// Threads: any (the link calls it from "leafQ"); every operation runs under
// the manager's lock, time-out callbacks included.
#pragma once

#include <cstdint>
#include <map>

#include "shared/runtime/Clock.h"
#include "shared/runtime/ThreadAnnotations.h"

class TransactionManager {
 public:
  // Called with the lock held: it must not call the manager (the link's only
  // posts a task).
  using Callback_t = void (*)(uint32_t transactionId, void* context);

  explicit TransactionManager(const IClock& clock = SystemClock::instance()) : m_clock(clock) {}
  virtual ~TransactionManager() = default;
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // The next id after the last one handed out, skipping 0 (which on the wire
  // means "no transaction") and ids still tracked; tracked until now +
  // timeoutMs.
  uint32_t beginTracking(Callback_t callback, void* context, uint32_t timeoutMs);
  // An id that is not tracked is ignored.
  void cancelTracking(uint32_t transactionId);
  void cancelAllTracking();
  // Calls back, in id order, for every id whose deadline has come, and
  // forgets them.
  void performHousekeeping();

  size_t trackedCount();
  // Where the counter stands, as if `lastId` had just been handed out (for a
  // test that reaches the wrap).
  void setLastId(uint32_t lastId);

 private:
  struct Tracked_t {
    Callback_t callback;
    void* context;
    int64_t deadlineMs;
  };

  const IClock& m_clock;
  Mutex m_lock;
  uint32_t m_lastId HALVEX_GUARDED_BY(m_lock) = 0;
  std::map<uint32_t, Tracked_t> m_tracked HALVEX_GUARDED_BY(m_lock);
};
