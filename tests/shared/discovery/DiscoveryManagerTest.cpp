/*
 * Exercises the discovery manager from configuration through start, packet intake, expiry and
 * advertising to stop. A fixture wires one scripted manager to a task queue, a hand-moved clock, a
 * recording listener and a counting allocator. Packets enter through the receiver callbacks and
 * are handled on the queue, so a test drains the queue before it reads the listener. Time moves
 * when a test advances the clock, and expiry and adverts then take effect on the next housekeeping
 * call. Most tests use scripted sockets that write their steps to a journal, while two switch to
 * real ones.
 */
#include "shared/discovery/DiscoveryManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/discovery/SapAdvert.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/runtime/TaskExecutor.h"
#include "support/CapturingLogger.h"
#include "support/DiscoveryDoubles.h"

namespace {

using ConfigurationObjects::DiscoveryConfiguration;
using namespace DiscoveryDoubles;

// Owns the manager and everything it points to. Members are destroyed in reverse order of
// declaration, so m_manager stays last: it must go before the queue, listener, allocator and clock
// it was given.
class DiscoveryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_queue.name = "engineMainQ";
    // The queue has to run before any packet is delivered, because drain() waits for a task on it
    // to finish.
    m_queue.start();
    m_manager = ReferenceHandle<ScriptedManager>(new ScriptedManager(m_state, m_clock));
    m_manager->setTaskExecutor(&m_queue);
    m_manager->setDiscoveryListener(&m_listener);
    m_manager->setPooledPacketAllocator(&m_allocator);
    m_manager->setAdvertisedNodeId("NODE-SELF");
    m_manager->setAdvertisedTool("Halvex Engine test");
  }
  void TearDown() override {
    // Queued tasks can hold a reference to the manager, so they must finish before the count of 1
    // below can be expected. A fatal failure inside drain() leaves only drain(), and the teardown
    // carries on.
    drain();
    if (m_manager) {
      m_manager->stop();
      EXPECT_EQ(m_manager->getRefCount(), 1u);
    }
    // The manager is released while the queue is still running, and the allocator is checked last,
    // so a packet that was never handed back shows up as a live count above 0.
    m_manager.reset();
    m_queue.stop();
    EXPECT_EQ(m_allocator.live, 0);
  }

  // Runs the queue dry: every task posted so far has run.
  void drain() { ASSERT_TRUE(m_queue.submitAndWait("drain", [] {})); }

  // The smallest configuration that hears and sends SAP adverts. Its two times shape the numbers
  // in the tests: an interval of 20000 ms gives a first advert 10000 to 19999 ms ahead, and a
  // heard group is dropped 30000 ms after it was last heard.
  static DiscoveryConfiguration sapOnly(bool alwaysAdvertise = false) {
    DiscoveryConfiguration c;
    c.sap.enabled = true;
    c.sap.interfaceName = "lo";
    c.sap.address.address = "239.9.9.9";
    c.sap.address.port = 9875;
    c.sap.ageTimeoutMs = 30000;
    c.sap.advertising.enabled = true;
    c.sap.advertising.intervalMs = 20000;
    c.sap.advertising.alwaysAdvertise = alwaysAdvertise;
    return c;
  }
  // Adds the other methods to sapOnly() with a different interface name for each, so a socket
  // opened with the wrong method's settings is noticed. Trellisware stays off, and tests that need
  // it enable it themselves.
  static DiscoveryConfiguration everyMethod() {
    DiscoveryConfiguration c = sapOnly();
    c.corsano.enabled = true;
    c.corsano.interfaceName = "eth7";
    c.corsano.security.certificate = "CERT";
    c.corsano.security.key = "KEY";
    c.ssdp.enabled = true;
    c.ssdp.interfaceName = "eth8";
    c.ssdp.address.address = "255.255.255.255";
    c.ssdp.address.port = 1900;
    c.cistech.enabled = true;
    c.cistech.interfaceName = "eth9";
    c.cistech.address.address = "224.0.0.251";
    c.cistech.address.port = 5353;
    return c;
  }

  // Plays the part of a socket's receive thread: it asks the manager for a buffer filled with the
  // bytes, then hands that buffer back as a received packet. It does not wait for the queue, so a
  // caller must drain before checking results.
  void deliver(uint64_t ctx, const std::vector<uint8_t>& bytes) {
    ReferencedBuffer* buffer = m_manager->onPacketReceiverAllocateReferencedBuffer(ctx, bytes.data(), bytes.size());
    m_manager->onPacketReceived(ctx, buffer);
  }
  // Builds a genuine SAP datagram from the group lines and returns once the queue has handled it,
  // so listener events are complete on return. The default node name differs from the fixture's
  // NODE-SELF, making it another node's advert.
  void hearAdvert(const std::vector<std::string>& groupLines, const std::string& node = "NODE-OTHER") {
    deliver(DiscoveryManager::ctxSap,
            SapAdvert::buildDatagram(SapAdvert::buildText(groupLines, node, "other"), "239.9.9.9"));
    drain();
  }
  static ConfigurationObjects::TalkgroupAsset asset(const std::string& id) {
    ConfigurationObjects::TalkgroupAsset a;
    a.id = id;
    a.group.id = id;
    a.group.type = ConfigurationObjects::Group::gtAudio;
    return a;
  }
  // Moving the clock expires nothing by itself. A test must call performHousekeeping() afterwards
  // for due entries to be dropped or adverts sent.
  void advance(int64_t ms) { m_clock.advanceMs(ms); }
  uint64_t now() const { return static_cast<uint64_t>(m_clock.nowMs()); }

  DiscoveryState m_state;
  ManualClock m_clock;
  TaskExecutor m_queue;
  RecordingListener m_listener;
  TestAllocator m_allocator;
  ReferenceHandle<ScriptedManager> m_manager;
};

