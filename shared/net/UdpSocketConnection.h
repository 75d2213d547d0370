// The UDP datagram connection: receives on a unicast address, an IPv4 or IPv6
// multicast group or the IPv4 broadcast address, and sends to a main and any
// additional destinations. A reader thread "udpSocketReader" sets the sockets
// up, reports to the receiver, renews the multicast membership and hands over
// every datagram; whenever something fails it makes the sockets anew, with a
// growing pause after failed attempts. The send side (UdpDatagramSender)
// runs while the sockets are ready: an enqueue sends its datagram itself
// when nothing is queued, and the sender thread "udpSocketSender" drains
// what is. Both move datagrams in batches: the reader waits in recvmmsg and
// takes what each wake-up brings in one call, the sender drains its queue
// with sendmmsg.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <netinet/in.h>

#include "shared/runtime/HalvexSemaphore.h"
#include "shared/runtime/Result.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/net/UdpDatagramSender.h"
#include "shared/utils/SocketOptions.h"

// The owner's thread configures, starts and stops; any thread enqueues; the
// reader and sender threads are the connection's own, and every receiver
// call comes from the reader.
class UdpSocketConnection : public IDatagramSocketConnection, private IUdpDatagramSenderOwner {
 public:
  // Longer datagrams are handed over cut to this size.
  static constexpr size_t kReceiveBufferSize = 4096;
  // Beyond this many queued items the oldest is discarded.
  static constexpr size_t kSendQueueBound = UdpDatagramSender::kQueueBound;
  // The sender gives up, and asks for new sockets, at this many consecutive failed items.
  static constexpr int kSendFailureLimit = UdpDatagramSender::kFailureLimit;
  // The pause after failed attempts grows by one step per failure, up to 20 steps.
  static constexpr int kDefaultRetryPauseStepMs = 1500;
  static constexpr int kRetryPauseSteps = 20;
  // Datagrams read with one recvmmsg; the reader looks at its flags after each.
  static constexpr size_t kReadBatch = 32;

  UdpSocketConnection(const char* name, PacketType_t packetType, IPacketReceiver* receiver, uint64_t ctx);
  // Stops a connection its owner left running, then releases every queued item.
  ~UdpSocketConnection() override;

  bool start() override;
  // Must not be called from a receiver call (the reader thread): it waits for that thread.
  bool stop() override;
  void enqueue(IPooledPacket* packet) override;
  void enqueue(ReferencedBuffer* buffer) override;
  // True when not running; the batch being sent is no longer queued.
  bool isQueueEmpty() override;
  int getRxSocket() override { return m_rxDescriptor.load(); }
  int getTxSocket() override { return m_txDescriptor.load(); }

  // Applies the tx priority to the tx socket again.
  int setSocketTransmitPriority();

  // Items discarded because the queue was full.
  uint64_t getDiscardedCount() const { return m_sender->getDiscardedCount(); }
  // Shortens the reconnection pause for tests; takes effect at the next failure.
  void setRetryPauseStepMs(int ms) { m_retryPauseStepMs = ms < 1 ? 1 : ms; }

 private:
  struct ReadBatch_t;

  // A step of start or of the socket set-up: the first that fails ends the
  // run, and its failure is logged once by start or by the reader loop.
  using Step_t = Result (UdpSocketConnection::*)();
  template <size_t N>
  Result runSteps(const Step_t (&steps)[N]);

  Result runStartSteps();
  Result checkAddressFamily();
  Result prepareAdditionalDestinations();
  // The main destination, and the rx and tx cast types.
  Result prepareMainDestination();
  Result openWakeup();
  Result startReader();
  void logStartFailure(const Result& failure) const;

