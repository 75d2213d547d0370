/*
 * Computes the relay failover deadline from the configured seconds (3 gives a deadline 3000 ms
 * after now) and consumes it once: the first poll at or past it clears it and answers true.
 */
#include "engine/groups/GroupPaths.h"

#include "engine/groups/IGroupPathsOwner.h"

void GroupPaths::reset() {
  m_directState = kNotConnected;
  m_relayState = kNotConnected;
  m_failoverDeadlineMs = 0;
}

uint64_t GroupPaths::failoverDelayMs() const {
  const int32_t secs = m_owner.getConfiguration().multicastFailoverSecs;
  return secs > 0 ? static_cast<uint64_t>(secs) * 1000u : 0;
}

void GroupPaths::scheduleFailover() { m_failoverDeadlineMs = m_owner.nowMs() + failoverDelayMs(); }

bool GroupPaths::takeDueFailover(uint64_t now) {
  if (m_failoverDeadlineMs == 0 || now < m_failoverDeadlineMs) {
    return false;
  }
  m_failoverDeadlineMs = 0;
  return true;
}
