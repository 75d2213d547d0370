// The transmit smoothing queue: pooled packets first in, first out, in a
// fixed ring so that queueing a frame allocates nothing, each with the time
// it is due. The owner releases what it takes out. Called on "engineMainQ"
// only.
//
// Pacing: a packet is due when it arrives, unless it came within half an
// interval of the packet before it (a burst): then it is due one interval
// after that one, so that the ticks spread the burst. A tick sends every
// packet that was due a whole interval or more before it (it missed its tick:
// the frame came just after that tick, or the tick came late) and then one
// more, the one the tick is for. A late frame or tick so costs that frame's
// lateness once, where one packet per tick would keep a frame of delay for
// the rest of the stream.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

class IPooledPacket;

class TxPacketRing {
 public:
  static constexpr size_t kCapacity = 64;

  bool empty() const { return m_count == 0; }
  bool full() const { return m_count == kCapacity; }
  size_t size() const { return m_count; }

  // Only when not full: the packet arrived at nowMs, on a tick of intervalMs.
  void push_back(IPooledPacket* packet, uint64_t nowMs, uint64_t intervalMs) {
    uint64_t dueMs = nowMs;
    if (m_paced && nowMs < m_lastArrivalMs + std::max<uint64_t>(1, intervalMs / 2)) {
      dueMs = std::max(nowMs, m_lastDueMs + intervalMs);
    }
    m_paced = true;
    m_lastArrivalMs = nowMs;
    m_lastDueMs = dueMs;
    m_slots[(m_head + m_count) % kCapacity] = {packet, dueMs};
    ++m_count;
  }
  // Only when not empty.
  IPooledPacket* front() const { return m_slots[m_head].packet; }
  void pop_front() {
    m_slots[m_head] = Slot_t{};
    m_head = (m_head + 1) % kCapacity;
    --m_count;
  }

  // How many packets from the front a tick at nowMs sends (0 when empty).
  size_t dueAtTick(uint64_t nowMs, uint64_t intervalMs) const {
    size_t missed = 0;
    while (missed < m_count && m_slots[(m_head + missed) % kCapacity].dueMs + intervalMs <= nowMs) {
      ++missed;
    }
    return std::min(m_count, missed + 1);
  }

  // A new stream: its first packet is due when it comes.
  void restartPacing() { m_paced = false; }

 private:
  struct Slot_t {
    IPooledPacket* packet = nullptr;
    uint64_t dueMs = 0;
  };

  std::array<Slot_t, kCapacity> m_slots{};
  size_t m_head = 0;
  size_t m_count = 0;
  bool m_paced = false;  // false: nothing queued since the last restart
  uint64_t m_lastArrivalMs = 0;
  uint64_t m_lastDueMs = 0;
};