// Each case starts from a complete configuration and takes one thing away, so a refusal can only
// come from that change. A null failure text means configure() must return true.
TEST_F(DiscoveryManagerTest, ConfigureRefusesWhatAnEnabledMethodLacks) {
  using Change = std::function<void(DiscoveryConfiguration&)>;
  struct Case {
    const char* name;
    Change change;
    const char* failure;  // null: accepted
  };
  const Case cases[] = {
      {"every method complete", [](auto&) {}, nullptr},
      {"corsano without certificate", [](auto& c) { c.corsano.security.certificate.clear(); },
       "no X.509 certificate provided for corsano"},
      {"corsano without key", [](auto& c) { c.corsano.security.key.clear(); },
       "no X.509 private key provided for corsano"},
      {"ssdp without interface", [](auto& c) { c.ssdp.interfaceName.clear(); }, "no interfaceName provided for ssdp"},
      {"sap without interface", [](auto& c) { c.sap.interfaceName.clear(); }, "no interfaceName provided for sap"},
      {"cistech without interface", [](auto& c) { c.cistech.interfaceName.clear(); },
       "no interfaceName provided for cistech"},
      {"trellisware without certificate", [](auto& c) { c.trellisware.enabled = true; },
       "no X.509 certificate provided for trellisware"},
      {"disabled methods need nothing",
       [](auto& c) {
         c = DiscoveryConfiguration();
         c.trellisware.enabled = false;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger for each case keeps an earlier case's message from satisfying a later check.
    CapturingLogger logger;
    ScopedLogger scoped(&logger);
    DiscoveryConfiguration configuration = everyMethod();
    c.change(configuration);
    EXPECT_EQ(m_manager->configure(&configuration), c.failure == nullptr);
    if (c.failure != nullptr) {
      EXPECT_TRUE(logger.contains(ILogger::error, "DiscoveryManager", c.failure));
    }
    // Kept even when refused.
    nlohmann::json kept;
    nlohmann::json given;
    // Both configurations are compared as JSON, which covers every serialized field without naming
    // them one by one.
    ConfigurationObjects::to_json(kept, m_manager->getConfiguration());
    ConfigurationObjects::to_json(given, configuration);
    EXPECT_EQ(kept, given);
  }
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // A null configuration is refused with a warning, whereas an incomplete one is logged as an
  // error.
  EXPECT_FALSE(m_manager->configure(nullptr));
  EXPECT_TRUE(logger.contains(ILogger::warning, "DiscoveryManager", "no configuration provided"));
}

// Checks the opening order through the journal, then each socket's settings, then that a second
// start() does nothing, and finally that stop() closes the sockets in the order they were opened,
// not in reverse.
TEST_F(DiscoveryManagerTest, StartOpensTheEnabledMethodsInOrderOnce) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // Records the calls made for trellisware, the one method here that opens no socket and goes
  // through the platform's service browser instead.
  class Browser : public IPlatformServiceBrowser {
   public:
    void beginServiceDiscovery(const char* type, int32_t flags) override {
      calls.push_back(std::string("begin ") + type + " " + std::to_string(flags));
    }
    void endServiceDiscovery(const char* type, int32_t flags) override {
      calls.push_back(std::string("end ") + type + " " + std::to_string(flags));
    }
    std::vector<std::string> calls;
  } browser;
  m_manager->setPlatformServiceBrowser(&browser);
  // Set before start() so that the sockets pick it up. The table below expects 25 on every socket
  // but the CorsanoBC one, which stays at 10.
  m_manager->setMulticastRejoinSecs(25);
  DiscoveryConfiguration c = everyMethod();
  c.trellisware.enabled = true;
  // Only a certificate is given, and configure() accepts it: unlike corsano, trellisware is not
  // refused here for lacking a private key.
  c.trellisware.security.certificate = "CERT";
  ASSERT_TRUE(m_manager->configure(&c));
  ASSERT_TRUE(m_manager->start());
  EXPECT_EQ(m_manager->journal,
            (Journal{"create:CorsanoMC", "start:CorsanoMC", "create:CorsanoBC", "start:CorsanoBC", "create:SSDP",
                     "start:SSDP", "create:SAP/SDP", "start:SAP/SDP", "create:CISTECH", "start:CISTECH"}));
  EXPECT_EQ(browser.calls, std::vector<std::string>{"begin _cheetahs._tcp 0"});

  struct Expected {
    DiscoveryManager::Socket_t socket;
    const char* interfaceName;
    const char* address;
    int port;
    bool sends;
    uint64_t context;
    int rejoinSecs;
  };
  // The configuration sets no corsano address, so the two corsano rows show defaults. Only the SAP
  // socket has a transmit side; the others report an empty address and port -1. Corsano and SSDP
  // sockets share context 1, so the context alone does not tell which of them received a packet.
  const Expected expected[] = {
      {DiscoveryManager::sockCorsanoMc, "eth7", "239.255.255.250", 1900, false, 1, 25},
      {DiscoveryManager::sockCorsanoBc, "eth7", "255.255.255.255", 1900, false, 1, 10},
      {DiscoveryManager::sockSsdp, "eth8", "255.255.255.255", 1900, false, 1, 25},
      {DiscoveryManager::sockSap, "lo", "239.9.9.9", 9875, true, 2, 25},
      {DiscoveryManager::sockCistech, "eth9", "224.0.0.251", 5353, false, 3, 25},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.socket);
    ScriptedConnection* socket = m_manager->scripted(e.socket);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->interfaceName(), e.interfaceName);
    EXPECT_EQ(socket->rxAddress(), e.address);
    EXPECT_EQ(socket->rxPort(), e.port);
    EXPECT_EQ(socket->txAddress(), e.sends ? e.address : "");
    EXPECT_EQ(socket->txPort(), e.sends ? e.port : -1);
    EXPECT_EQ(socket->context(), e.context);
    EXPECT_EQ(socket->rejoinSecs(), e.rejoinSecs);
  }
  for (const char* line : {"discovering via corsano", "discovering on ssdp", "discovering on sap",
                           "discovering for cistech gv1", "discovering for trellisware"}) {
    EXPECT_TRUE(logger.contains(ILogger::info, "DiscoveryManager", line)) << line;
  }

  // Clearing the journal first makes any step of the second start() visible. It must return true
  // and leave the journal empty.
  m_manager->journal.clear();
  EXPECT_TRUE(m_manager->start());
  EXPECT_TRUE(m_manager->journal.empty());

  m_manager->stop();
  EXPECT_EQ(m_manager->journal,
            (Journal{"stop:CorsanoMC", "destroy:CorsanoMC", "stop:CorsanoBC", "destroy:CorsanoBC", "stop:SSDP",
                     "destroy:SSDP", "stop:SAP/SDP", "destroy:SAP/SDP", "stop:CISTECH", "destroy:CISTECH"}));
  EXPECT_EQ(browser.calls, (std::vector<std::string>{"begin _cheetahs._tcp 0", "end _cheetahs._tcp 0"}));
  EXPECT_FALSE(m_manager->isRunning());
}

