// The send side of a UDP connection: a bounded queue of datagrams and the
// sender thread "udpSocketSender" that drains it with sendmmsg while the
// sockets are ready. An enqueue that finds the queue empty and nobody
// sending sends its datagram itself, without blocking, so that a steady
// stream costs no hand-off to the sender thread. What would block, what went
// out only in part and what failed go to the front of the queue, for the
// sender thread: it waits for a socket that is not ready, keeps the failure
// count and asks its owner for new sockets at the limit. Datagrams leave in
// the order they were enqueued.
//
// Threads: enqueue, isQueueEmpty and getDiscardedCount from any thread;
// start and stop from the thread that owns the sockets (the connection's
// reader), which keeps the route unchanged and the socket open from start
// until stop returns; clear once neither runs.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "shared/runtime/HalvexSemaphore.h"
#include "shared/runtime/ThreadAnnotations.h"

class IPooledPacket;
class ReferencedBuffer;

// What the sender asks of the connection that owns it; called from the sender thread.
class IUdpDatagramSenderOwner {
 public:
  // The consecutive failures reached the limit: the sockets should be made anew.
  virtual void onSendFailureLimit() = 0;

 protected:
  ~IUdpDatagramSenderOwner() = default;
};

class UdpDatagramSender {
 public:
  // Beyond this many queued items the oldest is discarded.
  static constexpr size_t kQueueBound = 100;
  // The sender gives up, and asks for new sockets, at this many consecutive failed items.
  static constexpr int kFailureLimit = 10;
  // Items the sender takes from its queue at once, and the messages (an item
  // to each destination) it hands to one sendmmsg.
  static constexpr size_t kBatch = 32;
  static constexpr size_t kMessages = 64;

  // One queued item: exactly one of packet and buffer is set. Destinations
  // before firstDestination have had it already.
  struct SendItem_t {
    IPooledPacket* packet = nullptr;
    ReferencedBuffer* buffer = nullptr;
    size_t firstDestination = 0;
  };

  struct Destination_t {
    const void* address = nullptr;
    socklen_t length = 0;
  };

  // Where the datagrams go: the main destination first, then the others.
  // The addresses belong to the owner and stay unchanged while running.
  struct Route_t {
    int socket = -1;
    std::vector<Destination_t> destinations;
    // Leading bytes of a ReferencedBuffer that are not sent.
    size_t bufferOffset = 0;
  };

  // logTag and logId (the owner's address in the lines) outlive the sender.
  UdpDatagramSender(const char* logTag, const void* logId, IUdpDatagramSenderOwner& owner);
  // Releases every queued item; the owner has stopped the sender.
  ~UdpDatagramSender();
  UdpDatagramSender(const UdpDatagramSender&) = delete;
  UdpDatagramSender& operator=(const UdpDatagramSender&) = delete;

  // Starts the sender thread; what was queued meanwhile goes out first.
  void start(Route_t route);
  // Ends the sender thread and waits for a send an enqueue is making; the
  // queued items stay for the next start.
  void stop();
  // The item belongs to the sender from here on; released once sent,
  // dropped or discarded.
  void enqueue(SendItem_t item);
  // The items being sent are no longer queued.
  bool isQueueEmpty();
  // Releases the queued items.
  void clear();
  uint64_t getDiscardedCount() const { return m_discarded.load(); }

 private:
  struct SendBatch_t;
  // The first message that did not go out whole: the item and the
  // destination; item == count when all went out.
  struct SendOutcome_t {
    size_t item = 0;
    size_t destination = 0;
  };

  // An enqueue's own send of an item, with the send turn held.
  void sendDirect(SendItem_t item);
  void senderThread();
  // Sends a batch the sender took and everything queued behind it, until the
  // queue is empty or an item fails; false when the failures reached the limit.
  bool drain(SendItem_t* items, size_t count, size_t most);
  // Waits for the sender wake (or the end of sending), then takes a batch.
  size_t waitAndTakeBatch(SendItem_t* items, size_t most);
  size_t takeBatchLocked(SendItem_t* items, size_t most) HALVEX_REQUIRES(m_queueLock);
  // After a sent batch: the next one, looking again after one yield when
  // the queue is empty; 0 ends the sender's turn.
  size_t takeMore(SendItem_t* items, size_t most);
  // Puts items back at the front of the queue, as the oldest; returns how
  // many did not fit (the oldest ones, left at the front of items).
  size_t putBackLocked(const SendItem_t* items, size_t count) HALVEX_REQUIRES(m_queueLock);
  // Ends the sender's turn after a failure: the items not tried go back;
  // givingUp ends the sending too.
  void putBack(const SendItem_t* items, size_t count, bool givingUp);
  // Wakes a waiting sender for what is queued; the caller signals when true.
  bool raiseWakeLocked() HALVEX_REQUIRES(m_queueLock);
  void wakeSender();
  // Sends the items in order to every destination, each from its first
  // destination on.
  SendOutcome_t internalSend(const SendItem_t* items, size_t count, int flags);
  bool itemBytes(const SendItem_t& item, const uint8_t*& bytes, size_t& length) const;
  void discard(const SendItem_t* items, size_t count);
  static void releaseItem(const SendItem_t& item);

  const char* const m_logTag;
  const void* const m_logId;
  IUdpDatagramSenderOwner& m_owner;
  // Written by start before the thread runs and before enqueues may send.
  Route_t m_route;

  // The send queue: a ring, so no allocation per item. The sender wake is an
  // auto-reset event kept under the same lock: enqueue raises it and signals
  // only a sender that waits. At most one thread has the send turn (the
  // sender with a batch, or an enqueue sending its own item); the turn is
  // taken and given back under the lock, and nothing else sends meanwhile.
  Mutex m_queueLock;
  std::array<SendItem_t, kQueueBound> m_queue HALVEX_GUARDED_BY(m_queueLock);
  size_t m_queueHead HALVEX_GUARDED_BY(m_queueLock) = 0;
  size_t m_queueCount HALVEX_GUARDED_BY(m_queueLock) = 0;
  bool m_wakePending HALVEX_GUARDED_BY(m_queueLock) = false;
  bool m_senderWaiting HALVEX_GUARDED_BY(m_queueLock) = false;
  // The sender has taken items and not yet found the queue empty.
  bool m_senderBusy HALVEX_GUARDED_BY(m_queueLock) = false;
  // An enqueue is sending its item.
  bool m_directSending HALVEX_GUARDED_BY(m_queueLock) = false;
  std::condition_variable m_senderWake;   // waited on with m_queueLock
  std::condition_variable m_directEnded;  // stop waits on it with m_queueLock
  // The holder of the send turn's alone.
  std::unique_ptr<SendBatch_t> m_batch;
  int m_failures = 0;

  HalvexSemaphore m_started;
  std::thread m_thread;
  // The sender thread is up and enqueues may send; written under the lock.
  std::atomic<bool> m_running{false};
  std::atomic<uint64_t> m_discarded{0};
};
