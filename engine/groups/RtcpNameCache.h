// The names that RTCP SDES CNAME items give the SSRCs a group hears: the
// alias a talker takes before its own talker header names it. Bounded, so
// that a flood of made-up SSRCs stays small.
//
// Threads: "engineMainQ" only (the group's receive task and housekeeping).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/rtp/RtcpReader.h"

class RtcpNameCache {
 public:
  // Threads: "engineMainQ" only, as the receive task.
  // SSRCs whose names the cache keeps at once; far more than talk on a
  // group.
  static constexpr size_t kMaxNames = 1024;
  static constexpr size_t kAliasChars = 16;

  struct _RtcpCnameCacheEntry_t {
    uint32_t ssrc = 0;
    uint64_t lastSeen = 0;
    char alias[kAliasChars + 1] = {};
  };

  // The name of the compound's last SDES packet (or, without one, of the
  // datagram's own SSRC and the name of an earlier datagram) seen at now;
  // the entry's alias when that changed it, else null. *ssrc is the SSRC it
  // names.
  const char* takeCompound(const RtcpReader::RtcpCompound_t& compound, uint32_t datagramSsrc, uint64_t now,
                           uint32_t* ssrc);
  // Null when the SSRC has no name.
  const char* aliasFor(uint32_t ssrc) const;
  // Drops the names not seen for timeoutMs, telling onExpired(ssrc) of each
  // first.
  template <typename OnExpired>
  void expire(uint64_t now, uint64_t timeoutMs, OnExpired onExpired) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      if (now - it->second.lastSeen >= timeoutMs) {
        onExpired(it->first);
        it = m_entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  void clear() { m_entries.clear(); }
  size_t size() const { return m_entries.size(); }

 private:
  std::map<uint32_t, _RtcpCnameCacheEntry_t> m_entries;
  std::string m_cname;  // the last CNAME item read, at most kAliasChars
};
