/*
 * Runs a UDP connection on two sockets, one for receiving and one for sending, and makes both anew
 * when a connected period ends while the connection is still running. Starting checks the
 * addresses and launches a reader thread, which sets up the sockets, starts the datagram sender,
 * reads in batches and passes the buffers to the receiver. Start and set-up are lists of steps
 * that end at the first failure. Other threads reach the reader through flags: the flag is set
 * first, then an eventfd or a shutdown of the receive socket ends its wait. The sender has to be
 * stopped before the sockets close, and the reader joined before the eventfd closes.
 */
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
#include <system_error>

#include "shared/log/Logger.h"
#include "shared/runtime/Platform.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/Utils.h"

namespace {

constexpr const char* kBroadcastAddress = "255.255.255.255";
// Upper limit for one quiet read. A stop does not have to wait for it, since it shuts the receive
// socket and so ends the read early.
constexpr int kUnicastWaitSecs = 30;
constexpr int kShortestMulticastWaitSecs = 5;

// What the code of a failed step says about the lines the edge writes.
enum StepFailure_t : int {
  kStartFailed = 1,   // start: the fatal line with the message
  kNoWakeup = 2,      // start: the message at error, then the fatal line with kNoWakeupText
  kSetUpError = 3,    // socket set-up: the message at error
  kSetUpWarning = 4,  // socket set-up: the message at warning
};
constexpr const char* kNoWakeupText = "cannot create wakeup socket";

// Call this right after the failed call, before logging or formatting can change errno. The type
// matches the %lu of the messages.
unsigned long lastErrno() { return static_cast<unsigned long>(errno); }

Result startFailure(const char* text) { return Result::failure(kStartFailed, text); }

bool setFlag(int fd, int level, int name) {
  const int on = 1;
  return setsockopt(fd, level, name, &on, sizeof(on)) == 0;
}

// Parses an address text that may carry a "%zone" suffix.
bool parseAddress(int family, const std::string& text, sockaddr_storage& out, uint32_t* scope) {
  // A text "X%eth0" is split into the address X and the zone eth0, whose index goes to scope.
  // Without a '%' the whole text is the address and the scope is 0. Only the address field of out
  // is written: family, port and scope id are the caller's job. For IPv4 the scope argument is
  // left untouched.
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
  // The system name is tried first, so the walk over the interfaces is needed only for a friendly
  // name. The family has to match there as well, as the list holds entries of both families.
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

// Room for the packet information of either family, which is all the reader
// asks the socket for.
constexpr size_t kControlBytes = 64;
// On 64-bit Linux in6_pktinfo takes 20 bytes: with a 16-byte header and padding to 8 that is 16 +
// 24 = 40, within the 64. The IPv4 structure is smaller, so this one check covers both families.
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= kControlBytes, "control room for IPv6 packet information");

}  // namespace

// The headers of one recvmmsg, each message with its own receive area, source
// address and control room, and what is handed to the receiver.
struct UdpSocketConnection::ReadBatch_t {
  mmsghdr messages[kReadBatch];
  iovec vectors[kReadBatch];
  sockaddr_storage sources[kReadBatch];
  // The kernel writes cmsghdr structures here, so each row must start at an address aligned for
  // one.
  alignas(cmsghdr) unsigned char control[kReadBatch][kControlBytes];
  // The arrays data, lengths, message and buffers are indexed by the position among the offered
  // datagrams, while messages, vectors, sources and control are indexed by the position in the
  // read. The two differ as soon as one datagram is skipped.
  const uint8_t* data[kReadBatch];
  size_t lengths[kReadBatch];
  size_t message[kReadBatch];  // which message each offered datagram is
  ReferencedBuffer* buffers[kReadBatch];
};

UdpSocketConnection::UdpSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver,
                                         uint64_t ctx)
    : IDatagramSocketConnection(name, packetType, receiver, ctx),
      m_receiveBuffer(new uint8_t[kReadBatch * kReceiveBufferSize]),
      m_readBatch(new ReadBatch_t()),
      m_sender(new UdpDatagramSender(m_logTag, this, *this)) {
  setLogTag("udp.");
  ReadBatch_t& batch = *m_readBatch;
  // The pointers into the batch and the receive area are set once, because both live as long as
  // the connection. The lengths and flags that the kernel overwrites are set again before each
  // read in receiveBatch.
  for (size_t i = 0; i < kReadBatch; ++i) {
    batch.vectors[i] = {m_receiveBuffer.get() + i * kReceiveBufferSize, kReceiveBufferSize};
    msghdr& header = batch.messages[i].msg_hdr;
    header.msg_name = &batch.sources[i];
    header.msg_iov = &batch.vectors[i];
    header.msg_iovlen = 1;
    header.msg_control = batch.control[i];
  }
}

