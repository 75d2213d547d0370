// Doubles for datagram-connection tests: a packet pool that counts every
// release per packet, and a receiver that records its calls and the datagrams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/memory/BufferPool.h"
#include "shared/net/IPacketReceiver.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/runtime/Platform.h"

// Default limit for the waits below; a wait that succeeds returns at once, so only a failure takes
// this long.
constexpr std::chrono::milliseconds kGenerous{10000};

// Packets are freed only with the pool, so a test can still read the bytes and the release count
// of a released packet. The pool must therefore outlive whatever still holds its packets.
class CountingPacketPool : public IObjectPool {
 public:
  class Packet : public IPooledPacket {
   public:
    const uint8_t* getBuffer() override { return bytes.data(); }
    size_t getSize() override { return bytes.size(); }
    void assignBuffer(const uint8_t* data, size_t count) override { bytes.assign(data, data + count); }
    std::vector<uint8_t> bytes;
    int releases = 0;
  };

  // Packets stay owned by the pool, so a second release is counted, not a crash.
  Packet* make(const std::string& payload) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_packets.emplace_back(new Packet);
    Packet* packet = m_packets.back().get();
    // Ties the packet to this pool, so that its release comes back to releasePooledObject and is
    // counted.
    packet->setPool(this);
    packet->assignBuffer(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return packet;
  }

  // Keeps the packets, so pointers handed out and their counts survive a clear.
  void clear() override {}
  IPooledObject* allocatePooledObject() override { return make(""); }
  void releasePooledObject(IPooledObject* object) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The cast is unchecked: only objects made by this pool may be passed in.
    ++static_cast<Packet*>(object)->releases;
    ++m_released;
    m_changed.notify_all();
  }

  // Counts releases, not packets: one packet released twice gives 2 even if another is still out.
  // eachReleasedOnce tells the two cases apart.
  int released() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_released;
  }
  bool waitForReleased(int count, std::chrono::milliseconds deadline = kGenerous) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, deadline, [&] { return m_released >= count; });
  }
  // Every packet made so far was released exactly once.
  bool eachReleasedOnce() {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& packet : m_packets) {
      if (packet->releases != 1) {
        return false;
      }
    }
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::unique_ptr<Packet>> m_packets;
  int m_released = 0;
};

// Callbacks append under m_mutex and wake the waiters, while the accessors return copies, so a
// test can inspect the results while more arrive.
class RecordingReceiver : public IPacketReceiver {
 public:
  struct Datagram {
    std::string payload;
    sockaddr_storage source;
  };

  bool onPacketReceiverConnected(uint64_t ctx) override { return record("connected", ctx); }
  bool onPacketReceiverConnectFailed(uint64_t ctx) override { return record("connectFailed", ctx); }
  bool onPacketReceiverDisconnected(uint64_t ctx) override { return record("disconnected", ctx); }

  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override {
    return m_pool.allocate(data, length);
  }
  bool onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
    Datagram datagram;
    datagram.payload.assign(reinterpret_cast<const char*>(buffer->data.data), buffer->data.count);
    // Zeroed first, so that a missing or short source address leaves no random bytes; the copy is
    // capped at the size of sockaddr_storage.
    memset(&datagram.source, 0, sizeof(datagram.source));
    if (buffer->scratch.count > 0) {  // a connection without addresses leaves it empty
      memcpy(&datagram.source, buffer->scratch.data, std::min(buffer->scratch.count, sizeof(datagram.source)));
    }
    // The payload and source are copied by now. The buffer may be reused after this line and must
    // not be read again.
    buffer->__release_a_reference();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_datagrams.push_back(datagram);
    m_changed.notify_all();
    return true;
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
  }
  size_t countOf(const std::string& event) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event));
  }
  // One name per event, in the order of events() and with repeats, so equal indexes belong
  // together.
  std::vector<std::string> threadNames() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_threadNames;
  }
  // Steady-clock milliseconds, meaningful only as differences between events.
  std::vector<int64_t> timesOf(const std::string& event) {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<int64_t> times;
    for (size_t i = 0; i < m_events.size(); ++i) {
      if (m_events[i] == event) {
        times.push_back(m_times[i]);
      }
    }
    return times;
  }
  // Counts all such events so far, not new ones: waiting for a second connect needs a count of 2.
  bool waitForEvent(const std::string& event, size_t count = 1, std::chrono::milliseconds deadline = kGenerous) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, deadline, [&] {
      return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event)) >= count;
    });
  }
  bool waitForDatagrams(size_t count, std::chrono::milliseconds deadline = kGenerous) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, deadline, [&] { return m_datagrams.size() >= count; });
  }
  std::vector<Datagram> datagrams() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_datagrams;
  }

 private:
  bool record(const char* event, uint64_t) {
    // Name and time are taken before locking, so waiting for the mutex does not shift the recorded
    // time.
    char name[64] = {};
    PlatformGetThreadName(name, sizeof(name));
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard<std::mutex> guard(m_mutex);
    // The three vectors grow together under one lock; timesOf relies on the same index meaning the
    // same event.
    m_events.push_back(event);
    m_times.push_back(now);
    m_threadNames.push_back(name);
    m_changed.notify_all();
    return true;
  }

  BufferPool m_pool;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  std::vector<int64_t> m_times;
  std::vector<std::string> m_threadNames;
  std::vector<Datagram> m_datagrams;
};

