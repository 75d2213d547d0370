// The application network transport and the engine's choice of a group's
// direct connection: the four device operations with their exact argument
// positions, the reader thread's lifetime, and datagrams both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/AppTransport.h"
#include "engine/core/Engine.h"
#include "engine/core/PlatformNetworkDevice.h"
#include "shared/net/UdpSocketConnection.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/CapturingLogger.h"
#include "support/RuntimeThreads.h"
#include "support/TestPolicy.h"

namespace {

// What the application's network device sees, and how it answers. The
// callback is a plain function, so there is one device per process.
class NetworkDeviceDouble {
 public:
  // One recorded call. p[0] to p[4] hold the callback's p1 to p5, so p[2] in a test is the
  // argument p3.
  struct Call {
    int16_t deviceId;
    HalvexNetworkDeviceCtlOp_t op;
    std::string text;
    uintptr_t p[5];
    std::string sent;  // the datagram of a send
    std::chrono::steady_clock::time_point at;
  };

  // Static so that it fits the plain callback type; it finds its state through instance(). For a
  // send and a receive, p1 is the buffer and p2 its length or capacity.
  static int32_t control(int16_t deviceId, HalvexNetworkDeviceCtlOp_t op, const char* text, uintptr_t p1,
                         uintptr_t p2, uintptr_t p3, uintptr_t p4, uintptr_t p5) {
    NetworkDeviceDouble& self = instance();
    // A null text is recorded as "(null)", since a std::string must not be built from a null
    // pointer. The time is stamped on entry, before the lock can delay it.
    Call call{deviceId, op, text != nullptr ? text : "(null)", {p1, p2, p3, p4, p5}, {},
              std::chrono::steady_clock::now()};
    if (op == HALVEX_NETWORK_DEVICE_CTL_SEND) {
      // The payload is copied during the call, because the recorded pointer may no longer be valid
      // when a test looks at it.
      call.sent.assign(reinterpret_cast<const char*>(p1), p2);
    }
    // The receive handler is copied under the lock and run after it is released. A handler may
    // block for its whole wait, and holding m_mutex that long would stall sends, the stop call and
    // each test that reads the record.
    std::function<int32_t(uint8_t*, size_t)> receive;
    int32_t result = 0;
    {
      std::lock_guard<std::mutex> lock(self.m_mutex);
      // Recorded before the handler runs, so waitForCalls() can see a receive that is still
      // blocked.
      self.m_calls.push_back(call);
      self.m_changed.notify_all();
      if (op == HALVEX_NETWORK_DEVICE_CTL_START) {
        result = self.startResult;
      } else if (op == HALVEX_NETWORK_DEVICE_CTL_RECEIVE) {
        receive = self.onReceive;
      } else if (op == HALVEX_NETWORK_DEVICE_CTL_SEND) {
        result = 1;
      }
    }
    // With no handler set, a receive answers 0 at once, which means no data.
    if (receive) {
      result = receive(reinterpret_cast<uint8_t*>(p1), p2);
    }
    return result;
  }

  static NetworkDeviceDouble& instance() {
    // Lives as long as the process and is shared by the tests, so state left by one would reach
    // the next without reset().
    static NetworkDeviceDouble device;
    return device;
  }

  void reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    startResult = 0;
    onReceive = nullptr;
  }
  // Set while no transport runs.
  void setOnReceive(std::function<int32_t(uint8_t*, size_t)> receive) {
    std::lock_guard<std::mutex> lock(m_mutex);
    onReceive = std::move(receive);
  }
  void setStartResult(int32_t result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    startResult = result;
  }