// Start is all or nothing. When the SAP socket fails, the three sockets opened before it are
// stopped and destroyed, and so is the failed one, while CISTECH, next in order, is never created.
TEST_F(DiscoveryManagerTest, ASocketThatDoesNotStartClosesTheOpenedOnesAgain) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  m_manager->failing = {"SAP/SDP"};
  DiscoveryConfiguration c = everyMethod();
  ASSERT_TRUE(m_manager->configure(&c));
  EXPECT_FALSE(m_manager->start());
  EXPECT_FALSE(m_manager->isRunning());
  EXPECT_EQ(m_manager->journal,
            (Journal{"create:CorsanoMC", "start:CorsanoMC", "create:CorsanoBC", "start:CorsanoBC", "create:SSDP",
                     "start:SSDP", "create:SAP/SDP", "start:SAP/SDP", "stop:CorsanoMC", "destroy:CorsanoMC",
                     "stop:CorsanoBC", "destroy:CorsanoBC", "stop:SSDP", "destroy:SSDP", "stop:SAP/SDP",
                     "destroy:SAP/SDP"}));
  EXPECT_TRUE(logger.contains(ILogger::error, "DiscoveryManager", "failed to start udp socket connection for sap"));
  // Every slot must be null again, including those of sockets that had started successfully.
  for (size_t s = 0; s < DiscoveryManager::sockCount; ++s) {
    EXPECT_EQ(m_manager->getSocket(static_cast<DiscoveryManager::Socket_t>(s)), nullptr);
  }
}

