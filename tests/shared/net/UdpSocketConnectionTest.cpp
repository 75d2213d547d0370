#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UdpTestDoubles.h"
#include "shared/utils/AddressResolver.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/UdpSocketConnection.h"
#include "shared/Utils.h"
#include "support/CapturingLogger.h"
#include "support/TaskGate.h"
#include "support/RuntimeThreads.h"

namespace {

using Connection = UdpSocketConnection;
using std::chrono::milliseconds;
constexpr auto kPooled = IDatagramSocketConnection::kPooledPackets;

int countEntries(const char* directory) {
  int count = 0;
  if (DIR* dir = opendir(directory)) {
    while (const dirent* entry = readdir(dir)) {
      count += entry->d_name[0] != '.';
    }
    closedir(dir);
  }
  return count;
}

// Counted once the sanitizer runtime's own threads exist.
int threadCount() {
  static const std::set<std::string> runtimeThreads = RuntimeThreads::settle();
  (void)runtimeThreads;
  return countEntries("/proc/self/task");
}

// A thread whose work ended may take a moment to leave the task list.
bool waitForThreadCount(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (threadCount() != expected) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}
int descriptorCount() { return countEntries("/proc/self/fd"); }

// Threads of this process with that kernel name.
std::vector<std::string> threadsNamed(const std::string& name) {
  std::vector<std::string> tasks;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string comm_name;
      std::getline(comm, comm_name);
      if (comm_name == name) {
        tasks.push_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return tasks;
}

// User plus system clock ticks of one thread.
long threadCpuTicks(const std::string& task) {
  std::ifstream stat("/proc/self/task/" + task + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) {
      ticks += std::stol(field);
    }
  }
  return ticks;
}

// Whether lo is a member of the group, by /proc/net/igmp.
bool loopbackHasGroup(const std::string& group) {
  in_addr address;
  inet_pton(AF_INET, group.c_str(), &address);
  char hex[16];
  snprintf(hex, sizeof(hex), "%08X", address.s_addr);
  std::ifstream igmp("/proc/net/igmp");
  std::string line;
  bool inLoopback = false;
  while (std::getline(igmp, line)) {
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      inLoopback = line.find("lo ") != std::string::npos || line.find("\tlo") != std::string::npos;
      continue;
    }
    if (inLoopback && line.find(hex) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A plain socket that sends from and receives on an ephemeral loopback port.
struct PlainSocket {
  explicit PlainSocket(int family = AF_INET) {
    fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage local;
    const int length = Utils::makeIpDestination(Utils::localHostIp(family), 0, &local, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), length);
    socklen_t actual = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &actual);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    in_addr loopback = {htonl(INADDR_LOOPBACK)};
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
  }
  ~PlainSocket() { close(fd); }
  void sendTo(const std::string& address, int toPort, const std::string& payload) const {
    sockaddr_storage destination;
    const int length = Utils::makeIpDestination(address.c_str(), toPort, &destination, 0);
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&destination), length);
  }
  // One datagram, or "" when none comes in time.
  std::string receive(milliseconds deadline = kGenerous) const {
    pollfd waiter = {fd, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(deadline.count())) != 1) {
      return "";
    }
    char buffer[2048];
    const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
    return std::string(buffer, count > 0 ? count : 0);
  }
  int fd;
  int port = 0;
};

void configure(Connection& connection, const std::string& rx, int rxPort, const std::string& tx, int txPort) {
  connection.setInterfaceName("lo");
  connection.setRxAddress(rx.c_str());
  connection.setRxPort(rxPort);
  connection.setTxAddress(tx.c_str());
  connection.setTxPort(txPort);
}

