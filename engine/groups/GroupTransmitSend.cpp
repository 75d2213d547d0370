// The group's one way out for every datagram it sends (voice, trailers,
// notifications, blobs, raw data, application RTP, presence, rangers):
// transmit impairment, rangers ahead of traffic after a quiet spell,
// counters and the transmit capture, then the direct connection or each
// relay stream. And the smoothing queue that the engine's core timer drains
// at one packet per tick, catching up on what missed its tick. All on
// "engineMainQ".
#include <algorithm>
#include <memory>

#include "engine/groups/Group.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/GroupDatagrams.h"
#include "shared/crypto/Random.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"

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

uint64_t smoothingIntervalNs(double intervalMs) { return static_cast<uint64_t>(intervalMs * 1000000.0); }

uint64_t wholeMsOf(uint64_t intervalNs) { return std::max<uint64_t>(1, intervalNs / 1000000); }

}  // namespace

void Group::TxSmoothingTimerNotification::onHighResTimerTick(uint64_t, uint64_t) {
  m_group->_internal_onTxSmoothingTick();
}

// --- sending -----------------------------------------------------------------------

void Group::sendToNetwork(IPooledPacket* packet, bool allowUdp, bool allowSmoothing, bool allowRangers) {
  if (packet == nullptr) {
    return;
  }
  if (m_txSmoothingMs > 0 && allowSmoothing && m_config.txAudio.enableSmoothing) {
    if (m_smoothingQueue.full()) {
      // The timer is not keeping up: the oldest goes now, so the queue and
      // the delay it adds stay bounded.
      _internal_sendToNetwork(m_smoothingQueue.front(), true, true);
      m_smoothingQueue.pop_front();
    }
    m_smoothingQueue.push_back(packet, nowMs(), wholeMsOf(smoothingIntervalNs(m_txSmoothingMs)));
    startSmoothingTxTimer();
    return;
  }
  _internal_sendToNetwork(packet, allowUdp, allowRangers);
}

void Group::_internal_sendToNetwork(IPooledPacket* packet, bool allowUdp, bool allowRangers) {
  if (packet == nullptr) {
    return;
  }
  const ConfigurationObjects::TransportImpairment& impairment = m_config.txImpairment;
  if (impairment.applicationPercentage >= 1 &&
      ConfigurationObjects::TransportImpairment::isDrawBelow(Crypto::random32() % 100,
                                                             impairment.applicationPercentage)) {
    if (impairment.lossPercentage >= 1 &&
        ConfigurationObjects::TransportImpairment::isDrawBelow(Crypto::random32() % 100, impairment.lossPercentage)) {
      g_logger->w(kLogTag, "enforced tx loss impairment - dropping packet");
      packet->release();
      return;
    }
    if (impairment.jitterMs >= 1) {
      const uint32_t delayMs = Crypto::random32() % static_cast<uint32_t>(impairment.jitterMs);
      if (delayMs != 0) {
        g_logger->w(kLogTag, "enforced tx jitter impairment - delay for %ums", delayMs);
        // Later, on the engine queue, rather than a sleep on it that would
        // stall every group and the playback mix.
        auto held = std::make_shared<DelayedPacket_t>(packet);
        TaskExecutor* const queue = m_queue != nullptr ? m_queue : m_engine->getTaskExecutor();
        queue->submitDelayed("txJitterImpairment", delayMs,
                             [self = ReferenceHandle<Group>(this), held, allowUdp, allowRangers] {
                               self->_internal_deliver(held->take(), allowUdp, allowRangers);
                             });
        return;
      }
    }
  }
  _internal_deliver(packet, allowUdp, allowRangers);
}

// Rangers, counters, capture and the hand-off.
void Group::_internal_deliver(IPooledPacket* packet, bool allowUdp, bool allowRangers) {
  const uint64_t now = nowMs();
  const ConfigurationObjects::RangerPackets& rangers = m_config.rangerPackets;
  // Nothing sent since the join counts as idle however young the clock.
  if (allowRangers && rangers.count >= 1 && rangers.hangTimerSecs >= 1 &&
      (m_lastSendMs == 0 || now - m_lastSendMs >= static_cast<uint64_t>(rangers.hangTimerSecs) * 1000)) {
    sendRangers(allowUdp);
  }

  const size_t size = packet->getSize();
  ++m_txPackets;
  m_txBytes += size;
  if (m_txCapture) {
    m_txCapture->writeRecord(packet->getBuffer(), size);
  }

  sendToTransport(packet, allowUdp);
  m_lastSendMs = now;
}

// Never encrypted; each goes through the send routine without rangers of its
// own, so it is counted, captured and impaired like any datagram.
void Group::sendRangers(bool allowUdp) {
  const int count = m_config.rangerPackets.count;
  g_logger->i(kLogTag, "sending %d ranger packets", count);
  for (int i = 0; i < count; ++i) {
    BlobPacket* const ranger = m_engine->allocateBlobPacket();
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
    _internal_sendToNetwork(ranger, allowUdp, false);
  }
}

// --- smoothing ---------------------------------------------------------------------

void Group::startSmoothingTxTimer() {
  if (m_smoothingTimerRunning || m_txSmoothingMs <= 0 || m_engine == nullptr) {
    return;
  }
  g_logger->d(kLogTag, "{%p} %s starting tx smoothing timer at %f ms", static_cast<void*>(this), m_id.c_str(),
              m_txSmoothingMs);
  m_smoothingTimerRunning = true;
  m_smoothingTimerNs = smoothingIntervalNs(m_txSmoothingMs);
  m_engine->registerForCoreTimer(&m_txSmoothingNotification, m_smoothingTimerNs);
}

void Group::endSmoothingTxTimer() {
  if (!m_smoothingTimerRunning) {
    return;
  }
  g_logger->d(kLogTag, "{%p} %s stopping tx smoothing timer at %f ms", static_cast<void*>(this), m_id.c_str(),
              static_cast<double>(m_smoothingTimerNs) / 1000000.0);
  m_smoothingTimerRunning = false;
  m_smoothingQueue.restartPacing();
  if (m_engine != nullptr) {
    m_engine->unregisterFromHigResTimer(&m_txSmoothingNotification, m_smoothingTimerNs);
  }
}

void Group::flushTxSmoothingQueue() {
  const size_t count = m_smoothingQueue.size();
  while (!m_smoothingQueue.empty()) {
    IPooledPacket* const packet = m_smoothingQueue.front();
    m_smoothingQueue.pop_front();
    _internal_sendToNetwork(packet, true, false);
  }
  if (count != 0) {
    g_logger->d(kLogTag, "{%p} %s flushed %d packets to the network", static_cast<void*>(this), m_id.c_str(),
                static_cast<int>(count));
  }
}

// What missed its tick and the packet this tick is for (TxPacketRing); the
// timer goes on ticking with an empty queue until it is stopped.
void Group::_internal_onTxSmoothingTick() {
  const size_t due = m_smoothingQueue.dueAtTick(nowMs(), wholeMsOf(m_smoothingTimerNs));
  for (size_t i = 0; i < due; ++i) {
    IPooledPacket* const packet = m_smoothingQueue.front();
    m_smoothingQueue.pop_front();
    _internal_sendToNetwork(packet, true, true);
  }
}

void Group::stopTxSmoothing() { endSmoothingTxTimer(); }

void Group::resetTransmitStateForJoin() { m_lastSendMs = 0; }

// After a leave nothing may go out: what is still queued goes back unsent.
void Group::releaseSmoothingQueue() {
  while (!m_smoothingQueue.empty()) {
    m_smoothingQueue.front()->release();
    m_smoothingQueue.pop_front();
  }
}