TEST_F(DiscoveryManagerTest, ARealSocketWithAnUnusableAddressFailsTheStart) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  // Switches from scripted connections to real ones, so the failure comes from the address itself
  // and not from the scripted list of failing names.
  m_manager->realSockets = true;
  DiscoveryConfiguration c = sapOnly();
  c.sap.address.address = "no.such.address";
  // Configuring succeeds because the address text is not checked at this point; the bad address
  // surfaces only in start().
  ASSERT_TRUE(m_manager->configure(&c));
  EXPECT_FALSE(m_manager->start());
  EXPECT_TRUE(logger.contains(ILogger::error, "DiscoveryManager", "failed to start udp socket connection for sap"));
  EXPECT_EQ(m_manager->getSocket(DiscoveryManager::sockSap), nullptr);
}

// Stop must tell the listener about everything it forgets: assets first, then heard groups.
// Services and the manager's own advertised groups are cleared without an event.
TEST_F(DiscoveryManagerTest, StopReportsAssetsThenDiscoveredGroupsInKeyOrder) {
  DiscoveryConfiguration c = sapOnly();
  ASSERT_TRUE(m_manager->configure(&c));
  ASSERT_TRUE(m_manager->start());
  // Tracked in the order b, a, so the expected a, b can only come from sorting by key and not from
  // insertion order.
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCistech, asset("b-asset"), "", DiscoveryManager::kNever));
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCistech, asset("a-asset"), "", DiscoveryManager::kNever));
  ConfigurationObjects::PlatformDiscoveredService service;
  service.id = "svc";
  m_manager->trackService(service, now() + 1000);
  m_manager->advertiseGroup("mine", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
  hearAdvert({"a=halvexgroup:heard 1 239.1.1.1 5000"});
  // Discards the discovery events so that the next take() holds only what stop() reports.
  m_listener.take();

  m_manager->stop();
  EXPECT_EQ(m_listener.take(),
            (std::vector<std::string>{"assetUndiscovered:a-asset", "assetUndiscovered:b-asset",
                                      "groupUndiscovered:HEARD"}));
  EXPECT_EQ(m_manager->assetCount(), 0u);
  EXPECT_EQ(m_manager->serviceCount(), 0u);
  // A value of 0 means no advert is scheduled for the group.
  EXPECT_EQ(m_manager->nextSapAdvertMs("mine"), 0u);
  // A second stop() finds nothing left to report and must stay silent.
  m_manager->stop();
  EXPECT_TRUE(m_listener.take().empty());
}

// The result is half the interval plus r modulo that half. For 20000 and r = 2147483647 this is
// 10000 + 3647 = 13647. An interval of 3 has a half of 1, so every r gives 1. Intervals of 1 and 0
// have a half of 0, where a modulo would divide by zero, and r comes back unchanged.
TEST(DiscoveryManagerInterval, RandomizedIntervalsLieWithinTheirRange) {
  struct Case {
    uint64_t interval;
    uint64_t r;
    uint64_t expected;
  };
  const Case cases[] = {
      {20000, 0, 10000}, {20000, 9999, 19999}, {20000, 10000, 10000}, {20000, 2147483647, 10000 + 2147483647 % 10000},
      {3, 0, 1},         {3, 12345, 1},        {1, 0, 0},             {1, 777, 777},
      {0, 42, 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiscoveryManager::randomizedAdvertisingInterval(c.interval, c.r), c.expected)
        << c.interval << " " << c.r;
  }
  // The overload without r draws its own random number, so only the bounds can be checked: 10000
  // at the lowest and 19999 at the highest, never the full interval.
  for (int i = 0; i < 1000; ++i) {
    const uint64_t value = DiscoveryManager::randomizedAdvertisingInterval(20000);
    ASSERT_GE(value, 10000u);
    ASSERT_LE(value, 19999u);
  }
}

