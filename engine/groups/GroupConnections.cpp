/*
 * Joins and leaves a group and keeps it on one of two transports: streams on relay links when it
 * has any, direct datagram connections otherwise. Callbacks from other threads become tasks that
 * update the path states, raise the application's event and tell the owner when a path comes up or
 * is lost. With multicast failover enabled, join() and the loss of a relay set a deadline, a relay
 * connecting cancels it, and housekeepFailover() opens the direct connections once it passes.
 * leave() clears the joined flag first, so stream tasks still queued find nothing to act on.
 */
#include "engine/groups/GroupConnections.h"

#include <chrono>
#include <thread>

#include "engine/groups/GroupNotifications.h"
#include "engine/groups/IGroupConnectionsOwner.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/Clocks.h"

using ConfigurationObjects::GroupConnectionDetail;

namespace {
constexpr const char* kLogTag = "Group";
}

GroupConnections::GroupConnections(IGroupConnectionsOwner& owner) : m_owner(owner), m_direct(owner), m_paths(owner) {}

// --- join and leave ----------------------------------------------------------------

bool GroupConnections::join() {
  IGroupNotifications* const target = m_owner.notifications();
  const std::string& id = m_owner.getId();
  // Returning here keeps a repeated join away from startSession(), which would reset the path
  // states of a live session.
  if (m_joined) {
    if (target != nullptr) {
      target->onGroupJoined(id.c_str(), nullptr);
    }
    return true;
  }
  // Raised before any transport opens, because stream tasks and housekeepFailover() act only while
  // it is set; the direct branch takes it back when setUp() fails.
  m_joined = true;
  startSession();

  IGroupEngine& engine = *m_owner.getEngine();
  const ConfigurationObjects::Group& document = m_owner.getConfiguration();
  if (!m_relays.empty()) {
    // The configured path stays the relay's even after a failover; reportConnection() compares
    // against it to fill in asFailover.
    m_paths.setConfiguredPath(GroupPaths::kPathRelay);
    m_relays.registerAll(engine, m_owner.streamReceiver(), id, document);
    // The deadline runs from the join itself, so a relay that never connects also leads to
    // multicast. onRelayConnected() cancels it when the relay does come up.
    if (document.enableMulticastFailover) {
      m_paths.scheduleFailover();
      g_logger->d(kLogTag, "{%p} join - multicast failover scheduled in %llu ms", m_owner.logIdentity(),
                  static_cast<unsigned long long>(m_paths.failoverDelayMs()));
    }
  } else {
    m_paths.setConfiguredPath(GroupPaths::kPathDirect);
    // Success here is not yet a connection: the connected state and onGroupConnected follow later,
    // from the task that onPacketReceiverConnected() posts.
    const Result direct = m_direct.setUp();
    if (!direct) {
      // Without a transport the group is not joined, and says so.
      g_logger->f(kLogTag, "%s", direct.message().c_str());
      m_joined = false;
      if (target != nullptr) {
        target->onGroupJoinFailed(id.c_str(), nullptr);
      }
      return false;
    }
  }
  // Both transports start on the direct path; a relay group moves to the relay path when
  // onRelayConnected() runs.
  m_paths.setActivePath(GroupPaths::kPathDirect);

  if (target != nullptr) {
    target->onGroupJoined(id.c_str(), nullptr);
  }
  engine.updatePresenceForGroup(id);
  if (!document.blockAdvertising) {
    engine.advertiseGroup(id, document.type, document.rx.address, document.rx.port, document.tx.address,
                          document.tx.port);
  }
  m_owner.onSessionJoined();
  return true;
}

// Undoes what the last leave() left behind: with m_leaving still set, onRelayDisconnected() would
// never schedule a failover.
void GroupConnections::startSession() {
  m_leaving = false;
  m_paths.reset();
  m_owner.onSessionStarting();
}