// Holds the thread that releases a chosen packet (the sender) inside that
// release until opened, so a test can line up the queue behind it.
class GatedPacketPool : public CountingPacketPool {
 public:
  // Call this before the packet can be released. One packet is held at a time, and a later call
  // replaces the choice.
  void holdReleaseOf(Packet* packet) {
    std::lock_guard<std::mutex> guard(m_gateMutex);
    m_held = packet;
  }
  // m_holding is never reset, so once a release has been held this returns true at once.
  bool waitHeld(std::chrono::milliseconds deadline = kGenerous) {
    std::unique_lock<std::mutex> guard(m_gateMutex);
    return m_gate.wait_for(guard, deadline, [this] { return m_holding; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(m_gateMutex);
    m_held = nullptr;
    m_gate.notify_all();
  }
  void releasePooledObject(IPooledObject* object) override {
    {
      std::unique_lock<std::mutex> guard(m_gateMutex);
      if (object == m_held) {
        m_holding = true;
        m_gate.notify_all();
        // There is no deadline here: a test that never calls open() leaves the releasing thread
        // blocked.
        m_gate.wait(guard, [&] { return m_held != object; });
      }
    }
    // Counted only after the gate has opened, so waitForReleased does not see a held packet. The
    // gate mutex is already unlocked, so the two mutexes are never held together.
    CountingPacketPool::releasePooledObject(object);
  }

 private:
  std::mutex m_gateMutex;
  std::condition_variable m_gate;
  IPooledObject* m_held = nullptr;
  bool m_holding = false;
};

// A buffer pool that knows how many of its buffers are out.
class OutstandingBufferPool : public BufferPool {
 public:
  int outstanding() const { return m_outstanding.load(); }
  // The pool does not count its own allocations; whoever allocates must report each buffer here.
  // Null, meaning no buffer, is not counted.
  void noteAllocated(ReferencedBuffer* buffer) {
    if (buffer != nullptr) {
      m_outstanding++;
    }
  }

 protected:
  void release(ReferencedBuffer* buffer) override {
    // Balances one noteAllocated. A buffer that was never reported would take the count below
    // zero.
    m_outstanding--;
    BufferPool::release(buffer);
  }

 private:
  std::atomic<int> m_outstanding{0};
};

// Takes its buffers a batch at a time, counts those not yet given back, and
// can hold the reader inside the hand-over of a chosen datagram until opened.
class BatchingReceiver : public RecordingReceiver {
 public:
  // Both allocation callbacks draw on m_buffers instead of the base class's pool, so that
  // outstanding() covers single and batched buffers alike.
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override {
    ReferencedBuffer* buffer = m_buffers.allocate(data, length);
    m_buffers.noteAllocated(buffer);
    return buffer;
  }
  void onPacketReceiverAllocateReferencedBuffers(uint64_t, const uint8_t* const* data, const size_t* lengths,
                                                 size_t count, ReferencedBuffer** buffers) override {
    m_buffers.allocate(data, lengths, count, buffers);
    for (size_t i = 0; i < count; ++i) {
      m_buffers.noteAllocated(buffers[i]);
    }
  }
  bool onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer) override {
    const std::string payload(reinterpret_cast<const char*>(buffer->data.data), buffer->data.count);
    {
      std::unique_lock<std::mutex> guard(m_gateMutex);
      if (payload == m_holdOn) {
        m_holds++;
        m_gate.notify_all();
        // Waits until the chosen payload changes, so opening with the same payload again keeps the
        // reader held.
        m_gate.wait(guard, [&] { return m_holdOn != payload; });
      }
    }
    // The base class gives the buffer back, so a held datagram still counts in outstanding().
    return RecordingReceiver::onPacketReceived(ctx, buffer);
  }

  void holdOn(const std::string& payload) {
    std::lock_guard<std::mutex> guard(m_gateMutex);
    m_holdOn = payload;
  }
  // Until the reader has been held that many times in all.
  bool waitHeld(int holds, std::chrono::milliseconds deadline = kGenerous) {
    std::unique_lock<std::mutex> guard(m_gateMutex);
    return m_gate.wait_for(guard, deadline, [&] { return m_holds >= holds; });
  }
  // Lets a held reader go, holding it next at nextHold (none when empty).
  void open(const std::string& nextHold = "") {
    std::lock_guard<std::mutex> guard(m_gateMutex);
    m_holdOn = nextHold;
    m_gate.notify_all();
  }
  int outstanding() const { return m_buffers.outstanding(); }

 private:
  OutstandingBufferPool m_buffers;
  std::mutex m_gateMutex;
  std::condition_variable m_gate;
  std::string m_holdOn;
  int m_holds = 0;
};

// A UDP port that was free a moment ago, for the connection to bind itself.
inline int freeUdpPort(int family = AF_INET) {
  const int fd = socket(family, SOCK_DGRAM, 0);
  sockaddr_storage local;
  memset(&local, 0, sizeof(local));
  local.ss_family = static_cast<sa_family_t>(family);
  // The length has to match the family: bind refuses an IPv6 address given with the shorter IPv4
  // length.
  socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  bind(fd, reinterpret_cast<sockaddr*>(&local), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  close(fd);
  // The port lies at the same offset in sockaddr_in and sockaddr_in6, so one cast serves both
  // families.
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

// A 239.x.y.z group of this test run.
inline std::string testGroup(int salt) {
  const int pid = getpid();
  // Adding 1 after the remainder keeps both octets within 1 to 250. Process id 4660 gives 4660 >>
  // 8 = 18, so 19, and with salt 0 a last octet of 160 + 1 = 161; salt 1 gives 162. Salts less
  // than 250 apart stay distinct within one process.
  return "239.91." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string((pid + salt) % 250 + 1);
}