UdpSocketConnection::~UdpSocketConnection() {
  // A reader can still be joinable with m_running false, after a stop from inside a receiver call.
  // Destroying a joinable std::thread would end the process, so both are checked.
  if (m_running || m_reader.joinable()) {
    stop();
  }
  closeWakeup();
  m_sender->clear();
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
    // Only after the join, as the reader may still use the sockets and poll the wake descriptor
    // until it has ended.
    closeSockets();
    closeWakeup();
  }
  m_restartRequested = false;
  g_logger->d(m_logTag, "starting rx=%s:%d, tx=%s:%d", m_rxAddress.c_str(), m_rxPort, m_txAddress.c_str(),
              m_txPort);
  const Result started = runStartSteps();
  if (!started) {
    // openWakeup may have succeeded before a later step failed. startReader also leaves m_running
    // true when the thread cannot be made, which is why it is reset below.
    closeWakeup();
    logStartFailure(started);
    m_running = false;
    return false;
  }
  return true;
}

template <size_t N>
Result UdpSocketConnection::runSteps(const Step_t (&steps)[N]) {
  // Later steps rely on what earlier ones stored, so the first failure ends the run and is
  // returned unchanged. What the finished steps opened stays open for the caller to close.
  for (const Step_t step : steps) {
    Result done = (this->*step)();
    if (!done) {
      return done;
    }
  }
  return Result::ok();
}

// The order matters: the two destination steps compare with the family found by the first step,
// and the reader polls the wake descriptor, so that has to exist before the thread does.
Result UdpSocketConnection::runStartSteps() {
  static constexpr Step_t kSteps[] = {
      &UdpSocketConnection::checkAddressFamily,
      &UdpSocketConnection::prepareAdditionalDestinations,
      &UdpSocketConnection::prepareMainDestination,
      &UdpSocketConnection::openWakeup,
      &UdpSocketConnection::startReader,
  };
  return runSteps(kSteps);
}

Result UdpSocketConnection::checkAddressFamily() {
  m_addressFamily = familyOf(m_rxAddress);
  if (m_addressFamily == -1) {
    return startFailure("invalid ip address family");
  }
  return Result::ok();
}

Result UdpSocketConnection::prepareAdditionalDestinations() {
  // Cleared here, before the main destination is looked at, so that a start without a TX address
  // does not keep the length of an earlier one.
  m_txDestinationLength = 0;
  for (_AdditionalTx_t& entry : m_additionalTx) {
    if (entry.address.empty() || entry.port < 1) {
      return startFailure("invalid additional TX address and/or port");
    }
    if (Utils::ipCastType(entry.address.c_str()) == 0) {
      return startFailure("invalid additional TX address");
    }
    // Every datagram leaves through the one tx socket, of the rx family.
    if (familyOf(entry.address) != m_addressFamily) {
      return startFailure("additional TX address family differs from RX address family");
    }
    entry.destinationLength =
        Utils::makeIpDestination(entry.address.c_str(), entry.port, entry.destination, m_addressFamily);
    // A length of 0 marks an entry without a usable address, and sendRoute leaves such entries
    // out.
    if (entry.destinationLength <= 0) {
      entry.destinationLength = 0;
      return startFailure("invalid additional TX address");
    }
  }
  return Result::ok();
}

Result UdpSocketConnection::prepareMainDestination() {
  // Without a TX address or port this is no failure: the length stays 0 and the reader does not
  // start the sender.
  if (!m_txAddress.empty() && m_txPort >= 1) {
    const int txFamily = familyOf(m_txAddress);
    // A family of -1 passes this check and is left to makeIpDestination, whose length then decides
    // whether the address is usable.
    if (txFamily != -1 && txFamily != m_addressFamily) {
      return startFailure("TX address family differs from RX address family");
    }
    const int length = Utils::makeIpDestination(m_txAddress.c_str(), m_txPort, m_txDestination, m_addressFamily);
    if (length <= 0) {
      return startFailure("invalid target ip address");
    }
    m_txDestinationLength = length;
  }
  m_rxCastType = Utils::ipCastType(m_rxAddress.c_str());
  m_txCastType = Utils::ipCastType(m_txAddress.c_str());
  return Result::ok();
}

Result UdpSocketConnection::openWakeup() {
  // Non-blocking, so that draining the counter in waitForWake cannot hang when there is nothing to
  // read.
  m_wakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeDescriptor < 0) {
    m_wakeDescriptor = -1;
    return Result::failure(kNoWakeup, Utils::formatText("%s - errno=%lu", kNoWakeupText, lastErrno()));
  }
  return Result::ok();
}

Result UdpSocketConnection::startReader() {
  // Set before the thread exists: the reader loops on this flag and would end at once if it still
  // found it false.
  m_running = true;
  try {
    m_reader = std::thread(&UdpSocketConnection::readerThread, this);
  } catch (const std::system_error&) {
    return startFailure("cannot start reader thread");
  }
  // Returns once the reader is up, not once it is connected. Socket failures come later and reach
  // the receiver through onPacketReceiverConnectFailed, while start has already returned true.
  m_readerStarted.wait();
  return Result::ok();
}

