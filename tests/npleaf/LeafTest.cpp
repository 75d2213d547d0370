// The relay link against the test relay: configuration, control, stream
// registration, frame routing, round trips, time-outs and peer authentication.
#include "npleaf/Leaf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "support/CapturingLogger.h"
#include "support/ScopedEnv.h"
#include "support/relay/RelayDouble.h"
#include "support/relay/RelayIdentities.h"

namespace {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;
using RelayDouble::IdentityKind;

// The function-local static is built on the first call and then shared by the tests in this file.
// The server's chain and the client's root certificate therefore come from one set, which peer
// verification in relayEntry(port, true) depends on.
RelayDouble::RelayIdentities& identities() {
  static RelayDouble::RelayIdentities shared;
  return shared;
}

// Events in order, from any thread, with waits.
class EventLog {
 public:
  // The waiters are woken after the event is stored and while the lock is still held. notify_all
  // is needed because threads may be waiting for different events, and each rechecks its own
  // count.
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(event);
    m_changed.notify_all();
  }
  // Counts from the start of the log, not from the call, so an event that has already happened
  // satisfies the wait at once. To wait for a second occurrence, pass count 2, as the reconnect
  // tests do with "connected". Returns false once timeoutMs has passed without enough matches.
  bool waitFor(const std::string& event, size_t count = 1, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return countLocked(event) >= count; });
  }
  // A snapshot without waiting. A result of zero means something only after another wait has shown
  // that the event would have arrived by now.
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    return countLocked(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }

 private:
  // The caller must hold m_lock. Whole strings are compared, so "connected:1" matches neither
  // "connected:10" nor "disconnected:1:1".
  size_t countLocked(const std::string& event) const {
    return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event));
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

// Callbacks that carry values store them before they add their event to the log. A test woken by
// the event therefore finds the value already there, and reversing the two steps would make tests
// race with the link's thread.
class RecordingLinkEvents : public ILeafNotifications {
 public:
  void onLeafConnecting(Leaf*, void*) override { log.add("connecting"); }
  // The inner block releases m_lock before log.add takes the log's own lock, so the two locks are
  // not held together.
  void onLeafPausingConnectionAttempt(Leaf*, void*, uint64_t pauseMs) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      pauses.push_back(pauseMs);
    }
    log.add("pausing");
  }
  void onLeafConnected(Leaf*, void*) override { log.add("connected"); }
  void onLeafDisconnected(Leaf*, void*) override { log.add("disconnected"); }
  void onLeafRoundtripReport(Leaf*, void*, uint32_t ms, uint32_t rating) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      reports.push_back({ms, rating});
    }
    log.add("roundtrip");
  }
  // Returns a copy taken under the lock, because the link may append another pause while the test
  // is still reading.
  std::vector<uint64_t> pausesCopy() {
    std::lock_guard<std::mutex> lock(m_lock);
    return pauses;
  }

  EventLog log;
  std::vector<uint64_t> pauses;
  std::vector<std::pair<uint32_t, uint32_t>> reports;

 private:
  std::mutex m_lock;
};

// A group's side: events named "connected:<token>", "disconnected:<token>:<reason>", "blob:<token>".
class RecordingStream : public IStreamNotifications {
 public:
  // The token is part of the event name, so one recorder can serve several registrations in turn
  // and the test can still tell them apart.
  void onStreamConnected(Leaf*, uint16_t token) override { log.add("connected:" + std::to_string(token)); }
  // The reason is written as its number: token 1 with reason 2 becomes "disconnected:1:2".
  void onStreamDisconnected(Leaf*, uint16_t token, DisconnectedReason_t reason) override {
    log.add("disconnected:" + std::to_string(token) + ":" + std::to_string(static_cast<int>(reason)));
  }
  // The bytes are copied during the callback, so the test does not depend on how long the caller
  // keeps its buffer. As in the link recorder, the blob is stored before the event that announces
  // it.
  void onStreamBlobReceived(Leaf*, uint16_t token, const uint8_t* data, size_t length) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      blobs.emplace_back(data, data + length);
    }
    log.add("blob:" + std::to_string(token));
  }
  std::vector<Bytes> blobsCopy() {
    std::lock_guard<std::mutex> lock(m_lock);
    return blobs;
  }

  EventLog log;
  std::vector<Bytes> blobs;

 private:
  std::mutex m_lock;
};

