#include "engine/groups/RtcpNameCache.h"

#include <algorithm>
#include <cstring>

// A name that is a prefix of the cached alias changes nothing.
const char* RtcpNameCache::takeCompound(const RtcpReader::RtcpCompound_t& compound, uint32_t datagramSsrc, uint64_t now,
                                        uint32_t* ssrc) {
  *ssrc = compound.hasSdes ? compound.ssrc : datagramSsrc;
  if (compound.hasCname) {
    m_cname.assign(compound.cname, std::min<size_t>(compound.cnameLength, kAliasChars));
  }
  const size_t n = m_cname.size();
  auto entry = m_entries.find(*ssrc);
  if (entry == m_entries.end()) {
    // Nothing to remember of a talker without a name, and no room for more.
    if (n == 0 || m_entries.size() >= kMaxNames) {
      return nullptr;
    }
    entry = m_entries.emplace(*ssrc, _RtcpCnameCacheEntry_t{}).first;
    entry->second.ssrc = *ssrc;
  }
  _RtcpCnameCacheEntry_t& cached = entry->second;
  cached.lastSeen = now;
  if (std::strlen(cached.alias) >= n && std::memcmp(cached.alias, m_cname.data(), n) == 0) {
    return nullptr;
  }
  std::memset(cached.alias, 0, sizeof(cached.alias));
  std::memcpy(cached.alias, m_cname.data(), n);
  return cached.alias;
}

const char* RtcpNameCache::aliasFor(uint32_t ssrc) const {
  const auto found = m_entries.find(ssrc);
  return found != m_entries.end() ? found->second.alias : nullptr;
}