void UdpSocketConnection::logStartFailure(const Result& failure) const {
  const bool noWakeup = failure.code() == kNoWakeup;
  if (noWakeup) {
    g_logger->e(m_logTag, "%s", failure.message().c_str());
  }
  g_logger->f(m_logTag, "exception encountered in start() [%s]", noWakeup ? kNoWakeupText : failure.message().c_str());
}

bool UdpSocketConnection::stop() {
  if (m_reader.joinable() && m_reader.get_id() == std::this_thread::get_id()) {
    // Waiting here would wait for ourselves: end the reader and let the next
    // start, stop or the destructor join it.
    g_logger->e(m_logTag, "{%p} stop() called from the reader thread", this);
    m_running = false;
    return false;
  }
  // Nothing runs and nothing is left to join, so a repeated stop, or one without a start,
  // succeeds.
  if (!m_running && !m_reader.joinable()) {
    closeWakeup();
    return true;
  }
  // The flag goes down before the wakes, so a reader that wakes finds it false. Both wakes are
  // sent because the reader may be in either wait: the eventfd ends a pause between attempts, the
  // shutdown ends a blocked read.
  m_running = false;
  if (m_wakeDescriptor >= 0) {
    signalWake();
    g_logger->d(m_logTag, "sent kill packet");
  }
  wakeBlockedRead();
  if (m_reader.joinable()) {
    m_reader.join();
  }
  // The reader leaves its sockets open when it ends, so the group can still be left here. After a
  // stop during a pause they are closed already, hence the check.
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

// A read blocked in recvmmsg returns at once once its socket is shut for
// reading, and so does every later read of that socket: a wake cannot be
// lost between the reader's check of its flags and its read. The lock keeps
// the descriptor from being closed, and its number reused, meanwhile.
void UdpSocketConnection::wakeBlockedRead() {
  MutexLock lock(m_rxDescriptorLock);
  const int rx = m_rxDescriptor.load();
  if (rx >= 0) {
    (void)shutdown(rx, SHUT_RD);
  }
}

// Sleeps up to ms, ending early only when m_running is false. A wake that comes while still
// running, such as one left over from a restart request, is drained and the wait goes on for the
// rest: woken after 200 of 500 ms, it polls for the remaining 300. Without the drain the poll
// would return at once each time round.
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
  // Closing and storing the new descriptors happen under one lock, so wakeBlockedRead sees either
  // a descriptor that is still open or the state after the close.
  MutexLock lock(m_rxDescriptorLock);
  m_rxSocket.closeIt();
  m_txSocket.closeIt();
  m_rxDescriptor = m_rxSocket.getSocket();
  m_txDescriptor = m_txSocket.getSocket();
}

// Called as soon as both sockets exist, long before the first read, so a stop during the rest of
// the set-up can already shut the receive socket.
void UdpSocketConnection::publishDescriptors() {
  MutexLock lock(m_rxDescriptorLock);
  m_rxDescriptor = m_rxSocket.getSocket();
  m_txDescriptor = m_txSocket.getSocket();
}

// Makes one of the receiver's event calls, on the thread of the caller, and ignores its result. A
// connection without a receiver skips it.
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
  // Releases startReader, which waits for this before start returns.
  m_readerStarted.notify();

  closeSockets();
  // Only the IPv4 broadcast address counts, by exact text. The flags decide about SO_BROADCAST
  // and, for receiving, about the address to bind.
  m_rxBroadcast = m_addressFamily == AF_INET && m_rxAddress == kBroadcastAddress;
  m_txBroadcast = m_addressFamily == AF_INET && m_txAddress == kBroadcastAddress;

  int pauseMs = 0;
  // One pass is one attempt: close the old sockets, pause if the last attempt failed, set up, then
  // stay in the read loop until the connected period ends. The pass starts from closed sockets, so
  // a set-up that failed halfway needs no clean-up of its own.
  while (m_running) {
    closeSockets();
    m_sender->stop();
    if (pauseMs >= 1) {
      g_logger->d(m_logTag, "{%p} pause for %ld before connection", this, static_cast<long>(pauseMs));
      waitForWake(pauseMs);
      if (!m_running) {
        break;
      }
    }

    g_logger->d(m_logTag, "{%p} trying connection", this);
    const Result setUp = setUpSockets();
    if (!setUp) {
      logSetUpFailure(setUp);
      notifyReceiver(&IPacketReceiver::onPacketReceiverConnectFailed);
      const int step = m_retryPauseStepMs;
      // The pause grows by one step per failure up to kRetryPauseSteps steps. With a step of 1000
      // ms and 4 steps, for example, it runs 1000, 2000, 3000, 4000 and then stays there:
      // min(4000, 3000) + 1000 = 4000.
      pauseMs = std::min(pauseMs, step * (kRetryPauseSteps - 1)) + step;
      continue;
    }

    int waitSecs = kUnicastWaitSecs;
    const char* reason = "due to unicast operation";
    if (isMulticastRx()) {
      // A rejoin interval of 60 gives a wait of 59 s, one of 6 gives 5 s, and anything from 5 down
      // gives 5 s too, so that a short or negative interval does not turn the read into a busy
      // loop.
      const bool longEnough = m_multicastRejoinSecs > kShortestMulticastWaitSecs;
      waitSecs = longEnough ? m_multicastRejoinSecs - 1 : kShortestMulticastWaitSecs;
      reason = longEnough ? "based on multicast rejoin" : "due to multicast rejoin being too short";
    }
    g_logger->d(m_logTag, "{%p} connected RX %s:%d TX %s:%d - selectSecs set to %d seconds %s", this,
                m_rxAddress.c_str(), m_rxPort, m_txAddress.c_str(), m_txPort, waitSecs, reason);
    // A std::exception from the receiver or from starting the sender ends this connected period,
    // not the thread: the code below still stops the sender and tells the receiver, and the next
    // pass connects again.
    try {
      notifyReceiver(&IPacketReceiver::onPacketReceiverConnected);
      if (!m_txAddress.empty() && m_txPort > 0) {
        m_sender->start(sendRoute());
      }
      readLoop(waitSecs * 1000);
    } catch (const std::exception& failure) {
      g_logger->e(m_logTag, "{%p} connected period ended by [%s]", this, failure.what());
    }
    // Before the next pass closes the sockets, as the sender uses the transmit descriptor until
    // its stop returns.
    m_sender->stop();
    notifyReceiver(&IPacketReceiver::onPacketReceiverDisconnected);
    // A period that had been connected is followed by a new attempt at once; only failed set-ups
    // build up a pause.
    pauseMs = 0;
  }

  m_sender->stop();
  // Sent on the way out of the thread even if no socket was ever set up. After a connected period
  // ended by a stop it follows the call made in the loop, so a receiver has to accept it twice in
  // a row.
  notifyReceiver(&IPacketReceiver::onPacketReceiverDisconnected);
  g_logger->d(m_logTag, "{%p} done", this);
}