TEST_F(DiscoveryManagerTest, IntakeDropsEmptyDatagramsAndRefusesUnknownContexts) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  drain();
  const uint64_t start = m_queue.getStatistics().tasksRun;
  drain();
  const uint64_t before = m_queue.getStatistics().tasksRun;
  // Two drains in a row measure how many tasks a drain itself adds. If the count after the two
  // empty packets grows by just that much, neither of them was posted to the queue.
  const uint64_t perDrain = before - start;
  BufferPool pool;
  m_manager->onPacketReceived(DiscoveryManager::ctxSap, pool.allocate(nullptr, 0));
  m_manager->onPacketReceived(DiscoveryManager::ctxSap, nullptr);
  drain();
  EXPECT_EQ(m_queue.getStatistics().tasksRun, before + perDrain);  // the drain alone
  EXPECT_EQ(logger.count(ILogger::warning, "DiscoveryManager", "no data in inbound packet"), 2u);

  // Contexts 1 to 3 belong to the sockets, so 4 is one the manager does not know. The reference
  // count afterwards shows that the refused packet keeps no hold on the manager.
  deliver(4, {1, 2, 3});
  drain();
  EXPECT_TRUE(
      logger.contains(ILogger::error, "DiscoveryManager", "packet receiver received a packet for an unknown context"));
  EXPECT_EQ(m_manager->getRefCount(), 1u);

  // A queue that refuses the task drops both references at once.
  m_queue.setAcceptingWork(false);
  deliver(DiscoveryManager::ctxSap, {1, 2, 3});
  m_manager->onPacketReceiverConnected(DiscoveryManager::ctxSap);
  // Read without a drain on purpose: the references have to be gone as soon as the queue has
  // refused the tasks.
  EXPECT_EQ(m_manager->getRefCount(), 1u);
  // Work must be accepted again before the next drain(), which would otherwise fail here and in
  // the teardown.
  m_queue.setAcceptingWork(true);

  m_manager->onPacketReceiverConnected(2);
  m_manager->onPacketReceiverConnectFailed(2);
  m_manager->onPacketReceiverDisconnected(2);
  drain();
  EXPECT_TRUE(logger.contains(ILogger::debug, "DiscoveryManager", "packet receiver is connected"));
  EXPECT_TRUE(logger.contains(ILogger::warning, "DiscoveryManager", "packet receiver connection failed"));
  EXPECT_TRUE(logger.contains(ILogger::debug, "DiscoveryManager", "packet receiver disconnected"));
  EXPECT_EQ(m_manager->getRefCount(), 1u);
}

// An entry is due as soon as its expiry time equals the current time, so each limit is tested one
// millisecond before and exactly on it.
TEST_F(DiscoveryManagerTest, HousekeepingExpiresServicesAssetsAndGroupsWhenDue) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  DiscoveryConfiguration c = sapOnly();
  ASSERT_TRUE(m_manager->configure(&c));
  ConfigurationObjects::PlatformDiscoveredService service;
  service.id = "Device-1";
  m_manager->trackService(service, now());  // expires exactly now
  // Tied to the service by "device-1" while the service is called "Device-1", so the match ignores
  // case. The asset itself never expires and can only leave together with its service.
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCorsano, asset("hosted"), "device-1", DiscoveryManager::kNever));
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCistech, asset("gateway"), "", now() + 5000));
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amTrellisware, asset("radio"), "", DiscoveryManager::kNever));
  m_listener.take();

  m_manager->performHousekeeping();
  EXPECT_EQ(m_manager->serviceCount(), 0u);
  EXPECT_EQ(m_listener.take(), std::vector<std::string>{"assetUndiscovered:hosted"});
  EXPECT_TRUE(logger.contains(ILogger::warning, "DiscoveryManager", "service 'Device-1' has disappeared (diff=0)"));

  advance(4999);
  m_manager->performHousekeeping();
  EXPECT_TRUE(m_listener.take().empty());
  advance(1);
  m_manager->performHousekeeping();
  EXPECT_EQ(m_listener.take(), std::vector<std::string>{"assetUndiscovered:gateway"});
  EXPECT_TRUE(logger.contains(ILogger::warning, "DiscoveryManager", "asset 'gateway' has disappeared (diff=0)"));

  // Discovered, rediscovered 10 s later, gone once "ageTimeoutMs" has passed since.
  hearAdvert({"a=halvexgroup:g1 1 239.1.1.1 5000"});
  advance(10000);
  hearAdvert({"a=halvexgroup:g1 1 239.1.1.1 5000"});
  EXPECT_EQ(m_listener.take(), (std::vector<std::string>{"groupDiscovered:G1", "groupRediscovered:G1"}));
  // Hearing the group again restarted its age. It was first heard 39999 ms ago, well past the
  // 30000 ms limit, but only 29999 ms have passed since the second advert, so it must still be
  // there.
  advance(29999);
  m_manager->performHousekeeping();
  EXPECT_TRUE(m_listener.take().empty());
  advance(1);
  m_manager->performHousekeeping();
  EXPECT_EQ(m_listener.take(), std::vector<std::string>{"groupUndiscovered:G1"});
  EXPECT_EQ(m_manager->assetCount(), 1u);  // the radio never expires
}