void GroupConnections::leave(bool raiseEvents) {
  // Stays set once the leave is complete, until the next startSession(), so isLeaving() is also
  // true of a group that has already left.
  m_leaving = true;
  m_owner.onLeaveStarting();
  IGroupEngine* const engine = m_owner.getEngine();
  const std::string& id = m_owner.getId();
  if (engine != nullptr) {
    // Called before the joined test and whatever blockAdvertising says, so it also runs for a
    // group that was never advertised.
    engine->unadvertiseGroup(id);
  }
  IGroupNotifications* const target = m_owner.notifications();

  // A group that is not joined has no transport to close: it gets onGroupLeft but no
  // onGroupDisconnected, and the owner's closing hooks are skipped.
  if (!m_joined) {
    if (raiseEvents && target != nullptr) {
      target->onGroupLeft(id.c_str(), nullptr);
    }
    if (engine != nullptr) {
      engine->updatePresenceForGroup(id);
    }
    return;
  }

  // The owner hears of the closing in three steps: here while the group still counts as joined,
  // then with the flag and path states cleared but the connections not yet torn down, and last
  // when connections and streams are gone.
  m_owner.onLeavingTransport();
  m_joined = false;
  m_paths.reset();
  m_owner.onTransportClosing();
  m_direct.tearDown();
  m_relays.unregisterAll(*engine);
  m_owner.onTransportClosed();

  if (raiseEvents && target != nullptr) {
    target->onGroupLeft(id.c_str(), nullptr);
    // Carries no detail JSON, unlike the events from reportConnection(), and is raised even if no
    // connection ever came up.
    target->onGroupDisconnected(id.c_str(), nullptr);
  }
  engine->updatePresenceForGroup(id);
  m_owner.onSessionLeft();
}