// The order of the steps is fixed by what they need: address reuse has to be set before the bind,
// the interface address must be known before the bind and the join, and setMulticastInterface
// finds the IPv6 index that the join uses.
Result UdpSocketConnection::setUpSockets() {
  static constexpr Step_t kSteps[] = {
      &UdpSocketConnection::openSockets,
      &UdpSocketConnection::allowBroadcast,
      &UdpSocketConnection::allowAddressReuse,
      &UdpSocketConnection::setTimeToLive,
      &UdpSocketConnection::prepareMulticastReceive,
      &UdpSocketConnection::findInterfaceAddress,
      &UdpSocketConnection::bindReceiveSocket,
      &UdpSocketConnection::bindTransmitSocket,
      &UdpSocketConnection::applyTransmitPriority,
      &UdpSocketConnection::setMulticastInterface,
      &UdpSocketConnection::joinMulticastGroup,
  };
  // On failure the sockets stay open until the reader's next pass or a stop closes them.
  // Publishing here covers openSockets failing on the second socket, before it published the
  // first.
  const Result done = runSteps(kSteps);
  if (!done) {
    publishDescriptors();
  }
  return done;
}

Result UdpSocketConnection::setUpFailure(int level, const char* step) const {
  // Taken first, because formatting the message may change errno.
  const unsigned long error = lastErrno();
  return Result::failure(level,
                         Utils::formatText("{%p} %s failed, errno=%lu", static_cast<const void*>(this), step, error));
}

void UdpSocketConnection::logSetUpFailure(const Result& failure) const {
  if (failure.code() == kSetUpWarning) {
    g_logger->w(m_logTag, "%s", failure.message().c_str());
  } else {
    g_logger->e(m_logTag, "%s", failure.message().c_str());
  }
}