// An id such as "../etc" is refused without any event. Tracking a known id again reports a
// rediscovery, and removing it works once; the second removal returns false.
TEST_F(DiscoveryManagerTest, AssetsOfRefusedIdsAreNotTrackedAndKnownOnesAreRediscovered) {
  EXPECT_FALSE(m_manager->trackAsset(DiscoveryManager::amCorsano, asset("../etc"), "", DiscoveryManager::kNever));
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCorsano, asset("ok"), "dev", DiscoveryManager::kNever));
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCorsano, asset("ok"), "dev", DiscoveryManager::kNever));
  EXPECT_TRUE(m_manager->removeAsset("ok"));
  EXPECT_FALSE(m_manager->removeAsset("ok"));
  EXPECT_EQ(m_listener.take(),
            (std::vector<std::string>{"assetDiscovered:ok", "assetRediscovered:ok", "assetUndiscovered:ok"}));
}

// When a kind is full, the entry heard longest ago makes room for the new one, and its departure
// is reported before the arrival. Equal ages are settled by the smallest key.
TEST_F(DiscoveryManagerTest, AFullKindDropsItsLeastRecentlyHeard) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  DiscoveryConfiguration c = sapOnly();
  ASSERT_TRUE(m_manager->configure(&c));
  // Discovered groups: 1024 heard in turn, the first heard again, then one more.
  std::vector<std::string> lines;
  for (size_t i = 0; i < DiscoveryManager::kMaxDiscoveredGroups; ++i) {
    lines.push_back("a=halvexgroup:g" + std::to_string(i) + " 1 239.1.1.1 5000");
    // Sends the groups in adverts of 64, one millisecond apart. The 1024 groups make 16 adverts,
    // so no lines are left over, and g0 to g63 share the oldest time.
    if (lines.size() == 64) {
      hearAdvert(lines);
      lines.clear();
      advance(1);
    }
  }
  // Hearing g0 again makes it the most recent, so the first to go is G1 and not G0. Keys compare
  // as text, which puts G10 right after G1 and ahead of G2.
  hearAdvert({"a=halvexgroup:g0 1 239.1.1.1 5000"});
  advance(1);
  m_listener.take();
  hearAdvert({"a=halvexgroup:new1 1 239.1.1.1 5000", "a=halvexgroup:new2 1 239.1.1.1 5000"});
  // g1..g63 were heard together with g0 the first time; the smallest key of them goes first.
  EXPECT_EQ(m_listener.take(), (std::vector<std::string>{"groupUndiscovered:G1", "groupDiscovered:NEW1",
                                                         "groupUndiscovered:G10", "groupDiscovered:NEW2"}));
  EXPECT_EQ(m_manager->discoveredGroupCount(), DiscoveryManager::kMaxDiscoveredGroups);
  // Two groups were dropped but only one warning is logged, since no housekeeping ran in between.
  EXPECT_EQ(logger.count(ILogger::warning, "DiscoveryManager", "discovered group trackers"), 1u);

  // Assets: the bound is per method.
  for (size_t i = 0; i < DiscoveryManager::kMaxAssetsPerMethod; ++i) {
    // Advancing before each asset gives every one its own time, so c0 is clearly the oldest.
    advance(1);
    ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCistech, asset("c" + std::to_string(i)), "",
                                      DiscoveryManager::kNever));
  }
  // Cistech is full at this point, yet a corsano asset still fits without pushing anything out.
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCorsano, asset("corsano"), "", DiscoveryManager::kNever));
  m_listener.take();
  advance(1);
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCistech, asset("c-new"), "", DiscoveryManager::kNever));
  EXPECT_EQ(m_listener.take(), (std::vector<std::string>{"assetUndiscovered:c0", "assetDiscovered:c-new"}));
  EXPECT_EQ(m_manager->assetCount(), DiscoveryManager::kMaxAssetsPerMethod + 1);

  // One warning per housekeeping run.
  m_manager->performHousekeeping();
  ASSERT_TRUE(m_manager->trackAsset(DiscoveryManager::amCistech, asset("c-newer"), "", DiscoveryManager::kNever));
  // The first warning came with c-new. Housekeeping then allowed another, which c-newer triggers
  // by displacing one more asset.
  EXPECT_EQ(logger.count(ILogger::warning, "DiscoveryManager", "cistech trackers"), 2u);
}