  // Returns a copy, so a test can walk it while a reader thread goes on adding calls.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::vector<Call> callsOf(HalvexNetworkDeviceCtlOp_t op) {
    std::vector<Call> of;
    for (const Call& call : calls()) {
      if (call.op == op) {
        of.push_back(call);
      }
    }
    return of;
  }
  // Counts from the last reset(), including calls made before the wait began, so a call that came
  // early is not missed. Returns false if the time runs out first.
  bool waitForCalls(HalvexNetworkDeviceCtlOp_t op, size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kGenerous, [&] {
      size_t n = 0;
      for (const Call& call : m_calls) {
        n += call.op == op ? 1 : 0;
      }
      return n >= count;
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
  int32_t startResult = 0;
  std::function<int32_t(uint8_t*, size_t)> onReceive;
};

// The threads of this process that bear the name.
size_t threadsNamed(const std::string& name) {
  size_t count = 0;
  // Linux lists one directory per thread here. A thread that ends between the listing and the open
  // gives an empty name and is not counted.
  for (const std::string& id : RuntimeThreads::taskIds()) {
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string threadName;
    // The kernel keeps at most 15 characters of a thread name; "appTransRdr" has 11, so it can be
    // compared whole.
    std::getline(comm, threadName);
    count += threadName == name ? 1 : 0;
  }
  return count;
}

// Tests hold the transport as a local, so it is destroyed before the receiver and logger that
// belong to the fixture.
class AppTransportTest : public ::testing::Test {
 protected:
  // Reset on both sides of a test: handlers capture the test's locals by reference and must not
  // stay in the shared device after it.
  void SetUp() override { device().reset(); }
  void TearDown() override { device().reset(); }
  static NetworkDeviceDouble& device() { return NetworkDeviceDouble::instance(); }

  std::unique_ptr<AppTransport> makeTransport(int16_t id = 7) {
    return std::make_unique<AppTransport>("app", IDatagramSocketConnection::kPooledPackets, &receiver, 42,
                                          &NetworkDeviceDouble::control, id);
  }

  CapturingLogger log;
  // Declared after log, whose address it takes, so that log is constructed first and destroyed
  // last.
  ScopedLogger scopedLogger{&log};
  RecordingReceiver receiver;
};

TEST_F(AppTransportTest, EachOperationCallsTheDeviceOnceWithItsArgumentsInPlace) {
  uint8_t bytes[8] = {};
  // Pointers travel through the callback as integers, so the expected values are converted the
  // same way.
  const auto address = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  EXPECT_EQ(PlatformAppNetworkDeviceStart(3, "{}", &NetworkDeviceDouble::control), 0);
  EXPECT_EQ(PlatformAppNetworkDeviceStop(3, "{}", &NetworkDeviceDouble::control), 0);
  EXPECT_EQ(PlatformAppNetworkDeviceSendHalvexDatagram(3, bytes, 5, -7, "{}", &NetworkDeviceDouble::control), 1)
      << "the callback's result comes back unchanged";
  EXPECT_EQ(PlatformAppNetworkDeviceRecvHalvexDatagram(3, bytes, sizeof(bytes), 500, "{}", &NetworkDeviceDouble::control),
            0);

  struct Expected {
    HalvexNetworkDeviceCtlOp_t op;
    uintptr_t p[5];
  };
  const Expected expected[] = {
      {HALVEX_NETWORK_DEVICE_CTL_START, {0, 0, 0, 0, 0}},
      {HALVEX_NETWORK_DEVICE_CTL_STOP, {0, 0, 0, 0, 0}},
      {HALVEX_NETWORK_DEVICE_CTL_SEND, {address(bytes), 5, static_cast<uintptr_t>(-7), 0, 0}},
      {HALVEX_NETWORK_DEVICE_CTL_RECEIVE, {address(bytes), sizeof(bytes), 500, 0, 0}},
  };
  const std::vector<NetworkDeviceDouble::Call> calls = device().calls();
  // One call per operation; the exact size also shows that none of them called the device twice.
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].deviceId, 3);
    EXPECT_EQ(calls[i].op, expected[i].op);
    EXPECT_EQ(calls[i].text, "{}");
    for (int p = 0; p < 5; ++p) {
      EXPECT_EQ(calls[i].p[p], expected[i].p[p]) << "p" << p + 1;
    }
  }
  // -7 widened to the pointer size is UINTPTR_MAX - 6. Widened without its sign on a 64-bit
  // platform, it would arrive as 4294967289 instead.
  EXPECT_EQ(calls[2].p[2], UINTPTR_MAX - 6) << "a negative argument arrives sign-extended";

  EXPECT_EQ(PlatformAppNetworkDeviceStart(3, "{}", nullptr), PlatformNetworkDevice::kNoControl)
      << "no callback, no call";
}

