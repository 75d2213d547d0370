// A presence group's presence: this node's descriptor and its announcements
// on a randomised schedule (hastened when the node or a listener asks), the
// group entries of the descriptor, and the trackers of the nodes heard,
// reported discovered, rediscovered and undiscovered.
//
// A received descriptor is whatever its sender wrote: the node id it claims
// is the tracker's key, so any member (with the group's password, if any) can
// make another node depart or refresh it. What the group keeps for others is
// bounded in count and size.
//
// Threads: "engineMainQ" only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "shared/config/PresenceDescriptor.h"
#include "shared/memory/SmartBuffer.h"

class BlobPacket;
class IGroupNotifications;
class IGroupPresenceOwner;

class GroupPresence {
 public:
  // A node heard (or this node itself, exempt from expiry) with the
  // descriptor text as received (or as this node wrote it).
  struct _NodeTracker_t {
    uint8_t exemptFromExpiry = 0;
    uint64_t expiryTick = 0;  // ms; all ones for this node
    std::string descriptorText;
  };
  using NodeTrackers = std::map<std::string, std::unique_ptr<_NodeTracker_t>>;
  // Bounds on what other nodes can make a group keep: trackers per group
  // (this node's included) and the bytes of one received descriptor.
  static constexpr size_t kMaxTrackedNodes = 2048;
  static constexpr size_t kMaxPresenceDescriptorBytes = 4096;

  explicit GroupPresence(IGroupPresenceOwner& owner) : m_owner(owner) {}
  GroupPresence(const GroupPresence&) = delete;
  GroupPresence& operator=(const GroupPresence&) = delete;

  // Only while connected and not listen-only; sets the next one's time.
  void sendAnnouncement();
  // Brings the next announcement forward (randomised), at once when that
  // comes before the engine's next housekeeping.
  void hastenAnnouncement();
  // No announcement since: at a join and at each loss of the path.
  void resetAnnouncementState();
  // An entry of the descriptor's group list, replaced by group id or added;
  // removal takes the first entry of that id.
  void addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item);
  void removeGroupPresence(const char* groupId);
  // The application's descriptor in place of this node's own (identity
  // texts, comment, disposition, location, custom, connectivity, power);
  // false for a group that is not a presence group.
  bool updateDescriptor(const ConfigurationObjects::PresenceDescriptor* descriptor, bool forceBeacon);
  // Reports this node's own descriptor as a node of the group.
  void notifyAppOfPresenceChange();
  bool hasGroupAffinity(const char* groupId) const;
  // A received presence datagram that is not a blob: false when it does not
  // read as a descriptor (or is longer than the bound, or names no node).
  bool processReceived(const uint8_t* datagram, size_t length);
  // Expires the nodes not heard in time, then announces when it is due.
  void housekeep(uint64_t now);
  void undiscoverAll();

  ConfigurationObjects::PresenceDescriptor& ownDescriptor() { return m_ownDescriptor; }
  const ConfigurationObjects::PresenceDescriptor& ownDescriptor() const { return m_ownDescriptor; }
  const NodeTrackers& nodeTrackers() const { return m_nodeTrackers; }
  uint64_t lastAnnouncementTick() const { return m_lastAnnouncementMs; }
  uint64_t nextAnnouncementTick() const { return m_nextAnnouncementMs; }

 private:
  using NodeEvent = void (IGroupNotifications::*)(const char*, const char*, const char*);

  // The hastening rule after its test of the last announcement.
  void hastenFrom(uint64_t now);
  void afterGroupPresenceChange();
  void reportNode(NodeEvent event, const std::string& text) const;
  // The announcement datagram, with as many group entries as fit the bound
  // a listener takes; false when not even the node's own fields fit.
  bool buildWithinBound(BlobPacket* packet);
  enum Build_t { bFits, bTooLarge, bFailed };
  Build_t buildPacket(BlobPacket* packet, const ConfigurationObjects::PresenceDescriptor& descriptor);

  IGroupPresenceOwner& m_owner;
  ConfigurationObjects::PresenceDescriptor m_ownDescriptor;
  uint64_t m_lastAnnouncementMs = 0;  // 0: none since the join or the last loss of the path
  uint64_t m_nextAnnouncementMs = 0;
  bool m_announcedOnce = false;
  bool m_nodeCapWarned = false;
  // One error line per stretch of announcements that do not fit whole.
  enum Oversize_t { oNone, oTrimmed, oNotSent };
  Oversize_t m_oversize = oNone;
  NodeTrackers m_nodeTrackers;
  std::string m_receivedPresenceText;    // kept for its storage
  SmartBuffer<unsigned char> m_scratch;  // encryption room, reused
};
