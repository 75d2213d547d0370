// The arrival stage of a group's receive path. On the reading thread (a
// connection's reader, a relay link's thread, an application transport's) it
// applies the receive impairment, writes the receive capture and drops empty
// and ranger datagrams; what is left waits in the group's own bounded queue
// for one engine task per read (all the datagrams a reader took with one
// call, or the one a relay link or transport hands over), which gives each
// datagram, in arrival order, to the receive task. A connection's reader
// runs that task itself when the engine queue is idle (one task of the
// queue all the same), so a datagram costs no wake-up of the queue's thread.
//
// Each group has at most kMaxInFlight datagrams queued or being handled: a
// datagram that arrives beyond that is released at once and counted, so a
// flood at one group cannot pile work (and pinned buffers) ahead of the
// engine's own tasks; the kernel's socket buffer sheds what the reader does
// not take.
//
// Threads: onPacketReceived and onPacketsReceived on the reading threads;
// the capture is set and taken on "engineMainQ" and written on the reading
// threads (under its lock); the queue is filled by the reading threads and
// emptied by the tasks on "engineMainQ" (under its lock); accountShed on
// "engineMainQ"; tasksInFlight from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/log/LogInterval.h"
#include "shared/net/PacketCapturer.h"
#include "shared/runtime/ThreadAnnotations.h"

class IGroupReceiverOwner;
class ReferencedBuffer;
class RxHealth;

// Where the arrival stage hands each datagram, on "engineMainQ".
class IRxDatagramSink {
 public:
  virtual ~IRxDatagramSink() = default;
  // Takes the buffer's reference.
  virtual void onPacketTask(uint64_t ctx, ReferencedBuffer* buffer) = 0;
};

class RxArrival {
 public:
  // Room for a quarter second of 64 talkers sending 20-ms packets while the
  // engine queue is held up, and little enough that the engine's tasks wait
  // behind well under a second of receive work when it is full.
  static constexpr uint32_t kMaxInFlight = 256;
  // At most one line about shed datagrams this often.
  static constexpr uint64_t kShedLineIntervalMs = 5000;

  // self: the group, as its log lines show it.
  RxArrival(IGroupReceiverOwner& owner, IRxDatagramSink& sink, const void* self);
  // Releases whatever is still queued (a task the queue never ran).
  ~RxArrival();
  RxArrival(const RxArrival&) = delete;
  RxArrival& operator=(const RxArrival&) = delete;

  // The reading thread; each takes the buffers' references.
  void onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer);
  void onPacketsReceived(uint64_t ctx, ReferencedBuffer* const* buffers, size_t count);

  void setRxCapture(std::unique_ptr<PCapper> capture) HALVEX_EXCLUDES(m_captureLock);
  std::unique_ptr<PCapper> takeRxCapture() HALVEX_EXCLUDES(m_captureLock);
  bool isCapturingRx() const HALVEX_EXCLUDES(m_captureLock);

  // The receive task: counts what was shed since the last task in the
  // health counters and, at most once per interval, logs it.
  void accountShed(uint64_t now, RxHealth& health);
  // Datagrams queued or being handled now.
  uint32_t tasksInFlight() const { return m_inFlight.load(); }

 private:
  class BatchTask;
  struct Queued_t {
    ReferencedBuffer* buffer;
    uint64_t ctx;
  };

  // False when the datagram went no further (its buffer released).
  bool arrives(ReferencedBuffer* buffer);
  // True when the impairment drops the datagram; its delay blocks the reader.
  bool applyRxImpairment();
  void writeRxCapture(const uint8_t* data, size_t length) HALVEX_EXCLUDES(m_captureLock);
  // Queues what fits, releases the rest, and submits one task for what it
  // queued. A connection's reader (fromOwnReader) runs the task itself when
  // the engine queue is idle; a relay link's or an application's thread
  // never does.
  void submit(uint64_t ctx, ReferencedBuffer* const* buffers, size_t count, bool fromOwnReader)
      HALVEX_EXCLUDES(m_queueLock);
  uint32_t enqueue(uint64_t ctx, ReferencedBuffer* const* buffers, uint32_t count) HALVEX_EXCLUDES(m_queueLock);
  Queued_t dequeue() HALVEX_EXCLUDES(m_queueLock);

  IGroupReceiverOwner& m_owner;
  IRxDatagramSink& m_sink;
  const void* const m_self;
  mutable Mutex m_captureLock;
  std::unique_ptr<PCapper> m_rxCapture HALVEX_GUARDED_BY(m_captureLock);
  // A ring: no allocation per datagram.
  Mutex m_queueLock;
  std::array<Queued_t, kMaxInFlight> m_queue HALVEX_GUARDED_BY(m_queueLock);
  uint32_t m_queueHead HALVEX_GUARDED_BY(m_queueLock) = 0;
  uint32_t m_queueCount HALVEX_GUARDED_BY(m_queueLock) = 0;
  // Taken by arrival under the queue's lock, given back as each datagram is
  // done (handled, or released unhandled with its task).
  std::atomic<uint32_t> m_inFlight{0};
  std::atomic<uint64_t> m_shedPending{0};  // counted by arrival, taken by the task
  uint64_t m_shedSinceLine = 0;            // "engineMainQ"
  LogInterval m_shedLine{kShedLineIntervalMs};
};