TEST(UdpSocketConnection, StartRefusesBadConfigurationWithoutReceiverCalls) {
  const struct {
    const char* rx;
    const char* tx;
    const char* additional;
    int additionalPort;
    const char* text;
  } cases[] = {
      {"localhost", "", nullptr, 0, "invalid ip address family"},
      {"", "", nullptr, 0, "invalid ip address family"},
      {"127.0.0.1", "", "127.0.0.1", 0, "invalid additional TX address and/or port"},
      {"127.0.0.1", "", "", 5000, "invalid additional TX address and/or port"},
      {"127.0.0.1", "", "nonsense", 5000, "invalid additional TX address"},
      {"127.0.0.1", "", "::1", 5000, "additional TX address family differs from RX address family"},
      {"127.0.0.1", "::1", nullptr, 0, "TX address family differs from RX address family"},
      {"::1", "127.0.0.1", nullptr, 0, "TX address family differs from RX address family"},
      {"127.0.0.1", "no-such-host.invalid", nullptr, 0, "invalid target ip address"},
  };
  const int threadsBefore = threadCount();
  const int descriptorsBefore = descriptorCount();
  for (const auto& c : cases) {
    CapturingLogger logger;
    const ScopedLogger installed(&logger);
    RecordingReceiver receiver;
    Connection connection("bad", kPooled, &receiver, 1);
    configure(connection, c.rx, 5000, c.tx, 5001);
    if (c.additional != nullptr) {
      connection.addAdditionalTx(c.additional, c.additionalPort);
    }
    EXPECT_FALSE(connection.start()) << c.text;
    EXPECT_TRUE(logger.contains(ILogger::fatal, "udp.bad", std::string("exception encountered in start() [") + c.text + "]"))
        << c.text;
    EXPECT_TRUE(connection.stop());
    EXPECT_TRUE(receiver.events().empty()) << c.text;
    ASSERT_TRUE(AsyncAddressResolver::waitForAllReleased(10000));  // the host-name case's lookup thread
    EXPECT_TRUE(waitForThreadCount(threadsBefore)) << c.text;
    EXPECT_EQ(descriptorCount(), descriptorsBefore) << c.text;
  }
}

TEST(UdpSocketConnection, UnicastPairExchangesDatagramsWithTheSenderInScratch) {
  const int portA = freeUdpPort();
  const int portB = freeUdpPort();
  RecordingReceiver receiverA;
  RecordingReceiver receiverB;
  CountingPacketPool pool;
  Connection a("a", kPooled, &receiverA, 1);
  Connection b("b", kPooled, &receiverB, 2);
  configure(a, "127.0.0.1", portA, "127.0.0.1", portB);
  configure(b, "127.0.0.1", portB, "", -1);  // receive-only
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(receiverA.waitForEvent("connected"));
  ASSERT_TRUE(receiverB.waitForEvent("connected"));
  EXPECT_EQ(receiverB.threadNames()[0], "udpSocketReader");
  EXPECT_GE(a.getRxSocket(), 0);
  EXPECT_GE(a.getTxSocket(), 0);

  a.enqueue(pool.make("hello"));
  a.enqueue(pool.make("world"));
  ASSERT_TRUE(receiverB.waitForDatagrams(2));
  // Only a has a destination; its first datagrams may leave before its sender thread is up.
  EXPECT_TRUE(waitUntil([] { return threadsNamed("udpSocketSender").size() == 1u; }, kGenerous));
  const auto datagrams = receiverB.datagrams();
  EXPECT_EQ(datagrams[0].payload, "hello");
  EXPECT_EQ(datagrams[1].payload, "world");
  const std::string source = Utils::describeAddressAndPort(&datagrams[0].source);
  EXPECT_EQ(source.rfind("127.0.0.1:", 0), 0u) << source;
  EXPECT_NE(source, "127.0.0.1:" + std::to_string(portA));  // from the tx socket, not the rx one

  EXPECT_TRUE(pool.waitForReleased(2));
  EXPECT_TRUE(a.stop());
  EXPECT_TRUE(b.stop());
  EXPECT_EQ(a.getRxSocket(), -1);
  EXPECT_TRUE(pool.eachReleasedOnce());
  // Connected, then disconnected by the end of the read loop and once more at the end.
  EXPECT_EQ(receiverA.events(), (std::vector<std::string>{"connected", "disconnected", "disconnected"}));
}

TEST(UdpSocketConnection, Ipv6UnicastOnLoopback) {
  const int port = freeUdpPort(AF_INET6);
  RecordingReceiver receiver;
  Connection connection("six", kPooled, &receiver, 1);
  configure(connection, "::1", port, "", -1);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connected"));
  PlainSocket sender(AF_INET6);
  sender.sendTo("::1", port, "over six");
  ASSERT_TRUE(receiver.waitForDatagrams(1));
  EXPECT_EQ(receiver.datagrams()[0].payload, "over six");
  EXPECT_EQ(Utils::describeAddressAndPort(&receiver.datagrams()[0].source), "::1." + std::to_string(sender.port));
  connection.stop();
}