// The root certificate is filled in only when the peer is to be verified. It comes from the same
// identities as the chain the test server presents, so verification can succeed.
ConfigurationObjects::Nexpost relayEntry(int port, bool verifyPeer = false) {
  ConfigurationObjects::Nexpost entry;
  entry.host.address = "127.0.0.1";
  entry.host.port = port;
  entry.certificate = identities().clientCertificatePem();
  entry.certificateKey = identities().clientKeyPem();
  entry.verifyPeer = verifyPeer;
  if (verifyPeer) {
    entry.caCertificates = {identities().rootPem()};
  }
  return entry;
}

// Holds one test relay and one link per test. Members are destroyed in reverse order of
// declaration, so the link goes first, while the recorders, the server and the logger it may still
// use exist.
class LeafTest : public ::testing::Test {
 protected:
  // The listener is opened here because configure() asks the server for its port. The time scale
  // is set before a test can start the link, so reconnect pauses do not hold up the tests. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    RelayDouble::ListenerOptions options;
    const RelayDouble::ServerIdentity& identity = identities().server(IdentityKind::caIssued);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    listener = server.listen(options);
    ASSERT_NE(listener, 0);
    leaf.connector().setTimeScale(0.001);
  }
  // The link is stopped before the log is read, so lines written while stopping are part of the
  // dump. The dump is made only after a failure and takes levels numbered at or below warning.
  void TearDown() override {
    leaf.stop();
    if (HasFailure()) {
      for (const CapturingLogger::Line& line : logger.lines()) {
        if (line.level <= ILogger::warning) {
          std::fprintf(stderr, "logged: %s\n", line.message.c_str());
        }
      }
    }
  }

  // Must run before startAndConnect. The transaction time-out is set on the single relay entry,
  // and tests that withhold answers pass 200 or 300 ms so that it expires quickly. The assertion
  // leaves only this helper; the calling test goes on with the failure recorded.
  void configure(bool verifyPeer = false, int32_t transactionTimeoutMs = 5000) {
    ConfigurationObjects::NexpostCluster cluster;
    cluster.nexposts.push_back(relayEntry(server.port(listener), verifyPeer));
    cluster.nexposts[0].transactionTimeoutMs = transactionTimeoutMs;
    ASSERT_TRUE(leaf.configure(&cluster));
  }

  // Starts the link and returns the double's connection once the link counts
  // itself connected.
  int startAndConnect(size_t connections = 1) {
    // The argument is the running total of connections in the test, not the number wanted now.
    // After one closed connection the call is startAndConnect(2), which waits for the second
    // "connected" event and the server's second connection.
    leaf.start();
    if (!events.log.waitFor("connected", connections)) {
      return 0;
    }
    // The link's own event does not show that the server has finished its side, so the server's
    // handshake is awaited as well. Tests read the TLS version and the frames from that side right
    // after this returns. 0 stands for failure.
    const int id = server.waitForConnection(connections, 5000);
    return server.waitForHandshake(id, 5000) ? id : 0;
  }

  // Lists the ops in the order in which the server recorded them, so comparing the whole list
  // checks order and number at once. It is a snapshot: wait for the last expected frame first.
  std::vector<uint16_t> opsOf(int connection) {
    std::vector<uint16_t> ops;
    for (const RelayDouble::FrameRecord& frame : server.connection(connection).frames) {
      ops.push_back(frame.op);
    }
    return ops;
  }

  CapturingLogger logger;
  ScopedLogger scoped{&logger};
  RelayDouble::Server server;
  int listener = 0;
  RecordingLinkEvents events;
  // Before the link: it may still call them while it stops.
  RecordingStream streams[4];
  Leaf leaf{&events, nullptr, "device-1", "{NODE}"};
};

// --- Configuration --------------------------------------------------------------------------------

