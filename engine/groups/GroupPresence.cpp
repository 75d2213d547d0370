/*
 * Keeps a presence group's picture of who is there, in both directions. Outbound, housekeep finds
 * the announcement due and sendAnnouncement fixes the next time, builds the datagram within the
 * size bound, sends it and reports this node to the application. Inbound, processReceived turns
 * descriptors into trackers, whose expiry housekeep enforces. The two directions meet in
 * m_nodeTrackers, whose size stretches the announcement interval, and in the request flag that
 * makes a listener hasten its own announcement. After resetAnnouncementState the next announcement
 * carries that request again.
 */
#include "engine/groups/GroupPresence.h"

#include <strings.h>

#include <algorithm>
#include <limits>

#include "engine/groups/GroupDataOut.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/IGroupPresenceOwner.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/GroupDatagrams.h"
#include "shared/crypto/Random.h"
#include "shared/log/Logger.h"

namespace {

constexpr const char* kLogTag = "Group";
constexpr uint64_t kNeverExpires = std::numeric_limits<uint64_t>::max();
// Every this many trackers add a second to the announcement interval.
constexpr uint64_t kTrackersPerExtraSecond = 50;
// Width of the random delay, 0 to 4999 ms, that keeps listeners asked by the same announcement
// from all answering at once.
constexpr uint64_t kHastenSpreadMs = 5000;

}  // namespace

// --- announcements -----------------------------------------------------------------

void GroupPresence::sendAnnouncement() {
  // Returning here leaves the schedule untouched, so an overdue announcement stays due and goes
  // out at the first housekeeping after the path connects.
  if (!m_owner.isConnected() || m_owner.getConfiguration().presence.listenOnly) {
    return;
  }
  const uint64_t now = m_owner.nowMs();
  const uint64_t interval =
      static_cast<uint64_t>(std::max<int32_t>(m_owner.getConfiguration().presence.intervalSecs, 0)) * 1000u;
  // With an interval of 30 s and 120 trackers this is 30000 + 2 * 1000 + 0..999 ms from now: the
  // integer division adds whole seconds per 50 trackers, and the random part keeps nodes from
  // falling into step.
  m_nextAnnouncementMs =
      now + interval + (m_nodeTrackers.size() / kTrackersPerExtraSecond) * 1000u + (Crypto::random16() % 1000u);
  m_lastAnnouncementMs = now;

  const IClock& clock = m_owner.getEngine()->getClock();
  // Wall clock seconds, while the schedule runs on nowMs. A listener uses just the difference
  // between nextUpdate and ts, so the clocks of two nodes need not agree.
  m_ownDescriptor.ts = static_cast<uint32_t>(clock.wallclockMs() / 1000);
  if (m_owner.isLeaving()) {
    m_ownDescriptor.nextUpdate = 0;  // listeners take it as a departure
  } else {
    // About 1.575 intervals ahead: listeners keep the node through one lost
    // announcement.
    const uint64_t d = m_nextAnnouncementMs - now + 1000u;
    // For a next announcement 32000 ms away, d is 33000 and x is 49500; x + x / 20 gives 51975, so
    // nextUpdate lies 51 s after ts.
    const uint64_t x = d + d / 2;
    m_ownDescriptor.nextUpdate = static_cast<uint32_t>(m_ownDescriptor.ts + (x + x / 20) / 1000u);
  }
  // True on the first announcement since the last reset: it asks the listeners to announce
  // themselves, so that a node that just joined need not wait out their intervals.
  m_ownDescriptor.announceOnReceive = !m_announcedOnce;
  m_announcedOnce = true;

  BlobPacket* const packet = m_owner.getEngine()->allocateBlobPacket();
  if (packet == nullptr) {
    g_logger->f(kLogTag, "cannot allocate outbound presence packet");
    return;
  }
  if (!buildWithinBound(packet)) {
    packet->release();
    return;
  }
  m_owner.sendDatagram(packet, false, false);
  notifyAppOfPresenceChange();
}