// A bounded sleep on the engine queue in real time: the queues drain in
// real time whatever the group's clock says.
bool GroupConnections::waitForOutboundFlush(uint64_t ms) {
  const auto flushed = [this] {
    IDatagramSocketConnection* const main = m_direct.main();
    return main != nullptr && main->isQueueEmpty() && m_relays.isOutboundQueueEmpty();
  };
  const uint64_t start = Utils::getTickMs();
  while (!flushed()) {
    // The queues are tested before the clock, so with ms = 0 the result is still true when they
    // are already empty.
    if (Utils::getTickMs() - start >= ms) {
      return false;
    }
    // This holds up the engine queue, so tasks posted by connection callbacks in the meantime run
    // only after the wait ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void GroupConnections::send(IPooledPacket* packet, bool allowUdp) {
  // Each way through send() gives the packet up exactly once: to the connection, or back to its
  // pool with or without a copy for the relays.
  if (IDatagramSocketConnection* const sender = m_direct.sender()) {
    sender->enqueue(packet);  // the connection owns it now
    return;
  }
  if (m_relays.empty()) {
    packet->release();
    return;
  }
  // The relays get a copy in a referenced buffer, which lets one buffer serve several streams and
  // the pooled packet go back at once, even when this allocation fails.
  ReferencedBuffer* const buffer =
      m_owner.getEngine()->allocateInboundReferencedBuffer(packet->getBuffer(), packet->getSize());
  packet->release();
  if (buffer != nullptr) {
    m_relays.send(buffer, allowUdp);
    // Drops this function's own reference, and only after the relays have been given the buffer;
    // any earlier and it could be freed under them.
    buffer->__release_a_reference();
  }
}

// --- failover ----------------------------------------------------------------------

void GroupConnections::housekeepFailover(uint64_t now) {
  // The joined test comes first, so takeDueFailover() is not even asked for a group that has left.
  if (!m_joined || !m_paths.takeDueFailover(now)) {
    return;
  }
  g_logger->d(kLogTag, "{%p} %s failing over to multicast operation", m_owner.logIdentity(),
              m_owner.getId().c_str());
  const Result direct = m_direct.setUp();
  if (!direct) {
    g_logger->f(kLogTag, "%s", direct.message().c_str());
    // Unlike a failed setUp() in join(), this leaves the group joined. The peer is empty because
    // there may be no main connection to describe.
    reportConnection(&IGroupNotifications::onGroupConnectFailed, GroupConnectionDetail::ctDirectDatagram, "");
  }
}

// --- reports of the datagram connections -------------------------------------------

void GroupConnections::onPacketReceiverConnected(uint64_t ctx) {
  g_logger->d(kLogTag, "{%p} packet receiver is connected, ctx=%p", m_owner.logIdentity(),
              reinterpret_cast<void*>(static_cast<uintptr_t>(ctx)));
  postDirectEvent("onPacketReceiverConnected", ctx, &GroupConnections::onDirectConnected);
}

void GroupConnections::onPacketReceiverConnectFailed(uint64_t ctx) {
  g_logger->d(kLogTag, "{%p} packet receiver connection failed, ctx=%p", m_owner.logIdentity(),
              reinterpret_cast<void*>(static_cast<uintptr_t>(ctx)));
  postDirectEvent("onPacketReceiverConnectFailed", ctx, &GroupConnections::onDirectConnectFailed);
}

void GroupConnections::onPacketReceiverDisconnected(uint64_t ctx) {
  g_logger->d(kLogTag, "{%p} packet receiver disconnected, ctx=%p", m_owner.logIdentity(),
              reinterpret_cast<void*>(static_cast<uintptr_t>(ctx)));
  postDirectEvent("onPacketReceiverDisconnected", ctx, &GroupConnections::onDirectDisconnected);
}

// Only the main connection drives state and events.
void GroupConnections::postDirectEvent(const char* name, uint64_t ctx, void (GroupConnections::*step)()) {
  if (ctx != DirectConnections::kMainContext) {
    return;
  }
  // The generation is noted when the report arrives and compared when the task runs. If it was 4
  // then and is 5 now, the report belongs to an earlier connection and is dropped. The test of
  // main() here is what lets the steps use it without a null check.
  const uint64_t generation = m_direct.generation();
  m_owner.postTask(name, [this, generation, step] {
    if (generation == m_direct.generation() && m_direct.main() != nullptr) {
      (this->*step)();
    }
  });
}

void GroupConnections::onDirectConnected() {
  // The relay came up first, so it wins: the direct connection is closed again with no event and
  // no change of path.
  if (m_owner.getConfiguration().enableMulticastFailover && m_paths.getRelayState() == GroupPaths::kConnected) {
    m_direct.tearDown();
    return;
  }
  m_paths.setDirectState(GroupPaths::kConnected);
  // After a failover the active path is still the relay's until this line moves it.
  m_paths.setActivePath(GroupPaths::kPathDirect);
  reportConnection(&IGroupNotifications::onGroupConnected, GroupConnectionDetail::ctDirectDatagram,
                   m_direct.main()->getDescriptor());
  m_owner.getEngine()->updatePresenceForGroup(m_owner.getId());
  m_owner.onPathUp();
}

// No path was up through this connection, so onPathLost() is not called, as it is in
// onDirectDisconnected().
void GroupConnections::onDirectConnectFailed() {
  m_paths.setDirectState(GroupPaths::kNotConnected);
  reportConnection(&IGroupNotifications::onGroupConnectFailed, GroupConnectionDetail::ctDirectDatagram,
                   m_direct.main()->getDescriptor());
  m_owner.getEngine()->updatePresenceForGroup(m_owner.getId());
}

void GroupConnections::onDirectDisconnected() {
  m_paths.setDirectState(GroupPaths::kNotConnected);
  reportConnection(&IGroupNotifications::onGroupDisconnected, GroupConnectionDetail::ctDirectDatagram,
                   m_direct.main()->getDescriptor());
  m_owner.getEngine()->updatePresenceForGroup(m_owner.getId());
  m_owner.onPathLost();
}

// The JSON is a temporary that lives only for the length of the call, so a listener must copy what
// it wants to keep.
void GroupConnections::reportConnection(ConnectionEvent event, GroupConnectionDetail::ConnectionType_t type,
                                        const std::string& peer, const std::string& reason) {
  IGroupNotifications* const target = m_owner.notifications();
  if (target == nullptr) {
    return;
  }
  GroupConnectionDetail detail;
  detail.id = m_owner.getId();
  detail.connectionType = type;
  detail.peer = peer;
  // True for a datagram connection of a group configured for relays; false for a relay stream, and
  // for a group that uses direct connections from the start.
  detail.asFailover =
      type == GroupConnectionDetail::ctDirectDatagram && m_paths.getConfiguredPath() == GroupPaths::kPathRelay;
  detail.reason = reason;
  (target->*event)(m_owner.getId().c_str(), detail.serializeWrapped(-1).c_str());
}

// --- reports of the relay links (on "leafQ") ---------------------------------------

// A stream callback of a stream the group no longer has (unregistered by
// leave, or of an earlier session) changes nothing.
void GroupConnections::onStreamConnected(Leaf* leaf, uint16_t clientToken) {
  g_logger->d(kLogTag, "{%p} onStreamConnected %u", static_cast<void*>(leaf), clientToken);
  // The stream is looked up inside the task, not on the callback's thread, so the answer reflects
  // any leave or new session that ran in between.
  m_owner.postTask("onStreamConnected", [this, leaf, clientToken] {
    if (const RelayStreams::Entry_t* const entry = m_joined ? m_relays.findRegistered(leaf, clientToken) : nullptr) {
      onRelayConnected(*entry);
    }
  });
}

void GroupConnections::onStreamDisconnected(Leaf* leaf, uint16_t clientToken,
                                            IStreamNotifications::DisconnectedReason_t reason) {
  g_logger->d(kLogTag, "{%p} onStreamDisconnected %u - reason %d", static_cast<void*>(leaf), clientToken,
              static_cast<int>(reason));
  m_owner.postTask("onStreamDisconnected", [this, leaf, clientToken, reason] {
    if (const RelayStreams::Entry_t* const entry = m_joined ? m_relays.findRegistered(leaf, clientToken) : nullptr) {
      onRelayDisconnected(*entry, reason);
    }
  });
}

// Ends multicast operation in favour of the relay. The direct state is set by hand because a late
// report from the closed connection would be dropped by postDirectEvent().
void GroupConnections::onRelayConnected(const RelayStreams::Entry_t& entry) {
  m_paths.setRelayState(GroupPaths::kConnected);
  m_paths.cancelFailover();
  m_direct.tearDown();
  m_paths.setDirectState(GroupPaths::kNotConnected);
  m_paths.setActivePath(GroupPaths::kPathRelay);
  reportConnection(&IGroupNotifications::onGroupConnected, GroupConnectionDetail::ctRelayStream,
                   entry.link->getDescriptor());
  m_owner.getEngine()->updatePresenceForGroup(m_owner.getId());
  m_owner.onPathUp();
}

// The active path stays the relay's: until the direct connection is up the
// group neither transmits nor announces.
void GroupConnections::onRelayDisconnected(const RelayStreams::Entry_t& entry,
                                           IStreamNotifications::DisconnectedReason_t reason) {
  m_paths.setRelayState(GroupPaths::kNotConnected);
  // m_leaving keeps a disconnect that belongs to a leave from starting a failover; in that case
  // any pending deadline is cancelled instead.
  if (m_owner.getConfiguration().enableMulticastFailover && m_joined && !m_leaving) {
    m_paths.scheduleFailover();
    g_logger->d(kLogTag, "{%p} onStreamDisconnected - multicast failover scheduled in %llu ms",
                m_owner.logIdentity(), static_cast<unsigned long long>(m_paths.failoverDelayMs()));
  } else {
    m_paths.cancelFailover();
  }
  reportConnection(&IGroupNotifications::onGroupDisconnected, GroupConnectionDetail::ctRelayStream,
                   entry.link->getDescriptor(), GroupConnectionDetail::reasonForCode(static_cast<int32_t>(reason)));
  m_owner.getEngine()->updatePresenceForGroup(m_owner.getId());
  m_owner.onPathLost();
}