TEST(LeafConfiguration, ConfigureAndMatchFollowTheCluster) {
  // Uses its own link without listeners, since nothing is connected here.
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  Leaf leaf(nullptr, nullptr, "d", "n");
  ConfigurationObjects::NexpostCluster empty;
  EXPECT_FALSE(leaf.configure(&empty));
  EXPECT_TRUE(logger.contains(ILogger::error, "no nexposts in cluster - connectivity will not be possible"));

  ConfigurationObjects::NexpostCluster cluster;
  // Zero time-outs on the cluster and on the first entry bring out the warning about the default,
  // yet configure still succeeds. The second entry does not verify its peer, which brings out the
  // other warning.
  cluster.connectionTimeoutSecs = 0;
  cluster.nexposts = {relayEntry(1000, true), relayEntry(2000)};
  cluster.nexposts[0].connectionTimeoutSecs = 0;
  ASSERT_TRUE(leaf.configure(&cluster));
  EXPECT_TRUE(logger.contains(ILogger::warning, "invalid connectionTimeoutSecs of 0, using hardcoded default"));
  EXPECT_TRUE(logger.contains(ILogger::warning, "peer verification has been disabled - this is a major security threat!"));
  // The first entry is the current relay as soon as configure returns, before any start.
  EXPECT_EQ(leaf.getHost(), "127.0.0.1");
  EXPECT_EQ(leaf.getPort(), 1000);
  EXPECT_EQ(leaf.getDescriptor(), "127.0.0.1:1000");

  struct Case {
    const char* name;
    void (*change)(ConfigurationObjects::NexpostCluster&);
    bool matches;
  };
  // The rows show what counts as the same configuration. The order of relays, rolloverSecs and
  // connection time-outs may differ, while the CA list, the strategy and the number of relays may
  // not.
  const Case cases[] = {
      {"the same", [](ConfigurationObjects::NexpostCluster&) {}, true},
      {"relays in another order", [](ConfigurationObjects::NexpostCluster& c) { std::swap(c.nexposts[0], c.nexposts[1]); },
       true},
      {"only rolloverSecs differs", [](ConfigurationObjects::NexpostCluster& c) { c.rolloverSecs = 99; }, true},
      {"connection time-outs differ",
       [](ConfigurationObjects::NexpostCluster& c) { c.nexposts[1].connectionTimeoutSecs = 17; }, true},
      {"another CA list", [](ConfigurationObjects::NexpostCluster& c) { c.nexposts[0].caCertificates = {"other"}; },
       false},
      {"another strategy",
       [](ConfigurationObjects::NexpostCluster& c) {
         c.connectionStrategy = ConfigurationObjects::ConnectionStrategy_t::stayOnCurrent;
       },
       false},
      {"one relay fewer", [](ConfigurationObjects::NexpostCluster& c) { c.nexposts.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy of the configured cluster, so one change does not carry over
    // into the next row.
    ConfigurationObjects::NexpostCluster other = cluster;
    c.change(other);
    EXPECT_EQ(leaf.matchesConfiguration(&other), c.matches);
  }
}

TEST(LeafRating, RoundTripsRateByTheTable) {
  // The rows sit on the edges of the rating steps. For example 1 ms still rates 100 and 2 ms rates
  // 90, 74 ms rates 10 and 75 ms rates 5, and from 100 ms on the rating stays at 1 instead of
  // falling to 0.
  const std::pair<uint32_t, uint32_t> rows[] = {{0, 100}, {1, 100}, {2, 90}, {9, 80},  {10, 70}, {74, 10},
                                                {75, 5},  {99, 5},  {100, 1}, {5000, 1}};
  for (const auto& row : rows) {
    EXPECT_EQ(Leaf::roundtripRating(row.first), row.second) << row.first << " ms";
  }
}

TEST_F(LeafTest, TheTlsVersionFollowsTheEnvironmentOnEveryConnection) {
  configure();
  struct Case {
    const char* value;
    const char* version;
  };
  // Only the exact text "1.2" selects TLS 1.2. An empty value, a trailing space and an unset
  // variable end in TLS 1.3.
  const Case cases[] = {{"1.2", "TLSv1.2"}, {"1.3", "TLSv1.3"}, {"", "TLSv1.3"}, {"1.2 ", "TLSv1.3"}, {nullptr, "TLSv1.3"}};
  size_t connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // Lives for one pass of the loop, so the value covers both connections of the case, the first
    // and the reconnect, and is gone before the next case starts.
    ScopedEnv env("HALVEX_TLS_VERSION", c.value);
    // The counter runs through all cases, because the server and the event log keep counting: the
    // first case uses connections 1 and 2, the second 3 and 4.
    const int first = startAndConnect(++connections);
    ASSERT_NE(first, 0);
    EXPECT_EQ(server.connection(first).tlsVersion, c.version);
    server.closeConnection(first);
    const int second = startAndConnect(++connections);  // a reconnect makes a new context
    ASSERT_NE(second, 0);
    EXPECT_EQ(server.connection(second).tlsVersion, c.version);
    leaf.stop();
  }
}

// --- Stream registration ------------------------------------------------------------------------------

TEST_F(LeafTest, StreamsRegisterAfterTheHelloAndAgainAfterEveryNewConnection) {
  configure();
  RecordingStream &a = streams[0], &b = streams[1], &c = streams[2];
  // Registered before the start, so the link has to remember the streams and send them once
  // connected. Tokens are given out in order, beginning with 1.
  const uint16_t ta = leaf.registerStream(&a, "mission", "A");
  const uint16_t tb = leaf.registerStream(&b, "mission", "B", "239.1.1.1", 5000, nullptr, 0, true, 3);
  const uint16_t tc = leaf.registerStream(&c, "mission", "C");
  EXPECT_EQ(ta, 1);
  EXPECT_EQ(tb, 2);
  EXPECT_EQ(tc, 3);
  // The stream's name decides what counts as a duplicate. "B" is taken, so even another receiver
  // and other addresses give token 0, which means not registered.
  EXPECT_EQ(leaf.registerStream(&a, "mission", "B", "10.0.0.1", 1, "10.0.0.2", 2, false, 0), 0)
      << "already registered, whatever the addresses";
  EXPECT_EQ(a.log.count("connected:1"), 0u) << "nothing before the link connects";

  const int first = startAndConnect();
  ASSERT_NE(first, 0);
  ASSERT_TRUE(a.log.waitFor("connected:1"));
  ASSERT_TRUE(b.log.waitFor("connected:2"));
  ASSERT_TRUE(c.log.waitFor("connected:3"));
  // One op 19 and then one op 1 per stream, in the order of registration. The three waits above
  // are needed first, otherwise the list could still be short.
  EXPECT_EQ(opsOf(first), (std::vector<uint16_t>{19, 1, 1, 1})) << "the hello first";
  const RelayDouble::ConnectionInfo info = server.connection(first);
  EXPECT_EQ(info.frames[0].json, json({{"capabilities", {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                                                         "sharedKeyChaCha20FullIv", "sharedKeyChaCha20IdxIv"}}}));
  // Frame 0 is the hello and frame 1 registers A, so frame 2 is the registration of B, the stream
  // with addresses and options.
  const json& second = info.frames[2].json;
  EXPECT_EQ(second.value("streamId", ""), "B");
  EXPECT_EQ(second.value("clientToken", 0), 2);
  EXPECT_EQ(second.value("multicastReflectRxAddress", ""), "239.1.1.1");
  EXPECT_EQ(second.value("multicastReflectRxPort", 0), 5000);
  // The default passed to value() differs from the expected content in these checks, so a missing
  // member fails. Here "?" tells an absent address from one sent as an empty string.
  EXPECT_EQ(second.value("multicastReflectTxAddress", "?"), "");
  EXPECT_EQ(second.value("forwardToUnicastMesh", false), true);
  EXPECT_EQ(second.value("securityLevel", 0), 3);
  EXPECT_EQ(second.value("leafId", ""), leaf.getLeafId());
  EXPECT_EQ(second.value("deviceId", ""), "device-1");
  EXPECT_EQ(second.value("nodeId", ""), "{NODE}");
  EXPECT_NE(info.frames[1].transactionId, 0u) << "tracked";

  server.closeConnection(first);
  ASSERT_TRUE(events.log.waitFor("disconnected"));
  for (auto* stream : {&a, &b, &c}) {
    // The trailing 1 is the reason reported when the connection is lost, as opposed to 2 after
    // unregistering. The nested choice maps each recorder to its token, 1, 2 or 3.
    EXPECT_EQ(stream->log.count("disconnected:" + std::to_string(stream == &a ? 1 : stream == &b ? 2 : 3) + ":1"), 1u);
  }
  const int again = startAndConnect(2);
  ASSERT_NE(again, 0);
  // C is registered last, so its second "connected" event shows that the whole round of
  // registrations on the new connection is through.
  ASSERT_TRUE(c.log.waitFor("connected:3", 2));
  const RelayDouble::ConnectionInfo renewed = server.connection(again);
  ASSERT_EQ(opsOf(again), (std::vector<uint16_t>{19, 1, 1, 1}));
  EXPECT_EQ(renewed.frames[1].json.value("streamId", ""), "A");
  EXPECT_EQ(renewed.frames[2].json.value("streamId", ""), "B");
  EXPECT_EQ(renewed.frames[3].json.value("streamId", ""), "C");
}

TEST_F(LeafTest, RefusalsAreReportedAndNotRetriedOnTheSameConnection) {
  configure();
  using P = RelayDouble::OpPolicy;
  struct Case {
    const char* name;
    P policy;
    int reason;
  };
  // Only the text "NotAllowed" gives reason 3. Any other refusal text tried here, and an OK whose
  // server token is 0, gives reason 4.
  const Case cases[] = {
      {"NotAllowed", {P::refuse, "NotAllowed", 0}, 3},
      {"another text", {P::refuse, "Busy", 0}, 4},
      {"OK without a server token", {P::okTokenZero, "", 0}, 4},
  };
  RecordingStream &stream = streams[0], &other = streams[1];
  size_t connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setPolicy(1, c.policy);
    // The policy is set before the start because the registration goes out as soon as the link
    // connects. The case name serves as the stream name.
    const uint16_t token = leaf.registerStream(&stream, "m", c.name);
    ASSERT_NE(token, 0);
    const int connection = startAndConnect(++connections);
    ASSERT_NE(connection, 0);
    ASSERT_TRUE(stream.log.waitFor("disconnected:" + std::to_string(token) + ":" + std::to_string(c.reason)));
    // Another registration makes a registration pass; the refused one is not in it.
    server.setPolicy(1, {P::answer, "", 0});
    const uint16_t otherToken = leaf.registerStream(&other, "m", "other");
    ASSERT_TRUE(other.log.waitFor("connected:" + std::to_string(otherToken)));
    // One op 1 for the refused stream and one for the other. A retry of the refused stream would
    // make it three.
    EXPECT_EQ(server.framesOf(connection, 1), 2u);
    EXPECT_EQ(stream.log.count("connected:" + std::to_string(token)), 0u);
    // The link is stopped before both streams are unregistered, so the next case starts with
    // neither of them known and its own registration is the first on the new connection.
    leaf.stop();
    leaf.unregisterStream(token);
    leaf.unregisterStream(otherToken);
  }
}

