// Datagrams per second through a UdpSocketConnection on loopback, beside
// plain sockets doing the same work in the same run; each variant prints its
// speed against every baseline of its family ("vs_<baseline>", above 1 is
// faster).
//
// Receive: the socket is filled with kDrain datagrams while nothing reads
// it, then the time to take them all out is measured, so the reader is never
// starved and no datagram is lost: the saturated case. Every variant reads on
// a thread other than the one that filled the socket. The connection hands
// each datagram to a receiver that copies it into a pooled buffer and
// releases it, as every receiver in the engine does; the plain loops only
// read. Send: kDrain datagrams to a socket that nobody reads (the kernel drops
// what does not fit, the same for every variant); the connection's producer
// keeps its queue under the bound, so nothing is discarded, and yields while
// it waits, so that it does not take the core the sender needs.
// SendOne: one datagram at a time, the next only once the last is out: the
// time each takes, beside a plain sendto. SendPaced: the same with a pause
// between datagrams, as a talker's frames leave, so that a sender thread
// sleeps between them: the process's CPU time per datagram (the speed is
// datagrams per CPU second, the pauses' own wake-ups alike on both sides) and
// how often the connection's sender thread is woken.
// Exchange: a window of datagrams from one socket (or connection) to another
// and back to the sender's loop, the round trip the engine's groups make.
//
// Figures: a Release build, pinned cores and repetitions, e.g.
//   taskset -c 2-7 bench_udp_connection --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/Utils.h"
#include "shared/memory/BufferPool.h"
#include "shared/net/UdpSocketConnection.h"
#include "support/RatioReporter.h"

namespace {

constexpr int kWindow = 32;    // datagrams in flight per exchange round
constexpr int kDrain = 4096;   // datagrams per receive or send measurement
constexpr int kMmsgBatch = 32;  // what the plain recvmmsg and sendmmsg loops move per call
constexpr int kBigBuffer = 64 * 1024 * 1024;
constexpr int kPaced = 500;  // datagrams per paced measurement
constexpr auto kPause = std::chrono::microseconds(200);

int boundSocket(int& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage local;
  const int length = Utils::makeIpDestination("127.0.0.1", 0, &local, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&local), length);
  socklen_t actual = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &actual);
  port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return fd;
}

// Room for a whole drain; as root the system limit does not apply.
void growReceiveBuffer(int fd) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBigBuffer, sizeof(kBigBuffer)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBigBuffer, sizeof(kBigBuffer));
  }
}

// Sends count datagrams of size bytes to port with sendmmsg.
class Filler {
 public:
  explicit Filler(size_t size) : m_payload(size, 0x5A) {
    int port;
    m_fd = boundSocket(port);
  }
  ~Filler() { close(m_fd); }
  void fill(int port, int count) {
    sockaddr_storage destination;
    const int length = Utils::makeIpDestination("127.0.0.1", port, &destination, 0);
    iovec vector = {m_payload.data(), m_payload.size()};
    std::vector<mmsghdr> messages(kMmsgBatch);
    for (mmsghdr& message : messages) {
      message = mmsghdr();
      message.msg_hdr.msg_name = &destination;
      message.msg_hdr.msg_namelen = static_cast<socklen_t>(length);
      message.msg_hdr.msg_iov = &vector;
      message.msg_hdr.msg_iovlen = 1;
    }
    for (int sent = 0; sent < count;) {
      const int n = sendmmsg(m_fd, messages.data(), static_cast<unsigned>(std::min(kMmsgBatch, count - sent)), 0);
      sent += n > 0 ? n : 0;
    }
  }

 private:
  int m_fd;
  std::vector<uint8_t> m_payload;
};

// Loopback delivers within the send: once a fill returns, the socket holds
// every datagram.
bool readable(int fd) {
  pollfd waiter = {fd, POLLIN, 0};
  return poll(&waiter, 1, 5000) == 1;
}