TEST(UdpSocketConnection, MulticastNodesHearEachOtherButNotThemselves) {
  const std::string group = testGroup(1);
  const int port = freeUdpPort();
  RecordingReceiver receiverA;
  RecordingReceiver receiverB;
  CountingPacketPool pool;
  Connection a("a", kPooled, &receiverA, 1);
  Connection b("b", kPooled, &receiverB, 2);
  configure(a, group, port, group, port);
  configure(b, group, port, group, port);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(receiverA.waitForEvent("connected"));
  ASSERT_TRUE(receiverB.waitForEvent("connected"));
  EXPECT_TRUE(loopbackHasGroup(group));

  a.enqueue(pool.make("from a"));
  ASSERT_TRUE(receiverB.waitForDatagrams(1));
  PlainSocket other;
  other.sendTo(group, port, "from elsewhere");
  ASSERT_TRUE(receiverA.waitForDatagrams(1));
  ASSERT_TRUE(receiverB.waitForDatagrams(2));
  // a's own datagram went out before the foreign one and was not handed over.
  const auto heardByA = receiverA.datagrams();
  ASSERT_EQ(heardByA.size(), 1u);
  EXPECT_EQ(heardByA[0].payload, "from elsewhere");
  EXPECT_EQ(Utils::describeAddressAndPort(&heardByA[0].source), "127.0.0.1:" + std::to_string(other.port));
  EXPECT_EQ(receiverB.datagrams()[0].payload, "from a");

  a.stop();
  b.stop();
  EXPECT_FALSE(loopbackHasGroup(group));
  EXPECT_TRUE(pool.eachReleasedOnce());
}

TEST(UdpSocketConnection, LongDatagramIsCutToTheReceiveSize) {
  CapturingLogger logger;
  const ScopedLogger installed(&logger);
  const int port = freeUdpPort();
  RecordingReceiver receiver;
  Connection connection("cut", kPooled, &receiver, 1);
  configure(connection, "127.0.0.1", port, "", -1);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connected"));
  PlainSocket sender;
  std::string big(5000, 'x');
  big[4095] = 'e';
  sender.sendTo("127.0.0.1", port, big);
  sender.sendTo("127.0.0.1", port, big);
  sender.sendTo("127.0.0.1", port, "");  // an empty datagram does not end the connected period
  sender.sendTo("127.0.0.1", port, "small");
  ASSERT_TRUE(receiver.waitForDatagrams(3));
  EXPECT_EQ(receiver.datagrams()[0].payload, big.substr(0, UdpSocketConnection::kReceiveBufferSize));
  EXPECT_EQ(receiver.datagrams()[2].payload, "small");
  EXPECT_EQ(logger.count(ILogger::warning, "udp.cut", "cut to 4096"), 1u);
  EXPECT_EQ(receiver.countOf("disconnected"), 0u);
  connection.stop();
}

TEST(UdpSocketConnection, FailedAttemptsBackOffAndStopEndsThePause) {
  RecordingReceiver receiver;
  Connection connection("nonic", kPooled, &receiver, 1);
  configure(connection, "127.0.0.1", freeUdpPort(), "", -1);
  connection.setInterfaceName("no-such-nic0");
  const int step = 250;
  connection.setRetryPauseStepMs(step);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connectFailed", 4));
  const std::vector<int64_t> times = receiver.timesOf("connectFailed");
  // Pauses of one, two and three steps between the attempts (never shorter).
  for (int i = 1; i < 4; ++i) {
    EXPECT_GE(times[i] - times[i - 1], i * step - 5) << i;
  }
  // The pause now runs 4 steps or more; stop ends it at once.
  ASSERT_TRUE(receiver.waitForEvent("connectFailed", 5));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, milliseconds(4 * step));
  EXPECT_EQ(receiver.countOf("connected"), 0u);
  EXPECT_EQ(receiver.countOf("disconnected"), 1u);
}

// Each failed attempt writes its step's line once, at the step's level, and
// nothing at error or fatal level besides.
TEST(UdpSocketConnection, AFailedSetUpStepIsLoggedOncePerAttempt) {
  const PlainSocket holder;  // bound without address reuse: the connection cannot share its port
  const struct {
    const char* name;
    const char* interfaceName;
    int port;
    std::string line;  // after "{this} "
  } cases[] = {
      {"nonic", "no-such-nic0", freeUdpPort(), "getFirstIpForNicByName('no-such-nic0', 2) failed, errno="},
      {"taken", "lo", holder.port, "bind(RX) failed, errno=" + std::to_string(EADDRINUSE)},
  };
  for (const auto& c : cases) {
    CapturingLogger logger;
    const ScopedLogger installed(&logger);
    RecordingReceiver receiver;
    Connection connection(c.name, kPooled, &receiver, 1);
    configure(connection, "127.0.0.1", c.port, "", -1);
    connection.setInterfaceName(c.interfaceName);
    connection.setRetryPauseStepMs(1);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitForEvent("connectFailed", 3)) << c.name;
    EXPECT_TRUE(connection.stop());

    char self[32];
    snprintf(self, sizeof(self), "{%p} ", static_cast<void*>(&connection));
    const std::string tag = std::string("udp.") + c.name;
    const std::vector<std::string> lines = logger.find(ILogger::warning, c.line);
    ASSERT_EQ(lines.size(), receiver.countOf("connectFailed")) << c.name;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.rfind(self + c.line, 0), 0u) << line;
    }
    EXPECT_EQ(logger.count(ILogger::error, tag, ""), 0u) << c.name;
    EXPECT_EQ(logger.count(ILogger::fatal, tag, ""), 0u) << c.name;
    EXPECT_EQ(receiver.countOf("connected"), 0u) << c.name;
  }
}