TEST_F(LeafTest, UnregisteringTellsTheGroupFirstAndTellsTheRelayOnlyWhenItKnowsTheStream) {
  configure();
  RecordingStream &stream = streams[0], &refused = streams[1];
  const uint16_t token = leaf.registerStream(&stream, "m", "s");
  const int connection = startAndConnect();
  ASSERT_TRUE(stream.log.waitFor("connected:1"));
  leaf.unregisterStream(token);
  // Checked without a wait on purpose: the notification has to be delivered inside the call.
  // Reason 2 marks an end asked for by this side.
  EXPECT_EQ(stream.log.count("disconnected:1:2"), 1u) << "the group hears it before unregisterStream returns";
  ASSERT_TRUE(server.waitForFrames(connection, 3, 1, 5000));
  const RelayDouble::ConnectionInfo info = server.connection(connection);
  EXPECT_NE(info.frames.back().json.value("serverToken", 0), 0) << "op 3 names the relay's token";
  leaf.unregisterStream(token);
  EXPECT_TRUE(logger.contains(ILogger::debug, "stream not registered"));

  // From here on the relay accepts registrations with token 0. The link then has no server token
  // it could name in an op 3.
  server.setPolicy(1, {RelayDouble::OpPolicy::okTokenZero, "", 0});
  const uint16_t zero = leaf.registerStream(&refused, "m", "zero");
  ASSERT_TRUE(refused.log.waitFor("disconnected:" + std::to_string(zero) + ":4"));
  leaf.unregisterStream(zero);
  leaf.stop();
  RecordingStream& offline = streams[2];
  const uint16_t later = leaf.registerStream(&offline, "m", "later");
  leaf.unregisterStream(later);
  EXPECT_TRUE(offline.log.waitFor("disconnected:" + std::to_string(later) + ":2"));
  // Still the one op 3 from the first stream. Neither the stream with token 0 nor the one
  // registered and removed after the stop has added another.
  EXPECT_EQ(server.framesOf(connection, 3), 1u) << "no op 3 for a token 0 or while disconnected";
}

