#include "shared/net/UdpSocketConnection.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "shared/log/Logger.h"
#include "shared/runtime/Platform.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/Utils.h"

namespace {

constexpr const char* kBroadcastAddress = "255.255.255.255";
constexpr int kUnicastWaitSecs = 30;
constexpr int kShortestMulticastWaitSecs = 5;

// A failed step of start or of the socket set-up, carrying the text it reports.
class StepFailure : public std::runtime_error {
 public:
  explicit StepFailure(const char* text) : std::runtime_error(text) {}
};

unsigned long lastErrno() { return static_cast<unsigned long>(errno); }

// Parses an address text that may carry a "%zone" suffix.
bool parseAddress(int family, const std::string& text, sockaddr_storage& out, uint32_t* scope) {
  const size_t zone = text.find('%');
  const std::string address = text.substr(0, zone);
  if (family == AF_INET) {
    return inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&out)->sin_addr) == 1;
  }
  if (scope != nullptr) {
    *scope = zone == std::string::npos ? 0 : if_nametoindex(text.c_str() + zone + 1);
  }
  return inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6*>(&out)->sin6_addr) == 1;
}

// The interface index for a system or friendly interface name, 0 when unknown.
unsigned interfaceIndex(const std::string& name, int family) {
  if (const unsigned index = if_nametoindex(name.c_str())) {
    return index;
  }
  for (const Utils::NetworkInterfaceInfo& nic : Utils::getNics()) {
    if (nic.family == family && name == nic.friendlyName) {
      return if_nametoindex(nic.name);
    }
  }
  return 0;
}

int familyOf(const std::string& address) { return Utils::ipAddressFamily(address.c_str()); }

}  // namespace

UdpSocketConnection::UdpSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver,
                                         uint64_t ctx)
    : IDatagramSocketConnection(name, packetType, receiver, ctx),
      m_receiveBuffer(new uint8_t[kReceiveBufferSize]) {
  setLogTag("udp.");
}

UdpSocketConnection::~UdpSocketConnection() {
  if (m_running || m_reader.joinable()) {
    stop();
  }
  closeWakeup();
  clearSender();
}

// ---------------------------------------------------------------------------
// start and stop

bool UdpSocketConnection::start() {
  if (m_running) {
    return true;
  }
  if (m_reader.joinable()) {
    // A stop from inside a receiver call could not wait for the reader or close its sockets; do it now.
    m_reader.join();
    closeSockets();
    closeWakeup();
  }
  m_restartRequested = false;
  g_logger->d(m_logTag, "starting rx=%s:%d, tx=%s:%d", m_rxAddress.c_str(), m_rxPort, m_txAddress.c_str(),
              m_txPort);
  try {
    m_addressFamily = familyOf(m_rxAddress);
    if (m_addressFamily == -1) {
      throw StepFailure("invalid ip address family");
    }

    m_txDestinationLength = 0;
    for (_AdditionalTx_t& entry : m_additionalTx) {
      if (entry.address.empty() || entry.port < 1) {
        throw StepFailure("invalid additional TX address and/or port");
      }
      if (Utils::ipCastType(entry.address.c_str()) == 0) {
        throw StepFailure("invalid additional TX address");
      }
      // Every datagram leaves through the one tx socket, of the rx family.
      if (familyOf(entry.address) != m_addressFamily) {
        throw StepFailure("additional TX address family differs from RX address family");
      }
      entry.destinationLength =
          Utils::makeIpDestination(entry.address.c_str(), entry.port, entry.destination, m_addressFamily);
      if (entry.destinationLength <= 0) {
        entry.destinationLength = 0;
        throw StepFailure("invalid additional TX address");
      }
    }

    if (!m_txAddress.empty() && m_txPort >= 1) {
      const int txFamily = familyOf(m_txAddress);
      if (txFamily != -1 && txFamily != m_addressFamily) {
        throw StepFailure("TX address family differs from RX address family");
      }
      const int length = Utils::makeIpDestination(m_txAddress.c_str(), m_txPort, m_txDestination, m_addressFamily);
      if (length <= 0) {
        throw StepFailure("invalid target ip address");
      }
      m_txDestinationLength = length;
    }

    m_rxCastType = Utils::ipCastType(m_rxAddress.c_str());
    m_txCastType = Utils::ipCastType(m_txAddress.c_str());

    m_wakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeDescriptor < 0) {
      m_wakeDescriptor = -1;
      g_logger->e(m_logTag, "cannot create wakeup socket - errno=%lu", lastErrno());
      throw StepFailure("cannot create wakeup socket");
    }

    m_running = true;
    try {
      m_reader = std::thread(&UdpSocketConnection::readerThread, this);
    } catch (const std::system_error&) {
      throw StepFailure("cannot start reader thread");
    }
    m_readerStarted.wait();
    return true;
  } catch (const StepFailure& failure) {
    closeWakeup();
    g_logger->f(m_logTag, "exception encountered in start() [%s]", failure.what());
    m_running = false;
    return false;
  }
}

