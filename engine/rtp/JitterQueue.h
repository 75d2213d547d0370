// The jitter buffer's packet queue: decoded packets in playout order by RTP
// sequence number, with the sum of their remaining samples. Sequence numbers
// compare modulo 2^16 (serial arithmetic), so a stream that wraps while the
// queue fills keeps its order.
//
// The entries live in a ring made once at construction: queueing allocates
// nothing, and the ring's capacity bounds the packets (each with its pooled
// sample area) that one talker can pin, whatever it sends. Packets arrive in
// order far more often than not, so insertion looks for its place from the
// back. The queue owns the packets it holds and releases them to their pool.
//
// Not locked: its inbound processor calls it under its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class RtpPacket;

namespace RtpSerial {

// How far `to` lies after `from` (negative: before), modulo 2^16.
inline int32_t sequenceDistance(uint16_t from, uint16_t to) {
  return static_cast<int16_t>(static_cast<uint16_t>(to - from));
}

// How far `to` lies after `from` (negative: before), modulo 2^32.
inline int64_t timestampDistance(uint32_t from, uint32_t to) {
  return static_cast<int32_t>(static_cast<uint32_t>(to - from));
}

}  // namespace RtpSerial

class JitterQueue {
 public:
  // 512 packets: over five seconds of the shortest frames and half a minute
  // of 60-ms ones, far beyond the overflow level; a stream of frames that
  // decode to almost nothing cannot pin more than this many pooled packets.
  static constexpr size_t kCapacity = 512;

  struct Entry_t {
    RtpPacket* packet = nullptr;
    uint64_t arrivalMs = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
  };

  enum InsertResult_t { irQueued, irDuplicate, irFull };

  JitterQueue();
  ~JitterQueue();
  JitterQueue(const JitterQueue&) = delete;
  JitterQueue& operator=(const JitterQueue&) = delete;

  // Places the entry after the last one with an earlier sequence number. The
  // queue takes the packet only when it answers irQueued.
  InsertResult_t insert(const Entry_t& entry);

  bool empty() const { return m_count == 0; }
  size_t size() const { return m_count; }
  // Remaining samples of every queued packet.
  size_t samples() const { return m_samples; }
  // i from 0 (the next to play) to size() - 1.
  const Entry_t& at(size_t i) const { return m_ring[index(i)]; }

  // Hands the first entry, and its packet, to the caller.
  Entry_t takeFront();
  // Drops up to n samples from the front of the first entry, releasing it
  // once it has none left; how many samples went.
  size_t dropFromFront(size_t n);
  // Releases every packet.
  void clear();

 private:
  size_t index(size_t i) const { return (m_head + i) % kCapacity; }

  std::unique_ptr<Entry_t[]> m_ring;
  size_t m_head = 0;
  size_t m_count = 0;
  size_t m_samples = 0;
};
