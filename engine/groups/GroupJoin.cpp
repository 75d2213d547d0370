// Joining and leaving, the direct datagram connections, the relay streams,
// multicast failover and the callbacks of connections, links and audio
// entities.
#include <strings.h>

#include <chrono>
#include <thread>

#include "engine/audio/AudioInput.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/runtime/Clocks.h"
#include "shared/utils/Network.h"

using ConfigurationObjects::GroupConnectionDetail;

namespace {

constexpr const char* kBlackholeTransport = "blackhole";
constexpr uint64_t kLeaveFlushWaitMs = 50;

bool isAddressLiteral(const std::string& address) {
  return Utils::isIpv4Address(address.c_str()) || Utils::isIpv6Address(address.c_str());
}

}  // namespace

// --- join and leave ----------------------------------------------------------------

bool Group::join() {
  IGroupNotifications* const target = notifications();
  if (m_joined) {
    if (target != nullptr) {
      target->onGroupJoined(m_id.c_str(), nullptr);
    }
    return true;
  }
  m_joined = true;
  resetForJoin();

  if (!m_relays.empty()) {
    m_configuredPath = kPathRelay;
    registerStreams();
  } else {
    m_configuredPath = kPathDirect;
    if (!setupDirectDatagramConnection()) {
      // Without a transport the group is not joined, and says so.
      m_joined = false;
      if (target != nullptr) {
        target->onGroupJoinFailed(m_id.c_str(), nullptr);
      }
      return false;
    }
  }
  m_activePath = kPathDirect;

  if (target != nullptr) {
    target->onGroupJoined(m_id.c_str(), nullptr);
  }
  m_engine->updatePresenceForGroup(m_id);
  if (!m_config.blockAdvertising) {
    m_engine->advertiseGroup(m_id, m_config.type, m_config.rx.address, m_config.rx.port, m_config.tx.address,
                             m_config.tx.port);
  }
  openCappers();
  return true;
}

void Group::resetForJoin() {
  m_leaving = false;
  m_failoverDeadlineMs = 0;
  m_directState = kNotConnected;
  m_relayState = kNotConnected;
  m_txPackets = 0;
  m_txBytes = 0;
  m_receiver->health().resetTraffic();
  resetTransmitStateForJoin();
  resetReceiveStateForJoin();
  resetPresenceAnnouncementState();
}

void Group::registerStreams() {
  for (RelayEntry_t& entry : m_relays) {
    m_engine->connectLeaf(entry.link->getLeaf());
    entry.token = entry.link->registerStream(this, entry.missionId.c_str(), m_id.c_str(), m_config.rx.address.c_str(),
                                             m_config.rx.port, m_config.tx.address.c_str(), m_config.tx.port, true,
                                             m_config.securityLevel);
  }
  if (m_config.enableMulticastFailover) {
    scheduleFailover();
    g_logger->d(kLogTag, "{%p} join - multicast failover scheduled in %llu ms", static_cast<void*>(this),
                static_cast<unsigned long long>(failoverDelayMs()));
  }
}

bool Group::leave(bool raiseEvents) {
  m_leaving = true;
  stopTxSmoothing();
  cancelInboundCheckTimer();
  clearCachedDecodersAndOutputs();
  deleteBridgingEncoder();
  if (m_engine != nullptr) {
    m_engine->unadvertiseGroup(m_id);
  }
  IGroupNotifications* const target = notifications();

  if (!m_joined) {
    if (raiseEvents && target != nullptr) {
      target->onGroupLeft(m_id.c_str(), nullptr);
    }
    if (m_engine != nullptr) {
      m_engine->updatePresenceForGroup(m_id);
    }
    return true;
  }

  if (m_config.type == ConfigurationObjects::Group::gtPresence) {
    sendPresenceAnnouncement();
    if (!waitForOutboundFlush(kLeaveFlushWaitMs)) {
      g_logger->w(kLogTag, "{%p} leave exceeded wait time of %llu milliseconds waiting for outbound flush",
                  static_cast<void*>(this), static_cast<unsigned long long>(kLeaveFlushWaitMs));
    }
  } else if (m_config.type == ConfigurationObjects::Group::gtAudio) {
    endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
  }

  m_joined = false;
  m_directState = kNotConnected;
  m_relayState = kNotConnected;
  m_failoverDeadlineMs = 0;
  if (m_output) {
    unregisterInboundSources(m_output.get());
  }
  tearDownDirectDatagramConnection();
  tearDownNexpostConnection();
  if (m_config.type == ConfigurationObjects::Group::gtPresence) {
    undiscoverAllNodes();
  }
  deleteInboundProcessors();

  if (raiseEvents && target != nullptr) {
    target->onGroupLeft(m_id.c_str(), nullptr);
    target->onGroupDisconnected(m_id.c_str(), nullptr);
  }
  m_engine->updatePresenceForGroup(m_id);
  releaseSmoothingQueue();
  closeCappers();
  return true;
}