// --- Stream frames ------------------------------------------------------------------------------------------

TEST_F(LeafTest, StreamFramesGoByServerTokenBothWays) {
  configure();
  RecordingStream &a = streams[0], &b = streams[1];
  const uint16_t ta = leaf.registerStream(&a, "m", "a");
  const uint16_t tb = leaf.registerStream(&b, "m", "b");
  const int connection = startAndConnect();
  ASSERT_TRUE(b.log.waitFor("connected:" + std::to_string(tb)));
  ASSERT_TRUE(a.log.waitFor("connected:" + std::to_string(ta)));
  // The relay sends a stream frame back to its sender, so one link is enough to test both
  // directions.
  server.setEchoToSender(true);

  BufferPool pool;
  const Bytes media = {0x80, 0x60, 0x01, 0x02, 0xAA};
  ReferencedBuffer* buffer = pool.allocate(media.data(), media.size());
  leaf.sendStreamBlob(tb, buffer, false);
  // Gives up the test's own reference straight after the call, while the frame may still be
  // waiting to be sent.
  buffer->__release_a_reference();
  ASSERT_TRUE(b.log.waitFor("blob:" + std::to_string(tb)));
  EXPECT_EQ(b.blobsCopy().at(0), media) << "echoed back by the relay with the token rewritten";
  EXPECT_EQ(a.log.count("blob:" + std::to_string(ta)), 0u);
  const RelayDouble::ConnectionInfo info = server.connection(connection);
  // The server counts stream frames under path, group and stream name, so "tls:m/b" is stream b of
  // group m by TLS.
  EXPECT_EQ(info.streamFrames.at("tls:m/b"), 1u);

  // Unknown and short frames are dropped with their warnings.
  ASSERT_TRUE(server.inject(connection, RelayDouble::buildFrame(9, 0, {0xFF, 0xF0, 0x01})));
  ASSERT_TRUE(server.inject(connection, RelayDouble::buildFrame(9, 0, {0x01})));
  // The payload began with 0xFF 0xF0, which read high byte first is token 65520. The second frame
  // has one byte, too few for a two-byte token.
  ASSERT_TRUE(logger.waitFor(ILogger::warning, "stream 65520 not found", std::chrono::milliseconds(5000)));
  ASSERT_TRUE(logger.waitFor(ILogger::warning, "cannot hold its token", std::chrono::milliseconds(5000)));

  // Media for a stream the relay has not accepted is dropped.
  leaf.unregisterStream(ta);
  ReferencedBuffer* late = pool.allocate(media.data(), media.size());
  leaf.sendStreamBlob(ta, late, false);
  late->__release_a_reference();
  // The empty task is queued behind the send, so its end shows that the send has been dealt with
  // before the counts are read.
  leaf.queue().submitAndWait("drain", [] {});
  EXPECT_EQ(server.connection(connection).streamFrames.at("tls:m/b"), 1u);
  leaf.stop();
  EXPECT_TRUE(leaf.isOutboundQueueEmpty());
}