bool UdpSocketConnection::stop() {
  if (m_reader.joinable() && m_reader.get_id() == std::this_thread::get_id()) {
    // Waiting here would wait for ourselves: end the reader and let the next
    // start, stop or the destructor join it.
    g_logger->e(m_logTag, "{%p} stop() called from the reader thread", this);
    m_running = false;
    return false;
  }
  if (!m_running && !m_reader.joinable()) {
    closeWakeup();
    return true;
  }
  m_running = false;
  if (m_wakeDescriptor >= 0) {
    signalWake();
    g_logger->d(m_logTag, "sent kill packet");
  }
  if (m_reader.joinable()) {
    m_reader.join();
  }
  if (isMulticastRx() && m_rxSocket.isValid()) {
    internalLeaveMcGroup();
  }
  closeSockets();
  closeWakeup();
  return true;
}

void UdpSocketConnection::signalWake() {
  const uint64_t one = 1;
  if (write(m_wakeDescriptor, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
    g_logger->e(m_logTag, "sendto failed for wakeup socket");
  }
}

void UdpSocketConnection::waitForWake(int ms) {
  const int64_t deadline = Utils::getTickMs() + ms;
  for (int64_t left = ms; m_running && left > 0; left = deadline - Utils::getTickMs()) {
    pollfd waiter = {m_wakeDescriptor, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(left)) > 0) {
      uint64_t drained;
      (void)!read(m_wakeDescriptor, &drained, sizeof(drained));
    }
  }
}

void UdpSocketConnection::closeWakeup() {
  if (m_wakeDescriptor >= 0) {
    close(m_wakeDescriptor);
    m_wakeDescriptor = -1;
  }
}

void UdpSocketConnection::closeSockets() {
  m_rxSocket.closeIt();
  m_txSocket.closeIt();
  publishDescriptors();
}

void UdpSocketConnection::publishDescriptors() {
  m_rxDescriptor = m_rxSocket.getSocket();
  m_txDescriptor = m_txSocket.getSocket();
}

void UdpSocketConnection::notifyReceiver(bool (IPacketReceiver::*event)(uint64_t)) {
  if (m_receiver != nullptr) {
    (m_receiver->*event)(m_ctx);
  }
}

// ---------------------------------------------------------------------------
// Reader