TEST(UdpSocketConnection, ReaderStaysIdleWhenStrayDatagramsArrive) {
  const int port = freeUdpPort();
  RecordingReceiver receiver;
  Connection connection("idle", kPooled, &receiver, 1);
  configure(connection, "127.0.0.1", port, "", -1);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connected"));
  const std::vector<std::string> readers = threadsNamed("udpSocketReader");
  ASSERT_EQ(readers.size(), 1u);

  // A stray datagram to every loopback UDP port this process has open.
  PlainSocket stray;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM) {
      stray.sendTo("127.0.0.1", ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port), std::string(32, 'A'));
    }
  }
  ASSERT_TRUE(receiver.waitForDatagrams(1));
  const long before = threadCpuTicks(readers[0]);
  // Wait on something that never comes, long enough for a spinning reader to show.
  EXPECT_FALSE(receiver.waitForDatagrams(2, milliseconds(1000)));
  const long spent = threadCpuTicks(readers[0]) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 5) << "reader used " << spent << " ticks while idle";
  connection.stop();
}

TEST(UdpSocketConnection, RepeatedCyclesLeaveNoDescriptorOrThread) {
  const int threadsBefore = threadCount();
  const int descriptorsBefore = descriptorCount();
  const int port = freeUdpPort();
  const std::string group = testGroup(2);
  for (int cycle = 0; cycle < 50; ++cycle) {
    RecordingReceiver receiver;
    Connection connection("cycle", kPooled, &receiver, 1);
    const bool multicast = cycle % 2 == 0;
    configure(connection, multicast ? group : "127.0.0.1", port, multicast ? group : "127.0.0.1", port);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitForEvent("connected")) << cycle;
    EXPECT_TRUE(connection.stop());
  }
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(descriptorCount(), descriptorsBefore);
}

TEST(UdpSocketConnection, QueueKeepsTheNewestHundredAndReleasesEveryPacketOnce) {
  CapturingLogger logger;
  const ScopedLogger installed(&logger);
  CountingPacketPool pool;
  {
    RecordingReceiver receiver;
    Connection connection("queue", kPooled, &receiver, 1);
    configure(connection, "127.0.0.1", freeUdpPort(), "127.0.0.1", freeUdpPort());
    connection.setInterfaceName("no-such-nic0");  // running, never connected: nothing drains
    connection.setRetryPauseStepMs(10000);

    // Refused while not running; an empty packet is refused while running.
    connection.enqueue(pool.make("early"));
    EXPECT_EQ(pool.released(), 1);
    ASSERT_TRUE(connection.start());
    connection.enqueue(pool.make(""));
    EXPECT_EQ(pool.released(), 2);
    connection.enqueue(static_cast<IPooledPacket*>(nullptr));

    for (int i = 0; i < 101; ++i) {
      connection.enqueue(pool.make("packet " + std::to_string(i)));
    }
    EXPECT_EQ(pool.released(), 3);  // the oldest of the 101
    EXPECT_EQ(connection.getDiscardedCount(), 1u);
    EXPECT_EQ(logger.count(ILogger::warning, "udp.queue", "queue overflowing - discarding a packet"), 1u);
    EXPECT_FALSE(connection.isQueueEmpty());
    connection.stop();
    EXPECT_TRUE(connection.isQueueEmpty());  // not running
  }
  EXPECT_EQ(pool.released(), 103);
  EXPECT_TRUE(pool.eachReleasedOnce());
}

TEST(UdpSocketConnection, EveryDatagramGoesToTheAdditionalDestinationsToo) {
  const int rxPort = freeUdpPort();
  PlainSocket main;
  PlainSocket first;
  PlainSocket second;
  CountingPacketPool pool;
  RecordingReceiver receiver;
  Connection connection("fan", kPooled, &receiver, 1);
  configure(connection, "127.0.0.1", rxPort, "127.0.0.1", main.port);
  connection.addAdditionalTx("127.0.0.1", first.port);
  connection.addAdditionalTx("127.0.0.1", second.port);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connected"));
  connection.enqueue(pool.make("copy"));
  EXPECT_EQ(main.receive(), "copy");
  EXPECT_EQ(first.receive(), "copy");
  EXPECT_EQ(second.receive(), "copy");
  connection.stop();
}

