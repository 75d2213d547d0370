// The transmit smoothing queue: pooled packets first in, first out, in a
// fixed ring so that queueing a frame allocates nothing. The owner releases
// what it takes out. Called on "engineMainQ" only.
#pragma once

#include <array>
#include <cstddef>

class IPooledPacket;

class TxPacketRing {
 public:
  static constexpr size_t kCapacity = 64;

  bool empty() const { return m_count == 0; }
  bool full() const { return m_count == kCapacity; }
  size_t size() const { return m_count; }
  // Only when not full.
  void push_back(IPooledPacket* packet) {
    m_slots[(m_head + m_count) % kCapacity] = packet;
    ++m_count;
  }
  // Only when not empty.
  IPooledPacket* front() const { return m_slots[m_head]; }
  void pop_front() {
    m_slots[m_head] = nullptr;
    m_head = (m_head + 1) % kCapacity;
    --m_count;
  }

 private:
  std::array<IPooledPacket*, kCapacity> m_slots{};
  size_t m_head = 0;
  size_t m_count = 0;
};