// Runs a drain on a thread of its own, as the connection's reader is, so
// that both read on another core than the one that filled the socket (which
// also changes where the kernel frees the datagrams).
class DrainThread {
 public:
  explicit DrainThread(std::function<bool()> drain) : m_drain(std::move(drain)), m_thread([this] { run(); }) {}
  ~DrainThread() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  // Starts one drain and waits for its end; false when it failed.
  bool drainOnce() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_go = true;
      m_done = false;
    }
    m_changed.notify_all();
    while (!m_done.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    return m_ok;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(m_mutex);
    while (true) {
      m_changed.wait(guard, [this] { return m_go || m_quit; });
      if (m_quit) {
        return;
      }
      m_go = false;
      guard.unlock();
      m_ok = m_drain();
      m_done.store(true, std::memory_order_release);
      guard.lock();
    }
  }

  std::function<bool()> m_drain;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_go = false;
  bool m_quit = false;
  bool m_ok = true;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

template <typename Drain>
void drainPlain(benchmark::State& state, Drain drain) {
  const size_t size = static_cast<size_t>(state.range(0));
  int port = 0;
  const int rx = boundSocket(port);
  growReceiveBuffer(rx);
  Filler filler(size);
  std::vector<uint8_t> buffers(kMmsgBatch * 4096);
  DrainThread reader([&] { return drain(rx, buffers); });
  for (auto _ : state) {
    filler.fill(port, kDrain);
    if (!readable(rx)) {
      state.SkipWithError("nothing arrived");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!reader.drainOnce()) {
      state.SkipWithError("datagram lost");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kDrain);
  close(rx);
}

void BM_Receive_Recv(benchmark::State& state) {
  drainPlain(state, [](int rx, std::vector<uint8_t>& buffer) {
    for (int i = 0; i < kDrain; ++i) {
      if (recv(rx, buffer.data(), 4096, 0) < 0) {
        return false;
      }
    }
    return true;
  });
}

void BM_Receive_Recvmmsg(benchmark::State& state) {
  drainPlain(state, [](int rx, std::vector<uint8_t>& buffer) {
    std::vector<mmsghdr> messages(kMmsgBatch);
    std::vector<iovec> vectors(kMmsgBatch);
    for (int i = 0; i < kMmsgBatch; ++i) {
      vectors[i] = {buffer.data() + i * 4096, 4096};
      messages[i] = mmsghdr();
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (int received = 0; received < kDrain;) {
      const int n = recvmmsg(rx, messages.data(), kMmsgBatch, 0, nullptr);
      if (n < 0) {
        return false;
      }
      received += n;
    }
    return true;
  });
}

// Copies every datagram into a pooled buffer (taking the pool's buffers a
// batch at a time), counts it and releases it; a datagram starting with 'H'
// holds the reader until released.
class DrainReceiver : public IPacketReceiver {
 public:
  bool onPacketReceiverConnected(uint64_t) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connected = true;
    m_changed.notify_all();
    return true;
  }
  bool onPacketReceiverConnectFailed(uint64_t) override { return true; }
  bool onPacketReceiverDisconnected(uint64_t) override { return true; }
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override {
    return m_buffers.allocate(data, length);
  }
  void onPacketReceiverAllocateReferencedBuffers(uint64_t, const uint8_t* const* data, const size_t* lengths,
                                                 size_t count, ReferencedBuffer** buffers) override {
    m_buffers.allocate(data, lengths, count, buffers);
  }
  bool onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
    const bool hold = buffer->data.count > 0 && buffer->data.data[0] == 'H';
    buffer->__release_a_reference();
    if (hold) {
      std::unique_lock<std::mutex> guard(m_mutex);
      m_holding = true;
      m_changed.notify_all();
      m_changed.wait(guard, [this] { return !m_holding; });
      return true;
    }
    m_received.fetch_add(1, std::memory_order_release);
    return true;
  }

  bool waitConnected() {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_connected; });
  }
  bool waitHolding() {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_holding; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_holding = false;
    m_changed.notify_all();
  }
  // Polls, yielding: the figure is the reader's, and a sleeping waiter would
  // add its own wake-up to it.
  bool waitReceived(uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_received.load(std::memory_order_acquire) < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }
  uint64_t received() const { return m_received.load(); }

 private:
  BufferPool m_buffers;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_connected = false;
  bool m_holding = false;
  std::atomic<uint64_t> m_received{0};
};