Result UdpSocketConnection::openSockets() {
  if (m_rxSocket.setSocket(socket(m_addressFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0) {
    return setUpFailure(kSetUpError, "socket(RX)");
  }
  if (m_txSocket.setSocket(socket(m_addressFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0) {
    return setUpFailure(kSetUpError, "socket(TX)");
  }
  publishDescriptors();
  return Result::ok();
}

Result UdpSocketConnection::allowBroadcast() {
  if (m_rxBroadcast && !setFlag(m_rxSocket.getSocket(), SOL_SOCKET, SO_BROADCAST)) {
    return setUpFailure(kSetUpError, "setsockopt(SO_BROADCAST(rx))");
  }
  if (m_txBroadcast && !setFlag(m_txSocket.getSocket(), SOL_SOCKET, SO_BROADCAST)) {
    return setUpFailure(kSetUpError, "setsockopt(SO_BROADCAST(tx))");
  }
  return Result::ok();
}

Result UdpSocketConnection::allowAddressReuse() {
  // SO_REUSEADDR is required, so several sockets on one machine can bind the same group and port.
  // SO_REUSEPORT is an extra whose failure does not end the set-up.
  const int rx = m_rxSocket.getSocket();
  if (!setFlag(rx, SOL_SOCKET, SO_REUSEADDR)) {
    return setUpFailure(kSetUpError, "setsockopt(SO_REUSEADDR)");
  }
  (void)setFlag(rx, SOL_SOCKET, SO_REUSEPORT);
  return Result::ok();
}

Result UdpSocketConnection::setTimeToLive() {
  // Zero or less leaves the system's default in place.
  if (m_txTtl <= 0) {
    return Result::ok();
  }
  // The option follows the kind of the destination, the level follows the socket's family. A TTL
  // of 8 with a multicast destination on an IPv4 socket sets IP_MULTICAST_TTL to 8. The texts
  // below name the IPv4 options for either family.
  const bool multicast = m_txCastType == 2 || m_txCastType == 4;
  const bool v6 = m_addressFamily == AF_INET6;
  // The IPv4-level option would only mark IPv4 traffic of an IPv6 socket.
  const int option = multicast ? (v6 ? IPV6_MULTICAST_HOPS : IP_MULTICAST_TTL) : (v6 ? IPV6_UNICAST_HOPS : IP_TTL);
  const int ttl = m_txTtl;
  if (setsockopt(m_txSocket.getSocket(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, option, &ttl, sizeof(ttl)) != 0) {
    return setUpFailure(kSetUpError, multicast ? "setsockopt(IP_MULTICAST_TTL)" : "setsockopt(IP_TTL)");
  }
  g_logger->d(m_logTag, "{%p} setsockopt(%s %d)", this, multicast ? "IP_MULTICAST_TTL" : "IP_TTL", ttl);
  return Result::ok();
}

Result UdpSocketConnection::prepareMulticastReceive() {
  if (!isMulticastRx()) {
    return Result::ok();
  }
  // Loop-back control affects only what a socket sends: the tx socket keeps
  // it on so nodes on one machine hear each other, and the filter of the
  // read loop drops this connection's own datagrams.
  const int rx = m_rxSocket.getSocket();
  const bool v6 = m_addressFamily == AF_INET6;
  const int off = 0;
  const unsigned char offByte = 0;
  const int rc = v6 ? setsockopt(rx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off))
                    : setsockopt(rx, IPPROTO_IP, IP_MULTICAST_LOOP, &offByte, sizeof(offByte));
  if (rc != 0) {
    return setUpFailure(kSetUpError, "setsockopt(IP_MULTICAST_LOOP)");
  }
  // Makes the kernel attach the destination address to each datagram. isFilteredMulticast compares
  // it with the group; without it the address would stay zero, match no group, and every datagram
  // would be dropped.
  if (!(v6 ? setFlag(rx, IPPROTO_IPV6, IPV6_RECVPKTINFO) : setFlag(rx, IPPROTO_IP, IP_PKTINFO))) {
    return setUpFailure(kSetUpError, "setsockopt(IP_PKTINFO)");
  }
  return Result::ok();
}

Result UdpSocketConnection::findInterfaceAddress() {
  // Results of an earlier attempt are cleared first, since the interface may have another address
  // now or none. A failure counts as a warning and is retried like the others, so an interface
  // that comes up later is picked up.
  m_interfaceAddress.clear();
  memset(&m_localAddress, 0, sizeof(m_localAddress));
  m_interfaceScope = 0;
  if (!Utils::getFirstIpForNicByName(m_interfaceName.c_str(), m_addressFamily, m_interfaceAddress) ||
      !parseAddress(m_addressFamily, m_interfaceAddress, m_localAddress, &m_interfaceScope)) {
    const unsigned long error = lastErrno();
    return Result::failure(kSetUpWarning, Utils::formatText("{%p} getFirstIpForNicByName('%s', %d) failed, errno=%lu",
                                                    static_cast<const void*>(this), m_interfaceName.c_str(),
                                                    m_addressFamily, error));
  }
  return Result::ok();
}

// Chooses what the receive socket listens on: the group address for multicast, any address for
// IPv4 broadcast, otherwise the address of the named interface. For unicast the text of
// m_rxAddress is therefore not what gets bound; it only settled the family and the cast type.
// Returns the length that bind expects for the family.
socklen_t UdpSocketConnection::bindAddress(sockaddr_storage& out) const {
  memset(&out, 0, sizeof(out));
  if (m_addressFamily == AF_INET6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&out);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(static_cast<uint16_t>(m_rxPort));
    if (isMulticastRx()) {
      parseAddress(AF_INET6, m_rxAddress, out, nullptr);
    } else {
      address->sin6_addr = reinterpret_cast<const sockaddr_in6*>(&m_localAddress)->sin6_addr;
      address->sin6_scope_id = m_interfaceScope;  // a link-local address binds only with its zone
    }
    return sizeof(sockaddr_in6);
  }
  auto* address = reinterpret_cast<sockaddr_in*>(&out);
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(m_rxPort));
  if (isMulticastRx()) {
    parseAddress(AF_INET, m_rxAddress, out, nullptr);
  } else if (m_rxBroadcast) {
    address->sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    address->sin_addr = reinterpret_cast<const sockaddr_in*>(&m_localAddress)->sin_addr;
  }
  return sizeof(sockaddr_in);
}

Result UdpSocketConnection::bindReceiveSocket() {
  sockaddr_storage address;
  const socklen_t length = bindAddress(address);
  if (bind(m_rxSocket.getSocket(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return setUpFailure(kSetUpWarning, "bind(RX)");
  }
  return Result::ok();
}

// Multicast rx only: the tx socket takes its port now, as its first send
// would have (any address, a port of the system's choosing), so that the
// read loop's filter of this connection's own datagrams knows the port
// without asking the system for it again.
Result UdpSocketConnection::bindTransmitSocket() {
  if (!isMulticastRx()) {
    return Result::ok();
  }
  // All zero apart from the family: the any address and port 0 in both families, which lets the
  // system choose the port.
  sockaddr_storage any = {};
  any.ss_family = static_cast<sa_family_t>(m_addressFamily);
  const socklen_t length = m_addressFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(m_txSocket.getSocket(), reinterpret_cast<const sockaddr*>(&any), length) != 0 ||
      m_txSocket.getPort() == 0) {
    return setUpFailure(kSetUpWarning, "bind(TX)");
  }
  return Result::ok();
}

Result UdpSocketConnection::applyTransmitPriority() {
  // A priority belongs to a socket, so it has to be applied again to each new transmit socket.
  if (Utils::setSocketTransmitPriority(m_txSocket.getSocket(), m_txPriority, 0, 0, 0) < 0) {
    return setUpFailure(kSetUpError, "setSocketTransmitPriority");
  }
  return Result::ok();
}

Result UdpSocketConnection::setMulticastInterface() {
  if (!isMulticastRx()) {
    return Result::ok();
  }
  const bool v6 = m_addressFamily == AF_INET6;
  // IPv6 selects the interface by index, IPv4 by its address, so the index stays 0 for IPv4. An
  // IPv6 name that is not found also gives 0, which leaves the choice to the system.
  m_interfaceIndex = v6 ? interfaceIndex(m_interfaceName, AF_INET6) : 0;
  const in_addr interfaceV4 = reinterpret_cast<const sockaddr_in*>(&m_localAddress)->sin_addr;
  const auto setInterface = [&](int fd) {
    return (v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &m_interfaceIndex, sizeof(m_interfaceIndex))
               : setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceV4, sizeof(interfaceV4))) == 0;
  };
  if (!setInterface(m_rxSocket.getSocket())) {
    return setUpFailure(kSetUpWarning, "setsockopt(IP_MULTICAST_IF.RX)");
  }
  if (!setInterface(m_txSocket.getSocket())) {
    return setUpFailure(kSetUpWarning, "setsockopt(IP_MULTICAST_IF.TX)");
  }
  return Result::ok();
}

Result UdpSocketConnection::joinMulticastGroup() {
  if (!isMulticastRx()) {
    return Result::ok();
  }
  if (m_addressFamily == AF_INET6) {
    sockaddr_storage group = {};
    parseAddress(AF_INET6, m_rxAddress, group, nullptr);
    // The membership is kept in a member because leaving and rejoining must name the same group
    // and interface, and because the receive filter compares destinations with it.
    m_membershipV6.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(&group)->sin6_addr;
    m_membershipV6.ipv6mr_interface = m_interfaceIndex;
  } else {
    m_membershipV4.imr_multiaddr.s_addr = inet_addr(m_rxAddress.c_str());
    m_membershipV4.imr_interface = reinterpret_cast<const sockaddr_in*>(&m_localAddress)->sin_addr;
  }
  if (!internalJoinMcGroup()) {
    return setUpFailure(kSetUpWarning, "internalJoinMcGroup()");
  }
  return Result::ok();
}

// The read itself waits: recvmmsg blocks for the first datagram (up to the
// wait interval, the socket's receive timeout) and takes what else is queued
// with it, one system call per wake-up. A stop or a restart request shuts
// the socket for reading, which ends the wait.
void UdpSocketConnection::readLoop(int waitMs) {
  // The sockets are new, perhaps of the other family: no byte of an older
  // source address may reach a receiver.
  memset(m_readBatch->sources, 0, sizeof(m_readBatch->sources));
  // Splits milliseconds into seconds and microseconds: 59000 becomes {59, 0} and 1500 would become
  // {1, 500000}. A timeval of zero would mean waiting without limit.
  const timeval timeout = {waitMs / 1000, (waitMs % 1000) * 1000};
  if (setsockopt(m_rxSocket.getSocket(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    g_logger->d(m_logTag, "{%p} select() failed - exiting read loop", this);
    return;
  }
  int64_t lastJoinMs = Utils::getTickMs();
  while (m_running) {
    // The exchange takes the request and clears it in one step, so one request ends one connected
    // period and does not carry over into the next.
    if (m_restartRequested.exchange(false)) {
      g_logger->w(m_logTag, "{%p} restart has been requested - exiting read loop", this);
      return;
    }
    const ReadResult_t result = receiveBatch();
    // Checked before the result, so that a read ended by a stop is not treated as a failure or as
    // a quiet interval.
    if (!m_running) {
      g_logger->d(m_logTag, "{%p} not running - exiting read loop", this);
      return;
    }
    if (result == kReadFailed) {
      return;
    }
    if (result == kReadQuiet) {
      // Renewed only while quiet: a steady stream keeps the wait from ending.
      const int64_t now = Utils::getTickMs();
      // A negative interval turns the renewal off. The time is compared only after a quiet read,
      // so the interval is a minimum: with 10 s the wait is 9 s, and if nothing arrives the first
      // quiet read finds about 9 s gone, which is too early, and the second, at about 18 s,
      // renews.
      if (isMulticastRx() && m_multicastRejoinSecs >= 0 && now - lastJoinMs >= m_multicastRejoinSecs * 1000LL) {
        if (!internalRejoinMcGroup()) {
          g_logger->w(m_logTag, "{%p} internalJoinMcGroup() failed - exiting read loop", this);
          return;
        }
        lastJoinMs = now;
      }
    }
  }
}

UdpSocketConnection::ReadResult_t UdpSocketConnection::receiveBatch() {
  ReadBatch_t& batch = *m_readBatch;
  // Only the multicast filter reads the packet information.
  const size_t controlBytes = isMulticastRx() ? kControlBytes : 0;
  // The kernel overwrites these with the sizes it actually used, so values left from the last read
  // would cut the room for the source address and the packet information in this one.
  for (mmsghdr& message : batch.messages) {
    message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    message.msg_hdr.msg_controllen = controlBytes;
    message.msg_hdr.msg_flags = 0;
  }
  // MSG_TRUNC makes each length the datagram's full length, so a cut is
  // seen; MSG_WAITFORONE waits for the first datagram only.
  const int received =
      recvmmsg(m_rxSocket.getSocket(), batch.messages, kReadBatch, MSG_TRUNC | MSG_WAITFORONE, nullptr);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return kReadQuiet;
  }
  // Interrupted by a signal: nothing was read, but the socket is fine. The loop goes round and
  // looks at its flags again.
  if (received < 0 && errno == EINTR) {
    return kReadSome;
  }
  if (received < 0) {
    g_logger->w(m_logTag, "{%p} read %zd bytes - exiting read loop", this, static_cast<ssize_t>(received));
    return kReadFailed;
  }
  size_t offered = 0;
  for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
    msghdr& header = batch.messages[i].msg_hdr;
    size_t count = batch.messages[i].msg_len;
    if (count == 0) {
      continue;  // an empty datagram is legal UDP, not a broken socket
    }
    // With a receive area of 2000 bytes, say, a datagram of 3000 arrives with a length of 3000
    // although only 2000 bytes were stored. The length has to be cut back, or the receiver would
    // read into the area of the next message. The flag keeps a stream of such datagrams from
    // filling the log.
    if (count > kReceiveBufferSize) {
      if (!m_truncationLogged) {
        m_truncationLogged = true;
        g_logger->w(m_logTag, "{%p} datagram of %zu bytes cut to %zu", this, count, kReceiveBufferSize);
      }
      count = kReceiveBufferSize;
    }
    if (isMulticastRx()) {
      sockaddr_storage destination;
      // Zeroed so that a message without packet information compares as a foreign destination
      // instead of using whatever was on the stack.
      memset(&destination, 0, sizeof(destination));
      Utils::datagramDestination(header, reinterpret_cast<unsigned char*>(&destination));
      if (isFilteredMulticast(batch.sources[i], destination)) {
        continue;
      }
    }
    batch.data[offered] = static_cast<const uint8_t*>(batch.vectors[i].iov_base);
    batch.lengths[offered] = count;
    // Remembers where the datagram came from: if messages 0, 1 and 2 arrive and 1 is filtered,
    // offered datagram 1 is message 2, and handOver finds its source address there.
    batch.message[offered] = i;
    offered++;
  }
  if (offered > 0 && m_receiver != nullptr) {
    handOver(offered);
  }
  return kReadSome;
}

void UdpSocketConnection::handOver(size_t offered) {
  ReadBatch_t& batch = *m_readBatch;
  // A slot the receiver leaves alone then reads as null, meaning that it does not want this
  // datagram, instead of a pointer from the last batch.
  std::fill(batch.buffers, batch.buffers + offered, nullptr);
  m_receiver->onPacketReceiverAllocateReferencedBuffers(m_ctx, batch.data, batch.lengths, offered, batch.buffers);
  // Receivers read the sender's address from the scratch space. The buffers
  // given close up, so a receiver that takes the read whole sees no gap.
  size_t given = 0;
  for (size_t index = 0; index < offered; ++index) {
    if (ReferencedBuffer* const buffer = batch.buffers[index]) {
      buffer->scratch.replace(reinterpret_cast<const unsigned char*>(&batch.sources[batch.message[index]]),
                              sizeof(sockaddr_storage));
      // Closing up in place is fine because given does not pass index: slots {A, null, C} become
      // {A, C} with given 2. The source address is looked up first, by the old index.
      batch.buffers[given++] = buffer;
    }
  }
  // A true result means the receiver has taken the whole batch with its references. Otherwise the
  // buffers go over one at a time below.
  if (given == 0 || m_receiver->onPacketsReceived(m_ctx, batch.buffers, given)) {
    return;
  }
  // Each buffer's reference passes to the receiver with onPacketReceived, or
  // is given back here when the hand-over ends early (a stop, or a receiver
  // call that throws): every buffer exactly once.
  struct GiveBackRest {
    ReferencedBuffer** buffers;
    size_t next;
    size_t count;
    ~GiveBackRest() {
      for (; next < count; ++next) {
        if (buffers[next] != nullptr) {
          buffers[next]->__release_a_reference();
        }
      }
    }
  } rest{batch.buffers, 0, given};
  // next moves on before the call is made, so a buffer whose call throws counts as handed over. If
  // a stop comes after the first of 3 buffers, next is 1 and the destructor gives back buffers 1
  // and 2.
  while (rest.next < given && m_running) {
    m_receiver->onPacketReceived(m_ctx, batch.buffers[rest.next++]);
  }
}

// Returns true for a datagram to drop: one this connection sent itself, known by the local address
// and the port of the transmit socket, or one sent to another address than the joined group.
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
  // Only the last 8 bytes, the interface part of the IPv6 address, are compared, so a datagram
  // sent from another address of the interface with a different prefix still counts as our own.
  const bool own = memcmp(from.sin6_addr.s6_addr + 8, local.sin6_addr.s6_addr + 8, 8) == 0 &&
                   from.sin6_port == m_txSocket.getPort();
  return own || memcmp(&to.sin6_addr, &m_membershipV6.ipv6mr_multiaddr, sizeof(in6_addr)) != 0;
}