TEST(UdpSocketConnection, TenConsecutiveFailuresMakeTheSocketsAnew) {
  CapturingLogger logger;
  const ScopedLogger installed(&logger);
  const int rxPort = freeUdpPort();
  PlainSocket main;
  PlainSocket unreached;
  CountingPacketPool pool;
  RecordingReceiver receiver;
  Connection connection("fails", kPooled, &receiver, 1);
  configure(connection, "127.0.0.1", rxPort, "127.0.0.1", main.port);
  // Broadcast without SO_BROADCAST fails (EACCES): the destination after it is not tried.
  connection.addAdditionalTx("255.255.255.255", main.port);
  connection.addAdditionalTx("127.0.0.1", unreached.port);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connected"));

  // Each item reaches the main destination once: the failed rest is tried
  // again from the destination that failed, not from the first.
  const char* failed = "internalSend[2-IPooledPacket] failed";
  for (int i = 1; i <= 9; ++i) {
    const std::string payload = "try" + std::to_string(i);
    connection.enqueue(pool.make(payload));
    ASSERT_TRUE(logger.waitForCount(ILogger::warning, "udp.fails", failed, i, kGenerous));
    EXPECT_EQ(main.receive(), payload);  // the main destination got it first
  }
  EXPECT_EQ(logger.count(ILogger::warning, "udp.fails", "send failures exceeded limit"), 0u);
  EXPECT_EQ(receiver.countOf("disconnected"), 0u);

  connection.enqueue(pool.make("tenth"));
  EXPECT_TRUE(logger.waitFor(ILogger::warning, "udp.fails",
                             "send failures exceeded limit - scheduling object restart", kGenerous));
  EXPECT_TRUE(receiver.waitForEvent("connected", 2));
  EXPECT_EQ(receiver.events(), (std::vector<std::string>{"connected", "disconnected", "connected"}));
  EXPECT_EQ(main.receive(), "tenth");
  EXPECT_EQ(main.receive(milliseconds(100)), "");
  EXPECT_EQ(unreached.receive(milliseconds(100)), "");
  connection.stop();
  EXPECT_TRUE(pool.eachReleasedOnce());
}

TEST(UdpSocketConnection, BufferConnectionSendsFromTheOffsetAndKeepsTheOwnersReference) {
  const int rxPort = freeUdpPort();
  PlainSocket main;
  RecordingReceiver receiver;
  BufferPool buffers;
  Connection connection("buffers", IDatagramSocketConnection::kReferencedBuffers, &receiver, 1);
  configure(connection, "127.0.0.1", rxPort, "127.0.0.1", main.port);
  connection.setReferencedBufferTxOffset(10);

  std::string bytes(100, '.');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('0' + i % 10);
  }
  ReferencedBuffer* buffer = buffers.allocate(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  connection.enqueue(buffer);  // not running: refused, the caller keeps its reference
  EXPECT_EQ(buffer->getRefCount(), 1u);

  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connected"));
  connection.enqueue(buffer);
  EXPECT_EQ(main.receive(), bytes.substr(10));
  connection.stop();
  EXPECT_EQ(buffer->getRefCount(), 1u);
  buffer->__release_a_reference();
}

}  // namespace

namespace {

TEST(UdpSocketConnection, WaitIntervalFollowsTheRejoinSetting) {
  const std::string group = testGroup(3);
  const struct {
    bool multicast;
    int rejoinSecs;
    const char* line;
  } cases[] = {
      {true, 10, "selectSecs set to 9 seconds based on multicast rejoin"},
      {true, 6, "selectSecs set to 5 seconds based on multicast rejoin"},
      {true, 5, "selectSecs set to 5 seconds due to multicast rejoin being too short"},
      {true, 0, "selectSecs set to 5 seconds due to multicast rejoin being too short"},
      {true, -1, "selectSecs set to 5 seconds due to multicast rejoin being too short"},
      {false, 10, "selectSecs set to 30 seconds due to unicast operation"},
  };
  for (const auto& c : cases) {
    CapturingLogger logger;
    const ScopedLogger installed(&logger);
    RecordingReceiver receiver;
    Connection connection("wait", kPooled, &receiver, 1);
    configure(connection, c.multicast ? group : "127.0.0.1", freeUdpPort(), "", -1);
    connection.setMulticastRejoinSecs(c.rejoinSecs);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitForEvent("connected"));
    EXPECT_TRUE(logger.contains(ILogger::debug, "udp.wait", c.line)) << c.line;
    connection.stop();
  }
}

