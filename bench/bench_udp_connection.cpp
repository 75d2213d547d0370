// Datagrams per second through a UdpSocketConnection pair on loopback, next to
// plain sockets doing the same exchange in the same run. The figure is
// "ratio_to_plain": the connection's rate over the plain rate for that size.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/memory/BufferPool.h"
#include "shared/net/UdpSocketConnection.h"
#include "shared/Utils.h"

namespace {

// Datagrams in flight per round: well inside the send queue's bound and the
// socket's receive buffer, so nothing is dropped on the way.
constexpr int kWindow = 32;

std::map<int64_t, double> g_plainRate;  // by datagram size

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

class RecyclingPool : public IObjectPool {
 public:
  class Packet : public IPooledPacket {
   public:
    const uint8_t* getBuffer() override { return bytes.data(); }
    size_t getSize() override { return bytes.size(); }
    void assignBuffer(const uint8_t* data, size_t count) override { bytes.assign(data, data + count); }
    std::vector<uint8_t> bytes;
  };

  explicit RecyclingPool(size_t size) {
    for (int i = 0; i < kWindow * 2; ++i) {
      m_all.emplace_back(new Packet);
      m_all.back()->setPool(this);
      m_all.back()->bytes.assign(size, 0x5A);
      m_free.push_back(m_all.back().get());
    }
  }
  void clear() override {}
  IPooledObject* allocatePooledObject() override {
    std::lock_guard<std::mutex> guard(m_mutex);
    IPooledObject* packet = m_free.back();
    m_free.pop_back();
    return packet;
  }
  void releasePooledObject(IPooledObject* object) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_free.push_back(static_cast<Packet*>(object));
  }

 private:
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Packet>> m_all;
  std::vector<Packet*> m_free;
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

void BM_PlainSocketPair(benchmark::State& state) {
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

void BM_ConnectionPair(benchmark::State& state) {
  const int64_t size = state.range(0);
  int rxPort = 0;
  int txPort = 0;
  close(boundSocket(rxPort));
  close(boundSocket(txPort));
  RecyclingPool pool(static_cast<size_t>(size));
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
      sender.enqueue(static_cast<IPooledPacket*>(static_cast<RecyclingPool::Packet*>(pool.allocatePooledObject())));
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

// Runs the plain pair first for each size and reports the connection's rate against it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> annotated = runs;
    for (Run& run : annotated) {
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) {
        continue;
      }
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      const int64_t size = slash == std::string::npos ? 0 : std::atoll(name.c_str() + slash + 1);
      if (name.find("Plain") != std::string::npos) {
        g_plainRate[size] = rate->second;
      } else if (g_plainRate.count(size) != 0 && g_plainRate[size] > 0) {
        run.counters["ratio_to_plain"] = benchmark::Counter(rate->second / g_plainRate[size]);
      }
    }
    ConsoleReporter::ReportRuns(annotated);
  }
};

}  // namespace

BENCHMARK(BM_PlainSocketPair)->Arg(60)->Arg(1200)->UseRealTime();
BENCHMARK(BM_ConnectionPair)->Arg(60)->Arg(1200)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
