#pragma once

// At most one line per interval for a line that outside traffic can repeat
// at will (a flood of bad datagrams, a talker switching codecs at every
// packet). The first line is always due. Not thread-safe: one owner's queue
// or thread asks it.

#include <cstdint>

class LogInterval {
 public:
  explicit constexpr LogInterval(uint64_t intervalMs) : m_intervalMs(intervalMs) {}

  // True when a line may be written at nowMs; the line is then taken as written.
  bool isDue(uint64_t nowMs) {
    if (m_written && nowMs - m_lastMs < m_intervalMs) {
      return false;
    }
    m_written = true;
    m_lastMs = nowMs;
    return true;
  }

 private:
  const uint64_t m_intervalMs;
  uint64_t m_lastMs = 0;
  bool m_written = false;
};