void UdpSocketConnection::readerThread() {
  PlatformSetThreadName("udpSocketReader");
  g_logger->d(m_logTag, "{%p} starting reader", this);
  m_readerStarted.notify();

  closeSockets();
  m_rxBroadcast = m_addressFamily == AF_INET && m_rxAddress == kBroadcastAddress;
  m_txBroadcast = m_addressFamily == AF_INET && m_txAddress == kBroadcastAddress;

  int pauseMs = 0;
  while (m_running) {
    closeSockets();
    stopSenderThread();
    if (pauseMs >= 1) {
      g_logger->d(m_logTag, "{%p} pause for %ld before connection", this, static_cast<long>(pauseMs));
      waitForWake(pauseMs);
      if (!m_running) {
        break;
      }
    }

    g_logger->d(m_logTag, "{%p} trying connection", this);
    try {
      setUpSockets();
    } catch (const StepFailure&) {
      notifyReceiver(&IPacketReceiver::onPacketReceiverConnectFailed);
      const int step = m_retryPauseStepMs;
      pauseMs = std::min(pauseMs, step * (kRetryPauseSteps - 1)) + step;
      continue;
    }

    int waitSecs = kUnicastWaitSecs;
    const char* reason = "due to unicast operation";
    if (isMulticastRx()) {
      const bool longEnough = m_multicastRejoinSecs > kShortestMulticastWaitSecs;
      waitSecs = longEnough ? m_multicastRejoinSecs - 1 : kShortestMulticastWaitSecs;
      reason = longEnough ? "based on multicast rejoin" : "due to multicast rejoin being too short";
    }
    g_logger->d(m_logTag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds %s", this,
                m_rxAddress.c_str(), m_rxPort, m_txAddress.c_str(), m_txPort, waitSecs, reason);
    try {
      notifyReceiver(&IPacketReceiver::onPacketReceiverConnected);
      if (!m_txAddress.empty() && m_txPort > 0) {
        startSendThread();
      }
      readLoop(waitSecs * 1000);
    } catch (const std::exception& failure) {
      g_logger->e(m_logTag, "{%p} connected period ended by [%s]", this, failure.what());
    }
    stopSenderThread();
    notifyReceiver(&IPacketReceiver::onPacketReceiverDisconnected);
    pauseMs = 0;
  }

  stopSenderThread();
  notifyReceiver(&IPacketReceiver::onPacketReceiverDisconnected);
  g_logger->d(m_logTag, "{%p} done", this);
}