// A node in many groups outgrows what a listener reads: the group entries
// that do not fit are left out of the datagram (the node's own entry keeps
// them all), so listeners still track the node instead of refusing every
// announcement.
bool GroupPresence::buildWithinBound(BlobPacket* packet) {
  // The whole descriptor is tried first; one that fits ends any oversize stretch, so that a later
  // one is logged anew.
  Build_t built = buildPacket(packet, m_ownDescriptor);
  if (built != bTooLarge) {
    m_oversize = oNone;
    return built == bFits;
  }
  ConfigurationObjects::PresenceDescriptor trimmed = m_ownDescriptor;
  const size_t entries = trimmed.groupAliases.size();
  // Entries go from the back of a copy, one per attempt, and the packet is rebuilt each time
  // because its size is known only after encoding and encryption. The entries added first are
  // therefore the last to be dropped.
  while (built == bTooLarge && !trimmed.groupAliases.empty()) {
    trimmed.groupAliases.pop_back();
    built = buildPacket(packet, trimmed);
  }
  if (built == bFailed) {
    return false;
  }
  // Still too large here means that the list is empty and the node's own fields alone exceed the
  // bound. The line is logged only when the outcome differs from the previous one, not at every
  // announcement.
  const Oversize_t oversize = built == bFits ? oTrimmed : oNotSent;
  if (oversize != m_oversize) {
    m_oversize = oversize;
    if (oversize == oTrimmed) {
      g_logger->e(kLogTag, "{%p} presence announcement over the limit of %zu bytes - sending %zu of %zu group entries",
                  m_owner.logIdentity(), GroupDataOut::kMaxDatagramSize, trimmed.groupAliases.size(), entries);
    } else {
      g_logger->e(kLogTag, "{%p} presence announcement over the limit of %zu bytes even without group entries - not sent",
                  m_owner.logIdentity(), GroupDataOut::kMaxDatagramSize);
    }
  }
  return built == bFits;
}

// Listeners read kMaxDatagramSize bytes and cut the rest, which would not
// parse.
GroupPresence::Build_t GroupPresence::buildPacket(BlobPacket* packet,
                                                  const ConfigurationObjects::PresenceDescriptor& descriptor) {
  if (!GroupDatagrams::buildPresenceDatagram(packet, descriptor)) {
    g_logger->e(kLogTag, "presence data load failure");
    return bFailed;
  }
  if (m_owner.getEncryptor() != nullptr && !packet->encrypt(m_owner.getEncryptor(), &m_scratch)) {
    g_logger->e(kLogTag, "encryption failure");
    return bFailed;
  }
  // Measured after encryption, since that is the size that travels.
  return packet->getSize() <= GroupDataOut::kMaxDatagramSize ? bFits : bTooLarge;
}

// The limit is minIntervalSecs taken as milliseconds, as peers have always
// read it.
void GroupPresence::hastenAnnouncement() {
  const uint64_t now = m_owner.nowMs();
  const int64_t minimum = m_owner.getConfiguration().presence.minIntervalSecs;
  if (static_cast<int64_t>(now - m_lastAnnouncementMs) <= minimum) {
    return;
  }
  hastenFrom(now);
}

void GroupPresence::hastenFrom(uint64_t now) {
  const int64_t minimum = m_owner.getConfiguration().presence.minIntervalSecs;
  // The signed difference is negative when the announcement is already overdue; with a minimum of
  // 0 or more that returns too, leaving it to housekeep.
  if (static_cast<int64_t>(m_nextAnnouncementMs - now) <= minimum) {
    return;
  }
  // With 120 trackers the candidate lies 2000 to 6999 ms ahead: a larger group spreads its answers
  // later. It is used only if it beats the time already set, so hastening cannot postpone an
  // announcement.
  const uint64_t candidate =
      now + (Crypto::random64() % kHastenSpreadMs) + (m_nodeTrackers.size() / kTrackersPerExtraSecond) * 1000u;
  if (candidate >= m_nextAnnouncementMs) {
    return;
  }
  m_nextAnnouncementMs = candidate;
  // Housekeeping would reach this time late, so the announcement goes out now, and
  // sendAnnouncement then replaces the candidate with a regular next time.
  if (candidate < m_owner.getEngine()->getNextHouseKeeperTs()) {
    sendAnnouncement();
  }
}

// A next time of 0 makes the announcement due at the next housekeeping of a joined group.
void GroupPresence::resetAnnouncementState() {
  m_lastAnnouncementMs = 0;
  m_nextAnnouncementMs = 0;
  m_announcedOnce = false;
}

// --- the node's own descriptor -----------------------------------------------------

void GroupPresence::addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item) {
  if (item == nullptr) {
    return;
  }
  auto& entries = m_ownDescriptor.groupAliases;
  const auto same = std::find_if(entries.begin(), entries.end(),
                                 [item](const auto& entry) { return entry.groupId == item->groupId; });
  if (same != entries.end()) {
    *same = *item;
  } else {
    entries.push_back(*item);
  }
  afterGroupPresenceChange();
}

