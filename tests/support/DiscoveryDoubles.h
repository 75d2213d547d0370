// Doubles for the discovery manager's tests: a listener that records every
// event, datagram connections the test scripts, a manager that makes them
// (or real ones) and fetchers with a shorter time limit, and a packet
// allocator that counts its live packets.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/UrlRetriever.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/net/IDatagramSocketConnection.h"

namespace DiscoveryDoubles {

// Every event, as "kind:id", in the order the manager reported it.
class RecordingListener : public IDiscoveryListener {
 public:
  void onAssetDiscovered(const char* id, const char*) override { add("assetDiscovered", id); }
  void onAssetRediscovered(const char* id, const char*) override { add("assetRediscovered", id); }
  void onAssetUndiscovered(const char* id, const char*) override { add("assetUndiscovered", id); }
  void onGroupDiscovered(const char* id, const char* json) override {
    {
      // The lock ends with this block because add() takes the same non-recursive mutex; calling
      // add() inside it would deadlock.
      std::lock_guard<std::mutex> lock(m_lock);
      m_lastGroupJson = json;  // before the event, which wakes the waiters
    }
    add("groupDiscovered", id);
  }
  void onGroupRediscovered(const char* id, const char*) override { add("groupRediscovered", id); }
  void onGroupUndiscovered(const char* id, const char*) override { add("groupUndiscovered", id); }
  void onForwardCorsanoQueryToActiveDiscoveryManager(const char* json) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_forwarded.push_back(json);
    }
    // With no id to report, the event is recorded as "forwardCorsano:", and waitFor() and count()
    // must be given that trailing colon to match it.
    add("forwardCorsano", "");
  }
  void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radio, const char* gateway) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Both documents go into one entry, so radio "r" and gateway "g" are kept as "r|g".
      m_forwarded.push_back(std::string(radio) + "|" + gateway);
    }
    add("forwardTrellisware", "");
  }

  // Swapping empties the record, so the next call returns only later events, and waitFor() and
  // count() no longer see the ones taken. The group JSON and the forwarded bodies stay.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    out.swap(m_events);
    return out;
  }
  // The predicate runs before the first sleep, so an event already recorded returns true at once.
  // A match is not consumed: waiting again for the same text succeeds immediately unless take()
  // ran in between. Returns false when the deadline passes without a match.
  bool waitFor(const std::string& event, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, deadline, [&] {
      for (const std::string& e : m_events) {
        if (e == event) {
          return true;
        }
      }
      return false;
    });
  }
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event));
  }
  std::string lastGroupJson() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastGroupJson;
  }
  // The bodies of the forwarding calls.
  std::vector<std::string> forwarded() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_forwarded;
  }

 private:
  void add(const char* kind, const char* id) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(std::string(kind) + ":" + id);
    // Wakes all waiters because each may be waiting for a different event and rechecks the list
    // itself.
    m_changed.notify_all();
  }
  std::mutex m_lock;
  std::string m_lastGroupJson;
  std::vector<std::string> m_forwarded;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

// What the sockets went through, as "create|start|stop|destroy:name".
using Journal = std::vector<std::string>;

class ScriptedConnection : public IDatagramSocketConnection {
 public:
  ScriptedConnection(const char* name, uint64_t ctx, IPacketReceiver* receiver, Journal* journal, bool failStart)
      : IDatagramSocketConnection(name, kPooledPackets, receiver, ctx), m_journal(journal), m_failStart(failStart) {
    m_journal->push_back("create:" + m_name);
  }
  ~ScriptedConnection() override { m_journal->push_back("destroy:" + m_name); }
  bool start() override {
    m_journal->push_back("start:" + m_name);
    // A scripted failure is still journaled as "start:", so the journal shows the attempt and not
    // its outcome.
    return !m_failStart;
  }
  bool stop() override {
    m_journal->push_back("stop:" + m_name);
    return true;
  }
  void enqueue(IPooledPacket* packet) override {
    // The bytes are copied before release(), since the packet may be gone after it.
    sent.emplace_back(packet->getBuffer(), packet->getBuffer() + packet->getSize());
    packet->release();
  }
  void enqueue(ReferencedBuffer*) override {}
  bool isQueueEmpty() override { return true; }

  const std::string& interfaceName() const { return m_interfaceName; }
  const std::string& rxAddress() const { return m_rxAddress; }
  const std::string& txAddress() const { return m_txAddress; }
  int rxPort() const { return m_rxPort; }
  int txPort() const { return m_txPort; }
  int rejoinSecs() const { return m_multicastRejoinSecs; }
  uint64_t context() const { return m_ctx; }
  std::vector<std::vector<uint8_t>> sent;

 private:
  Journal* m_journal;
  bool m_failStart;
};

class ScriptedManager : public DiscoveryManager {
 public:
  using DiscoveryManager::DiscoveryManager;
  Journal journal;
  // Interface for scripting start failures: createConnection() looks the name up once, so a name
  // must be added before its connection is made; later changes leave existing connections as they
  // are.
  std::set<std::string> failing;
  bool realSockets = false;
  // Time limit of every fetch the manager makes.
  uint32_t fetchLimitMs = 5000;
  // The cast is unchecked, so this is only valid for sockets created while realSockets was false.
  ScriptedConnection* scripted(Socket_t socket) const { return static_cast<ScriptedConnection*>(getSocket(socket)); }

 protected:
  std::unique_ptr<IDatagramSocketConnection> createConnection(const char* name, uint64_t ctx) override {
    if (realSockets) {
      return DiscoveryManager::createConnection(name, ctx);
    }
    // The manager passes itself as the receiver, and the connection writes to the manager's own
    // journal, so the entries of all its scripted connections appear in one sequence.
    return std::make_unique<ScriptedConnection>(name, ctx, this, &journal, failing.count(name) != 0);
  }
  UrlRetriever* createFetcher() override {
    UrlRetriever* fetcher = DiscoveryManager::createFetcher();
    // The limit is read as each fetcher is made, so changing fetchLimitMs affects only fetchers
    // created afterwards.
    fetcher->setMaxOperationTimeMs(fetchLimitMs);
    return fetcher;
  }
};

class TestPacket : public IPooledPacket {
 public:
  // Counts itself in through the caller's counter and out again in the destructor, so the counter
  // must outlive the packet.
  explicit TestPacket(int* live) : m_live(live) { ++*m_live; }
  ~TestPacket() override { --*m_live; }
  const uint8_t* getBuffer() override { return bytes.data(); }
  size_t getSize() override { return bytes.size(); }
  void assignBuffer(const uint8_t* data, size_t count) override { bytes.assign(data, data + count); }
  std::vector<uint8_t> bytes;

 private:
  int* m_live;
};

class TestAllocator : public IPooledPacket::IAllocator {
 public:
  IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override {
    // A null return stands for a failed allocation: setting exhausted forces it for blobs, while
    // other packet types get it regardless.
    if (type != IPooledPacket::pptBlob || exhausted) {
      return nullptr;
    }
    // Packets keep a pointer to live, so the allocator must outlive them; live returns to 0 once
    // they have all been destroyed.
    return new TestPacket(&live);
  }
  int live = 0;
  bool exhausted = false;
};

}  // namespace DiscoveryDoubles