void UdpSocketConnection::setUpSockets() {
  const auto fail = [this](bool warning, const char* step, const char* thrown) {
    const unsigned long error = lastErrno();
    if (warning) {
      g_logger->w(m_logTag, "{%p} %s failed, errno=%lu", this, step, error);
    } else {
      g_logger->e(m_logTag, "{%p} %s failed, errno=%lu", this, step, error);
    }
    publishDescriptors();
    throw StepFailure(thrown);
  };
  const int on = 1;

  if (m_rxSocket.setSocket(socket(m_addressFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0) {
    fail(false, "socket(RX)", "socket() failed");
  }
  if (m_txSocket.setSocket(socket(m_addressFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0) {
    fail(false, "socket(TX)", "socket() failed");
  }
  publishDescriptors();
  const int rx = m_rxSocket.getSocket();
  const int tx = m_txSocket.getSocket();

  if (m_rxBroadcast && setsockopt(rx, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
    fail(false, "setsockopt(SO_BROADCAST(rx))", "setsockopt(SO_BROADCAST) failed");
  }
  if (m_txBroadcast && setsockopt(tx, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
    fail(false, "setsockopt(SO_BROADCAST(tx))", "setsockopt(SO_BROADCAST) failed");
  }
  if (setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    fail(false, "setsockopt(SO_REUSEADDR)", "setsockopt(SO_REUSEADDR) failed");
  }
  (void)setsockopt(rx, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));

  const bool v6 = m_addressFamily == AF_INET6;
  if (m_txTtl > 0) {
    const int ttl = m_txTtl;
    if (m_txCastType == 2 || m_txCastType == 4) {
      const int rc = v6 ? setsockopt(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl))
                        : setsockopt(tx, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
      if (rc != 0) {
        fail(false, "setsockopt(IP_MULTICAST_TTL)", "setsockopt(IP_MULTICAST_TTL) failed");
      }
      g_logger->d(m_logTag, "{%p} setsockopt(IP_MULTICAST_TTL %d)", this, ttl);
    } else {
      // The IPv4-level option would only mark IPv4 traffic of an IPv6 socket.
      const int rc = v6 ? setsockopt(tx, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl))
                        : setsockopt(tx, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
      if (rc != 0) {
        fail(false, "setsockopt(IP_TTL)", "setsockopt(IP_TTL) failed");
      }
      g_logger->d(m_logTag, "{%p} setsockopt(IP_TTL %d)", this, ttl);
    }
  }

  if (isMulticastRx()) {
    // Loop-back control affects only what a socket sends: the tx socket keeps
    // it on so nodes on one machine hear each other, and the filter below
    // drops this connection's own datagrams.
    const int off = 0;
    const unsigned char offByte = 0;
    const int rc = v6 ? setsockopt(rx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off))
                      : setsockopt(rx, IPPROTO_IP, IP_MULTICAST_LOOP, &offByte, sizeof(offByte));
    if (rc != 0) {
      fail(false, "setsockopt(IP_MULTICAST_LOOP)", "setsockopt(IP_MULTICAST_LOOP) failed");
    }
    const int info = v6 ? setsockopt(rx, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))
                        : setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    if (info != 0) {
      fail(false, "setsockopt(IP_PKTINFO)", "setsockopt(IP_PKTINFO) failed");
    }
  }

  m_interfaceAddress.clear();
  memset(&m_localAddress, 0, sizeof(m_localAddress));
  uint32_t interfaceScope = 0;
  if (!Utils::getFirstIpForNicByName(m_interfaceName.c_str(), m_addressFamily, m_interfaceAddress) ||
      !parseAddress(m_addressFamily, m_interfaceAddress, m_localAddress, &interfaceScope)) {
    const unsigned long error = lastErrno();
    g_logger->w(m_logTag, "{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu", this, m_interfaceName.c_str(),
                m_addressFamily, error);
    publishDescriptors();
    throw StepFailure("getFirstIpForNicByName() failed");
  }

  sockaddr_storage bindAddress;
  memset(&bindAddress, 0, sizeof(bindAddress));
  socklen_t bindLength = 0;
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&bindAddress);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(static_cast<uint16_t>(m_rxPort));
    if (isMulticastRx()) {
      parseAddress(AF_INET6, m_rxAddress, bindAddress, nullptr);
    } else {
      address->sin6_addr = reinterpret_cast<const sockaddr_in6*>(&m_localAddress)->sin6_addr;
      address->sin6_scope_id = interfaceScope;  // a link-local address binds only with its zone
    }
    bindLength = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&bindAddress);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(m_rxPort));
    if (isMulticastRx()) {
      parseAddress(AF_INET, m_rxAddress, bindAddress, nullptr);
    } else if (m_rxBroadcast) {
      address->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      address->sin_addr = reinterpret_cast<const sockaddr_in*>(&m_localAddress)->sin_addr;
    }
    bindLength = sizeof(sockaddr_in);
  }
  if (bind(rx, reinterpret_cast<const sockaddr*>(&bindAddress), bindLength) != 0) {
    fail(true, "bind(RX)", "bind() failed");
  }

  if (Utils::setSocketTransmitPriority(tx, m_txPriority, 0, 0, 0) < 0) {
    fail(false, "setSocketTransmitPriority", "setSocketTransmitPriority failed");
  }

  if (!isMulticastRx()) {
    return;
  }
  const unsigned index = v6 ? interfaceIndex(m_interfaceName, AF_INET6) : 0;
  const in_addr interfaceV4 = reinterpret_cast<const sockaddr_in*>(&m_localAddress)->sin_addr;
  for (const int fd : {rx, tx}) {
    const int rc = v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index))
                      : setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceV4, sizeof(interfaceV4));
    if (rc != 0) {
      if (fd == rx) {
        fail(true, "setsockopt(IP_MULTICAST_IF.RX)", "setsockopt(IP_MULTICAST_IF.RX) failed");
      }
      fail(true, "setsockopt(IP_MULTICAST_IF.TX)", "setsockopt(IP_MULTICAST_IF.TX) failed");
    }
  }

  if (v6) {
    sockaddr_storage group;
    parseAddress(AF_INET6, m_rxAddress, group, nullptr);
    m_membershipV6.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&group)->sin6_addr;
    m_membershipV6.ipv6mr_interface = index;
  } else {
    m_membershipV4.imr_multiaddr.s_addr = inet_addr(m_rxAddress.c_str());
    m_membershipV4.imr_interface = interfaceV4;
  }
  if (!internalJoinMcGroup()) {
    fail(true, "internalJoinMcGroup()", "setsockopt(IP_ADD_MEMBERSHIP) failed");
  }
}

