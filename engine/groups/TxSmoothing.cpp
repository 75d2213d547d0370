/*
 * Holds voice packets in a ring and sends them on a high-resolution tick. queue stores a packet
 * and sees to it that the timer is started, onTick takes out what is due, and both send through
 * GroupSendPath. What is left over is either sent by flush or released unsent by releaseQueued;
 * neither stops the timer, which is left to stopTimer.
 */
#include "engine/groups/TxSmoothing.h"

#include <algorithm>

#include "engine/groups/GroupSendPath.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/log/Logger.h"
#include "shared/memory/IPooledPacket.h"

namespace {

constexpr const char* kLogTag = "Group";

uint64_t smoothingIntervalNs(double intervalMs) { return static_cast<uint64_t>(intervalMs * 1000000.0); }

// Rounds down but never to 0: 20 ms stays 20, 0.5 ms becomes 1.
uint64_t wholeMsOf(uint64_t intervalNs) { return std::max<uint64_t>(1, intervalNs / 1000000); }

}  // namespace

bool TxSmoothing::isOn() const { return m_intervalMs > 0 && m_owner.getConfiguration().txAudio.enableSmoothing; }

void TxSmoothing::queue(IPooledPacket* packet) {
  // A push into a full ring would land on the head slot and lose the oldest packet, so room is
  // made first.
  if (m_queue.full()) {
    // The timer is not keeping up: the oldest goes now.
    m_path.sendNow(m_queue.front(), true, true);
    m_queue.pop_front();
  }
  m_queue.push_back(packet, m_owner.nowMs(), wholeMsOf(smoothingIntervalNs(m_intervalMs)));
  startTimer();
}

// What missed its tick and the packet this tick is for (TxPacketRing).
void TxSmoothing::onTick() {
  // Pacing follows the interval the timer was registered with, as m_intervalMs may have changed
  // since.
  const size_t due = m_queue.dueAtTick(m_owner.nowMs(), wholeMsOf(m_timerNs));
  for (size_t i = 0; i < due; ++i) {
    IPooledPacket* const packet = m_queue.front();
    m_queue.pop_front();
    m_path.sendNow(packet, true, true);
  }
}

void TxSmoothing::startTimer() {
  IGroupEngine* const engine = m_owner.getEngine();
  // queue calls this for each packet, so a running timer must not be registered again.
  if (m_timerRunning || m_intervalMs <= 0 || engine == nullptr) {
    return;
  }
  g_logger->d(kLogTag, "{%p} %s starting tx smoothing timer at %f ms", m_owner.logIdentity(), m_owner.getId().c_str(),
              m_intervalMs);
  m_timerRunning = true;
  m_timerNs = smoothingIntervalNs(m_intervalMs);
  engine->registerForCoreTimer(&m_tick, m_timerNs);
}

void TxSmoothing::stopTimer() {
  if (!m_timerRunning) {
    return;
  }
  g_logger->d(kLogTag, "{%p} %s stopping tx smoothing timer at %f ms", m_owner.logIdentity(), m_owner.getId().c_str(),
              static_cast<double>(m_timerNs) / 1000000.0);
  m_timerRunning = false;
  // The next packet is then due on arrival, not spaced from the last one before the stop.
  m_queue.restartPacing();
  if (IGroupEngine* const engine = m_owner.getEngine()) {
    // Takes the interval used at registration, even if setIntervalMs has run since.
    engine->unregisterFromHigResTimer(&m_tick, m_timerNs);
  }
}

void TxSmoothing::flush() {
  const size_t count = m_queue.size();
  while (!m_queue.empty()) {
    IPooledPacket* const packet = m_queue.front();
    m_queue.pop_front();
    m_path.sendNow(packet, true, false);
  }
  if (count != 0) {
    g_logger->d(kLogTag, "{%p} %s flushed %d packets to the network", m_owner.logIdentity(), m_owner.getId().c_str(),
                static_cast<int>(count));
  }
}

void TxSmoothing::releaseQueued() {
  while (!m_queue.empty()) {
    m_queue.front()->release();
    m_queue.pop_front();
  }
}