// Both groups fall due within the same window and must travel in a single datagram. That datagram
// is parsed back to check what other nodes would read.
TEST_F(DiscoveryManagerTest, AdvertsFollowTheScheduleAndCarryEveryDueGroup) {
  DiscoveryConfiguration c = sapOnly();
  c.ssdp.enabled = true;
  c.ssdp.interfaceName = "lo";
  c.ssdp.advertising.enabled = true;
  c.ssdp.advertising.intervalMs = 20000;
  ASSERT_TRUE(m_manager->configure(&c));
  ASSERT_TRUE(m_manager->start());
  const uint64_t start = now();
  m_manager->advertiseGroup("g1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
  m_manager->advertiseGroup("g2", 3, "239.1.1.2", 5000, "239.1.1.3", 5002);
  m_manager->advertiseGroup("g1", 2, "239.7.7.7", 7, "239.7.7.7", 7);  // stays as it was
  const uint64_t first = m_manager->nextSapAdvertMs("g1");
  EXPECT_GE(first, start + 10000);
  EXPECT_LE(first, start + 19999);

  ScriptedConnection* sap = m_manager->scripted(DiscoveryManager::sockSap);
  // At 9999 ms no schedule can be due yet, as the earliest is 10000. The next step reaches 19999,
  // the latest possible value, so both groups are due whatever was drawn.
  advance(9999);
  m_manager->performHousekeeping();
  EXPECT_TRUE(sap->sent.empty());
  advance(10000);
  m_manager->performHousekeeping();
  ASSERT_EQ(sap->sent.size(), 1u);
  const SapAdvert::Parsed_t parsed = SapAdvert::parse(sap->sent[0].data(), sap->sent[0].size());
  ASSERT_EQ(parsed.outcome, SapAdvert::Parsed_t::kAccepted);
  EXPECT_EQ(parsed.nodeId, "NODE-SELF");
  ASSERT_EQ(parsed.groups.size(), 2u);
  // The id comes out in upper case, and the address and type are those of the first
  // advertiseGroup() call, which shows that the repeated call for g1 changed nothing.
  EXPECT_EQ(parsed.groups[0].serialize(),
            R"({"id":"G1","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000},"type":1})");
  // The second address pair passed to advertiseGroup() is the transmit side.
  EXPECT_EQ(parsed.groups[1].tx.address, "239.1.1.3");
  EXPECT_GE(m_manager->nextSapAdvertMs("g1"), now() + 10000);

  m_manager->unadvertiseGroup("g1");
  m_manager->unadvertiseGroup("g2");
  // Twice the interval is longer than any schedule could be, so a group still advertised would
  // have been sent by now.
  advance(40000);
  m_manager->performHousekeeping();
  EXPECT_EQ(sap->sent.size(), 1u);
}

