/*
 * Keeps packets sorted in a ring that starts at m_head, with m_samples following each insertion,
 * front trim and removal.
 */
#include "engine/rtp/JitterQueue.h"

#include <algorithm>

#include "engine/rtp/RtpPacket.h"

JitterQueue::JitterQueue() : m_ring(std::make_unique<Entry_t[]>(kCapacity)) {}

JitterQueue::~JitterQueue() { clear(); }

JitterQueue::InsertResult_t JitterQueue::insert(const Entry_t& entry) {
  if (m_count == kCapacity) {
    return irFull;
  }
  // The place after the last entry that comes before this one.
  size_t place = m_count;
  // With 65534, 65535 and 2 queued, 0 passes over 2 and stops after 65535, which lies 1 before it.
  while (place > 0) {
    const int32_t distance = RtpSerial::sequenceDistance(at(place - 1).sequence, entry.sequence);
    if (distance == 0) {
      return irDuplicate;
    }
    if (distance > 0) {
      break;
    }
    --place;
  }
  // Moves from the back, so no entry is overwritten before it is copied.
  for (size_t i = m_count; i > place; --i) {
    m_ring[index(i)] = m_ring[index(i - 1)];
  }
  m_ring[index(place)] = entry;
  ++m_count;
  m_samples += entry.packet->getPcmRemaining();
  return irQueued;
}

JitterQueue::Entry_t JitterQueue::takeFront() {
  Entry_t entry = m_ring[m_head];
  m_ring[m_head] = Entry_t{};
  m_head = index(1);
  --m_count;
  // The cap keeps the unsigned sum from wrapping below zero.
  m_samples -= std::min(m_samples, entry.packet->getPcmRemaining());
  return entry;
}

size_t JitterQueue::dropFromFront(size_t n) {
  if (m_count == 0) {
    return 0;
  }
  RtpPacket* const packet = m_ring[m_head].packet;
  const size_t dropped = packet->trimPcmBuffer(n);
  m_samples -= std::min(m_samples, dropped);
  if (packet->getPcmRemaining() == 0) {
    // The trimmed samples are already subtracted, so takeFront takes off nothing more.
    takeFront().packet->release();
  }
  return dropped;
}

void JitterQueue::clear() {
  while (m_count > 0) {
    takeFront().packet->release();
  }
  m_head = 0;
  m_samples = 0;
}
