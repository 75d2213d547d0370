// The SAP/SDP side of the discovery manager: the advert schedule of the
// engine's groups, the adverts sent by housekeeping, and adverts heard.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/SapAdvert.h"
#include "shared/log/Logger.h"

namespace {
constexpr const char* kTag = DiscoveryManager::kLogTag;
}  // namespace

// An id that is already scheduled returns before anything is changed, so a repeated call neither
// updates the addresses nor restarts the timers; unadvertiseGroup has to come first for new values
// to take hold. Null strings are stored as empty ones.
void DiscoveryManager::advertiseGroup(const char* id, int type, const char* rxAddress, int rxPort,
                                      const char* txAddress, int txPort) {
  const std::string groupId = id != nullptr ? id : "";
  g_logger->d(kTag, "{%p} advertiseGroup %s", static_cast<void*>(this), groupId.c_str());
  RecursiveMutexLock guard(m_state.lock);
  if (m_advertisedGroups.count(groupId) != 0) {
    return;
  }
  g_logger->d(kTag, "{%p} advertiseGroup adding %s", static_cast<void*>(this), groupId.c_str());
  auto tracker = std::make_unique<GroupAdvertisingTracker>();
  tracker->type = type;
  tracker->rxAddress = rxAddress != nullptr ? rxAddress : "";
  tracker->rxPort = rxPort;
  tracker->txAddress = txAddress != nullptr ? txAddress : "";
  tracker->txPort = txPort;
  const uint64_t now = nowMs();
  const ConfigurationObjects::DiscoverySsdp& ssdp = m_configuration.ssdp;
  // scheduleAdverts takes an interval of 0 as switched off, so only values of 1 or more are
  // stored. The test comes before the cast because a negative interval would become a huge
  // unsigned one.
  if (ssdp.enabled && ssdp.advertising.enabled && ssdp.advertising.intervalMs >= 1) {
    tracker->ssdpIntervalMs = static_cast<uint64_t>(ssdp.advertising.intervalMs);
    tracker->nextSsdpAdvertMs = now + randomizedAdvertisingInterval(tracker->ssdpIntervalMs);
  }
  const ConfigurationObjects::DiscoverySap& sap = m_configuration.sap;
  if (sap.enabled && sap.advertising.enabled && sap.advertising.intervalMs >= 1) {
    tracker->sapIntervalMs = static_cast<uint64_t>(sap.advertising.intervalMs);
    // The first advert waits a randomized interval as well, so adding a group does not make it due
    // at once.
    tracker->nextSapAdvertMs = now + randomizedAdvertisingInterval(tracker->sapIntervalMs);
  }
  m_advertisedGroups.emplace(groupId, std::move(tracker));
}

void DiscoveryManager::unadvertiseGroup(const char* id) {
  const std::string groupId = id != nullptr ? id : "";
  g_logger->d(kTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), groupId.c_str());
  RecursiveMutexLock guard(m_state.lock);
  if (m_advertisedGroups.erase(groupId) != 0) {
    g_logger->d(kTag, "{%p} unadvertiseGroup removed %s", static_cast<void*>(this), groupId.c_str());
  }
}

// Takes no lock itself, so the caller must hold m_state.lock while the trackers are walked and
// changed. Due SAP groups are only appended to sapLines as text, which leaves the sending to
// sendSapAdverts.
void DiscoveryManager::scheduleAdverts(uint64_t now, std::vector<std::string>* sapLines) {
  for (const auto& entry : m_advertisedGroups) {
    GroupAdvertisingTracker& tracker = *entry.second;
    if (tracker.sapIntervalMs != 0 && now >= tracker.nextSapAdvertMs) {
      // The next time counts from now, not from the missed due time. With a due time of 11900 and
      // a call at 12000, the group gets one line and is next due at 12000 plus a randomized
      // interval, so a late call never leads to a burst of catch-up adverts.
      tracker.nextSapAdvertMs = now + randomizedAdvertisingInterval(tracker.sapIntervalMs);
      sapLines->push_back(SapAdvert::formatGroupLine(entry.first, tracker.type, tracker.rxAddress, tracker.rxPort,
                                                     tracker.txAddress, tracker.txPort));
    }
    if (tracker.ssdpIntervalMs != 0 && now >= tracker.nextSsdpAdvertMs) {
      tracker.nextSsdpAdvertMs = now + randomizedAdvertisingInterval(tracker.ssdpIntervalMs);
      g_logger->d(kTag, "advertising group %s on ssdp", entry.first.c_str());
    }
  }
}