// Three ways to send nothing: no socket, no packet to write into, and advertising disabled.
TEST_F(DiscoveryManagerTest, AdvertsWithoutSocketOrPacketSendNothing) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  DiscoveryConfiguration c = sapOnly();
  ASSERT_TRUE(m_manager->configure(&c));  // not started: no socket
  m_manager->advertiseGroup("g1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
  // Goes past the latest possible schedule of 19999 ms, so an advert is certainly attempted even
  // though no socket exists.
  advance(20000);
  m_manager->performHousekeeping();
  EXPECT_EQ(m_allocator.live, 0);  // the packet went back

  ASSERT_TRUE(m_manager->start());
  m_allocator.exhausted = true;
  advance(20000);
  m_manager->performHousekeeping();
  EXPECT_TRUE(logger.contains(ILogger::error, "DiscoveryManager", "could not allocate a packet for sap/sdp advert"));
  EXPECT_TRUE(m_manager->scripted(DiscoveryManager::sockSap)->sent.empty());

  // Advertising switched off: no schedule at all.
  c.sap.advertising.enabled = false;
  // Stopping clears the schedule left from the earlier part, so the 0 below comes from the
  // disabled setting.
  m_manager->stop();
  ASSERT_TRUE(m_manager->configure(&c));
  m_manager->advertiseGroup("g1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
  EXPECT_EQ(m_manager->nextSapAdvertMs("g1"), 0u);
}

// A group that another node has just announced need not be repeated soon, so its own advert is
// drawn anew from the moment of hearing. With alwaysAdvertise the schedule stays untouched.
TEST_F(DiscoveryManagerTest, HearingAnotherNodesAdvertPostponesOurOwnUnlessAlwaysAdvertising) {
  for (const bool always : {false, true}) {
    SCOPED_TRACE(always);
    // Drops the groups and schedules of the previous pass, so the second pass draws a new first
    // time.
    m_manager->stop();
    DiscoveryConfiguration c = sapOnly(always);
    ASSERT_TRUE(m_manager->configure(&c));
    const uint64_t start = now();
    m_manager->advertiseGroup("{12345678-9abc-def0-1234-56789abcdef0}", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    const uint64_t first = m_manager->nextSapAdvertMs("{12345678-9abc-def0-1234-56789abcdef0}");
    ASSERT_LE(first, start + 19999);
    advance(15000);
    hearAdvert({"a=halvexgroup:{12345678-9abc-def0-1234-56789abcdef0} 1 239.1.1.1 5000"});
    const uint64_t next = m_manager->nextSapAdvertMs("{12345678-9abc-def0-1234-56789abcdef0}");
    if (always) {
      EXPECT_EQ(next, first);
    } else {
      // Heard at start + 15000, the new time is 10000 to 19999 ms after that, hence start + 25000
      // to start + 34999.
      EXPECT_GE(next, start + 25000);
      EXPECT_LE(next, start + 34999);
    }
  }
}

// One bad entry does not spoil the rest. The id "../bad" and the group whose certificate points to
// a local file are skipped, and tg-2 after them is still reported.
TEST_F(DiscoveryManagerTest, ProcessedConfigurationsBecomeAssets) {
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  m_manager->processCorsanoConfiguration(R"({"thingInfo":{"id":"dev1"},"talkGroups":[
      {"type":1,"id":"tg-1","rx":{"address":"239.1.1.1","port":5000}},
      {"type":1,"id":"../bad"},
      {"type":1,"id":"tg-ref","nexposts":[{"host":{"address":"relay","port":443},"certificate":"@file:///etc/x"}]},
      {"type":1,"id":"tg-2"}]})");
  EXPECT_EQ(m_listener.take(), (std::vector<std::string>{"assetDiscovered:tg-1", "assetDiscovered:tg-2"}));
  EXPECT_TRUE(logger.contains(ILogger::warning, "DiscoveryManager", "tg-ref refers to local certificates"));
  // The device's assets go with it.
  m_manager->removeAssetsForService("DEV1");
  EXPECT_EQ(m_listener.take(), (std::vector<std::string>{"assetUndiscovered:tg-1", "assetUndiscovered:tg-2"}));
}

// A real socket on loopback: the manager hears its own advert, as every node does.
TEST_F(DiscoveryManagerTest, AnAdvertSentOnLoopbackIsHeardBack) {
  // Finds a free port: binding with port 0 lets the system choose one, getsockname() reads it
  // back, and closing the probe releases it for the manager.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);

  m_manager->realSockets = true;
  DiscoveryConfiguration c = sapOnly();
  c.sap.address.address = "127.0.0.1";
  // The port is stored in network byte order and the configuration takes it in host order.
  c.sap.address.port = ntohs(address.sin_port);
  ASSERT_TRUE(m_manager->configure(&c));
  ASSERT_TRUE(m_manager->start());
  m_manager->advertiseGroup("loop", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
  // The sockets come up on their own threads: an advert sent before they do
  // may be lost, so advertise again until one is heard.
  bool heard = false;
  for (int attempt = 0; attempt < 40 && !heard; ++attempt) {
    // A full interval exceeds the longest wait of 19999 ms, so each attempt has an advert due,
    // even after the previous one was rescheduled. With 40 attempts of 500 ms, the test gives up
    // after about 20 seconds.
    advance(20000);
    m_manager->performHousekeeping();
    heard = m_listener.waitFor("groupDiscovered:LOOP", std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(m_listener.lastGroupJson(),
            R"({"id":"LOOP","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000},)"
            R"("type":1})");
  m_manager->stop();
}

}  // namespace