int txOption(const Connection& connection, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  getsockopt(const_cast<Connection&>(connection).getTxSocket(), level, option, &value, &length);
  return value;
}

TEST(UdpSocketConnection, TxSocketCarriesPriorityAndTtl) {
  const std::string group = testGroup(4);
  const struct {
    const char* rx;
    const char* tx;
    int level;
    int ttlOption;
    const char* line;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", IPPROTO_IP, IP_TTL, "} setsockopt(IP_TTL 5)"},
      {group.c_str(), group.c_str(), IPPROTO_IP, IP_MULTICAST_TTL, "} setsockopt(IP_MULTICAST_TTL 5)"},
      {"::1", "::1", IPPROTO_IPV6, IPV6_UNICAST_HOPS, "} setsockopt(IP_TTL 5)"},
  };
  for (const auto& c : cases) {
    CapturingLogger logger;
    const ScopedLogger installed(&logger);
    RecordingReceiver receiver;
    Connection connection("marks", kPooled, &receiver, 1);
    const int family = Utils::ipAddressFamily(c.rx);
    configure(connection, c.rx, freeUdpPort(family), c.tx, freeUdpPort(family));
    connection.setTxTtl(5);
    connection.setTxPriority(ConfigurationObjects::priSignaling);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitForEvent("connected"));
    EXPECT_EQ(txOption(connection, c.level, c.ttlOption), 5) << c.rx;
    EXPECT_TRUE(logger.contains(ILogger::debug, "udp.marks", c.line)) << c.rx;
    const bool v6 = family == AF_INET6;
    EXPECT_EQ(txOption(connection, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS), 0x98) << c.rx;
    connection.stop();
  }
}

}  // namespace

namespace {

// The reader takes what is queued in batches (recvmmsg) and the receiver's
// buffers with them; holding the reader in a receiver call lets a test line
// up more datagrams than one batch holds.
class UdpBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freeUdpPort();
    configure(connection, "127.0.0.1", port, "", -1);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitForEvent("connected"));
    receiver.holdOn("hold");
    sender.sendTo("127.0.0.1", port, "hold");
    ASSERT_TRUE(receiver.waitHeld(1));
  }
  void TearDown() override {
    receiver.open();
    connection.stop();
    EXPECT_EQ(receiver.outstanding(), 0) << "every buffer given back once";
  }

  int port = 0;
  BatchingReceiver receiver;
  CountingPacketPool probes;  // outlives the connection, which releases what it queued
  Connection connection{"batch", kPooled, &receiver, 1};
  PlainSocket sender;
};

TEST_F(UdpBatchTest, DatagramsBeyondOneBatchArriveInOrderWithALongOneCut) {
  constexpr int kCount = static_cast<int>(UdpSocketConnection::kReadBatch) + 8;
  constexpr int kLong = 20;
  std::string big(5000, 'x');
  big[4095] = 'e';
  for (int i = 0; i < kCount; ++i) {
    sender.sendTo("127.0.0.1", port, i == kLong ? big : "d" + std::to_string(i));
  }
  receiver.open();
  ASSERT_TRUE(receiver.waitForDatagrams(kCount + 1));
  const auto datagrams = receiver.datagrams();
  ASSERT_EQ(datagrams.size(), static_cast<size_t>(kCount + 1));
  for (int i = 0; i < kCount; ++i) {
    const std::string expected = i == kLong ? big.substr(0, UdpSocketConnection::kReceiveBufferSize) : "d" + std::to_string(i);
    EXPECT_EQ(datagrams[i + 1].payload, expected) << i;
    EXPECT_EQ(Utils::describeAddressAndPort(&datagrams[i + 1].source), "127.0.0.1:" + std::to_string(sender.port)) << i;
  }
}

TEST_F(UdpBatchTest, StopDuringAHandOverGivesBackTheBuffersNotHandedOver) {
  for (int i = 0; i < 20; ++i) {
    sender.sendTo("127.0.0.1", port, "d" + std::to_string(i));
  }
  // All twenty come in one batch; the reader stops in the fifth.
  receiver.open("d4");
  ASSERT_TRUE(receiver.waitHeld(2));
  std::thread stopper([&] { connection.stop(); });
  // A stopping connection refuses what it is given at once.
  ASSERT_TRUE(waitUntil([&] {
    const int before = probes.released();
    connection.enqueue(probes.make("probe"));
    return probes.released() > before;
  }));
  receiver.open();
  stopper.join();
  const auto datagrams = receiver.datagrams();
  ASSERT_EQ(datagrams.size(), 6u);  // the hold, d0..d4
  EXPECT_EQ(datagrams[5].payload, "d4");
}

