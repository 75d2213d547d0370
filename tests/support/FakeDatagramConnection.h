// A datagram connection the test drives: it keeps its configuration, counts
// starts and stops, reports to its receiver when the test says, and has a
// send queue whose emptiness the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shared/memory/IPooledPacket.h"
#include "shared/net/IDatagramSocketConnection.h"

class FakeDatagramConnection : public IDatagramSocketConnection {
 public:
  FakeDatagramConnection(const std::string& deviceId, const char* name, PacketType_t packetType,
                         IPacketReceiver* receiver, uint64_t ctx)
      : IDatagramSocketConnection(name, packetType, receiver, ctx), deviceId(deviceId) {}

  bool start() override {
    ++starts;
    running = true;
    return true;
  }
  bool stop() override {
    ++stops;
    running = false;
    return true;
  }
  // What is sent is gone at once; its bytes are kept unless told otherwise.
  void enqueue(IPooledPacket* packet) override {
    ++sent;
    if (keepSentDatagrams.load()) {
      std::lock_guard<std::mutex> lock(m_sentLock);
      m_sentDatagrams.emplace_back(packet->getBuffer(), packet->getBuffer() + packet->getSize());
    }
    packet->release();
  }
  // Copies of the packets sent so far, in order.
  std::vector<std::vector<uint8_t>> sentDatagrams() {
    std::lock_guard<std::mutex> lock(m_sentLock);
    return m_sentDatagrams;
  }
  void clearSentDatagrams() {
    std::lock_guard<std::mutex> lock(m_sentLock);
    m_sentDatagrams.clear();
  }
  void enqueue(ReferencedBuffer*) override { ++sent; }
  bool isQueueEmpty() override { return queueEmpty.load(); }

  // The connection's reports, from the test's thread as from a reader's.
  void reportConnected() { m_receiver->onPacketReceiverConnected(m_ctx); }
  void reportConnectFailed() { m_receiver->onPacketReceiverConnectFailed(m_ctx); }
  void reportDisconnected() { m_receiver->onPacketReceiverDisconnected(m_ctx); }

  uint64_t context() const { return m_ctx; }
  const std::string& interfaceName() const { return m_interfaceName; }
  const std::string& rxAddress() const { return m_rxAddress; }
  const std::string& txAddress() const { return m_txAddress; }
  int rxPort() const { return m_rxPort; }
  int txPort() const { return m_txPort; }
  int txTtl() const { return m_txTtl; }
  int multicastRejoinSecs() const { return m_multicastRejoinSecs; }
  ConfigurationObjects::TxPriority_t txPriority() const { return m_txPriority; }

  const std::string deviceId;
  std::atomic<bool> queueEmpty{true};
  std::atomic<bool> keepSentDatagrams{true};  // off: only counted (benchmarks)
  int starts = 0;
  int stops = 0;
  int sent = 0;
  bool running = false;

 private:
  std::mutex m_sentLock;
  std::vector<std::vector<uint8_t>> m_sentDatagrams;
};