  void readerThread();
  // The sockets of one connection attempt, in the order of kSteps.
  Result setUpSockets();
  Result openSockets();
  Result allowBroadcast();
  // SO_REUSEADDR, and SO_REUSEPORT where the system has it.
  Result allowAddressReuse();
  Result setTimeToLive();
  // Multicast rx only: no loop-back on the rx socket, packet information on.
  Result prepareMulticastReceive();
  Result findInterfaceAddress();
  Result bindReceiveSocket();
  Result bindTransmitSocket();
  // The rx socket's local address: the group, any address (broadcast) or the interface's.
  socklen_t bindAddress(sockaddr_storage& out) const;
  Result applyTransmitPriority();
  // Multicast rx only: the outgoing interface of both sockets, then the membership.
  Result setMulticastInterface();
  Result joinMulticastGroup();
  Result setUpFailure(int level, const char* step) const;
  void logSetUpFailure(const Result& failure) const;
  void readLoop(int waitMs);
  // kReadQuiet: the wait interval passed with nothing to read.
  enum ReadResult_t { kReadSome, kReadQuiet, kReadFailed };
  // One recvmmsg, waiting for its first datagram, and the hand-over of what it read.
  ReadResult_t receiveBatch();
  // Offers the datagrams to the receiver and hands over the buffers it gave.
  void handOver(size_t offered);
  bool isFilteredMulticast(const sockaddr_storage& source, const sockaddr_storage& destination);
  void closeSockets();
  void publishDescriptors();
  // Waits up to ms for the wake signal (or a stop); consumes it.
  void waitForWake(int ms);
  void signalWake();
  // Ends a read that waits (a stop or a restart request), from any thread.
  void wakeBlockedRead() HALVEX_EXCLUDES(m_rxDescriptorLock);
  void closeWakeup();
  void notifyReceiver(bool (IPacketReceiver::*event)(uint64_t));

  bool internalJoinMcGroup();
  bool internalLeaveMcGroup();
  bool internalRejoinMcGroup();
  bool isMulticastRx() const { return m_rxCastType == 2 || m_rxCastType == 4; }

  // The tx socket and the destinations, for the sender while the sockets are ready.
  UdpDatagramSender::Route_t sendRoute() const;
  void onSendFailureLimit() override;

  Utils::SocketWrapper m_rxSocket;
  Utils::SocketWrapper m_txSocket;
  // Held while the reader closes or publishes its sockets and while another
  // thread shuts the rx socket to wake the reader: no descriptor number is
  // shut after it was closed (and perhaps reused).
  Mutex m_rxDescriptorLock;
  std::atomic<int> m_rxDescriptor{-1};
  std::atomic<int> m_txDescriptor{-1};
  int m_addressFamily = -1;
  // An eventfd: only this process can wake the reader, and a signal is consumed when seen.
  int m_wakeDescriptor = -1;
  sockaddr_storage m_localAddress = {};
  ip_mreq m_membershipV4 = {};
  ipv6_mreq m_membershipV6 = {};
  HalvexSemaphore m_readerStarted;
  std::atomic<bool> m_running{false};
  std::thread m_reader;
  // kReadBatch receive areas of kReceiveBufferSize bytes, and the headers of
  // the batch; the reader's alone.
  std::unique_ptr<uint8_t[]> m_receiveBuffer;
  std::unique_ptr<ReadBatch_t> m_readBatch;
  bool m_rxBroadcast = false;
  bool m_txBroadcast = false;
  bool m_truncationLogged = false;

  // Written by start before the threads run.
  unsigned char m_txDestination[28] = {};
  int m_txDestinationLength = 0;
  std::unique_ptr<UdpDatagramSender> m_sender;

  std::string m_interfaceAddress;
  // The zone of a link-local interface address, and the IPv6 index of the
  // interface name; the reader's alone, set during the socket set-up.
  uint32_t m_interfaceScope = 0;
  unsigned m_interfaceIndex = 0;
  int m_rxCastType = 0;
  int m_txCastType = 0;
  std::atomic<bool> m_restartRequested{false};
  std::atomic<int> m_retryPauseStepMs{kDefaultRetryPauseStepMs};
};