void BM_Receive_Connection(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int port = 0;
  close(boundSocket(port));
  DrainReceiver receiver;
  UdpSocketConnection connection("benchRx", IDatagramSocketConnection::kPooledPackets, &receiver, 1);
  connection.setInterfaceName("lo");
  connection.setRxAddress("127.0.0.1");
  connection.setRxPort(port);
  if (!connection.start() || !receiver.waitConnected()) {
    state.SkipWithError("connection did not come up");
    return;
  }
  growReceiveBuffer(connection.getRxSocket());
  Filler filler(size);
  std::vector<uint8_t> hold(1, 'H');
  uint64_t expected = 0;
  for (auto _ : state) {
    // Hold the reader in a receiver call, fill its socket, let it go.
    {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_storage destination;
      const int length = Utils::makeIpDestination("127.0.0.1", port, &destination, 0);
      sendto(fd, hold.data(), hold.size(), 0, reinterpret_cast<sockaddr*>(&destination), length);
      close(fd);
    }
    if (!receiver.waitHolding()) {
      state.SkipWithError("reader did not take the hold");
      break;
    }
    filler.fill(port, kDrain);
    expected += kDrain;
    const auto start = std::chrono::steady_clock::now();
    receiver.release();
    if (!receiver.waitReceived(expected)) {
      state.SkipWithError("datagram lost");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kDrain);
  connection.stop();
}

// A socket nobody reads, with the default buffer: the kernel drops the
// overflow after the send has done its work.
struct Sink {
  Sink() { fd = boundSocket(port); }
  ~Sink() { close(fd); }
  int fd;
  int port = 0;
};

// Plain sendto of count datagrams per iteration, with an optional pause
// after each.
void sendtoEach(benchmark::State& state, int count, std::chrono::microseconds pause) {
  const size_t size = static_cast<size_t>(state.range(0));
  Sink sink;
  int port;
  const int tx = boundSocket(port);
  sockaddr_storage destination;
  const int length = Utils::makeIpDestination("127.0.0.1", sink.port, &destination, 0);
  std::vector<uint8_t> payload(size, 0x5A);
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&destination), length);
      if (pause.count() > 0) {
        std::this_thread::sleep_for(pause);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  close(tx);
}

void BM_Send_Sendto(benchmark::State& state) { sendtoEach(state, kDrain, std::chrono::microseconds(0)); }

void BM_Send_Sendmmsg(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Sink sink;
  Filler filler(size);
  for (auto _ : state) {
    filler.fill(sink.port, kDrain);
  }
  state.SetItemsProcessed(state.iterations() * kDrain);
}

// Packets that go back to a free list; counts the returns.
class RecyclingPool : public IObjectPool {
 public:
  class Packet : public IPooledPacket {
   public:
    const uint8_t* getBuffer() override { return bytes.data(); }
    size_t getSize() override { return bytes.size(); }
    void assignBuffer(const uint8_t* data, size_t count) override { bytes.assign(data, data + count); }
    std::vector<uint8_t> bytes;
  };

  RecyclingPool(size_t size, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      m_all.emplace_back(new Packet);
      m_all.back()->setPool(this);
      m_all.back()->bytes.assign(size, 0x5A);
      m_free.push_back(m_all.back().get());
    }
  }
  void clear() override {}
  IPooledObject* allocatePooledObject() override {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_free.empty()) {
      return nullptr;
    }
    IPooledObject* packet = m_free.back();
    m_free.pop_back();
    return packet;
  }
  void releasePooledObject(IPooledObject* object) override {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_free.push_back(static_cast<Packet*>(object));
    }
    m_released.fetch_add(1, std::memory_order_release);
  }
  uint64_t released() const { return m_released.load(std::memory_order_acquire); }
  IPooledPacket* take() { return static_cast<Packet*>(allocatePooledObject()); }

 private:
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Packet>> m_all;
  std::vector<Packet*> m_free;
  std::atomic<uint64_t> m_released{0};
};