void GroupPresence::removeGroupPresence(const char* groupId) {
  if (groupId != nullptr) {
    auto& entries = m_ownDescriptor.groupAliases;
    const auto same =
        std::find_if(entries.begin(), entries.end(), [groupId](const auto& entry) { return entry.groupId == groupId; });
    if (same != entries.end()) {
      entries.erase(same);
    }
  }
  // Runs even when no entry matched or the id was null, so the application gets a report for each
  // removal call.
  afterGroupPresenceChange();
}

void GroupPresence::afterGroupPresenceChange() {
  const uint64_t now = m_owner.nowMs();
  // The same test as in hastenAnnouncement, but skipping the hastening must not skip the
  // application's report, which follows in either case.
  if (static_cast<int64_t>(now - m_lastAnnouncementMs) > m_owner.getConfiguration().presence.minIntervalSecs) {
    hastenFrom(now);
  }
  notifyAppOfPresenceChange();
}

// True does not mean that something changed: a listen-only group and a null descriptor are
// accepted without effect. The node id and the group entries are not taken over, since the id keys
// this node's own tracker and the entries have their own add and remove calls.
bool GroupPresence::updateDescriptor(const ConfigurationObjects::PresenceDescriptor* descriptor, bool forceBeacon) {
  if (m_owner.getConfiguration().type != ConfigurationObjects::Group::gtPresence) {
    g_logger->e(kLogTag, "failed to update presence descriptor - not a presence group");
    return false;
  }
  if (m_owner.getConfiguration().presence.listenOnly || descriptor == nullptr) {
    return true;
  }
  ConfigurationObjects::PresenceDescriptor& own = m_ownDescriptor;
  own.identity.userId = descriptor->identity.userId;
  own.identity.displayName = descriptor->identity.displayName;
  own.identity.avatar = descriptor->identity.avatar;
  own.comment = descriptor->comment;
  own.disposition = descriptor->disposition;
  own.location = descriptor->location;
  own.custom = descriptor->custom;
  own.connectivity = descriptor->connectivity;
  own.power = descriptor->power;
  // sendAnnouncement reports to the application itself after sending, so a report here as well
  // would be a second one.
  if (forceBeacon) {
    sendAnnouncement();
  } else {
    notifyAppOfPresenceChange();
  }
  return true;
}

// The self mark is set just for the serialised text and cleared again before the descriptor can be
// announced to others. The map's operator[] inserts an empty pointer for an unknown id, which is
// how the first report (discovered) is told from later ones (rediscovered).
void GroupPresence::notifyAppOfPresenceChange() {
  m_ownDescriptor.self = true;
  const std::string text = m_ownDescriptor.serialize(-1);
  m_ownDescriptor.self = false;
  std::unique_ptr<_NodeTracker_t>& tracker = m_nodeTrackers[m_ownDescriptor.identity.nodeId];
  const bool created = tracker == nullptr;
  if (created) {
    tracker = std::make_unique<_NodeTracker_t>();
    // Keeps housekeep from expiring this node. undiscoverAll still drops the entry, and the next
    // report creates it again as discovered.
    tracker->exemptFromExpiry = 1;
  }
  tracker->descriptorText = text;
  tracker->expiryTick = kNeverExpires;
  reportNode(created ? &IGroupNotifications::onGroupNodeDiscovered : &IGroupNotifications::onGroupNodeRediscovered,
             text);
}

// An empty affinity list accepts any group, even a null id; otherwise the id must match an entry,
// ignoring case.
bool GroupPresence::hasGroupAffinity(const char* groupId) const {
  const auto& affinities = m_owner.getConfiguration().presenceGroupAffinities;
  if (affinities.empty()) {
    return true;
  }
  if (groupId == nullptr) {
    return false;
  }
  return std::any_of(affinities.begin(), affinities.end(),
                     [groupId](const std::string& affinity) { return strcasecmp(affinity.c_str(), groupId) == 0; });
}

// --- the nodes heard ---------------------------------------------------------------