// A receiver that takes reads whole: what one read brought comes in one
// call, and what each call held.
class WholeReadReceiver : public BatchingReceiver {
 public:
  bool onPacketsReceived(uint64_t ctx, ReferencedBuffer* const* buffers, size_t count) override {
    {
      std::lock_guard<std::mutex> guard(m_readsMutex);
      m_reads.push_back(count);
    }
    for (size_t i = 0; i < count; ++i) {
      onPacketReceived(ctx, buffers[i]);
    }
    return true;
  }
  std::vector<size_t> reads() {
    std::lock_guard<std::mutex> guard(m_readsMutex);
    return m_reads;
  }

 private:
  std::mutex m_readsMutex;
  std::vector<size_t> m_reads;
};

// The reader waits in its read: what queued up meanwhile comes with the next
// read in one call, with each sender's address, and a stop ends a read that
// waits at once rather than after the wait interval (30 s for unicast).
TEST(UdpSocketConnection, AReadComesWholeToAReceiverThatTakesItAndAStopEndsAWaitingRead) {
  const int port = freeUdpPort();
  WholeReadReceiver receiver;
  Connection connection("whole", kPooled, &receiver, 1);
  configure(connection, "127.0.0.1", port, "", -1);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connected"));
  PlainSocket sender;
  receiver.holdOn("hold");
  sender.sendTo("127.0.0.1", port, "hold");
  ASSERT_TRUE(receiver.waitHeld(1));
  constexpr int kQueued = 10;
  for (int i = 0; i < kQueued; ++i) {
    sender.sendTo("127.0.0.1", port, "d" + std::to_string(i));
  }
  receiver.open();
  ASSERT_TRUE(receiver.waitForDatagrams(kQueued + 1));
  EXPECT_EQ(receiver.reads(), (std::vector<size_t>{1, kQueued}));
  const auto datagrams = receiver.datagrams();
  for (int i = 0; i < kQueued; ++i) {
    EXPECT_EQ(datagrams[i + 1].payload, "d" + std::to_string(i));
    EXPECT_EQ(Utils::describeAddressAndPort(&datagrams[i + 1].source), "127.0.0.1:" + std::to_string(sender.port));
  }

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  EXPECT_EQ(receiver.outstanding(), 0);
}

// An enqueue that finds nothing queued sends its datagram itself; one that
// fails goes to the sender thread, which tries it again and counts it.
// Holding the sender in the release of such a datagram lines up a batch
// behind it, which the sender takes with sendmmsg.
class UdpSendBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure(connection, "127.0.0.1", freeUdpPort(), "127.0.0.1", main.port);
    ASSERT_TRUE(connection.start());
    ASSERT_TRUE(receiver.waitForEvent("connected"));
  }
  void TearDown() override {
    connection.stop();
    EXPECT_TRUE(pool.eachReleasedOnce());
  }
  // A datagram beyond any UDP datagram's size: every send of it fails.
  CountingPacketPool::Packet* oversized() { return pool.make(std::string(70000, 'x')); }
  // Holds the sender thread in the release of a failing datagram.
  void holdSender() {
    CountingPacketPool::Packet* failing = oversized();
    pool.holdReleaseOf(failing);
    connection.enqueue(failing);
    ASSERT_TRUE(pool.waitHeld());
  }

  CapturingLogger logger;
  const ScopedLogger installed{&logger};
  PlainSocket main;
  GatedPacketPool pool;
  RecordingReceiver receiver;
  Connection connection{"sendBatch", kPooled, &receiver, 1};
};

TEST_F(UdpSendBatchTest, SendErrorInABatchFailsOnlyItsItemAndTheRestWaitForTheNextWake) {
  holdSender();
  connection.enqueue(pool.make("p2"));
  connection.enqueue(pool.make("p3"));
  connection.enqueue(oversized());
  connection.enqueue(pool.make("p5"));
  connection.enqueue(pool.make("p6"));
  pool.open();
  ASSERT_TRUE(logger.waitForCount(ILogger::warning, "udp.sendBatch", "internalSend[2-IPooledPacket] failed", 2,
                                  kGenerous));
  for (const char* expected : {"p2", "p3", "p5", "p6"}) {
    EXPECT_EQ(main.receive(), expected);
  }
  connection.enqueue(pool.make("p7"));
  EXPECT_EQ(main.receive(), "p7");
  EXPECT_EQ(logger.count(ILogger::warning, "udp.sendBatch", "internalSend[2-IPooledPacket] failed"), 2u);
  EXPECT_TRUE(pool.waitForReleased(7));
}