TEST_F(AppTransportTest, ARefusedStartLeavesNoThreadAndAStartedOneRunsOneReader) {
  // Thread counts are compared with this one, so the test does not depend on what else the process
  // runs.
  const size_t before = threadsNamed("appTransRdr");
  auto transport = makeTransport();
  // The transport takes a nonzero answer as a refusal and 0 as success.
  device().setStartResult(1);
  EXPECT_FALSE(transport->start());
  EXPECT_FALSE(transport->isRunning());
  EXPECT_EQ(threadsNamed("appTransRdr"), before);
  EXPECT_TRUE(device().callsOf(HALVEX_NETWORK_DEVICE_CTL_RECEIVE).empty());

  device().setStartResult(0);
  ASSERT_TRUE(transport->start());
  EXPECT_TRUE(transport->start()) << "a running transport answers at once";
  // The two calls are the refused start and the accepted one; the third start() never reached the
  // device.
  EXPECT_EQ(device().callsOf(HALVEX_NETWORK_DEVICE_CTL_START).size(), 2u) << "the second start called nobody";
  EXPECT_EQ(threadsNamed("appTransRdr"), before + 1);
  // The event is raised on the reader thread, so it may come after start() has returned.
  ASSERT_TRUE(receiver.waitForEvent("connected"));
  EXPECT_EQ(receiver.threadNames().front(), "appTransRdr");
  transport->stop();
  EXPECT_EQ(threadsNamed("appTransRdr"), before);
  // A single pair of events: the refused start reported neither a connection nor its loss.
  EXPECT_EQ(receiver.events(), (std::vector<std::string>{"connected", "disconnected"}));
}

TEST_F(AppTransportTest, StopWaitsOutABlockedReceiveAndNoReceiveFollowsIt) {
  // Each receive blocks for its whole wait, as a quiet radio would.
  std::mutex mutex;
  std::condition_variable released;
  bool stopping = false;
  std::chrono::steady_clock::time_point lastReturn;
  // stopping stays false until after transport->stop() has returned, so nothing cuts a receive
  // short and stop() has to sit out what is left of the wait.
  device().setOnReceive([&](uint8_t*, size_t) {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::milliseconds(AppTransport::kReaderWaitMs), [&] { return stopping; });
    lastReturn = std::chrono::steady_clock::now();
    return 0;
  });
  // Made after the locals the handler refers to, so it is destroyed before them.
  auto transport = makeTransport();
  ASSERT_TRUE(transport->start());
  // Makes sure the reader has entered a receive; otherwise stop() could win the race and have
  // nothing to wait for.
  ASSERT_TRUE(device().waitForCalls(HALVEX_NETWORK_DEVICE_CTL_RECEIVE, 1));

  const auto begun = std::chrono::steady_clock::now();
  transport->stop();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, std::chrono::seconds(5)) << "one receive's wait, not more";

  const std::vector<NetworkDeviceDouble::Call> receives = device().callsOf(HALVEX_NETWORK_DEVICE_CTL_RECEIVE);
  for (const NetworkDeviceDouble::Call& receive : receives) {
    EXPECT_EQ(receive.p[1], AppTransport::kReceiveBufferSize);
    EXPECT_EQ(receive.p[2], static_cast<uintptr_t>(AppTransport::kReaderWaitMs));
  }
  EXPECT_EQ(threadsNamed("appTransRdr"), 0u) << "the reader is gone, so nothing asks the device again";
  // The record is read a second time and compared with the copy taken after stop(), to show that
  // no receive was added since.
  EXPECT_EQ(device().callsOf(HALVEX_NETWORK_DEVICE_CTL_RECEIVE).size(), receives.size());
  const std::vector<NetworkDeviceDouble::Call> stops = device().callsOf(HALVEX_NETWORK_DEVICE_CTL_STOP);
  ASSERT_EQ(stops.size(), 1u);
  {
    // lastReturn is written under this mutex by the reader. Both times come from the steady clock,
    // so the stop's entry can be compared with the end of the last receive.
    std::lock_guard<std::mutex> lock(mutex);
    // The device is told of the stop only once no receive is under way.
    EXPECT_GE(stops[0].at, lastReturn);
    stopping = true;
  }
  released.notify_all();
}

