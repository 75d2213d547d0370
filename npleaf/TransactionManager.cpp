/*
 * Keeps request ids with their deadlines in one map guarded by m_lock. An id from beginTracking
 * stays there until it is cancelled or performHousekeeping finds its deadline reached and calls
 * back.
 */
#include "npleaf/TransactionManager.h"

uint32_t TransactionManager::beginTracking(Callback_t callback, void* context, uint32_t timeoutMs) {
  MutexLock lock(m_lock);
  // After 4294967295 the sum wraps to 0, which the loop skips because 0 means no answer is
  // expected.
  uint32_t id = m_lastId + 1;
  // Ends: fewer ids are tracked than there are ids.
  while (id == 0 || m_tracked.count(id) != 0) {
    ++id;
  }
  m_lastId = id;
  m_tracked[id] = Tracked_t{callback, context, m_clock.nowMs() + static_cast<int64_t>(timeoutMs)};
  return id;
}

void TransactionManager::cancelTracking(uint32_t transactionId) {
  MutexLock lock(m_lock);
  m_tracked.erase(transactionId);
}

void TransactionManager::cancelAllTracking() {
  MutexLock lock(m_lock);
  m_tracked.clear();
}

void TransactionManager::performHousekeeping() {
  MutexLock lock(m_lock);
  if (m_tracked.empty()) {
    return;
  }
  const int64_t now = m_clock.nowMs();
  for (auto it = m_tracked.begin(); it != m_tracked.end();) {
    if (it->second.deadlineMs <= now) {
      // The callback runs with m_lock held and its id still tracked.
      if (it->second.callback != nullptr) {
        it->second.callback(it->first, it->second.context);
      }
      it = m_tracked.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TransactionManager::trackedCount() {
  MutexLock lock(m_lock);
  return m_tracked.size();
}

void TransactionManager::setLastId(uint32_t lastId) {
  MutexLock lock(m_lock);
  m_lastId = lastId;
}