void UdpSocketConnection::readLoop(int waitMs) {
  int64_t lastJoinMs = Utils::getTickMs();
  pollfd waiters[2] = {{m_rxSocket.getSocket(), POLLIN, 0}, {m_wakeDescriptor, POLLIN, 0}};
  while (m_running) {
    if (m_restartRequested.exchange(false)) {
      g_logger->w(m_logTag, "{%p} restart has been requested - exiting read loop", this);
      return;
    }
    waiters[0].revents = 0;
    waiters[1].revents = 0;
    const int ready = poll(waiters, 2, waitMs);
    if (!m_running) {
      g_logger->d(m_logTag, "{%p} not running - exiting read loop", this);
      return;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      g_logger->d(m_logTag, "{%p} select() failed - exiting read loop", this);
      return;
    }
    if (ready == 0) {
      // Renewed only while quiet: a steady stream keeps the wait from ending.
      const int64_t now = Utils::getTickMs();
      if (isMulticastRx() && m_multicastRejoinSecs >= 0 && now - lastJoinMs >= m_multicastRejoinSecs * 1000LL) {
        if (!internalRejoinMcGroup()) {
          g_logger->w(m_logTag, "{%p} internalJoinMcGroup() failed - exiting read loop", this);
          return;
        }
        lastJoinMs = now;
      }
      continue;
    }
    if (waiters[1].revents != 0) {
      // Consumed, so a signal can never keep the wait from blocking.
      uint64_t drained;
      (void)!read(m_wakeDescriptor, &drained, sizeof(drained));
    }
    if (waiters[0].revents & (POLLERR | POLLNVAL)) {
      g_logger->w(m_logTag, "{%p} socket exception - exiting read loop", this);
      return;
    }
    if (waiters[0].revents & POLLIN) {
      // Drain what has queued up: one wait per burst, not per datagram.
      for (int read = 0; read < kReadBurst && m_running; ++read) {
        const ReadResult_t result = receiveOne();
        if (result == kReadFailed) {
          return;
        }
        if (result == kReadNothing) {
          break;
        }
      }
    }
  }
}

UdpSocketConnection::ReadResult_t UdpSocketConnection::receiveOne() {
  sockaddr_storage source;
  sockaddr_storage destination;
  memset(&destination, 0, sizeof(destination));
  // MSG_TRUNC makes the result the datagram's full length, so a cut is seen.
  const ssize_t received = Utils::recvfromex(m_rxSocket.getSocket(), m_receiveBuffer.get(), kReceiveBufferSize,
                                             MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<unsigned char*>(&source),
                                             reinterpret_cast<unsigned char*>(&destination));
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return kReadNothing;
  }
  if (received < 0) {
    g_logger->w(m_logTag, "{%p} read %zd bytes - exiting read loop", this, received);
    return kReadFailed;
  }
  if (received == 0) {
    // An empty datagram is legal UDP, not a broken socket.
    return kReadOne;
  }
  size_t count = static_cast<size_t>(received);
  if (count > kReceiveBufferSize) {
    if (!m_truncationLogged) {
      m_truncationLogged = true;
      g_logger->w(m_logTag, "{%p} datagram of %zu bytes cut to %zu", this, count, kReceiveBufferSize);
    }
    count = kReceiveBufferSize;
  }
  if ((isMulticastRx() && isFilteredMulticast(source, destination)) || m_receiver == nullptr) {
    return kReadOne;
  }
  ReferencedBuffer* buffer = m_receiver->onPacketReceiverAllocateReferencedBuffer(m_ctx, m_receiveBuffer.get(), count);
  if (buffer == nullptr) {
    return kReadOne;
  }
  // Receivers read the sender's address from the scratch space.
  buffer->scratch.replace(reinterpret_cast<const unsigned char*>(&source), sizeof(source));
  m_receiver->onPacketReceived(m_ctx, buffer);
  return kReadOne;
}