bool GroupPresence::processReceived(const uint8_t* datagram, size_t length) {
  ConfigurationObjects::PresenceDescriptor descriptor;
  if (length > kMaxPresenceDescriptorBytes ||
      !GroupDatagrams::readPresenceDatagram(datagram, length, &m_receivedPresenceText, &descriptor) ||
      descriptor.identity.nodeId.empty()) {
    return false;
  }
  const std::string& key = descriptor.identity.nodeId;
  // Ids are compared without case here, although the tracker map is keyed by the exact text: a
  // differently cased copy of this node's id would otherwise get a tracker of its own.
  if (strcasecmp(key.c_str(), m_ownDescriptor.identity.nodeId.c_str()) == 0) {
    // This node's own announcement from another of its groups, or a peer
    // using its id: this node's entry is its own to keep.
    g_logger->d(kLogTag, "{%p} ignoring a presence descriptor with this node's id", m_owner.logIdentity());
    return true;
  }
  // The text up to its zero byte, as the sender wrote it.
  const char* const text = m_receivedPresenceText.c_str();

  const auto found = m_nodeTrackers.find(key);
  if (descriptor.nextUpdate > descriptor.ts) {
    // In 32 bits, as every node computes it.
    const uint32_t d = (descriptor.nextUpdate - descriptor.ts) * 1000u;
    // Half as long again as the sender's promise: ts 1000 and nextUpdate 1051 give d = 51000 and
    // an expiry 76500 ms from now. Receipt time is the base, not the sender's clock. The 32-bit
    // product wraps from a difference of 4294968 s on.
    const uint64_t expiry = m_owner.nowMs() + d + d / 2;
    if (found == m_nodeTrackers.end()) {
      // At the cap, nodes already tracked are still refreshed and can still depart. The warning
      // comes once and is armed again when a tracker goes.
      if (m_nodeTrackers.size() >= kMaxTrackedNodes) {
        if (!m_nodeCapWarned) {
          g_logger->w(kLogTag, "{%p} %s tracks %zu nodes - ignoring new ones", m_owner.logIdentity(),
                      m_owner.getId().c_str(), m_nodeTrackers.size());
          m_nodeCapWarned = true;
        }
      } else {
        auto tracker = std::make_unique<_NodeTracker_t>();
        tracker->expiryTick = expiry;
        tracker->descriptorText = text;
        m_nodeTrackers.emplace(key, std::move(tracker));
        g_logger->d(kLogTag, "new node: staleVal=%llu", static_cast<unsigned long long>(expiry));
        reportNode(&IGroupNotifications::onGroupNodeDiscovered, text);
      }
    } else {
      found->second->expiryTick = expiry;
      found->second->descriptorText = text;
      g_logger->d(kLogTag, "rediscovered node: staleVal=%llu", static_cast<unsigned long long>(expiry));
      reportNode(&IGroupNotifications::onGroupNodeRediscovered, text);
    }
  } else if (found != m_nodeTrackers.end()) {
    g_logger->d(kLogTag, "node indicated departure");
    // The text is moved out because erase destroys the tracker, and the report comes after the
    // erase so that the application is told once the map no longer holds the node.
    const std::string stored = std::move(found->second->descriptorText);
    m_nodeTrackers.erase(found);
    m_nodeCapWarned = false;
    reportNode(&IGroupNotifications::onGroupNodeUndiscovered, stored);
  }

  if (descriptor.announceOnReceive) {
    // Past the scheduled time there is nothing to bring forward: housekeep sends the overdue
    // announcement.
    if (m_owner.nowMs() < m_nextAnnouncementMs) {
      hastenAnnouncement();
    } else {
      g_logger->d(kLogTag, "node asked for us to announce ourselves, but we just sent one - ignoring");
    }
  }
  return true;
}

void GroupPresence::housekeep(uint64_t now) {
  for (auto it = m_nodeTrackers.begin(); it != m_nodeTrackers.end();) {
    _NodeTracker_t& tracker = *it->second;
    if (tracker.exemptFromExpiry != 0 || tracker.expiryTick > now) {
      ++it;
      continue;
    }
    g_logger->w(kLogTag, "node '%s' has disappeared (diff=%lld)", it->first.c_str(),
                static_cast<long long>(tracker.expiryTick - now));
    // Takes the text before erase frees it; erase also returns the iterator from which the walk
    // goes on.
    const std::string stored = std::move(tracker.descriptorText);
    it = m_nodeTrackers.erase(it);
    m_nodeCapWarned = false;
    reportNode(&IGroupNotifications::onGroupNodeUndiscovered, stored);
  }
  if (m_owner.isJoined() && now >= m_nextAnnouncementMs) {
    sendAnnouncement();  // only while connected and not listen-only
  }
}

void GroupPresence::undiscoverAll() {
  NodeTrackers trackers;
  // The map is emptied before the first report, so nothing a callback does to m_nodeTrackers can
  // disturb this loop.
  trackers.swap(m_nodeTrackers);
  m_nodeCapWarned = false;
  for (const auto& entry : trackers) {
    reportNode(&IGroupNotifications::onGroupNodeUndiscovered, entry.second->descriptorText);
  }
}

void GroupPresence::reportNode(void (IGroupNotifications::*event)(const char*, const char*, const char*),
                               const std::string& text) const {
  IGroupNotifications* const target = m_owner.notifications();
  if (target != nullptr) {
    (target->*event)(m_owner.getId().c_str(), text.c_str(), nullptr);
  }
}
