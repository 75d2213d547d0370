/*
 * Creates, configures and starts a group's datagram connections, and hands them back to the engine
 * on tear-down. setUp makes the main connection first and fails without it; the two auxiliary ones
 * are optional. selectSender then switches transmission between the main and the priority
 * connection, and tearDown clears everything so that setUp can run again.
 */
#include "engine/groups/DirectConnections.h"

#include <strings.h>

#include "engine/groups/IGroupConnectionsOwner.h"
#include "engine/groups/IGroupEngine.h"
#include "shared/utils/Network.h"

namespace {

constexpr const char* kBlackholeTransport = "blackhole";

bool isAddressLiteral(const std::string& address) {
  return Utils::isIpv4Address(address.c_str()) || Utils::isIpv6Address(address.c_str());
}

}  // namespace

Result DirectConnections::setUp() {
  const ConfigurationObjects::Group& document = m_owner.getConfiguration();
  const ConfigurationObjects::GroupAppTransport& transport = document.appTransport;
  // The id is compared in any letter case, and only for an enabled transport. Success here leaves
  // both main() and sender() null.
  if (transport.enabled && strcasecmp(transport.id.c_str(), kBlackholeTransport) == 0) {
    return Result::ok();
  }
  if (m_main != nullptr) {
    return Result::ok();  // one set of connections
  }
  const std::string name = "GRP:" + m_owner.getId();
  m_main = m_owner.getEngine()->createDirectDatagramSocketConnection(
      transport.id.c_str(), name.c_str(), IDatagramSocketConnection::kPooledPackets, m_owner.packetReceiver(),
      kMainContext);
  if (m_main == nullptr) {
    return Result::failure(-1, "cannot create direct datagram socket connection for '" + transport.id + "'");
  }
  // Addresses, ports, priority and lifetime are all set before start, so the connection never
  // starts without them.
  configure(*m_main, document.rx, &document.tx);
  m_main->setTxPriority(document.txOptions.priority);
  m_main->setTxTtl(document.txOptions.ttl);
  m_sender = m_main;
  m_main->start();

  // The auxiliary connections belong to plain sockets only. An empty address or a host name is not
  // a literal and gives none, and a null result from startAuxiliary does not fail the set-up.
  if (!transport.enabled) {
    if (isAddressLiteral(document.rtcpPresenceRx.address)) {
      m_rtcp = startAuxiliary(name, kRtcpContext, document.rtcpPresenceRx, nullptr);
    }
    if (isAddressLiteral(document.priorityTranslation.rx.address)) {
      m_priority = startAuxiliary(name, kPriorityContext, document.priorityTranslation.rx,
                                  &document.priorityTranslation.tx);
    }
  }
  return Result::ok();
}

void DirectConnections::configure(IDatagramSocketConnection& connection,
                                  const ConfigurationObjects::NetworkAddress& rx,
                                  const ConfigurationObjects::NetworkAddress* tx) {
  connection.setMulticastRejoinSecs(m_owner.getEngine()->getPolicy().networking.multicastRejoinSecs);
  connection.setInterfaceName(m_owner.getConfiguration().interfaceName.c_str());
  connection.setRxAddress(rx.address.c_str());
  connection.setRxPort(rx.port);
  if (tx != nullptr) {
    connection.setTxAddress(tx->address.c_str());
    connection.setTxPort(tx->port);
  }
}

// Receive only without a tx address. Absent when the engine gives none.
IDatagramSocketConnection* DirectConnections::startAuxiliary(const std::string& name, uint64_t context,
                                                             const ConfigurationObjects::NetworkAddress& rx,
                                                             const ConfigurationObjects::NetworkAddress* tx) {
  IDatagramSocketConnection* const connection = m_owner.getEngine()->createDirectDatagramSocketConnection(
      "", name.c_str(), IDatagramSocketConnection::kPooledPackets, m_owner.packetReceiver(), context);
  if (connection != nullptr) {
    configure(*connection, rx, tx);
    connection->start();
  }
  return connection;
}

void DirectConnections::tearDown() {
  m_generation.fetch_add(1, std::memory_order_acq_rel);
  // Pointers to the members, so that each is nulled as it goes back; a second call finds nothing
  // to remove and only moves the generation again.
  for (IDatagramSocketConnection** connection : {&m_priority, &m_rtcp, &m_main}) {
    if (*connection != nullptr) {
      m_owner.getEngine()->removeDirectDatagramSocketConnection(*connection);
      *connection = nullptr;
    }
  }
  // It pointed at one of the connections just removed.
  m_sender = nullptr;
}

bool DirectConnections::selectSender(bool priority) {
  // A priority transmission without a priority connection falls back to the main one. Before setUp
  // and after tearDown both sides are null, so nothing changes.
  IDatagramSocketConnection* const sender = priority && m_priority != nullptr ? m_priority : m_main;
  if (sender == m_sender) {
    return false;
  }
  m_sender = sender;
  return true;
}