TEST_F(AppTransportTest, DatagramsGoBothWaysAndEachPacketIsReleasedOnce) {
  // Three datagrams, one that claims more than the buffer holds, then quiet.
  std::atomic<int> turn{0};
  device().setOnReceive([&](uint8_t* buffer, size_t capacity) -> int32_t {
    // Turns 0, 2 and 3 deliver "rx-0", "rx-2" and "rx-3". Turn 1 reports one byte more than the
    // capacity and writes nothing. Later turns sleep briefly and report no data.
    const int n = turn++;
    if (n == 1) {
      return static_cast<int32_t>(capacity) + 1;
    }
    if (n < 4) {
      const std::string payload = "rx-" + std::to_string(n);
      std::memcpy(buffer, payload.data(), payload.size());
      return static_cast<int32_t>(payload.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  });
  auto transport = makeTransport(9);
  ASSERT_TRUE(transport->start());
  ASSERT_TRUE(receiver.waitForDatagrams(3));

  CountingPacketPool pool;
  for (const char* payload : {"tx-a", "tx-b"}) {
    transport->enqueue(pool.make(payload));
  }
  // No wait comes between enqueue() and this check, so the packets must not linger in a queue for
  // another thread to send.
  EXPECT_TRUE(transport->isQueueEmpty());
  // Stopped before the results are read, so the reader can no longer change them.
  transport->stop();

  std::vector<std::string> received;
  for (const RecordingReceiver::Datagram& datagram : receiver.datagrams()) {
    received.push_back(datagram.payload);
  }
  // "rx-1" is absent because the impossible length was dropped, and the later payloads show that
  // the reader carried on after it.
  EXPECT_EQ(received, (std::vector<std::string>{"rx-0", "rx-2", "rx-3"}));
  // 4097 is the 4096-byte buffer plus the one byte that turn 1 added.
  EXPECT_EQ(log.count(ILogger::error, AppTransport::kLogTag, "reported 4097 bytes received"), 1u);

  std::vector<std::string> sent;
  for (const NetworkDeviceDouble::Call& call : device().callsOf(HALVEX_NETWORK_DEVICE_CTL_SEND)) {
    EXPECT_EQ(call.deviceId, 9);
    EXPECT_EQ(call.p[2], 0u) << "the send argument";
    sent.push_back(call.sent);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"tx-a", "tx-b"}));
  EXPECT_EQ(pool.released(), 2);
  EXPECT_TRUE(pool.eachReleasedOnce());
}

TEST_F(AppTransportTest, AReaderDoesNotSpinOnADeviceThatNeverWaits) {
  // Returns at once and ignores the wait it was given, so any pause between receives has to come
  // from the transport.
  device().setOnReceive([](uint8_t*, size_t) { return 0; });
  auto transport = makeTransport();
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(transport->start());
  // Six receives have five gaps between them, hence the factor of five below. Only a lower bound
  // is checked, so a slow machine cannot fail the test.
  ASSERT_TRUE(device().waitForCalls(HALVEX_NETWORK_DEVICE_CTL_RECEIVE, 6));
  const auto took = std::chrono::steady_clock::now() - begun;
  transport->stop();
  EXPECT_GE(took, std::chrono::milliseconds(5 * AppTransport::kIdlePauseMs)) << "a pause after each empty receive";
}

TEST_F(AppTransportTest, ASynchronousReceiveFillsThePacket) {
  device().setOnReceive([](uint8_t* buffer, size_t) -> int32_t {
    std::memcpy(buffer, "sync", 4);
    return 4;
  });
  auto transport = makeTransport();
  CountingPacketPool pool;
  CountingPacketPool::Packet* packet = pool.make("");
  // recv() is called without start(), so no reader thread competes for the handler's answer.
  EXPECT_EQ(transport->recv(packet, 20), 4);
  EXPECT_EQ(std::string(packet->bytes.begin(), packet->bytes.end()), "sync");
  // The caller's wait of 20 reaches the device as p3, in place of the reader's own kReaderWaitMs.
  EXPECT_EQ(device().callsOf(HALVEX_NETWORK_DEVICE_CTL_RECEIVE).back().p[2], 20u);
  // recv() fills the packet but leaves it with the caller, who has to release it.
  packet->release();
}

