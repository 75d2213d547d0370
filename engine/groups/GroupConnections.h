// A group's transport: joining and leaving, its direct datagram connections
// or the streams on its relay links, and the failover from a lost relay to
// multicast, moving the path states (GroupPaths) that say whether the group
// may send and announce. Every datagram the group sends leaves through it.
//
// Threads: "engineMainQ" for every operation; the connection and stream
// callbacks come on their own threads and only post a task there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/groups/DirectConnections.h"
#include "engine/groups/GroupPaths.h"
#include "engine/groups/RelayStreams.h"
#include "npleaf/IStreamNotifications.h"
#include "shared/config/EventDetails.h"
#include "shared/runtime/Result.h"

class IGroupConnectionsOwner;
class IGroupNotifications;
class IPooledPacket;

class GroupConnections {
 public:
  explicit GroupConnections(IGroupConnectionsOwner& owner);
  GroupConnections(const GroupConnections&) = delete;
  GroupConnections& operator=(const GroupConnections&) = delete;

  // The relay streams, or the direct connections; onGroupJoinFailed (and the
  // group stays left) when the engine gives no main connection. Joining a
  // joined group only reports onGroupJoined again.
  bool join();
  // Ends with no connections, no registered streams and no receive state;
  // without events only the state is left behind.
  void leave(bool raiseEvents);
  // Polls every millisecond until the main connection and every registered
  // stream have nothing queued; false when ms pass first (or without a main
  // connection).
  bool waitForOutboundFlush(uint64_t ms);
  // The connection of the active direct path, or a copy to each relay
  // stream, or back to the pool; takes the packet.
  void send(IPooledPacket* packet, bool allowUdp);
  // A main connection or a relay link to send to.
  bool hasSendTarget() const { return m_direct.main() != nullptr || !m_relays.empty(); }
  // After the deadline of a lost relay, the direct connections.
  void housekeepFailover(uint64_t now);

  // The connections' reports (their threads) and the links' (on "leafQ").
  void onPacketReceiverConnected(uint64_t ctx);
  void onPacketReceiverConnectFailed(uint64_t ctx);
  void onPacketReceiverDisconnected(uint64_t ctx);
  void onStreamConnected(Leaf* leaf, uint16_t clientToken);
  void onStreamDisconnected(Leaf* leaf, uint16_t clientToken, IStreamNotifications::DisconnectedReason_t reason);

  bool isJoined() const { return m_joined; }
  bool isLeaving() const { return m_leaving; }
  const GroupPaths& paths() const { return m_paths; }
  DirectConnections& direct() { return m_direct; }
  RelayStreams& relays() { return m_relays; }

 private:
  using ConnectionEvent = void (IGroupNotifications::*)(const char*, const char*);

  void startSession();
  // Posts a main-connection report as a task that runs only while the
  // connection that made it is still the group's.
  void postDirectEvent(const char* name, uint64_t ctx, void (GroupConnections::*step)());
  void onDirectConnected();
  void onDirectConnectFailed();
  void onDirectDisconnected();
  void onRelayConnected(const RelayStreams::Entry_t& entry);
  void onRelayDisconnected(const RelayStreams::Entry_t& entry, IStreamNotifications::DisconnectedReason_t reason);
  void reportConnection(ConnectionEvent event, ConfigurationObjects::GroupConnectionDetail::ConnectionType_t type,
                        const std::string& peer, const std::string& reason = "");

  IGroupConnectionsOwner& m_owner;
  DirectConnections m_direct;
  RelayStreams m_relays;
  GroupPaths m_paths;
  bool m_joined = false;
  bool m_leaving = false;
};