void DiscoveryManager::sendSapAdverts(const std::vector<std::string>& groupLines) {
  std::string nodeId;
  std::string tool;
  {
    // The lock is held just long enough to copy the two strings; building, allocating and
    // enqueueing then run without it.
    RecursiveMutexLock guard(m_state.lock);
    nodeId = m_advertisedNodeId;
    tool = m_advertisedTool;
  }
  std::vector<std::string> skipped;
  const std::vector<std::vector<uint8_t>> adverts =
      SapAdvert::buildAdverts(groupLines, nodeId, tool, m_configuration.sap.address.address, &skipped);
  for (const std::string& line : skipped) {
    g_logger->w(kTag, "group line too long for a sap/sdp advert [%s]", line.c_str());
  }
  for (const std::vector<uint8_t>& advert : adverts) {
    // A missing allocator and a failed allocation end the same way: the rest of the batch is given
    // up, and nothing here retries it.
    IPooledPacket* packet =
        m_allocator != nullptr ? m_allocator->allocatePooledPacket(IPooledPacket::pptBlob) : nullptr;
    if (packet == nullptr) {
      g_logger->e(kTag, "could not allocate a packet for sap/sdp advert");
      return;
    }
    packet->assignBuffer(advert.data(), advert.size());
    IDatagramSocketConnection* socket = m_sockets[sockSap].get();
    // Without a SAP socket nobody takes the packet over, so it has to be released here. After
    // enqueue it is left to the socket and must not be touched again.
    if (socket == nullptr) {
      packet->release();
      continue;
    }
    // The text copy is made only when it will be logged. It starts after the SAP header, which is
    // not part of the readable SDP text.
    if (g_logger->proceedAtLevel(ILogger::debug)) {
      const std::string text(reinterpret_cast<const char*>(advert.data()) + SapAdvert::kHeaderSize,
                             advert.size() - SapAdvert::kHeaderSize);
      g_logger->d(kTag, "sending sap/sdp advert \n%s", text.c_str());
    }
    socket->enqueue(packet);
  }
}

void DiscoveryManager::processSapAdvert(const uint8_t* data, size_t length) {
  const SapAdvert::Parsed_t parsed = SapAdvert::parse(data, length);
  // Warnings are logged whatever the outcome, so they also appear for an advert that is refused
  // below.
  for (const std::string& warning : parsed.warnings) {
    g_logger->w(kTag, "{%p} %s", static_cast<void*>(this), warning.c_str());
  }
  if (parsed.outcome == SapAdvert::Parsed_t::kRefused) {
    if (parsed.refusalIsError) {
      g_logger->e(kTag, "%s", parsed.refusal.c_str());
    } else {
      g_logger->w(kTag, "{%p} %s", static_cast<void*>(this), parsed.refusal.c_str());
    }
    return;
  }
  if (parsed.outcome != SapAdvert::Parsed_t::kAccepted || parsed.groups.empty()) {
    return;
  }
  const uint64_t now = nowMs();
  // Parsing is done before the lock is taken, and one lock spans all groups of the advert, which
  // also share a single time.
  RecursiveMutexLock guard(m_state.lock);
  for (const ConfigurationObjects::HalvexDiscoveredGroup& group : parsed.groups) {
    trackDiscoveredGroup(group, now);
  }
}

// Adds or refreshes one heard group, then may delay our own advert for it. The caller must hold
// m_state.lock, and the listener is called while it is held.
void DiscoveryManager::trackDiscoveredGroup(const ConfigurationObjects::HalvexDiscoveredGroup& group, uint64_t now) {
  auto it = m_discoveredGroups.find(group.id);
  const bool isNew = it == m_discoveredGroups.end();
  if (isNew) {
    // Room is made before the insert, so a new group cannot push the map past its bound. The
    // iterator is still end() at this point and is set again by emplace, so the removal cannot
    // leave it stale.
    if (m_discoveredGroups.size() >= kMaxDiscoveredGroups) {
      warnBoundOnce(&m_groupBoundWarned, "discovered group", kMaxDiscoveredGroups);
      dropOldestDiscoveredGroup();
    }
    it = m_discoveredGroups.emplace(group.id, std::make_unique<GroupAssetTracker>()).first;
  }
  GroupAssetTracker& tracker = *it->second;
  tracker.group = group;
  tracker.json = group.serialize();
  // A negative timeout counts as 0 and gives an expiry of now; cast directly, it would become a
  // huge unsigned number. A timeout of 30000 heard at 10000 expires at 40000.
  tracker.expiryMs = now + static_cast<uint64_t>(std::max<int32_t>(m_configuration.sap.ageTimeoutMs, 0));
  tracker.lastHeardMs = now;
  if (isNew) {
    g_logger->d(kTag, "{%p} discovered group [%s]", static_cast<void*>(this), tracker.json.c_str());
    if (m_listener != nullptr) {
      m_listener->onGroupDiscovered(group.id.c_str(), tracker.json.c_str());
    }
  } else {
    g_logger->d(kTag, "{%p} rediscovered group [%s]", static_cast<void*>(this), tracker.json.c_str());
    if (m_listener != nullptr) {
      m_listener->onGroupRediscovered(group.id.c_str(), tracker.json.c_str());
    }
  }
  if (m_configuration.sap.advertising.alwaysAdvertise) {
    return;
  }
  // Heard ids are upper-cased; ours are kept as the engine gave them.
  auto advertised = m_advertisedGroups.find(group.id);
  if (advertised == m_advertisedGroups.end()) {
    // The sizes are compared first because strncasecmp looks at no more than the heard id's
    // length: heard "AB" would otherwise match our "abc". With equal sizes, heard "AB12" finds our
    // "ab12".
    advertised = std::find_if(m_advertisedGroups.begin(), m_advertisedGroups.end(), [&group](const auto& entry) {
      return entry.first.size() == group.id.size() &&
             strncasecmp(entry.first.c_str(), group.id.c_str(), group.id.size()) == 0;
    });
  }
  if (advertised != m_advertisedGroups.end() && advertised->second->sapIntervalMs != 0) {
    g_logger->d(kTag, "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
                static_cast<void*>(this), group.id.c_str());
    // Another sender has just announced this group, so our turn is put off. If our advert was due
    // at 10500 and the group is heard at 10000, the due time becomes 10000 plus a fresh randomized
    // interval.
    advertised->second->nextSapAdvertMs = now + randomizedAdvertisingInterval(advertised->second->sapIntervalMs);
  }
}
