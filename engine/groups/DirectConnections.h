// A group's direct datagram connections: the main one (context 0), which
// drives the direct path's state and events, the RTCP presence receiver
// (context 1), the priority-translation connection (context 2), and which of
// them sends. Each goes back through the engine, which stops and deletes it.
//
// Threads: "engineMainQ", except generation, which the connections' threads
// read when they post a report.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "shared/runtime/Result.h"

class IDatagramSocketConnection;
class IGroupConnectionsOwner;
namespace ConfigurationObjects {
class NetworkAddress;
}

class DirectConnections {
 public:
  static constexpr uint64_t kMainContext = 0;
  static constexpr uint64_t kRtcpContext = 1;
  static constexpr uint64_t kPriorityContext = 2;

  explicit DirectConnections(IGroupConnectionsOwner& owner) : m_owner(owner) {}
  DirectConnections(const DirectConnections&) = delete;
  DirectConnections& operator=(const DirectConnections&) = delete;

  // Starts the connections the document asks for; nothing when they are
  // there already or the transport is "blackhole". A failure (the engine
  // gave no main connection) is the line to log.
  Result setUp();
  // Moves the generation on first: a report of a connection that is gone can
  // still be queued, and finds it stale.
  void tearDown();

  IDatagramSocketConnection* main() const { return m_main; }
  IDatagramSocketConnection* sender() const { return m_sender; }
  // The priority-translation connection for a transmission with a priority,
  // when there is one, else the main one; true when the sender changed.
  bool selectSender(bool priority);
  uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

 private:
  void configure(IDatagramSocketConnection& connection, const ConfigurationObjects::NetworkAddress& rx,
                 const ConfigurationObjects::NetworkAddress* tx);
  IDatagramSocketConnection* startAuxiliary(const std::string& name, uint64_t context,
                                            const ConfigurationObjects::NetworkAddress& rx,
                                            const ConfigurationObjects::NetworkAddress* tx);

  IGroupConnectionsOwner& m_owner;
  IDatagramSocketConnection* m_main = nullptr;
  IDatagramSocketConnection* m_rtcp = nullptr;
  IDatagramSocketConnection* m_priority = nullptr;
  IDatagramSocketConnection* m_sender = nullptr;  // one of the above
  std::atomic<uint64_t> m_generation{0};
};