void Group::addLeaf(IRelayStreamLink* link, const char* missionId) {
  m_relays.push_back(RelayEntry_t{link, missionId != nullptr ? missionId : "", 0});
}

void Group::getLeaves(std::vector<IRelayStreamLink*>& links) const {
  for (const RelayEntry_t& entry : m_relays) {
    links.push_back(entry.link);
  }
}

// --- the direct datagram connections -----------------------------------------------

bool Group::setupDirectDatagramConnection() {
  const ConfigurationObjects::GroupAppTransport& transport = m_config.appTransport;
  if (transport.enabled && strcasecmp(transport.id.c_str(), kBlackholeTransport) == 0) {
    return true;
  }
  if (m_mainConnection != nullptr) {
    return true;  // one set of connections
  }
  const std::string name = "GRP:" + m_id;
  m_mainConnection = m_engine->createDirectDatagramSocketConnection(
      transport.id.c_str(), name.c_str(), IDatagramSocketConnection::kPooledPackets, this, kMainContext);
  if (m_mainConnection == nullptr) {
    g_logger->f(kLogTag, "cannot create direct datagram socket connection for '%s'", transport.id.c_str());
    return false;
  }
  configureConnection(*m_mainConnection, m_config.rx, &m_config.tx);
  m_mainConnection->setTxPriority(m_config.txOptions.priority);
  m_mainConnection->setTxTtl(m_config.txOptions.ttl);
  m_sender = m_mainConnection;
  m_mainConnection->start();

  if (!transport.enabled) {
    if (isAddressLiteral(m_config.rtcpPresenceRx.address)) {
      m_rtcpConnection = startAuxiliaryConnection(name, kRtcpContext, m_config.rtcpPresenceRx, nullptr);
    }
    if (isAddressLiteral(m_config.priorityTranslation.rx.address)) {
      m_priorityConnection = startAuxiliaryConnection(name, kPriorityContext, m_config.priorityTranslation.rx,
                                                      &m_config.priorityTranslation.tx);
    }
  }
  return true;
}

void Group::configureConnection(IDatagramSocketConnection& connection, const ConfigurationObjects::NetworkAddress& rx,
                                const ConfigurationObjects::NetworkAddress* tx) {
  connection.setMulticastRejoinSecs(m_engine->getPolicy().networking.multicastRejoinSecs);
  connection.setInterfaceName(m_config.interfaceName.c_str());
  connection.setRxAddress(rx.address.c_str());
  connection.setRxPort(rx.port);
  if (tx != nullptr) {
    connection.setTxAddress(tx->address.c_str());
    connection.setTxPort(tx->port);
  }
}

// Receive only without a tx address. Absent when the engine gives none.
IDatagramSocketConnection* Group::startAuxiliaryConnection(const std::string& name, uint64_t context,
                                                           const ConfigurationObjects::NetworkAddress& rx,
                                                           const ConfigurationObjects::NetworkAddress* tx) {
  IDatagramSocketConnection* const connection = m_engine->createDirectDatagramSocketConnection(
      "", name.c_str(), IDatagramSocketConnection::kPooledPackets, this, context);
  if (connection != nullptr) {
    configureConnection(*connection, rx, tx);
    connection->start();
  }
  return connection;
}

// A callback of a connection that is gone can still be queued; moving the
// generation on makes its task stale.
void Group::tearDownDirectDatagramConnection() {
  m_directGeneration.fetch_add(1, std::memory_order_acq_rel);
  for (IDatagramSocketConnection** connection : {&m_priorityConnection, &m_rtcpConnection, &m_mainConnection}) {
    if (*connection != nullptr) {
      m_engine->removeDirectDatagramSocketConnection(*connection);
      *connection = nullptr;
    }
  }
  m_sender = nullptr;
}

void Group::tearDownNexpostConnection() {
  for (RelayEntry_t& entry : m_relays) {
    if (entry.token != 0) {
      const uint16_t token = entry.token;
      entry.token = 0;  // the link's reason-2 callback must find no live stream
      entry.link->unregisterStream(token);
    }
  }
  for (RelayEntry_t& entry : m_relays) {
    m_engine->disconnectLeaf(entry.link->getLeaf());
  }
}

void Group::clearRelayEntries() { m_relays.clear(); }

bool Group::isOutboundFlushed() {
  if (m_mainConnection == nullptr || !m_mainConnection->isQueueEmpty()) {
    return false;
  }
  for (const RelayEntry_t& entry : m_relays) {
    if (entry.token != 0 && !entry.link->isOutboundQueueEmpty()) {
      return false;
    }
  }
  return true;
}

