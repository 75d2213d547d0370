/*
 * Sets options on sockets given by descriptor and receives datagrams together with their source
 * and destination addresses. The marking and time-to-live setters ask for the length of the
 * socket's local address first, because that length tells IPv4 from IPv6. recvfromex collects
 * control messages and searches them for the destination; datagramDestination offers the same
 * search to callers that run recvmsg themselves. SocketWrapper keeps a descriptor and its port
 * together, and both are cleared after closing.
 */
#include "shared/utils/SocketOptions.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "shared/log/Logger.h"

namespace Utils {

namespace {

constexpr const char* kQosTag = "QOS";
constexpr const char* kTtlTag = "TTL";

// Length of the socket's local address, or -1.
int localAddressLength(int socket) {
  sockaddr_storage local;
  socklen_t length = sizeof(local);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return -1;
  }
  return static_cast<int>(length);
}

void setMarking(int socket, int level, int option, const char* name, int marking) {
  const int rc = setsockopt(socket, level, option, &marking, sizeof(marking));
  if (rc == 0) {
    g_logger->d(kQosTag, "[%s] set ip tos to %d", name, marking);
  } else {
    g_logger->w(kQosTag, "[%s] setting ip tos to %d failed with error, rc=%d", name, marking, rc);
  }
}

// Built in a local struct and copied as bytes, so the destination needs no particular alignment.
// Only the 16 bytes of a sockaddr_in are written; the port stays 0.
void fillIpv4(unsigned char* destination, const in_addr& address) {
  sockaddr_in v4;
  memset(&v4, 0, sizeof(v4));
  v4.sin_family = AF_INET;
  v4.sin_addr = address;
  memcpy(destination, &v4, sizeof(v4));
}

void fillIpv6(unsigned char* destination, const in6_addr& address) {
  sockaddr_in6 v6;
  memset(&v6, 0, sizeof(v6));
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = address;
  memcpy(destination, &v6, sizeof(v6));
}

// The first packet-information message gives the datagram's destination.
void takeDestination(msghdr& message, unsigned char* destination) {
  // Walks the control messages that recvmsg left in the message. The length is checked before the
  // copy, so a message too short for its structure is passed over and the search goes on.
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr; control = CMSG_NXTHDR(&message, control)) {
    if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO &&
        control->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(control), sizeof(info));
      fillIpv4(destination, info.ipi_addr);
      return;
    }
    if (control->cmsg_level == IPPROTO_IPV6 &&
        (control->cmsg_type == IPV6_PKTINFO || control->cmsg_type == IPV6_2292PKTINFO) &&
        control->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      // Copied out with memcpy because the data in a control message need not be aligned for the
      // structure.
      memcpy(&info, CMSG_DATA(control), sizeof(info));
      fillIpv6(destination, info.ipi6_addr);
      return;
    }
  }
}

}  // namespace

void datagramDestination(msghdr& message, unsigned char* destination) { takeDestination(message, destination); }

int transmitPriorityMarking(ConfigurationObjects::TxPriority_t priority) {
  // The enum is unsigned underneath, so a stored -1 arrives as 0xFFFFFFFF. Cast back to signed it
  // is neither 0 nor 1 and falls through to 0xB8.
  const int32_t signedPriority = static_cast<int32_t>(priority);
  if (signedPriority == 0) {
    return 0x00;
  }
  return signedPriority == 1 ? 0x98 : 0xB8;
}

int setSocketTransmitPriority(int socket, ConfigurationObjects::TxPriority_t priority, size_t, size_t, size_t) {
  const int marking = transmitPriorityMarking(priority);
  if (localAddressLength(socket) == static_cast<int>(sizeof(sockaddr_in))) {
    setMarking(socket, IPPROTO_IP, IP_TOS, "IP_TOS", marking);
  } else {
    setMarking(socket, IPPROTO_IPV6, IPV6_TCLASS, "IPV6_TCLASS", marking);
    setMarking(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, "IPV6_RECVTCLASS", marking);
  }
  // The platform's per-socket network service type has no Linux counterpart.
  return 0;
}

int setSocketTransmitTtl(int socket, int ttl) {
  if (ttl < 1) {
    return 0;
  }
  const int length = localAddressLength(socket);
  if (length == static_cast<int>(sizeof(sockaddr_in))) {
    const int rc = setsockopt(socket, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    if (rc == 0) {
      g_logger->d(kTtlTag, "[IP_TTL] set socket priority to %d", ttl);
    } else {
      g_logger->w(kTtlTag, "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, rc);
    }
    return rc;
  }
  if (length == static_cast<int>(sizeof(sockaddr_in6))) {
    g_logger->i(kTtlTag, "setsockopt(IPV6_HOPLIMIT v6) not supported on this platform");
    return 0;
  }
  return -1;
}

bool setSocketReuseAddr(int socket, bool on) {
  const int value = on ? 1 : 0;
  // The && stops at the first failure, so SO_REUSEPORT is not tried when SO_REUSEADDR was refused;
  // if only the second fails, the first stays set.
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0 &&
         setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &value, sizeof(value)) == 0;
}

bool setSocketBlockingEnabled(int fd, bool blocking) {
  if (fd < 0) {
    return false;
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1) {
    return false;
  }
  // Starts from the current flags and changes only O_NONBLOCK, because F_SETFL replaces the whole
  // set and would otherwise drop others such as O_APPEND.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, wanted) == 0;
}

int setSigNoPipe(int) { return 0; }

ssize_t recvfromex(int socket, void* buffer, size_t length, int flags, unsigned char* source,
                   unsigned char* destination) {
  sockaddr_storage name;
  memset(&name, 0, sizeof(name));
  // Aligned for cmsghdr because the CMSG macros read headers in place.
  alignas(cmsghdr) unsigned char control[1024];
  iovec vector = {buffer, length};
  msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_name = &name;
  message.msg_namelen = sizeof(name);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);

  const ssize_t received = recvmsg(socket, &message, flags);
  // An error or a result of 0, which an empty datagram also gives, returns before source and
  // destination are written.
  if (received < 1) {
    return received;
  }
  if (source != nullptr) {
    // Copies the whole sockaddr_storage, not just the sender's length, so source needs room for
    // all of it.
    memcpy(source, &name, sizeof(name));
  }
  if (destination != nullptr) {
    takeDestination(message, destination);
  }
  return received;
}

void SocketWrapper::closeIt() {
  if (m_socket >= 0) {
    close(m_socket);
  }
  // Clearing the descriptor makes a second call harmless, including the one from the destructor,
  // which would otherwise close a number the system may have given out again.
  reset();
}

void SocketWrapper::closeTcp() {
  if (m_socket >= 0) {
    shutdown(m_socket, SHUT_RDWR);
    close(m_socket);
  }
  reset();
}

uint16_t SocketWrapper::getPort() {
  // A port of 0 counts as not yet known, so an unbound socket is asked again at the next call,
  // while a port once found is kept until reset. The value stays in network order; callers need
  // ntohs to read it as a number.
  if (m_port != 0 || m_socket < 0) {
    return m_port;
  }
  sockaddr_storage local;
  socklen_t length = sizeof(local);
  if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    // sin_port and sin6_port sit at the same offset.
    m_port = reinterpret_cast<const sockaddr_in*>(&local)->sin_port;
  }
  return m_port;
}

}  // namespace Utils