// ---------------------------------------------------------------------------
// Multicast membership

bool UdpSocketConnection::internalJoinMcGroup() {
  // A call in unicast mode is a programming error, logged as fatal. Without the check an unset or
  // outdated membership would go to the kernel.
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
  // The kernel refuses to join a group the socket is already in, so the leave comes first. Its
  // result is ignored, because a membership that is already gone must not keep the join from being
  // tried.
  internalLeaveMcGroup();
  return internalJoinMcGroup();
}

// Applies the current m_txPriority to the transmit socket in use, without waiting for the next
// set-up.
int UdpSocketConnection::setSocketTransmitPriority() {
  return Utils::setSocketTransmitPriority(m_txSocket.getSocket(), m_txPriority, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Sending

void UdpSocketConnection::enqueue(IPooledPacket* packet) {
  if (packet == nullptr) {
    return;
  }
  // The packet belongs to this call from here on, so one that cannot be sent has to be released,
  // not just ignored. While the reader is still connecting m_running is already true, so packets
  // wait in the sender's queue.
  if (!m_running || packet->getSize() == 0) {
    packet->release();
    return;
  }
  UdpDatagramSender::SendItem_t item;
  item.packet = packet;
  m_sender->enqueue(item);
}

void UdpSocketConnection::enqueue(ReferencedBuffer* buffer) {
  if (buffer == nullptr || !m_running) {
    return;
  }
  // Unlike with a pooled packet, the caller keeps its own reference. The one added here goes with
  // the item, and the sender releases it when it is done with it.
  buffer->__add_a_reference();
  UdpDatagramSender::SendItem_t item;
  item.buffer = buffer;
  m_sender->enqueue(item);
}

// A connection that does not run reports an empty queue even if items are left in it, so a caller
// waiting for the queue to drain does not wait for a sender that is gone.
bool UdpSocketConnection::isQueueEmpty() { return !m_running || m_sender->isQueueEmpty(); }

UdpDatagramSender::Route_t UdpSocketConnection::sendRoute() const {
  UdpDatagramSender::Route_t route;
  route.socket = m_txSocket.getSocket();
  // The route holds pointers to the addresses, not copies, so m_txDestination and the entries of
  // m_additionalTx must stay in place and unchanged until the sender has stopped.
  route.bufferOffset = m_referencedBufferTxOffset;
  // The main destination first, then the others in the order they were added.
  route.destinations.push_back({m_txDestination, static_cast<socklen_t>(m_txDestinationLength)});
  for (const _AdditionalTx_t& entry : m_additionalTx) {
    if (entry.destinationLength != 0) {
      route.destinations.push_back({entry.destination, static_cast<socklen_t>(entry.destinationLength)});
    }
  }
  return route;
}

void UdpSocketConnection::onSendFailureLimit() {
  // The flag is set before the wakes, so the reader finds it when its read ends, leaves the read
  // loop and makes new sockets. This runs on the sender thread, which the reader stops before it
  // ends itself, so the wake descriptor is still open here.
  m_restartRequested = true;
  signalWake();
  wakeBlockedRead();
}