// Single items to an idle connection and bursts behind a busy sender, in
// turn: the sender sleeps when its queue is empty and is signalled by what
// is handed to it; items queued while it sends signal nothing. A lost
// wake-up leaves an item unsent; an item that overtakes one queued before it
// arrives out of order.
TEST_F(UdpSendBatchTest, ItemsForAnIdleConnectionOrABusySenderAllGoOutInOrder) {
  int next = 0;
  int made = 0;
  for (int round = 0; round < 30; ++round) {
    const bool busy = round % 2 == 1;
    if (busy) {
      holdSender();
      made++;
    }
    const int count = busy ? 40 : 1;
    const int first = next;
    for (int i = 0; i < count; ++i) {
      connection.enqueue(pool.make("p" + std::to_string(next++)));
      made++;
    }
    pool.open();
    for (int i = first; i < next; ++i) {
      ASSERT_EQ(main.receive(), "p" + std::to_string(i)) << "round " << round;
    }
  }
  EXPECT_TRUE(pool.waitForReleased(made));
  EXPECT_EQ(connection.getDiscardedCount(), 0u);
}

// A pool per producer: the releases tell each producer how many of its
// packets are still in flight, and which threads sent them.
class ProducerPool : public CountingPacketPool {
 public:
  void releasePooledObject(IPooledObject* object) override {
    char name[32] = {};
    PlatformGetThreadName(name, sizeof(name));
    if (std::string(name) == "udpSocketSender") {
      m_bySender++;
    }
    CountingPacketPool::releasePooledObject(object);
  }
  int bySender() const { return m_bySender.load(); }

 private:
  std::atomic<int> m_bySender{0};
};

// Several threads enqueue at once: each one's send keeps the others' items
// in the queue, which the sender thread drains while more are queued behind.
// Every datagram arrives exactly once, and each producer's in its order.
TEST(UdpSocketConnection, ConcurrentEnqueuesLeaveOnceEachAndInEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  // In flight per producer, so that the queue stays under its bound.
  constexpr int kInFlight = static_cast<int>(UdpSocketConnection::kSendQueueBound) / kProducers - 2;
  PlainSocket main;
  const int big = 16 * 1024 * 1024;
  if (setsockopt(main.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
    setsockopt(main.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  std::vector<ProducerPool> pools(kProducers);
  RecordingReceiver receiver;
  Connection connection("stress", kPooled, &receiver, 1);
  configure(connection, "127.0.0.1", freeUdpPort(), "127.0.0.1", main.port);
  ASSERT_TRUE(connection.start());
  ASSERT_TRUE(receiver.waitForEvent("connected"));

  // What each producer's datagrams said, in arrival order.
  std::vector<std::vector<int>> arrived(kProducers);
  std::thread reader([&] {
    for (int total = 0; total < kProducers * kPerProducer; ++total) {
      const std::string datagram = main.receive();
      if (datagram.empty()) {
        return;  // lost: the counts below show it
      }
      const size_t colon = datagram.find(':');
      arrived[std::stoi(datagram.substr(0, colon))].push_back(std::stoi(datagram.substr(colon + 1)));
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      ProducerPool& pool = pools[p];
      for (int sequence = 0; sequence < kPerProducer; ++sequence) {
        while (sequence - pool.released() >= kInFlight) {
          std::this_thread::yield();
        }
        connection.enqueue(pool.make(std::to_string(p) + ":" + std::to_string(sequence)));
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  reader.join();
  connection.stop();

  int bySender = 0;
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> expected(kPerProducer);
    for (int sequence = 0; sequence < kPerProducer; ++sequence) {
      expected[sequence] = sequence;
    }
    EXPECT_EQ(arrived[p], expected) << "producer " << p;
    EXPECT_EQ(pools[p].released(), kPerProducer) << "producer " << p;
    EXPECT_TRUE(pools[p].eachReleasedOnce()) << "producer " << p;
    bySender += pools[p].bySender();
  }
  EXPECT_EQ(connection.getDiscardedCount(), 0u);
  // Both ways were taken: the producers' own sends and the sender's batches.
  EXPECT_GT(bySender, 0);
  EXPECT_LT(bySender, kProducers * kPerProducer);
}

}  // namespace