// ---- the engine's choice of connection ----

class DirectConnectionTest : public AppTransportTest {
 protected:
  // The base resets the device first. The engine is then initialized before it gets its policy,
  // and a fatal failure here keeps the test body from running.
  void SetUp() override {
    AppTransportTest::SetUp();
    ASSERT_TRUE(engine.performInitialization());
    ASSERT_TRUE(engine.setPolicy(fixture.text().c_str()));
  }
  // The reverse of SetUp: the engine is cleaned up before the device it may call is reset.
  void TearDown() override {
    engine.performCleanup();
    AppTransportTest::TearDown();
  }

  TestPolicy::MinimalPolicy fixture;
  Engine engine;
};

TEST_F(DirectConnectionTest, AnEmptyIdGivesUdpARegisteredNameInAnyCaseGivesTheDevice) {
  const int16_t audio = engine.audioDeviceRegister("{\"direction\":1,\"samplingRate\":16000,\"channels\":2}", nullptr);
  ASSERT_GT(audio, 0);
  // The audio registration above already took an id, yet the first network device still gets 1.
  EXPECT_EQ(engine.networkDeviceRegister("{\"name\":\"Radio\"}", &NetworkDeviceDouble::control), 1)
      << "beside the audio ids, from a counter of its own";
  EXPECT_EQ(engine.networkDeviceRegister("{\"name\":\"Serial\"}", &NetworkDeviceDouble::control), 2);
  EXPECT_TRUE(engine.isRegisteredTransportId("RADIO"));
  EXPECT_TRUE(engine.isRegisteredTransportId("serial"));
  EXPECT_FALSE(engine.isRegisteredTransportId("radio2"));
  EXPECT_FALSE(engine.isRegisteredTransportId(nullptr));

  // The cast gives both elements the type const char*; a bare nullptr would keep the list from
  // having a single type.
  for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
    IDatagramSocketConnection* udp = engine.createDirectDatagramSocketConnection(
        empty, "udp", IDatagramSocketConnection::kPooledPackets, &receiver, 0);
    EXPECT_NE(dynamic_cast<UdpSocketConnection*>(udp), nullptr);
    engine.removeDirectDatagramSocketConnection(udp);
  }

  IDatagramSocketConnection* connection = engine.createDirectDatagramSocketConnection(
      "sERIAL", "app", IDatagramSocketConnection::kPooledPackets, &receiver, 5);
  // The interface does not tell which kind was chosen, so the cast does. "sERIAL" must find
  // "Serial", which was registered second and has id 2.
  auto* transport = dynamic_cast<AppTransport*>(connection);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->getDeviceId(), 2);
  ASSERT_TRUE(transport->start());
  EXPECT_EQ(device().callsOf(HALVEX_NETWORK_DEVICE_CTL_START).back().deviceId, 2);
  engine.removeDirectDatagramSocketConnection(connection);  // stops first
  EXPECT_EQ(device().callsOf(HALVEX_NETWORK_DEVICE_CTL_STOP).size(), 1u);

  // A name that is not registered gives null and does not fall back to UDP, unlike an empty one.
  EXPECT_EQ(engine.createDirectDatagramSocketConnection("nothing", "app", IDatagramSocketConnection::kPooledPackets,
                                                        &receiver, 0),
            nullptr);
  engine.removeDirectDatagramSocketConnection(nullptr);

  // A transport made before its device was unregistered keeps working.
  connection = engine.createDirectDatagramSocketConnection("radio", "app", IDatagramSocketConnection::kPooledPackets,
                                                           &receiver, 0);
  ASSERT_NE(connection, nullptr);
  // Id 1 is "Radio". Its name can no longer be looked up, but the connection created above must
  // still start.
  engine.networkDeviceUnregister(1);
  EXPECT_FALSE(engine.isRegisteredTransportId("radio"));
  EXPECT_TRUE(connection->start());
  engine.removeDirectDatagramSocketConnection(connection);
}

}  // namespace