bool UdpSocketConnection::isFilteredMulticast(const sockaddr_storage& source, const sockaddr_storage& destination) {
  if (m_addressFamily == AF_INET) {
    const auto& from = reinterpret_cast<const sockaddr_in&>(source);
    const auto& to = reinterpret_cast<const sockaddr_in&>(destination);
    const auto& local = reinterpret_cast<const sockaddr_in&>(m_localAddress);
    const bool own = from.sin_addr.s_addr == local.sin_addr.s_addr && from.sin_port == m_txSocket.getPort();
    return own || to.sin_addr.s_addr != m_membershipV4.imr_multiaddr.s_addr;
  }
  const auto& from = reinterpret_cast<const sockaddr_in6&>(source);
  const auto& to = reinterpret_cast<const sockaddr_in6&>(destination);
  const auto& local = reinterpret_cast<const sockaddr_in6&>(m_localAddress);
  const bool own = memcmp(from.sin6_addr.s6_addr + 8, local.sin6_addr.s6_addr + 8, 8) == 0 &&
                   from.sin6_port == m_txSocket.getPort();
  return own || memcmp(&to.sin6_addr, &m_membershipV6.ipv6mr_multiaddr, sizeof(in6_addr)) != 0;
}

// ---------------------------------------------------------------------------
// Multicast membership

bool UdpSocketConnection::internalJoinMcGroup() {
  if (!isMulticastRx()) {
    g_logger->f(m_logTag, "call to internalJoinMcGroup on non-multicast RX!");
    return false;
  }
  const int rx = m_rxSocket.getSocket();
  return m_addressFamily == AF_INET6
             ? setsockopt(rx, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m_membershipV6, sizeof(m_membershipV6)) == 0
             : setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m_membershipV4, sizeof(m_membershipV4)) == 0;
}

bool UdpSocketConnection::internalLeaveMcGroup() {
  if (!isMulticastRx()) {
    g_logger->f(m_logTag, "call to internalLeaveMcGroup on non-multicast RX!");
    return false;
  }
  const int rx = m_rxSocket.getSocket();
  return m_addressFamily == AF_INET6
             ? setsockopt(rx, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &m_membershipV6, sizeof(m_membershipV6)) == 0
             : setsockopt(rx, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m_membershipV4, sizeof(m_membershipV4)) == 0;
}

bool UdpSocketConnection::internalRejoinMcGroup() {
  if (!isMulticastRx()) {
    g_logger->f(m_logTag, "call to internalRejoinMcGroup on non-multicast RX!");
    return false;
  }
  internalLeaveMcGroup();
  return internalJoinMcGroup();
}