// A bounded sleep on the engine queue in real time: the queues drain in
// real time whatever the group's clock says.
bool Group::waitForOutboundFlush(uint64_t ms) {
  const uint64_t start = Utils::getTickMs();
  while (!isOutboundFlushed()) {
    if (Utils::getTickMs() - start >= ms) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Group::isConnected() const {
  return m_activePath == kPathDirect ? m_directState == kConnected : m_relayState == kConnected;
}

// --- failover ----------------------------------------------------------------------

uint64_t Group::failoverDelayMs() const {
  const int32_t secs = m_config.multicastFailoverSecs;
  return secs > 0 ? static_cast<uint64_t>(secs) * 1000u : 0;
}

void Group::scheduleFailover() { m_failoverDeadlineMs = nowMs() + failoverDelayMs(); }

void Group::housekeepFailover(uint64_t now) {
  if (m_failoverDeadlineMs == 0 || now < m_failoverDeadlineMs || !m_joined) {
    return;
  }
  g_logger->d(kLogTag, "{%p} %s failing over to multicast operation", static_cast<void*>(this), m_id.c_str());
  m_failoverDeadlineMs = 0;
  if (!setupDirectDatagramConnection()) {
    reportConnection(&IGroupNotifications::onGroupConnectFailed, GroupConnectionDetail::ctDirectDatagram, "");
  }
}

// --- callbacks of the datagram connections -----------------------------------------

bool Group::onPacketReceiverConnected(uint64_t ctx) {
  g_logger->d(kLogTag, "{%p} packet receiver is connected, ctx=%p", static_cast<void*>(this),
              reinterpret_cast<void*>(static_cast<uintptr_t>(ctx)));
  postDirectEvent("onPacketReceiverConnected", ctx, &Group::_internal_onDirectConnected);
  return true;
}

bool Group::onPacketReceiverConnectFailed(uint64_t ctx) {
  g_logger->d(kLogTag, "{%p} packet receiver connection failed, ctx=%p", static_cast<void*>(this),
              reinterpret_cast<void*>(static_cast<uintptr_t>(ctx)));
  postDirectEvent("onPacketReceiverConnectFailed", ctx, &Group::_internal_onDirectConnectFailed);
  return true;
}

bool Group::onPacketReceiverDisconnected(uint64_t ctx) {
  g_logger->d(kLogTag, "{%p} packet receiver disconnected, ctx=%p", static_cast<void*>(this),
              reinterpret_cast<void*>(static_cast<uintptr_t>(ctx)));
  postDirectEvent("onPacketReceiverDisconnected", ctx, &Group::_internal_onDirectDisconnected);
  return true;
}

// Only the main connection drives state and events.
void Group::postDirectEvent(const char* name, uint64_t ctx, void (Group::*step)()) {
  if (ctx != kMainContext) {
    return;
  }
  const uint64_t generation = m_directGeneration.load(std::memory_order_acquire);
  submitTask(name, [this, generation, step] {
    if (generation == m_directGeneration.load(std::memory_order_acquire) && m_mainConnection != nullptr) {
      (this->*step)();
    }
  });
}

void Group::_internal_onDirectConnected() {
  if (m_config.enableMulticastFailover && m_relayState == kConnected) {
    tearDownDirectDatagramConnection();
    return;
  }
  m_directState = kConnected;
  m_activePath = kPathDirect;
  reportConnection(&IGroupNotifications::onGroupConnected, GroupConnectionDetail::ctDirectDatagram,
                   m_mainConnection->getDescriptor());
  m_engine->updatePresenceForGroup(m_id);
  if (m_config.type == ConfigurationObjects::Group::gtPresence) {
    sendPresenceAnnouncement();
  }
}

void Group::_internal_onDirectConnectFailed() {
  m_directState = kNotConnected;
  reportConnection(&IGroupNotifications::onGroupConnectFailed, GroupConnectionDetail::ctDirectDatagram,
                   m_mainConnection->getDescriptor());
  m_engine->updatePresenceForGroup(m_id);
}

void Group::_internal_onDirectDisconnected() {
  m_directState = kNotConnected;
  reportConnection(&IGroupNotifications::onGroupDisconnected, GroupConnectionDetail::ctDirectDatagram,
                   m_mainConnection->getDescriptor());
  m_engine->updatePresenceForGroup(m_id);
  resetPresenceAnnouncementState();
}

void Group::reportConnection(void (IGroupNotifications::*event)(const char*, const char*),
                             GroupConnectionDetail::ConnectionType_t type, const std::string& peer,
                             const std::string& reason) {
  IGroupNotifications* const target = notifications();
  if (target == nullptr) {
    return;
  }
  GroupConnectionDetail detail;
  detail.id = m_id;
  detail.connectionType = type;
  detail.peer = peer;
  detail.asFailover = type == GroupConnectionDetail::ctDirectDatagram && m_configuredPath == kPathRelay;
  detail.reason = reason;
  (target->*event)(m_id.c_str(), detail.serializeWrapped(-1).c_str());
}

// --- callbacks of the relay links (on "leafQ") --------------------------------------

void Group::onStreamConnected(Leaf* leaf, uint16_t clientToken) {
  g_logger->d(kLogTag, "{%p} onStreamConnected %u", static_cast<void*>(leaf), clientToken);
  submitTask("onStreamConnected", [this, leaf, clientToken] {
    if (RelayEntry_t* const entry = findLiveStream(leaf, clientToken)) {
      _internal_onStreamConnected(*entry);
    }
  });
}

void Group::onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) {
  g_logger->d(kLogTag, "{%p} onStreamDisconnected %u - reason %d", static_cast<void*>(leaf), clientToken,
              static_cast<int>(reason));
  submitTask("onStreamDisconnected", [this, leaf, clientToken, reason] {
    if (RelayEntry_t* const entry = findLiveStream(leaf, clientToken)) {
      _internal_onStreamDisconnected(*entry, reason);
    }
  });
}

void Group::onStreamBlobReceived(Leaf*, uint16_t, const uint8_t* data, size_t length) {
  ReferencedBuffer* const buffer = m_engine->allocateInboundReferencedBuffer(data, length);
  if (buffer != nullptr) {
    onPacketReceived(kMainContext, buffer);
  }
}

// A stream callback of a stream the group no longer has (unregistered by
// leave, or of an earlier session) changes nothing.
Group::RelayEntry_t* Group::findLiveStream(Leaf* leaf, uint16_t clientToken) {
  if (!m_joined || clientToken == 0) {
    return nullptr;
  }
  for (RelayEntry_t& entry : m_relays) {
    if (entry.token == clientToken && entry.link->getLeaf() == leaf) {
      return &entry;
    }
  }
  return nullptr;
}

void Group::_internal_onStreamConnected(RelayEntry_t& entry) {
  m_relayState = kConnected;
  m_failoverDeadlineMs = 0;
  tearDownDirectDatagramConnection();
  m_directState = kNotConnected;
  m_activePath = kPathRelay;
  reportConnection(&IGroupNotifications::onGroupConnected, GroupConnectionDetail::ctRelayStream,
                   entry.link->getDescriptor());
  m_engine->updatePresenceForGroup(m_id);
  if (m_config.type == ConfigurationObjects::Group::gtPresence) {
    sendPresenceAnnouncement();
  }
}

// The active path stays the relay's: until the direct connection is up the
// group neither transmits nor announces.
void Group::_internal_onStreamDisconnected(RelayEntry_t& entry, DisconnectedReason_t reason) {
  m_relayState = kNotConnected;
  if (m_config.enableMulticastFailover && m_joined && !m_leaving) {
    scheduleFailover();
    g_logger->d(kLogTag, "{%p} onStreamDisconnected - multicast failover scheduled in %llu ms",
                static_cast<void*>(this), static_cast<unsigned long long>(failoverDelayMs()));
  } else {
    m_failoverDeadlineMs = 0;
  }
  reportConnection(&IGroupNotifications::onGroupDisconnected, GroupConnectionDetail::ctRelayStream,
                   entry.link->getDescriptor(), GroupConnectionDetail::reasonForCode(static_cast<int32_t>(reason)));
  m_engine->updatePresenceForGroup(m_id);
  resetPresenceAnnouncementState();
}

// --- audio-entity notifications ----------------------------------------------------

// Raised by the audio-URI input of a transmission, on its own thread.
void Group::onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) {
  ReferenceHandle<AudioInput> input(dynamic_cast<AudioInput*>(entity));
  submitTask("onAudioEntityNotification", [this, input, event] { _internal_onAudioEntityNotification(event); });
}

void Group::_internal_onAudioEntityNotification(NotificationEvent_t event) {
  switch (event) {
    case neNone:
      g_logger->d(kLogTag, "onAudioEntityNotification: neNone");
      break;
    case neStartFailed:
      g_logger->e(kLogTag, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
      endTx(ConfigurationObjects::GroupTxDetail::tsSourceStartFailed);
      break;
    case neStarted:
      g_logger->d(kLogTag, "onAudioEntityNotification: neStarted");
      break;
    case neStopped:
      g_logger->d(kLogTag, "onAudioEntityNotification: neStopped");
      endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
      break;
    case nePlaybackCompleted:
      g_logger->d(kLogTag, "onAudioEntityNotification: nePlaybackCompleted");
      endTx(ConfigurationObjects::GroupTxDetail::tsEnded);
      break;
  }
}
