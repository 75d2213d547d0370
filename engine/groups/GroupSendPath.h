// A group's one way out for every datagram it sends (voice, trailers,
// notifications, blobs, raw data, application RTP, presence, rangers): the
// smoothing queue for what may wait, transmit impairment, rangers ahead of
// traffic after a quiet spell, then the group's transport.
#pragma once

#include <cstdint>

#include "engine/groups/IGroupSendPathOwner.h"
#include "engine/groups/TxSmoothing.h"

class IPooledPacket;

class GroupSendPath {
 public:
  // Threads: "engineMainQ" only, as its group.
  static constexpr const char* kLogTag = "Group";

  explicit GroupSendPath(IGroupSendPathOwner& owner) : m_owner(owner) {}
  GroupSendPath(const GroupSendPath&) = delete;
  GroupSendPath& operator=(const GroupSendPath&) = delete;

  // Takes the packet: into the smoothing queue when allowed and smoothing
  // runs, else out at once.
  void send(IPooledPacket* packet, bool allowUdp, bool allowSmoothing, bool allowRangers);
  // Impairment, then deliver. allowUdp: a relay link may use its UDP stream
  // for it.
  void sendNow(IPooledPacket* packet, bool allowUdp, bool allowRangers);
  // Rangers after the idle time, then the transport.
  void deliver(IPooledPacket* packet, bool allowUdp, bool allowRangers);

  TxSmoothing& smoothing() { return m_smoothing; }
  const TxSmoothing& smoothing() const { return m_smoothing; }
  uint64_t getLastSendMs() const { return m_lastSendMs; }  // 0: nothing sent since the join
  void resetForJoin() { m_lastSendMs = 0; }

 private:
  // True when the impairment took the packet: dropped, or delayed.
  bool impair(IPooledPacket* packet, bool allowUdp, bool allowRangers);
  bool rangersDue(uint64_t now) const;
  void sendRangers(bool allowUdp);

  IGroupSendPathOwner& m_owner;
  TxSmoothing m_smoothing{m_owner, *this};
  uint64_t m_lastSendMs = 0;
};