// --- Round trips, time-outs, receipt -----------------------------------------------------------------------

TEST_F(LeafTest, RoundTripAnswersAreReportedUnlessTheyCannotBeTrue) {
  configure();
  const int connection = startAndConnect();
  ASSERT_NE(connection, 0);
  leaf.sendRoundtripRequest();
  ASSERT_TRUE(events.log.waitFor("roundtrip"));
  // The report is read without its lock. That works because it was stored before the "roundtrip"
  // event and no further request has been sent yet.
  EXPECT_LT(events.reports.at(0).first, 5000u);

  using P = RelayDouble::OpPolicy;
  // Each bad answer is awaited through its own log line before the policy changes again, so the
  // two cases cannot mix. An answer stamped later than now is an error, one without a stamp a
  // warning.
  server.setPolicy(10, {P::futureClientTs, "", 0});
  leaf.sendRoundtripRequest();
  ASSERT_TRUE(logger.waitFor(ILogger::error, "is before clientTs", std::chrono::milliseconds(5000)));
  server.setPolicy(10, {P::omitClientTs, "", 0});
  leaf.sendRoundtripRequest();
  ASSERT_TRUE(logger.waitFor(ILogger::warning, "no clientTs, dropped", std::chrono::milliseconds(5000)));
  // Still the one report from the first request, so neither bad answer reached the listener.
  EXPECT_EQ(events.log.count("roundtrip"), 1u);
}