class CountingReceiver : public IPacketReceiver {
 public:
  bool onPacketReceiverConnected(uint64_t) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connected = true;
    m_changed.notify_all();
    return true;
  }
  bool onPacketReceiverConnectFailed(uint64_t) override { return true; }
  bool onPacketReceiverDisconnected(uint64_t) override { return true; }
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) override {
    return m_buffers.allocate(data, length);
  }
  void onPacketReceiverAllocateReferencedBuffers(uint64_t, const uint8_t* const* data, const size_t* lengths,
                                                 size_t count, ReferencedBuffer** buffers) override {
    m_buffers.allocate(data, lengths, count, buffers);
  }
  bool onPacketReceived(uint64_t, ReferencedBuffer* buffer) override {
    buffer->__release_a_reference();
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_received;
    m_changed.notify_all();
    return true;
  }
  bool waitConnected() {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_connected; });
  }
  // False when the datagrams do not all come (a drop would stall the round).
  bool waitReceived(uint64_t count) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_received >= count; });
  }

 private:
  BufferPool m_buffers;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_connected = false;
  uint64_t m_received = 0;
};

// Voluntary context switches (waits that ended) of this process's threads
// of that name.
long wakeUps(const std::string& threadName) {
  long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return 0;
  }
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (name != threadName) {
      continue;
    }
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(dir);
  return total;
}

// A connection that sends to a sink on loopback, and the sender thread's
// wake-ups since it came up.
struct LoopbackSender {
  Sink sink;
  CountingReceiver receiver;
  UdpSocketConnection connection{"benchTx", IDatagramSocketConnection::kPooledPackets, &receiver, 1};
  long wakeUpsBefore = 0;

  bool start() {
    int rxPort = 0;
    close(boundSocket(rxPort));
    connection.setInterfaceName("lo");
    connection.setRxAddress("127.0.0.1");
    connection.setRxPort(rxPort);
    connection.setTxAddress("127.0.0.1");
    connection.setTxPort(sink.port);
    if (!connection.start() || !receiver.waitConnected()) {
      return false;
    }
    wakeUpsBefore = wakeUps("udpSocketSender");
    return true;
  }
  double wakeUpsPer(uint64_t datagrams) const {
    return datagrams > 0 ? static_cast<double>(wakeUps("udpSocketSender") - wakeUpsBefore) / datagrams : 0.0;
  }
};

void BM_Send_Connection(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Below the bound, so that nothing is discarded.
  constexpr uint64_t kInFlight = 96;
  RecyclingPool pool(size, kInFlight + 8);
  LoopbackSender sender;
  if (!sender.start()) {
    state.SkipWithError("connection did not come up");
    return;
  }
  UdpSocketConnection& connection = sender.connection;
  uint64_t enqueued = 0;
  for (auto _ : state) {
    const uint64_t target = enqueued + kDrain;
    while (enqueued < target) {
      if (enqueued - pool.released() >= kInFlight) {
        std::this_thread::yield();  // the sender catches up, perhaps on this core
        continue;
      }
      connection.enqueue(pool.take());
      enqueued++;
    }
    while (pool.released() < enqueued) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kDrain);
  state.counters["discarded"] = static_cast<double>(connection.getDiscardedCount());
  state.counters["sender_wakeups"] = sender.wakeUpsPer(enqueued);
  connection.stop();
}

void BM_SendOne_Sendto(benchmark::State& state) { BM_Send_Sendto(state); }

void BM_SendPaced_Sendto(benchmark::State& state) { sendtoEach(state, kPaced, kPause); }

