/*
 * Takes a packet from the group to its transport: an optional wait in the smoothing queue, a
 * random draw that may drop or delay it, then the hand-over, with ranger packets ahead of it after
 * a quiet spell. The packet travels as a bare pointer, and responsibility for it moves along: a
 * step passes it on, leaves it with the owner for later, or releases it. The time of the last
 * hand-over decides when rangers are due.
 */
#include "engine/groups/GroupSendPath.h"

#include "engine/groups/IGroupEngine.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/GroupDatagrams.h"
#include "shared/crypto/Random.h"
#include "shared/log/Logger.h"

void GroupSendPath::send(IPooledPacket* packet, bool allowUdp, bool allowSmoothing, bool allowRangers) {
  if (packet == nullptr) {
    return;
  }
  if (allowSmoothing && m_smoothing.isOn()) {
    m_smoothing.queue(packet);
    return;
  }
  sendNow(packet, allowUdp, allowRangers);
}

void GroupSendPath::sendNow(IPooledPacket* packet, bool allowUdp, bool allowRangers) {
  if (packet == nullptr || impair(packet, allowUdp, allowRangers)) {
    return;
  }
  deliver(packet, allowUdp, allowRangers);
}

bool GroupSendPath::impair(IPooledPacket* packet, bool allowUdp, bool allowRangers) {
  const ConfigurationObjects::TransportImpairment& impairment = m_owner.getConfiguration().txImpairment;
  // Two separate draws: this one decides whether impairment applies to the packet at all, the next
  // whether it is lost. With 50 and 10 percent, about one packet in twenty is dropped.
  if (impairment.applicationPercentage < 1 || !ConfigurationObjects::TransportImpairment::isDrawBelow(
                                                  Crypto::random32() % 100, impairment.applicationPercentage)) {
    return false;
  }
  if (impairment.lossPercentage >= 1 &&
      ConfigurationObjects::TransportImpairment::isDrawBelow(Crypto::random32() % 100, impairment.lossPercentage)) {
    g_logger->w(kLogTag, "enforced tx loss impairment - dropping packet");
    packet->release();
    return true;
  }
  if (impairment.jitterMs < 1) {
    return false;
  }
  // The remainder runs from 0 to jitterMs - 1, so a jitterMs of 1 never delays.
  const uint32_t delayMs = Crypto::random32() % static_cast<uint32_t>(impairment.jitterMs);
  if (delayMs == 0) {
    return false;
  }
  g_logger->w(kLogTag, "enforced tx jitter impairment - delay for %ums", delayMs);
  // Later, on the engine queue, rather than a sleep on it that would stall
  // every group and the playback mix.
  m_owner.deliverLater(delayMs, packet, allowUdp, allowRangers);
  return true;
}

// Nothing sent since the join counts as idle however young the clock.
bool GroupSendPath::rangersDue(uint64_t now) const {
  // A hangTimerSecs of 5 makes rangers due 5000 ms after the last send; a zero in either setting
  // turns them off.
  const ConfigurationObjects::RangerPackets& rangers = m_owner.getConfiguration().rangerPackets;
  return rangers.count >= 1 && rangers.hangTimerSecs >= 1 &&
         (m_lastSendMs == 0 || now - m_lastSendMs >= static_cast<uint64_t>(rangers.hangTimerSecs) * 1000);
}

void GroupSendPath::deliver(IPooledPacket* packet, bool allowUdp, bool allowRangers) {
  const uint64_t now = m_owner.nowMs();
  if (allowRangers && rangersDue(now)) {
    sendRangers(allowUdp);
  }
  m_owner.deliverToTransport(packet, allowUdp);
  m_lastSendMs = now;
}

// Never encrypted; each goes through the send routine without rangers of its
// own, so it is counted, captured and impaired like any datagram.
void GroupSendPath::sendRangers(bool allowUdp) {
  const int count = m_owner.getConfiguration().rangerPackets.count;
  g_logger->i(kLogTag, "sending %d ranger packets", count);
  for (int i = 0; i < count; ++i) {
    BlobPacket* const ranger = m_owner.getEngine()->allocateBlobPacket();
    if (ranger == nullptr) {
      g_logger->f(kLogTag, "cannot allocate ranger blob packet");
      return;
    }
    GroupDatagrams::buildRanger(ranger);
    if (ranger->getSize() != GroupDatagrams::kRangerSize) {
      g_logger->f(kLogTag, "cannot load ranger blob packet");
      ranger->release();
      return;
    }
    // Rangers must be disallowed here: m_lastSendMs moves only after a hand-over, so the first
    // ranger would still find rangers due and call back into this method without end.
    sendNow(ranger, allowUdp, false);
  }
}
