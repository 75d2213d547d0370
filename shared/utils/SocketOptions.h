// Socket markings, options and a receive that also reports where each
// datagram was sent to. Reentrant and stateless, apart from SocketWrapper.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ConfigurationObjects {
// Declared in shared/config/NetworkValues.h; the umbrella stays free of the documents.
enum TxPriority_t : uint32_t;
}  // namespace ConfigurationObjects

struct msghdr;

namespace Utils {

// The IP_TOS / IPV6_TCLASS byte for a transmit priority class, compared as
// signed: 0 best effort (0x00), 1 signalling (0x98, AF43), 2 and above voice
// and video (0xB8, EF); a stored -1 also counts as EF.
int transmitPriorityMarking(ConfigurationObjects::TxPriority_t priority);

// Marks the socket's traffic with the priority's byte (IPV6_RECVTCLASS too on
// IPv6). Failures are only logged (tag "QOS"); always returns 0. The three
// size arguments are unused (callers pass 0).
int setSocketTransmitPriority(int socket, ConfigurationObjects::TxPriority_t priority, size_t, size_t, size_t);

// IP_TTL on IPv4; a ttl below 1 keeps the system default; IPv6 keeps the
// system's hop limit. 0 when done or nothing to do, -1 when the socket's
// address cannot be read, the option call's result when it fails.
int setSocketTransmitTtl(int socket, int ttl);

// SO_REUSEADDR and then SO_REUSEPORT; true when both succeed.
bool setSocketReuseAddr(int socket, bool on);
bool setSocketBlockingEnabled(int fd, bool blocking);
// Linux has no per-socket broken-pipe switch: the process ignores SIGPIPE from
// PlatformInit on, and stream writers pass MSG_NOSIGNAL. Returns 0.
int setSigNoPipe(int socket);

// The address a received datagram was sent to, from its packet information
// (IP_PKTINFO, IPV6_RECVPKTINFO or IPV6_2292PKTINFO), port 0, into
// destination (a sockaddr_storage); left as it was when the message carries
// none.
void datagramDestination(msghdr& message, unsigned char* destination);

// Receives one datagram (cut to length). source, when given, receives the
// sender's address (a sockaddr_storage); destination, when given and the
// socket reports packet information (IP_PKTINFO, IPV6_RECVPKTINFO or
// IPV6_2292PKTINFO), receives the address the datagram was sent to, port 0,
// and is left as it was otherwise. Returns the byte count or recvmsg's result.
ssize_t recvfromex(int socket, void* buffer, size_t length, int flags, unsigned char* source,
                   unsigned char* destination);

// Owns one socket descriptor and caches its local port (network order).
// Descriptor 0 is a valid descriptor: a host that closed stdin gets it.
class SocketWrapper {
 public:
  SocketWrapper() = default;
  ~SocketWrapper() { closeIt(); }
  SocketWrapper(const SocketWrapper&) = delete;
  SocketWrapper& operator=(const SocketWrapper&) = delete;

  // Takes the descriptor without closing the previous one; returns it.
  int setSocket(int socket) {
    m_socket = socket;
    return socket;
  }
  int getSocket() const { return m_socket; }
  bool isValid() const { return m_socket >= 0; }
  void closeIt();
  // Shuts the connection down both ways before closing.
  void closeTcp();
  // Forgets the descriptor and port without closing.
  void reset() {
    m_socket = -1;
    m_port = 0;
  }
  // The cached local port, asked of the system while it is still 0.
  uint16_t getPort();

 private:
  int m_socket = -1;
  uint16_t m_port = 0;
};

}  // namespace Utils
