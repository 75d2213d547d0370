// The group's side of its transmitter: the transport at the end of the send
// path, the delayed sends of jitter impairment, the choice of sender, what
// admission asks of the received talkers, and the transmit and receive
// mutes with their events. All on "engineMainQ".
#include <memory>

#include "engine/groups/Group.h"
#include "engine/groups/GroupConnections.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/GroupTransmitter.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/TalkerSet.h"
#include "shared/log/Logger.h"
#include "shared/net/PacketCapturer.h"
#include "shared/runtime/TaskExecutor.h"

namespace {

// A packet owned by a delayed send: back to its pool unless the send took it,
// whether the task runs, is refused or is dropped.
struct DelayedPacket_t {
  IPooledPacket* packet;
  explicit DelayedPacket_t(IPooledPacket* p) : packet(p) {}
  DelayedPacket_t(const DelayedPacket_t&) = delete;
  DelayedPacket_t& operator=(const DelayedPacket_t&) = delete;
  ~DelayedPacket_t() {
    if (packet != nullptr) {
      packet->release();
    }
  }
  IPooledPacket* take() {
    IPooledPacket* p = packet;
    packet = nullptr;
    return p;
  }
};

}  // namespace

// Counters and capture, then the connections.
void Group::deliverToTransport(IPooledPacket* packet, bool allowUdp) {
  const size_t size = packet->getSize();
  ++m_txPackets;
  m_txBytes += size;
  if (m_txCapture) {
    m_txCapture->writeRecord(packet->getBuffer(), size);
  }

  sendToTransport(packet, allowUdp);
}

void Group::deliverLater(uint32_t delayMs, IPooledPacket* packet, bool allowUdp, bool allowRangers) {
  auto held = std::make_shared<DelayedPacket_t>(packet);
  TaskExecutor* const queue = m_queue != nullptr ? m_queue : m_engine->getTaskExecutor();
  queue->submitDelayed("txJitterImpairment", delayMs,
                       [self = ReferenceHandle<Group>(this), held, allowUdp, allowRangers] {
                         self->m_transmitter->sendPath().deliver(held->take(), allowUdp, allowRangers);
                       });
}

// A non-zero priority goes out through the priority-translation connection
// when there is one.
bool Group::chooseSender(bool priority) { return m_connections->direct().selectSender(priority); }

void Group::forgetRememberedTxIdOlderThan(uint64_t ms, uint64_t now) {
  m_talkers->results().expireRememberedTxId(now, ms);
}

// --- mutes -------------------------------------------------------------------------

// Each raises its event and refreshes the group's presence.
bool Group::setTxOrRxMute(bool rx, bool muted, const char* refusal) {
  if (m_config.type != ConfigurationObjects::Group::gtAudio) {
    g_logger->w(kLogTag, "%s", refusal);
    return false;
  }
  if (rx) {
    m_config.audio.outputMuted = muted;
    refreshPlaybackSettings();
  } else {
    m_transmitter->setMuted(muted);
  }
  if (IGroupNotifications* const target = notifications()) {
    void (IGroupNotifications::*event)(const char*, const char*) =
        rx ? (muted ? &IGroupNotifications::onGroupRxMuted : &IGroupNotifications::onGroupRxUnmuted)
           : (muted ? &IGroupNotifications::onGroupTxMuted : &IGroupNotifications::onGroupTxUnmuted);
    (target->*event)(m_id.c_str(), nullptr);
  }
  if (m_engine != nullptr) {
    m_engine->updatePresenceForGroup(m_id);
  }
  return true;
}

bool Group::muteTx() { return setTxOrRxMute(false, true, "failed to mute tx - not an audio group"); }
bool Group::unmuteTx() { return setTxOrRxMute(false, false, "failed to unmute tx - not an audio group"); }
bool Group::muteRx() { return setTxOrRxMute(true, true, "failed to mute rx - not an audio group"); }
bool Group::unmuteRx() { return setTxOrRxMute(true, false, "failed to unmute rx - not an audio group"); }