TEST_F(LeafTest, AWithheldAnswerDropsTheConnectionAndTheLinkComesBack) {
  configure(false, 200);
  RecordingStream& stream = streams[0];
  leaf.registerStream(&stream, "m", "s");
  const int first = startAndConnect();
  ASSERT_TRUE(stream.log.waitFor("connected:1"));
  // The answer is withheld only after the stream is connected, so the registration itself is not
  // disturbed and the round trip is the transaction that runs out.
  server.setPolicy(10, {RelayDouble::OpPolicy::noAnswer, "", 0});
  leaf.sendRoundtripRequest();
  ASSERT_TRUE(server.waitForFrames(first, 10, 1, 5000));
  const auto began = std::chrono::steady_clock::now();
  // Time-outs are noticed when housekeeping runs, so the loop calls it every 50 ms until the drop
  // is logged. With a time-out of 200 ms that takes a few passes; ten seconds is the limit for a
  // failing test.
  while (!logger.contains(ILogger::error, "dropping connection") &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
    leaf.performHouseKeeping();  // the engine's housekeeping, quicker
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(logger.contains(ILogger::error, "transaction timeout on txn"));
  // Reason 1, the same as when the relay closes the connection: a drop decided by the link looks
  // no different to the stream.
  ASSERT_TRUE(stream.log.waitFor("disconnected:1:1"));
  ASSERT_TRUE(stream.log.waitFor("connected:1", 2)) << "registered again on the new connection";
  EXPECT_TRUE(server.waitForClosed(first, 5000));
}

TEST_F(LeafTest, AnyFrameCarryingATrackedIdEndsItsTrackingAndUnknownOpsAreLogged) {
  configure(false, 300);
  const int connection = startAndConnect();
  server.setPolicy(10, {RelayDouble::OpPolicy::noAnswer, "", 0});
  leaf.sendRoundtripRequest();
  ASSERT_TRUE(server.waitForFrames(connection, 10, 1, 5000));
  // The last frame on the server is the unanswered round-trip request, so this is the id the link
  // is still tracking.
  const uint32_t id = server.connection(connection).frames.back().transactionId;
  // Op 99 comes last and alone carries the tracked id; the others carry 0. Waiting for its log
  // line therefore also means that the frames before it have been handled, and the loop below
  // needs no waits.
  for (uint16_t op : {0, 1, 3, 5, 7, 10, 12, 23, 25, 99}) {
    ASSERT_TRUE(server.inject(connection, RelayDouble::buildFrame(op, op == 99 ? id : 0, {})));
  }
  ASSERT_TRUE(logger.waitFor(ILogger::error, "unsupported op 99", std::chrono::milliseconds(5000)));
  for (uint16_t op : {0, 1, 3, 5, 7, 10, 12, 23, 25}) {
    EXPECT_TRUE(logger.contains(ILogger::error, "unsupported op " + std::to_string(op) + "")) << op;
  }
  // 400 ms is past the 300 ms time-out, so a transaction still being tracked would now be reported
  // by housekeeping.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the time-out
  leaf.performHouseKeeping();
  // The first empty task runs behind what housekeeping queued, the second behind anything that
  // work queued in turn. Only then does a missing time-out line prove something.
  leaf.queue().submitAndWait("drain", [] {});
  leaf.queue().submitAndWait("drain", [] {});
  EXPECT_FALSE(logger.contains(ILogger::error, "transaction timeout")) << "the id was answered by op 99";
  EXPECT_TRUE(leaf.isConnected());
}

// --- Signatures and peer authentication -----------------------------------------------------------------------

TEST_F(LeafTest, RegistrationAnswersMustBeSignedForThisSession) {
  configure(true);
  RecordingStream& good = streams[0];
  leaf.registerStream(&good, "m", "good");
  const int connection = startAndConnect();
  ASSERT_NE(connection, 0);
  ASSERT_TRUE(good.log.waitFor("connected:1"));

  // The signature is spoiled only after one registration has succeeded, which shows that
  // verification works with a proper answer. The second stream is then refused on the same
  // connection.
  server.setPolicy(1, {RelayDouble::OpPolicy::corruptSig, "", 0});
  RecordingStream& forged = streams[1];
  leaf.registerStream(&forged, "m", "forged");
  ASSERT_TRUE(logger.waitFor(ILogger::error, "failed to verify registration response", std::chrono::milliseconds(5000)));
  EXPECT_TRUE(logger.contains(ILogger::warning, "registration response's signature could not be verified"));
  // A forged answer must count neither as an acceptance nor as a refusal, so the stream's listener
  // hears nothing at all.
  EXPECT_EQ(forged.log.events().size(), 0u) << "no notification";
  server.setPolicy(1, {RelayDouble::OpPolicy::answer, "", 0});
  server.closeConnection(connection);
  ASSERT_TRUE(events.log.waitFor("pausing"));
  // After a failed signature the next attempt is held back for at least 15000 and less than 45000
  // ms. The fixture's time scale of 0.001 does not show in the reported figure.
  const uint64_t pause = events.pausesCopy().back();
  EXPECT_GE(pause, 15000u);
  EXPECT_LT(pause, 45000u);
}

TEST_F(LeafTest, PeerAuthenticationIsAnsweredSignedAndTracked) {
  configure(false, 300);
  const int connection = startAndConnect();
  // The text is the material to be signed. The link answers with op 25, which carries its
  // certificate and, as the transaction id shows, expects an acknowledgement itself.
  ASSERT_TRUE(server.requestPeerAuth(connection, "abc"));
  ASSERT_TRUE(server.waitForFrames(connection, 25, 1, 5000));
  const RelayDouble::ConnectionInfo info = server.connection(connection);
  EXPECT_EQ(info.peerAuthVerified, 1);
  EXPECT_EQ(info.frames.back().json.value("cert", ""), identities().clientCertificatePem());
  EXPECT_NE(info.frames.back().transactionId, 0u);

  ASSERT_TRUE(server.requestPeerAuth(connection, ""));
  ASSERT_TRUE(logger.waitFor(ILogger::error, "handleIncoming_peerAuth_Request - no material found",
                             std::chrono::milliseconds(5000)));
  // The request without material was logged as an error and not answered, so the count stays at 1.
  EXPECT_EQ(server.framesOf(connection, 25), 1u);

  // The relay now keeps back its acknowledgement of op 25. The housekeeping loop below then has to
  // find the expired transaction and drop the connection.
  server.setPolicy(25, {RelayDouble::OpPolicy::noAnswer, "", 0});
  ASSERT_TRUE(server.requestPeerAuth(connection, "again"));
  ASSERT_TRUE(server.waitForFrames(connection, 25, 2, 5000));
  const auto began = std::chrono::steady_clock::now();
  while (!logger.contains(ILogger::error, "dropping connection") &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
    leaf.performHouseKeeping();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(server.waitForClosed(connection, 5000)) << "an unacknowledged answer drops the connection";
}

// --- Stop -------------------------------------------------------------------------------------------------------

TEST_F(LeafTest, StopIsPromptAndTheLinkStartsAgain) {
  // A link that was never started must accept stop, housekeeping and a round-trip request. The log
  // is shared with the fixture's link, so the counts of 1 hold only while that link has not been
  // stopped yet.
  Leaf idle(nullptr, nullptr, "d", "n");
  idle.stop();
  EXPECT_EQ(logger.count(ILogger::debug, "Leaf", "stopping..."), 1u);
  EXPECT_EQ(logger.count(ILogger::debug, "Leaf", "stopped"), 1u);
  idle.performHouseKeeping();
  idle.sendRoundtripRequest();

  configure();
  // The round number is also the running total of connections and of "disconnected" events, since
  // neither count starts again after a stop.
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_NE(startAndConnect(round), 0);
    const auto began = std::chrono::steady_clock::now();
    leaf.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
    EXPECT_TRUE(events.log.waitFor("disconnected", round)) << "a connected link reports its end";
  }
}

}  // namespace