// One datagram at a time through a connection, each waited for until its
// packet is released (sent), with an optional pause after each.
void sendOneByOne(benchmark::State& state, int count, std::chrono::microseconds pause) {
  const size_t size = static_cast<size_t>(state.range(0));
  RecyclingPool pool(size, 8);
  LoopbackSender sender;
  if (!sender.start()) {
    state.SkipWithError("connection did not come up");
    return;
  }
  UdpSocketConnection& connection = sender.connection;
  uint64_t enqueued = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      connection.enqueue(pool.take());
      enqueued++;
      while (pool.released() < enqueued) {
        std::this_thread::yield();
      }
      if (pause.count() > 0) {
        std::this_thread::sleep_for(pause);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["sender_wakeups"] = sender.wakeUpsPer(enqueued);
  connection.stop();
}

void BM_SendOne_Connection(benchmark::State& state) { sendOneByOne(state, kDrain, std::chrono::microseconds(0)); }

void BM_SendPaced_Connection(benchmark::State& state) { sendOneByOne(state, kPaced, kPause); }

void BM_Exchange_Plain(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int rxPort = 0;
  int txPort = 0;
  const int rx = boundSocket(rxPort);
  const int tx = boundSocket(txPort);
  sockaddr_storage destination;
  const int length = Utils::makeIpDestination("127.0.0.1", rxPort, &destination, 0);
  std::vector<uint8_t> payload(size, 0x5A);
  std::vector<uint8_t> received(4096);
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) {
      sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&destination), length);
    }
    for (int i = 0; i < kWindow; ++i) {
      pollfd waiter = {rx, POLLIN, 0};
      if (poll(&waiter, 1, 5000) != 1) {
        state.SkipWithError("datagram lost");
        break;
      }
      recv(rx, received.data(), received.size(), 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  close(rx);
  close(tx);
}

void BM_Exchange_Connection(benchmark::State& state) {
  const int64_t size = state.range(0);
  int rxPort = 0;
  int txPort = 0;
  close(boundSocket(rxPort));
  close(boundSocket(txPort));
  RecyclingPool pool(static_cast<size_t>(size), kWindow * 2);
  CountingReceiver senderSide;
  CountingReceiver receiverSide;
  UdpSocketConnection sender("benchTx", IDatagramSocketConnection::kPooledPackets, &senderSide, 1);
  UdpSocketConnection receiver("benchRx", IDatagramSocketConnection::kPooledPackets, &receiverSide, 2);
  for (UdpSocketConnection* connection : {&sender, &receiver}) {
    connection->setInterfaceName("lo");
    connection->setRxAddress("127.0.0.1");
  }
  sender.setRxPort(txPort);
  sender.setTxAddress("127.0.0.1");
  sender.setTxPort(rxPort);
  receiver.setRxPort(rxPort);
  if (!sender.start() || !receiver.start() || !senderSide.waitConnected() || !receiverSide.waitConnected()) {
    state.SkipWithError("connections did not come up");
    return;
  }
  uint64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) {
      sender.enqueue(pool.take());
    }
    expected += kWindow;
    if (!receiverSide.waitReceived(expected)) {
      state.SkipWithError("datagram lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  sender.stop();
  receiver.stop();
}

}  // namespace

BENCHMARK(BM_Receive_Recv)->Arg(200)->UseManualTime();
BENCHMARK(BM_Receive_Recvmmsg)->Arg(200)->UseManualTime();
BENCHMARK(BM_Receive_Connection)->Arg(200)->UseManualTime();
BENCHMARK(BM_Send_Sendto)->Arg(200)->UseRealTime();
BENCHMARK(BM_Send_Sendmmsg)->Arg(200)->UseRealTime();
BENCHMARK(BM_Send_Connection)->Arg(200)->UseRealTime();
BENCHMARK(BM_SendOne_Sendto)->Arg(200)->UseRealTime();
BENCHMARK(BM_SendOne_Connection)->Arg(200)->UseRealTime();
BENCHMARK(BM_SendPaced_Sendto)->Arg(200)->MeasureProcessCPUTime();
BENCHMARK(BM_SendPaced_Connection)->Arg(200)->MeasureProcessCPUTime();
BENCHMARK(BM_Exchange_Plain)->Arg(60)->Arg(1200)->UseRealTime();
BENCHMARK(BM_Exchange_Connection)->Arg(60)->Arg(1200)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(RatioReporter::Baselines{{"Recv", "vs_recv"},
                                                  {"Recvmmsg", "vs_recvmmsg"},
                                                  {"Sendto", "vs_sendto"},
                                                  {"Sendmmsg", "vs_sendmmsg"},
                                                  {"Plain", "vs_plain"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
