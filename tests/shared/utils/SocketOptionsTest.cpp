/*
 * Exercises the socket helpers of Utils on real sockets over loopback: transmit priority, TTL,
 * address reuse, blocking mode, receiving with the destination address, and the owning wrapper.
 * Options are set through the helper and read back from the kernel, and where the kernel shows
 * nothing the captured log is checked. The receive tests switch on packet information, send a
 * datagram to an ephemeral port and compare both addresses as text. Bad descriptors are passed on
 * purpose, because the helpers differ in how they report them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "shared/Utils.h"
#include "shared/config/NetworkValues.h"
#include "support/CapturingLogger.h"

namespace {

// A datagram socket bound to an ephemeral port of the address, closed at the end.
struct BoundSocket {
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide, and getsockname then
  // reads which one it was. A failed step leaves bound false and does not stop the test, so tests
  // that depend on the address check it themselves.
  BoundSocket(int family, const char* address) {
    fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage local;
    length = Utils::makeIpDestination(address, 0, &local, 0);
    bound = fd >= 0 && length > 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
    socklen_t actual = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &actual);
    // The port lies at the same offset in the IPv4 and IPv6 structures, so this cast serves both.
    // It is kept in host order.
    port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  ~BoundSocket() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int fd = -1;
  int length = 0;
  int port = 0;
  bool bound = false;
};

int intOption(int fd, int level, int option) {
  // An unlikely start value, so that an option the call did not write is not mistaken for 0.
  int value = -12345;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
  return value;
}

// The return type is void because ASSERT macros return from the function they stand in. They end
// only this helper, and the calling test goes on.
void sendTo(int fd, const char* address, int port, const std::string& payload) {
  sockaddr_storage destination;
  const int length = Utils::makeIpDestination(address, port, &destination, 0);
  ASSERT_GT(length, 0);
  ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&destination), length),
            static_cast<ssize_t>(payload.size()));
}

// Receives one datagram (waiting generously) and reports source and destination text.
std::string receive(int fd, std::string& source, std::string& destination) {
  // Waiting with a limit turns a lost datagram into a failed check, as a plain receive would block
  // for good.
  pollfd waiter = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&waiter, 1, 10000), 1);
  char buffer[64] = {};
  sockaddr_storage from;
  sockaddr_storage to;
  // The receive call fills in the destination only when it knows it, and it may leave the port
  // alone, so the structure must start at zero to be described reliably.
  memset(&to, 0, sizeof(to));
  const ssize_t received = Utils::recvfromex(fd, buffer, sizeof(buffer), 0, reinterpret_cast<unsigned char*>(&from),
                                             reinterpret_cast<unsigned char*>(&to));
  EXPECT_GT(received, 0);
  source = Utils::describeAddressAndPort(&from);
  destination = Utils::describeAddressAndPort(&to);
  // An error gives -1, which as a length would become a huge number, so it is clamped to an empty
  // string.
  return std::string(buffer, received > 0 ? received : 0);
}

// Derives a group in the private multicast range from the process id, so that runs side by side
// seldom share one. The last two parts stay between 1 and 250: process 1000 gives 1000 >> 8 = 3,
// so 4, and 1000 % 250 = 0, so 1, which makes 239.77.4.1.
std::string testGroup() {
  return "239.77." + std::to_string((getpid() >> 8) % 250 + 1) + "." + std::to_string(getpid() % 250 + 1);
}

TEST(SocketOptions, TransmitPriorityMarksBothFamilies) {
  using ConfigurationObjects::TxPriority_t;
  // The last two rows are outside the named priorities, and they get the same marking as voice.
  // The log lines below show the markings in decimal: 0x98 is 152 and 0xB8 is 184.
  const struct {
    TxPriority_t priority;
    int marking;
  } cases[] = {{ConfigurationObjects::priBestEffort, 0x00}, {ConfigurationObjects::priSignaling, 0x98},
               {ConfigurationObjects::priVideo, 0xB8},      {ConfigurationObjects::priVoice, 0xB8},
               {static_cast<TxPriority_t>(7), 0xB8},        {static_cast<TxPriority_t>(0xFFFFFFFFu), 0xB8}};
  CapturingLogger logger;
  const ScopedLogger installed(&logger);
  for (const auto& c : cases) {
    BoundSocket v4(AF_INET, "127.0.0.1");
    BoundSocket v6(AF_INET6, "::1");
    ASSERT_TRUE(v4.bound && v6.bound);
    EXPECT_EQ(Utils::setSocketTransmitPriority(v4.fd, c.priority, 0, 0, 0), 0);
    EXPECT_EQ(Utils::setSocketTransmitPriority(v6.fd, c.priority, 0, 0, 0), 0);
    EXPECT_EQ(intOption(v4.fd, IPPROTO_IP, IP_TOS), c.marking) << c.priority;
    EXPECT_EQ(intOption(v6.fd, IPPROTO_IPV6, IPV6_TCLASS), c.marking) << c.priority;
    // The marking is also passed to IPV6_RECVTCLASS, which is a switch and not a number. Reading
    // it back only tells on from off, so it is compared as a truth value.
    EXPECT_EQ(intOption(v6.fd, IPPROTO_IPV6, IPV6_RECVTCLASS) != 0, c.marking != 0) << c.priority;
  }
  EXPECT_TRUE(logger.contains(ILogger::debug, "QOS", "[IP_TOS] set ip tos to 152"));
  EXPECT_TRUE(logger.contains(ILogger::debug, "QOS", "[IPV6_RECVTCLASS] set ip tos to 184"));
  // A bad descriptor is logged as a failure and still reports 0.
  EXPECT_EQ(Utils::setSocketTransmitPriority(-1, ConfigurationObjects::priVoice, 0, 0, 0), 0);
  EXPECT_TRUE(logger.contains(ILogger::warning, "QOS", "[IPV6_TCLASS] setting ip tos to 184 failed with error, rc=-1"));
}

TEST(SocketOptions, TransmitTtl) {
  CapturingLogger logger;
  const ScopedLogger installed(&logger);
  BoundSocket v4(AF_INET, "127.0.0.1");
  BoundSocket v6(AF_INET6, "::1");
  // The default depends on the system, so it is read first and not assumed. Zero and negative
  // values mean that it stays as it is.
  const int systemTtl = intOption(v4.fd, IPPROTO_IP, IP_TTL);
  EXPECT_EQ(Utils::setSocketTransmitTtl(v4.fd, 0), 0);
  EXPECT_EQ(Utils::setSocketTransmitTtl(v4.fd, -1), 0);
  EXPECT_EQ(intOption(v4.fd, IPPROTO_IP, IP_TTL), systemTtl);
  EXPECT_EQ(Utils::setSocketTransmitTtl(v4.fd, 5), 0);
  EXPECT_EQ(intOption(v4.fd, IPPROTO_IP, IP_TTL), 5);
  EXPECT_TRUE(logger.contains(ILogger::debug, "TTL", "[IP_TTL] set socket priority to 5"));

  // For IPv6 the helper reports success without setting a hop limit and leaves only a log line.
  EXPECT_EQ(Utils::setSocketTransmitTtl(v6.fd, 5), 0);
  EXPECT_TRUE(logger.contains(ILogger::info, "TTL", "setsockopt(IPV6_HOPLIMIT v6) not supported on this platform"));
  EXPECT_EQ(Utils::setSocketTransmitTtl(-1, 5), -1);
}

TEST(SocketOptions, ReuseAndBlocking) {
  BoundSocket v4(AF_INET, "127.0.0.1");
  EXPECT_TRUE(Utils::setSocketReuseAddr(v4.fd, true));
  // One call switches on both options. Reuse of the port as well is what lets several sockets
  // share one address and port.
  EXPECT_EQ(intOption(v4.fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(intOption(v4.fd, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_FALSE(Utils::setSocketReuseAddr(-1, true));

  EXPECT_TRUE(Utils::setSocketBlockingEnabled(v4.fd, false));
  // The flag is read from the descriptor itself, and the second call must remove it again.
  EXPECT_NE(fcntl(v4.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(Utils::setSocketBlockingEnabled(v4.fd, true));
  EXPECT_EQ(fcntl(v4.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(Utils::setSocketBlockingEnabled(-1, true));
}

TEST(ReceiveWithDestination, Ipv4MulticastAndUnicastOnLoopback) {
  const std::string group = testGroup();
  // Bound to the wildcard address, the one socket can receive both the group datagram and the
  // unicast one.
  BoundSocket receiver(AF_INET, "0.0.0.0");
  ASSERT_TRUE(receiver.bound);
  const int on = 1;
  // Asks the kernel to attach the destination address to each datagram. It must be on before the
  // first send, as it applies when a datagram arrives.
  ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
  ip_mreq membership = {};
  membership.imr_multiaddr.s_addr = inet_addr(group.c_str());
  // Membership and the sender's outgoing interface both name loopback. If they differed, the
  // datagram would leave by another interface or need a multicast route, and it might not arrive.
  membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)), 0);

  BoundSocket sender(AF_INET, "127.0.0.1");
  in_addr loopback = {htonl(INADDR_LOOPBACK)};
  ASSERT_EQ(setsockopt(sender.fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)), 0);

  std::string source;
  std::string destination;
  sendTo(sender.fd, group.c_str(), receiver.port, "to the group");
  EXPECT_EQ(receive(receiver.fd, source, destination), "to the group");
  // Packet information carries an address but no port, so the zeroed port remains and the text
  // ends in :0. The source has its real port.
  EXPECT_EQ(destination, group + ":0");
  EXPECT_EQ(source, "127.0.0.1:" + std::to_string(sender.port));

  // The same socket now gets a unicast datagram, which shows that the destination is taken from
  // each datagram and not from the membership.
  sendTo(sender.fd, "127.0.0.1", receiver.port, "to one");
  EXPECT_EQ(receive(receiver.fd, source, destination), "to one");
  EXPECT_EQ(destination, "127.0.0.1:0");
}

TEST(ReceiveWithDestination, Ipv6UnicastAndNoPacketInformation) {
  // Both the current option and the older one that reports under its own type.
  for (const int option : {IPV6_RECVPKTINFO, IPV6_2292PKTINFO}) {
    BoundSocket receiver(AF_INET6, "::1");
    ASSERT_TRUE(receiver.bound);
    const int on = 1;
    ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IPV6, option, &on, sizeof(on)), 0);
    BoundSocket sender(AF_INET6, "::1");
    std::string source;
    std::string destination;
    sendTo(sender.fd, "::1", receiver.port, "six");
    EXPECT_EQ(receive(receiver.fd, source, destination), "six");
    // The older option delivers its data under a different message type. If only the current type
    // were recognised, the second round would leave the destination empty.
    EXPECT_EQ(destination, "::1.0") << option;
    EXPECT_EQ(source, "::1." + std::to_string(sender.port));
  }

  // Without packet information the destination stays as the caller left it.
  BoundSocket plain(AF_INET, "127.0.0.1");
  BoundSocket plainSender(AF_INET, "127.0.0.1");
  sendTo(plainSender.fd, "127.0.0.1", plain.port, "0123456789");
  pollfd waiter = {plain.fd, POLLIN, 0};
  ASSERT_EQ(poll(&waiter, 1, 10000), 1);
  // The 128 bytes match the size of sockaddr_storage. The first and last byte are checked, so
  // clearing the structure would be noticed as well as filling it.
  unsigned char untouched[128];
  memset(untouched, 0x5A, sizeof(untouched));
  char small[4];
  EXPECT_EQ(Utils::recvfromex(plain.fd, small, sizeof(small), 0, nullptr, untouched), 4);  // cut to the buffer
  EXPECT_EQ(untouched[0], 0x5A);
  EXPECT_EQ(untouched[127], 0x5A);
  // The six bytes that did not fit are dropped with their datagram, not kept for the next call.
  // MSG_DONTWAIT makes the empty socket return at once.
  EXPECT_LT(Utils::recvfromex(plain.fd, small, sizeof(small), MSG_DONTWAIT, nullptr, untouched), 1);
}

TEST(SocketWrapper, DescriptorsPortsAndClosing) {
  Utils::SocketWrapper wrapper;
  EXPECT_FALSE(wrapper.isValid());
  EXPECT_EQ(wrapper.getPort(), 0);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The call hands back the descriptor it was given. From here on the wrapper closes it.
  EXPECT_EQ(wrapper.setSocket(fd), fd);
  EXPECT_EQ(wrapper.getPort(), 0);  // not bound yet: asked again next time
  sockaddr_storage local;
  const int length = Utils::makeIpDestination("127.0.0.1", 0, &local, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0);
  socklen_t actual = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &actual);
  // The port is compared without ntohs because the wrapper keeps it in network order. A caller
  // that wants to print it has to convert it.
  EXPECT_EQ(wrapper.getPort(), reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  EXPECT_NE(wrapper.getPort(), 0);

  wrapper.closeIt();
  EXPECT_EQ(wrapper.getSocket(), -1);
  // Closing also forgets the remembered port, so a reused wrapper cannot report the old one.
  EXPECT_EQ(wrapper.getPort(), 0);
  // F_GETFD fails on a descriptor that is not open, which makes it a simple probe for closing. No
  // descriptor is opened in between that could take over the number.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // reset forgets without closing; the destructor closes.
  const int kept = socket(AF_INET, SOCK_DGRAM, 0);
  {
    Utils::SocketWrapper forgetting;
    forgetting.setSocket(kept);
    // After reset the descriptor belongs to the test again. It is handed to a second wrapper
    // below, whose destructor then closes it.
    forgetting.reset();
  }
  EXPECT_NE(fcntl(kept, F_GETFD), -1);
  {
    Utils::SocketWrapper owning;
    owning.setSocket(kept);
  }
  EXPECT_EQ(fcntl(kept, F_GETFD), -1);
}

TEST(SocketWrapper, DescriptorZeroIsOwnedLikeAnyOther) {
  // Standard input is put aside, because descriptor 0 is needed for a socket. Once dup2 has run,
  // the first descriptor is closed, so that 0 is the only one left for that socket.
  const int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(dup2(fd, 0), 0);
  close(fd);
  {
    Utils::SocketWrapper wrapper;
    wrapper.setSocket(0);
    // Zero is a valid descriptor, so only negative values may count as empty. A test for greater
    // than zero would leave this socket open.
    EXPECT_TRUE(wrapper.isValid());
    wrapper.closeIt();
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
  }
  // Standard input goes back to its place for the tests that follow, and the spare copy is closed.
  ASSERT_EQ(dup2(savedStdin, 0), 0);
  close(savedStdin);
}

}  // namespace