int UdpSocketConnection::setSocketTransmitPriority() {
  return Utils::setSocketTransmitPriority(m_txSocket.getSocket(), m_txPriority, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Sending

void UdpSocketConnection::enqueue(IPooledPacket* packet) {
  if (packet == nullptr) {
    return;
  }
  if (!m_running || packet->getSize() == 0) {
    packet->release();
    return;
  }
  SendItem_t item;
  item.packet = packet;
  internalEnqueue(item);
}

void UdpSocketConnection::enqueue(ReferencedBuffer* buffer) {
  if (buffer == nullptr || !m_running) {
    return;
  }
  buffer->__add_a_reference();
  SendItem_t item;
  item.buffer = buffer;
  internalEnqueue(item);
}

void UdpSocketConnection::internalEnqueue(SendItem_t item) {
  SendItem_t discarded;
  bool overflowing = false;
  {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_queueCount == kSendQueueBound) {
      discarded = m_queue[m_queueHead];
      m_queueHead = (m_queueHead + 1) % kSendQueueBound;
      --m_queueCount;
      overflowing = true;
    }
    m_queue[(m_queueHead + m_queueCount) % kSendQueueBound] = item;
    ++m_queueCount;
  }
  if (overflowing) {
    g_logger->w(m_logTag, "{%p} queue overflowing - discarding a packet", this);
    m_discarded.fetch_add(1);
    releaseItem(discarded);
  }
  m_senderWake.notify();
}

bool UdpSocketConnection::popItem(SendItem_t& item) {
  std::lock_guard<std::mutex> guard(m_queueLock);
  if (m_queueCount == 0) {
    return false;
  }
  item = m_queue[m_queueHead];
  m_queue[m_queueHead] = SendItem_t();
  m_queueHead = (m_queueHead + 1) % kSendQueueBound;
  --m_queueCount;
  return true;
}

bool UdpSocketConnection::isQueueEmpty() {
  if (!m_running) {
    return true;
  }
  std::lock_guard<std::mutex> guard(m_queueLock);
  return m_queueCount == 0;
}

void UdpSocketConnection::releaseItem(const SendItem_t& item) {
  if (item.packet != nullptr) {
    item.packet->release();
  }
  if (item.buffer != nullptr) {
    item.buffer->__release_a_reference();
  }
}

void UdpSocketConnection::clearSender() {
  SendItem_t item;
  while (popItem(item)) {
    releaseItem(item);
  }
}

void UdpSocketConnection::startSendThread() {
  m_senderRunning = true;
  m_sender = std::thread(&UdpSocketConnection::senderThread, this);
  m_senderStarted.wait();
  m_senderWake.notify();
}

void UdpSocketConnection::stopSenderThread() {
  m_senderRunning = false;
  m_senderWake.notify();
  if (m_sender.joinable()) {
    m_sender.join();
  }
}

void UdpSocketConnection::senderThread() {
  PlatformSetThreadName("udpSocketSender");
  g_logger->d(m_logTag, "{%p} starting sender", this);
  m_senderStarted.notify();

  int failures = 0;
  bool givenUp = false;
  while (!givenUp && m_running && m_senderRunning) {
    m_senderWake.wait();
    SendItem_t item;
    while (m_running && m_senderRunning && popItem(item)) {
      const bool sent = internalSend(item);
      releaseItem(item);
      if (sent) {
        failures = 0;
        continue;
      }
      g_logger->w(m_logTag, item.packet != nullptr ? "{%p} internalSend[2-IPooledPacket] failed"
                                                   : "{%p} internalSend[ReferencedBuffer-2] failed",
                  this);
      if (failures >= kSendFailureLimit - 1) {
        g_logger->w(m_logTag, "{%p} send failures exceeded limit - scheduling object restart", this);
        m_restartRequested = true;
        signalWake();
        givenUp = true;
      } else {
        ++failures;
      }
      // What is still queued waits for the next wake.
      break;
    }
  }

  clearSender();
  g_logger->d(m_logTag, "{%p} sender ended", this);
}

bool UdpSocketConnection::sendWhole(const uint8_t* bytes, size_t length, const void* destination,
                                    int destinationLength) {
  const ssize_t sent = sendto(m_txSocket.getSocket(), bytes, length, 0, static_cast<const sockaddr*>(destination),
                              static_cast<socklen_t>(destinationLength));
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

bool UdpSocketConnection::internalSend(const SendItem_t& item) {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (item.packet != nullptr) {
    bytes = item.packet->getBuffer();
    length = item.packet->getSize();
  } else {
    const SmartBuffer<unsigned char>& data = item.buffer->data;
    if (data.count <= m_referencedBufferTxOffset) {
      return true;  // nothing after the offset
    }
    bytes = data.data + m_referencedBufferTxOffset;
    length = data.count - m_referencedBufferTxOffset;
  }
  if (!sendWhole(bytes, length, m_txDestination, m_txDestinationLength)) {
    return false;
  }
  for (const _AdditionalTx_t& entry : m_additionalTx) {
    if (entry.destinationLength != 0 && !sendWhole(bytes, length, entry.destination, entry.destinationLength)) {
      return false;
    }
  }
  return true;
}
