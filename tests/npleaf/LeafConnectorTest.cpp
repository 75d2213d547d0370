// The relay connection cycle against the test relay: peer verification, the
// pause and rollover rules, address families, frame reading and stopping.
#include "npleaf/LeafConnector.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/crypto/Certificates.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/utils/AddressResolver.h"
#include "support/CapturingLogger.h"
#include "support/crypto/TestPki.h"
#include "support/relay/RelayDouble.h"
#include "support/relay/RelayDoubleProgram.h"
#include "support/relay/RelayIdentities.h"

namespace {

using Bytes = std::vector<uint8_t>;
using RelayDouble::IdentityKind;
using Clock = std::chrono::steady_clock;

// Built on first use and then shared by all tests here, so the root a test configures, the chain a
// listener presents and the client certificate in an entry come from the same set.
RelayDouble::RelayIdentities& identities() {
  static RelayDouble::RelayIdentities shared;
  return shared;
}

// Records what the connector reports, in order; frames are kept as bytes.
class TestOwner : public ILeafConnectorOwner {
 public:
  // What value holds depends on the event: the relay index for "switch" and "connected", the pause
  // in milliseconds for "pausing", and 0 for the others.
  struct Event {
    std::string name;
    uint64_t value;
  };

  void onConnectorRelaySwitch(size_t index) override { add("switch", index); }
  // The session's data is copied before the event is added, so a test woken by "connected" finds
  // it in place. The inner block must end first: add() takes the same mutex, which is not
  // recursive.
  void onConnectorConnected(const LeafSession_t& session) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      keyingMaterials.emplace_back(session.keyingMaterial.begin(), session.keyingMaterial.end());
      relayKeyPresent = session.relayPublicKey != nullptr;
      relayFamily = session.relayAddress.ss_family;
    }
    add("connected", session.relayIndex);
  }
  void onConnectorDisconnected() override { add("disconnected", 0); }
  void onConnectorSetupFailed() override { add("setupFailed", 0); }
  // The callback is handed a reference and must give it back, so the bytes are copied out before
  // the release. The event is added last: once waitFor("frame", 6) succeeds, at least six frames
  // are in the list.
  void onConnectorFrame(ReferencedBuffer* frame) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      frames.emplace_back(frame->data.data, frame->data.data + frame->data.count);
    }
    frame->__release_a_reference();
    add("frame", 0);
  }
  void onConnectorConnecting() override { add("connecting", 0); }
  void onConnectorPausing(uint64_t pauseMs) override { add("pausing", pauseMs); }
  void onConnectorConnectedEvent() override { add("connectedEvent", 0); }

  // Waits until `count` events of that name were reported.
  bool waitFor(const std::string& name, size_t count = 1, int timeoutMs = 10000) {
    // Events are not removed, so the count runs from the owner's construction and not from the
    // previous wait. An event reported before the call satisfies it at once, and a second
    // connection is awaited with a count of 2. False means the time ran out.
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return countLocked(name) >= count; });
  }
  // Returns a copy in the order of reporting, so front() is the first pause and back() the latest,
  // while the connector may go on adding events.
  std::vector<uint64_t> values(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<uint64_t> found;
    for (const Event& event : m_events) {
      if (event.name == name) {
        found.push_back(event.value);
      }
    }
    return found;
  }
  size_t count(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_lock);
    return countLocked(name);
  }
  std::vector<Bytes> framesCopy() {
    std::lock_guard<std::mutex> lock(m_lock);
    return frames;
  }

  // One entry per connection, in the order the connections were made, so index 1 belongs to the
  // first reconnect.
  std::vector<Bytes> keyingMaterials;
  std::vector<Bytes> frames;
  bool relayKeyPresent = false;
  int relayFamily = 0;

 private:
  // Every callback ends here. The event is stored under the lock that waitFor() checks its
  // condition with, so a waiter cannot miss one that arrives between its check and its sleep.
  void add(const char* name, uint64_t value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back({name, value});
    m_changed.notify_all();
  }
  // The caller must hold m_lock, as waitFor() does through its condition variable and count()
  // through its guard.
  size_t countLocked(const std::string& name) const {
    size_t n = 0;
    for (const Event& event : m_events) {
      n += event.name == name;
    }
    return n;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

// Owns the parsed collection. The settings carry a bare pointer to it, so it has to outlive each
// connector started with it. An empty PEM gives a null collection, the same as configuring no CA.
struct CaCollection {
  explicit CaCollection(const std::string& pem)
      : collection(pem.empty() ? nullptr : Crypto::certificateCollectionFromPem(pem.c_str(), Crypto::poApplication)) {}
  ~CaCollection() { Crypto::freeX509Collection(collection); }
  Crypto::X509Collection* collection;
};

class LeafConnectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stopped first, so that the log is complete when it is printed and no new lookup starts
    // before the wait below.
    connector.stop();
    if (HasFailure()) {
      for (const CapturingLogger::Line& line : logger.lines()) {
        if (line.level <= ILogger::warning) {
          std::fprintf(stderr, "logged: %s\n", line.message.c_str());
        }
      }
    }
    // A lookup can outlive the connector that asked for it: the stub in the stop test sleeps 2500
    // ms while stop() must return within 1500. The limit of 5000 ms leaves room for that lookup to
    // end before the next test.
    AsyncAddressResolver::waitForAllReleased(5000);
  }

  // The identity's chain and key replace whatever the options held; family, port, TLS versions and
  // the other options pass through as given. The result is the listener's id, not its port, which
  // comes from server.port().
  int listen(IdentityKind kind, RelayDouble::ListenerOptions options = {}) {
    const RelayDouble::ServerIdentity& identity = identities().server(kind);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    return server.listen(options);
  }

  // The client certificate and its matching key are filled in for every entry, so a test about the
  // key changes nexpost.certificateKey afterwards. By default the peer is verified and self-signed
  // certificates are refused.
  static ConfigurationObjects::Nexpost entry(int port, bool verifyPeer = true, bool allowSelfSigned = false,
                                             const std::string& host = "127.0.0.1") {
    ConfigurationObjects::Nexpost nexpost;
    nexpost.host.address = host;
    nexpost.host.port = port;
    nexpost.certificate = identities().clientCertificatePem();
    nexpost.certificateKey = identities().clientKeyPem();
    nexpost.verifyPeer = verifyPeer;
    nexpost.allowSelfSignedCertificate = allowSelfSigned;
    nexpost.connectionTimeoutSecs = 5;
    return nexpost;
  }

  // All entries share the one CA pointer, and null means that no CA is configured. Settings not
  // touched here keep their defaults, so a test about rollover or address families sets its own
  // values on the result.
  LeafConnector::Settings_t settingsFor(std::vector<ConfigurationObjects::Nexpost> entries,
                                        const Crypto::X509Collection* cas = nullptr) {
    LeafConnector::Settings_t settings;
    for (auto& nexpost : entries) {
      settings.relays.push_back({nexpost, cas});
    }
    return settings;
  }

  // The order of these members matters: they are destroyed in reverse, so the connector goes
  // before the server, pool, owner and logger it works with. A new member that the connector uses
  // belongs above it.
  CapturingLogger logger;
  ScopedLogger scoped{&logger};
  TestOwner owner;
  BufferPool pool;
  RelayDouble::Server server;
  LeafConnector connector{owner, pool, this};
};

// --- Peer verification -----------------------------------------------------------------------

TEST_F(LeafConnectorTest, VerificationFollowsTheEntrysRulesAndOnlyConfiguredAnchors) {
  struct Case {
    const char* name;
    IdentityKind identity;
    bool verifyPeer;
    bool allowSelfSigned;
    bool rootConfigured;
    const char* refusal;  // null: connects
  };
  // The chain with the relay's own root appears twice on purpose. Without allowSelfSigned it is
  // refused for the self-signed certificate; with it, that check is passed and the chain still
  // fails against the configured root. Allowing self-signed certificates therefore does not make a
  // root from the relay an anchor.
  const Case cases[] = {
      {"self-signed, allowed", IdentityKind::selfSigned, true, true, true, nullptr},
      {"self-signed, not allowed", IdentityKind::selfSigned, true, false, true,
       "far-end presented a self-signed certificate - denying access"},
      {"CA-issued, CA configured", IdentityKind::caIssued, true, false, true, nullptr},
      {"CA-issued, no CA configured", IdentityKind::caIssued, true, false, false, "isCertVerifiedByCollection failed"},
      {"leaf and intermediate, root configured", IdentityKind::leafWithIntermediate, true, false, true, nullptr},
      {"expired", IdentityKind::expired, true, false, true, "far-end's certificate has expired - denying access"},
      {"not yet valid", IdentityKind::notYetValid, true, false, true,
       "far-end's certificate is not yet valid - denying access"},
      {"expired, verifyPeer off", IdentityKind::expired, false, false, false, nullptr},
      {"chain holding the configured root", IdentityKind::chainWithRoot, true, false, true, nullptr},
      {"chain holding a root the relay brought", IdentityKind::foreignRootChain, true, false, true,
       "far-end presented a self-signed certificate - denying access"},
      {"a root the relay brought, self-signed allowed", IdentityKind::foreignRootChain, true, true, true,
       "isCertVerifiedByCollection failed"},
      {"non-CA issuer", IdentityKind::nonCaIssuer, true, false, true, "isCertVerifiedByCollection failed"},
  };
  // Declared outside the loop so that it outlives each case's connector, which is given just the
  // pointer.
  CaCollection root(identities().rootPem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The logger is shared by the cases, so a refusal left from an earlier one, such as the
    // self-signed text that two rows expect, would satisfy the wait below.
    logger.clear();
    TestOwner caseOwner;
    LeafConnector caseConnector(caseOwner, pool, this);
    // Shortens the real waits but not the pauses reported: at 0.001 a pause of 15000 ms takes
    // about 15 ms and is still reported as 15000. The limits in these tests are therefore in
    // unscaled milliseconds.
    caseConnector.setTimeScale(0.001);
    const int listener = listen(c.identity);
    ASSERT_NE(listener, 0);
    caseConnector.start(settingsFor({entry(server.port(listener), c.verifyPeer, c.allowSelfSigned)},
                                    c.rootConfigured ? root.collection : nullptr));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(caseOwner.waitFor("connectedEvent"));
      EXPECT_TRUE(caseOwner.relayKeyPresent);
    } else {
      EXPECT_TRUE(logger.waitFor(ILogger::error, c.refusal, std::chrono::milliseconds(10000)));
      // A refused certificate is not a security failure: the next attempt
      // follows after the short pause.
      EXPECT_TRUE(caseOwner.waitFor("connecting", 2));
      EXPECT_EQ(caseOwner.count("connectedEvent"), 0u);
      // By the second "connecting" the pause between the two attempts has been reported, so the
      // loop looks at the pause that followed the refusal. Staying below 15000 sets it apart from
      // the long pause, which starts there.
      for (uint64_t pause : caseOwner.values("pausing")) {
        EXPECT_LT(pause, 15000u);
      }
    }
    caseConnector.stop();
    server.stopListener(listener);
  }
}

TEST_F(LeafConnectorTest, AKeyThatIsNotTheCertificatesIsASecurityFailureWithTheLongPause) {
  // The library checks a key of the certificate's own type as it installs it;
  // a key of another type gets as far as the explicit check.
  const std::string rsaKey = TestPki::toPem(TestPki::makeKey(TestPki::KeyType::rsa2048).get());
  struct Case {
    const char* name;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"a key of another type", rsaKey, "SSL_CTX_check_private_key() failed for 127.0.0.1:"},
      {"another key of the same type", identities().otherKeyPem(), "SSL_CTX_use_PrivateKey() failed for 127.0.0.1:"},
  };
  const int listener = listen(IdentityKind::caIssued);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    TestOwner caseOwner;
    LeafConnector caseConnector(caseOwner, pool, this);
    caseConnector.setTimeScale(0.001);
    // Peer verification is off, so the relay's certificate cannot be the reason for the failure
    // and the key alone decides.
    ConfigurationObjects::Nexpost nexpost = entry(server.port(listener), false);
    nexpost.certificateKey = c.key;
    caseConnector.start(settingsFor({nexpost}));
    ASSERT_TRUE(logger.waitFor(ILogger::error, c.error, std::chrono::milliseconds(10000)));
    ASSERT_TRUE(caseOwner.waitFor("pausing"));
    const uint64_t pause = caseOwner.values("pausing").front();
    EXPECT_GE(pause, 15000u);
    EXPECT_LT(pause, 45000u);
    caseConnector.stop();
    // Checked after stop(), when no further attempt can add an event. A count of 0 shows that the
    // key is examined before "connecting" is reported.
    EXPECT_EQ(caseOwner.count("connecting"), 0u) << "the attempt ends before any connection";
  }
}

TEST_F(LeafConnectorTest, KeyingMaterialIsTheRelaysAndBelongsToOneConnection) {
  const int listener = listen(IdentityKind::caIssued);
  connector.start(settingsFor({entry(server.port(listener), false)}));
  ASSERT_TRUE(owner.waitFor("connectedEvent"));
  const int first = server.waitForConnection(1, 5000);
  // The two ends finish the handshake at different moments. The leaf's event does not mean that
  // the relay has recorded its keying material yet, so the relay's side is awaited before its
  // record is read.
  ASSERT_TRUE(server.waitForHandshake(first, 5000));
  connector.dropConnection();
  ASSERT_TRUE(owner.waitFor("connectedEvent", 2));
  const int second = server.waitForConnection(2, 5000);
  ASSERT_TRUE(server.waitForHandshake(second, 5000));
  ASSERT_EQ(owner.keyingMaterials.size(), 2u);
  EXPECT_EQ(owner.keyingMaterials[0], server.connection(first).keyingMaterial);
  EXPECT_EQ(owner.keyingMaterials[1], server.connection(second).keyingMaterial);
  // The first two comparisons show that both ends derived the same bytes. This one shows that a
  // reconnect derives new ones, so a value kept from the first connection would be caught.
  EXPECT_NE(owner.keyingMaterials[0], owner.keyingMaterials[1]);
  EXPECT_EQ(server.connection(first).clientCertificatePem, identities().clientCertificatePem());
}

// --- Pauses and rollover --------------------------------------------------------------------------

TEST_F(LeafConnectorTest, ABrokenHeaderFromTheRelayPausesForLong) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* fault;
  };
  const Case cases[] = {
      {"version byte 2", RelayDouble::buildFrame(11, 0, {}, 2), "invalid protocol version"},
      {"length 31745", RelayDouble::buildFrame(11, 0, {}, 1, 31745), "invalid payload size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestOwner caseOwner;
    LeafConnector caseConnector(caseOwner, pool, this);
    caseConnector.setTimeScale(0.0001);
    const int listener = listen(IdentityKind::caIssued);
    caseConnector.start(settingsFor({entry(server.port(listener), false)}));
    ASSERT_TRUE(caseOwner.waitFor("connectedEvent"));
    // The server keeps counting connections across the cases, and the first case's connector may
    // have connected again before it was stopped. Asking for as many connections as there are now
    // gives the newest, which is this case's; a fixed number would not.
    const int connection = server.waitForConnection(server.connectionIds().size(), 5000);
    ASSERT_TRUE(server.inject(connection, c.frame));
    ASSERT_TRUE(caseOwner.waitFor("pausing"));
    const uint64_t pause = caseOwner.values("pausing").front();
    EXPECT_GE(pause, 15000u);
    EXPECT_LT(pause, 45000u);
    EXPECT_TRUE(logger.contains(ILogger::error, c.fault));
    // The pause taken and reported is the one the line gave, though the
    // connection ended within a second.
    const std::vector<std::string> lines = logger.find(ILogger::error, std::string(c.fault) + " - pausing for ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("pausing for " + std::to_string(pause) + " milliseconds"), std::string::npos)
        << lines[0] << " reported " << pause;
    EXPECT_EQ(caseOwner.values("disconnected").size(), 1u);
    caseConnector.stop();
  }
}

// A relay that refuses the node's certificate ends the session with a TLS
// error before the first frame, within a second of the connection: the pause
// taken and reported is the one the error's line gives, each time, not that
// pause grown by the quick close.
TEST_F(LeafConnectorTest, ATlsErrorBeforeTheFirstFramePausesExactlyAsItsLineSays) {
  RelayDouble::ListenerOptions options;
  // In TLS 1.3 the client finishes its handshake before the server has judged the client's
  // certificate. The refusal therefore reaches the leaf as an error on a session it already holds,
  // which is the situation wanted here; with TLS 1.2 it would come during the handshake.
  options.refuseClientCertificate = true;
  options.maxVersion = TLS1_3_VERSION;
  options.minVersion = TLS1_3_VERSION;
  const int listener = listen(IdentityKind::caIssued, options);
  // At this scale a pause of 45000 ms takes 0.45 ms, so three rounds fit easily into the 30
  // seconds allowed.
  connector.setTimeScale(0.00001);
  connector.start(settingsFor({entry(server.port(listener), false)}));
  ASSERT_TRUE(owner.waitFor("pausing", 3, 30000));
  connector.stop();
  const std::vector<uint64_t> pauses = owner.values("pausing");
  const std::vector<std::string> lines = logger.find(ILogger::error, "ssl error - pausing for ");
  // More lines than three are fine, since further attempts may run before stop(). The first three
  // lines are then paired by index with the first three pauses.
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_GE(pauses[i], 15000u);
    EXPECT_LT(pauses[i], 45000u);
    EXPECT_NE(lines[i].find("pausing for " + std::to_string(pauses[i]) + " milliseconds"), std::string::npos)
        << "reported " << pauses[i];
  }
}

TEST_F(LeafConnectorTest, RefusedAttemptsGrowThePauseSlowlyUpTo30Seconds) {
  connector.setTimeScale(0.00001);
  // A fixed seed makes the steps the same on each run, so the check on the total growth at the end
  // does not depend on luck.
  connector.setRandomSeed(7);
  const int listener = listen(IdentityKind::caIssued);
  const int port = server.port(listener);
  // Opening a listener and closing it again yields a port on which nothing listens, so connects
  // are refused at once and do not wait for the timeout.
  server.stopListener(listener);
  connector.start(settingsFor({entry(port, false)}));
  ASSERT_TRUE(owner.waitFor("pausing", 60, 60000));
  const std::vector<uint64_t> pauses = owner.values("pausing");
  uint64_t previous = 0;
  for (uint64_t pause : pauses) {
    EXPECT_GE(pause, previous);
    // Each pause may exceed the one before by less than 1500. At about 750 a step, 20000 is passed
    // after some 27 attempts and the ceiling of 30000 is reached after about 40, well within the
    // 60 awaited.
    EXPECT_LT(pause - previous, 1500u);
    EXPECT_LE(pause, 30000u);
    previous = pause;
  }
  EXPECT_GT(previous, 20000u) << "about 750 per cycle on average";
}

TEST_F(LeafConnectorTest, AFrameResetsThePauseAndAQuickDropGrowsIt) {
  // Declared before the connector, which is given the clock and is destroyed first. The clock
  // moves when the test moves it, so how long a connection "lasted" does not depend on the speed
  // of the machine.
  ManualClock clock;
  TestOwner clockOwner;
  LeafConnector clocked(clockOwner, pool, this, clock);
  clocked.setTimeScale(0.001);
  clocked.setRandomSeed(3);
  const int listener = listen(IdentityKind::caIssued);
  clocked.start(settingsFor({entry(server.port(listener), false)}));

  ASSERT_TRUE(clockOwner.waitFor("connectedEvent"));
  int connection = server.waitForConnection(1, 5000);
  ASSERT_TRUE(server.inject(connection, RelayDouble::buildFrame(19, 0, {})));
  // The frame must have been taken in before the drop, or the pause would not yet have been reset
  // and the count of 0 below could fail.
  ASSERT_TRUE(clockOwner.waitFor("frame"));
  clock.advanceMs(2000);  // a connection that lasted
  clocked.dropConnection();
  ASSERT_TRUE(clockOwner.waitFor("connectedEvent", 2));
  EXPECT_EQ(clockOwner.count("pausing"), 0u) << "a frame set the pause to 0";

  // Dropped at once, twice: each adds to the pause.
  for (size_t drops = 0; drops < 2; ++drops) {
    // The manual clock is not advanced here, so by its time the connection lasted 0 ms, unlike the
    // first one with its 2000.
    clocked.dropConnection();
    ASSERT_TRUE(clockOwner.waitFor("connectedEvent", 3 + drops));
  }
  const std::vector<uint64_t> pauses = clockOwner.values("pausing");
  ASSERT_FALSE(pauses.empty());
  // Starting from 0, two steps of under 1500 each, the limit used in the test of refused attempts,
  // stay below 3000.
  EXPECT_LT(pauses.back(), 3000u);
  // The reconnects bring no frame of their own, so nothing but the drops can have changed the
  // pause after the first one.
  EXPECT_EQ(clockOwner.count("frame"), 1u);
  clocked.stop();
}

TEST_F(LeafConnectorTest, RolloverMovesAcrossTheClusterByStrategy) {
  struct Case {
    const char* name;
    bool stayOnCurrent;
    int32_t rolloverSecs;
    size_t relays;
    std::vector<uint64_t> switches;  // after each period
  };
  // The indexes wrap: three entries give 1, 2, 0 and then 1 again. With stay on current a switch
  // is still reported each period, but with the index unchanged at 0. A single relay reports none.
  const Case cases[] = {
      {"next entry", false, 1, 3, {1, 2, 0, 1}},
      {"stay on current", true, 1, 3, {0, 0, 0}},
      {"rolloverSecs 0 means 10 s", false, 0, 2, {1, 0}},
      {"one relay never rolls over", false, 1, 1, {}},
  };
  const int listener = listen(IdentityKind::caIssued);
  const int port = server.port(listener);
  server.stopListener(listener);  // every attempt is refused
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TestOwner caseOwner;
    LeafConnector caseConnector(caseOwner, pool, this, clock);
    caseConnector.setTimeScale(0.0001);
    // The cluster is the same refused entry repeated, so the entries differ in nothing but their
    // index and every attempt fails alike.
    LeafConnector::Settings_t settings = settingsFor(std::vector<ConfigurationObjects::Nexpost>(c.relays, entry(port, false)));
    settings.stayOnCurrent = c.stayOnCurrent;
    settings.rolloverSecs = c.rolloverSecs;
    caseConnector.start(settings);
    const int64_t periodMs = c.rolloverSecs > 0 ? c.rolloverSecs * 1000 : 10000;
    // Two attempts show that the cycle is running before the clock is moved, so the rollover
    // period has already begun.
    ASSERT_TRUE(caseOwner.waitFor("connecting", 2));
    clock.advanceMs(periodMs - 100);
    // Two more attempts are awaited because the next one may have looked at the clock before it
    // was advanced; the second must have seen the new time.
    ASSERT_TRUE(caseOwner.waitFor("connecting", caseOwner.count("connecting") + 2));
    EXPECT_EQ(caseOwner.count("switch"), 0u) << "not before the period has passed";
    for (size_t i = 0; i < c.switches.size(); ++i) {
      // The clock stands 100 ms short of the period, so the first step completes it: 900 + 100 =
      // 1000 for a period of one second. Each switch is awaited before the next advance, since two
      // advances seen together could count as one rollover.
      clock.advanceMs(i == 0 ? 100 : periodMs);
      ASSERT_TRUE(caseOwner.waitFor("switch", i + 1));
    }
    if (c.switches.empty()) {
      // This is 100 periods of one second, so a single relay that did roll over would show it
      // here.
      clock.advanceMs(100000);
      ASSERT_TRUE(caseOwner.waitFor("connecting", caseOwner.count("connecting") + 2));
    }
    EXPECT_EQ(caseOwner.values("switch"), c.switches);
    caseConnector.stop();
  }
}

// --- Addresses ------------------------------------------------------------------------------------

// Whether "localhost" names ::1 here (not every machine's hosts file says so).
bool localhostHasIpv6() {
  addrinfo hints{};
  // With the family fixed to IPv6, a successful lookup can hold nothing but IPv6 addresses, so one
  // result is enough to answer the question.
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const bool ok = getaddrinfo("localhost", nullptr, &hints, &found) == 0 && found != nullptr;
  if (found != nullptr) {
    freeaddrinfo(found);
  }
  return ok;
}

bool hasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  // The port stays 0, which lets the system pick a free one. The bind then fails only for reasons
  // of the address, as on a machine where ::1 is not set up.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

TEST_F(LeafConnectorTest, TheResolutionPolicyChoosesTheFamiliesAndTheirOrder) {
  const int v4 = listen(IdentityKind::caIssued);
  const int port = server.port(v4);
  // Stays 0 where IPv6 loopback or the name is missing, and the cases that need IPv6 are then
  // skipped rather than failed.
  int v6 = 0;
  if (hasIpv6Loopback() && localhostHasIpv6()) {
    RelayDouble::ListenerOptions options;
    options.family = 6;
    // Both listeners use the same port number, because the entry names one port for "localhost"
    // and the policy alone is to decide which family is reached.
    options.port = port;
    v6 = listen(IdentityKind::caIssued, options);
  }
  struct Case {
    int policy;
    int family;  // 0: no address at all
    bool needsIpv6;
  };
  // With 46 and 64 the first digit names the family expected to connect. Policy 46 does not need
  // IPv6, as its IPv4 address is reached first, and policy 0 leaves no address at all.
  const Case cases[] = {{4, AF_INET, false}, {6, AF_INET6, true}, {46, AF_INET, false}, {64, AF_INET6, true}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    if (c.needsIpv6 && v6 == 0) {
      continue;
    }
    logger.clear();
    TestOwner caseOwner;
    LeafConnector caseConnector(caseOwner, pool, this);
    caseConnector.setTimeScale(0.001);
    LeafConnector::Settings_t settings = settingsFor({entry(port, false, false, "localhost")});
    settings.resolutionPolicy = c.policy;
    caseConnector.start(settings);
    if (c.family == 0) {
      EXPECT_TRUE(logger.waitFor(ILogger::warning,
                                 "cannot find a suitable address for 'localhost' for ip resolution policy 0, pausing for",
                                 std::chrono::milliseconds(10000)));
      // "connecting" is reported before the name is resolved, so it appears for each attempt even
      // though no address was found.
      EXPECT_TRUE(caseOwner.waitFor("connecting", 2));
      EXPECT_EQ(caseOwner.count("connectedEvent"), 0u);
    } else {
      ASSERT_TRUE(caseOwner.waitFor("connectedEvent"));
      EXPECT_EQ(caseOwner.relayFamily, c.family);
      if (c.family == AF_INET6) {
        EXPECT_TRUE(logger.contains(ILogger::debug, "trying native np ipv6 connection to ::1." + std::to_string(port)));
      }
    }
    caseConnector.stop();
  }
}

// --- Frames ------------------------------------------------------------------------------------------

TEST_F(LeafConnectorTest, FramesArriveWholeHowEverTheRelayCutsItsRecords) {
  RelayDouble::ListenerOptions options;
  options.records = RelayDouble::Records::oneByteEach;
  const int perByte = listen(IdentityKind::caIssued, options);
  connector.start(settingsFor({entry(server.port(perByte), false)}));
  ASSERT_TRUE(owner.waitFor("connectedEvent"));
  const int connection = server.waitForConnection(1, 5000);

  // A frame with a JSON payload, one with no payload and one with three bytes, so that both the
  // empty payload and the step from one frame to the next are covered.
  std::vector<Bytes> sent = {RelayDouble::buildJsonFrame(11, 5, {{"clientTs", 1}, {"serverTs", 2}}),
                             RelayDouble::buildFrame(17, 0, {}), RelayDouble::buildFrame(9, 0, {0x00, 0x01, 0xFE})};
  Bytes together;
  for (const Bytes& frame : sent) {
    ASSERT_TRUE(server.inject(connection, frame));  // one byte per record
    together.insert(together.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(server.inject(connection, together));  // the same again, three frames in each record
  // Three frames sent singly and the same three sent together make six; i % 3 below maps each of
  // them back to the frame it came from.
  ASSERT_TRUE(owner.waitFor("frame", 6));
  const std::vector<Bytes> frames = owner.framesCopy();
  for (size_t i = 0; i < frames.size(); ++i) {
    Bytes expected = sent[i % 3];
    ProtocolUtils::swapHeaderByteOrder(expected.data());
    EXPECT_EQ(frames[i], expected) << "frame " << i;
  }
}

TEST_F(LeafConnectorTest, TheWriterGoesOutOnTheSameSessionAndARelayThatGoesAwayEndsItCleanly) {
  const int listener = listen(IdentityKind::caIssued);
  connector.start(settingsFor({entry(server.port(listener), false)}));
  ASSERT_TRUE(owner.waitFor("connectedEvent"));
  const int connection = server.waitForConnection(1, 5000);
  // 200 frames of 20010 bytes come to about 4 MB, so there is plenty left to send when the relay
  // closes after its first 20.
  const Bytes payload(20000, 0x33);
  for (uint32_t i = 1; i <= 200; ++i) {
    Bytes frame(10 + payload.size());
    const uint16_t version = 1, op = 9, length = static_cast<uint16_t>(payload.size());
    // The header is written in host order: version at offset 0, op at 2, transaction id at 4 and
    // payload length at 8. The relay reads the ids correctly, so the change to wire order happens
    // on the way out.
    memcpy(frame.data(), &version, 2);
    memcpy(frame.data() + 2, &op, 2);
    memcpy(frame.data() + 4, &i, 4);
    memcpy(frame.data() + 8, &length, 2);
    memcpy(frame.data() + 10, payload.data(), payload.size());
    ReferencedBuffer* buffer = pool.allocate(frame.data(), frame.size());
    connector.writer().enqueue(buffer);
    // Gives up the test's own reference straight after queueing. The frame may be written much
    // later, so the writer cannot depend on this one.
    buffer->__release_a_reference();
  }
  ASSERT_TRUE(server.waitForFrames(connection, 9, 20, 10000));
  server.closeConnection(connection);
  ASSERT_TRUE(owner.waitFor("disconnected"));
  ASSERT_TRUE(owner.waitFor("connectedEvent", 2)) << "the cycle goes on";
  const RelayDouble::ConnectionInfo info = server.connection(connection);
  // The number of frames is left open, as the connection ended part way. What did arrive must
  // carry the ids 1, 2, 3 and so on, so a gap, a repeat or a swap fails at once.
  for (size_t i = 0; i < info.frames.size(); ++i) {
    ASSERT_EQ(info.frames[i].transactionId, i + 1) << "in order, none twice";
  }
}

// Frames both ways at a thousand a second on one session: the reader thread,
// the writer and the relay's thread all touch the session at once (the
// ThreadSanitizer run of the suite watches this one most), and every frame
// must come out whole and in order.
TEST_F(LeafConnectorTest, AThousandFramesASecondEachWayArriveIntactAndInOrder) {
  const int listener = listen(IdentityKind::caIssued);
  connector.start(settingsFor({entry(server.port(listener), false)}));
  ASSERT_TRUE(owner.waitFor("connectedEvent"));
  const int connection = server.waitForConnection(1, 5000);
  ASSERT_TRUE(server.waitForHandshake(connection, 5000));

  constexpr uint32_t kFrames = 3000;  // three seconds at the pace below
  constexpr uint16_t kOp = 9;
  // Both length and contents follow from the index, so the receiving side can rebuild what it
  // should have got. Index 1 gives 41 bytes starting with 31; lengths run from 40 to 239.
  auto payloadFor = [](uint32_t index) {
    Bytes payload(40 + index % 200);
    for (size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<uint8_t>(index * 31 + i);
    }
    return payload;
  };
  // Sleeps until a fixed point counted from the start, not for a fixed time, so a late frame does
  // not push back those after it: frame 3000 is due three seconds in.
  auto paced = [](uint32_t index, const Clock::time_point& began) {
    std::this_thread::sleep_until(began + std::chrono::microseconds(1000) * index);
  };

  std::thread relaySide([&] {
    const auto began = Clock::now();
    for (uint32_t i = 1; i <= kFrames; ++i) {
      paced(i, began);
      // If the session is lost the thread just ends, and the wait for all frames at the owner
      // below then reports the failure.
      if (!server.inject(connection, RelayDouble::buildFrame(kOp, i, payloadFor(i)))) {
        return;
      }
    }
  });
  const auto began = Clock::now();
  for (uint32_t i = 1; i <= kFrames; ++i) {
    paced(i, began);
    const Bytes payload = payloadFor(i);
    Bytes frame(10 + payload.size());
    const uint16_t version = 1, length = static_cast<uint16_t>(payload.size());
    memcpy(frame.data(), &version, 2);
    memcpy(frame.data() + 2, &kOp, 2);
    memcpy(frame.data() + 4, &i, 4);
    memcpy(frame.data() + 8, &length, 2);
    memcpy(frame.data() + 10, payload.data(), payload.size());
    ReferencedBuffer* buffer = pool.allocate(frame.data(), frame.size());
    ASSERT_NE(buffer, nullptr);
    connector.writer().enqueue(buffer);
    buffer->__release_a_reference();
  }
  // The thread uses this function's locals by reference, so it has to end before they do.
  relaySide.join();

  ASSERT_TRUE(server.waitForFrames(connection, kOp, kFrames, 20000));
  ASSERT_TRUE(owner.waitFor("frame", kFrames, 20000));
  const RelayDouble::ConnectionInfo info = server.connection(connection);
  uint32_t expectedId = 1;
  for (const RelayDouble::FrameRecord& record : info.frames) {
    if (record.op != kOp) {
      continue;
    }
    ASSERT_EQ(record.transactionId, expectedId);
    ASSERT_EQ(record.payload, payloadFor(expectedId)) << "frame " << expectedId << " reached the relay changed";
    ++expectedId;
  }
  // The id is raised after each match, so 3001 means that all 3000 frames were seen; a stream that
  // merely stopped early would leave it lower.
  EXPECT_EQ(expectedId, kFrames + 1);
  const std::vector<Bytes> frames = owner.framesCopy();
  ASSERT_EQ(frames.size(), kFrames);
  for (uint32_t i = 1; i <= kFrames; ++i) {
    Bytes expected = RelayDouble::buildFrame(kOp, i, payloadFor(i));
    ProtocolUtils::swapHeaderByteOrder(expected.data());
    ASSERT_EQ(frames[i - 1], expected) << "frame " << i << " reached the leaf changed";
  }
  EXPECT_EQ(owner.count("disconnected"), 0u);
}

TEST_F(LeafConnectorTest, ARelayKilledInTheMiddleOfAWriteLeavesTheProcessAliveAndTheCycleGoingOn) {
  RelayDoubleProgram program;
  // The relay runs as a program of its own here, so that it can be killed without ending the test.
  // It must have reported "ready" before it is sent a command, and its "ok" carries the port to
  // connect to.
  ASSERT_TRUE(program.waitFor("ready").is_object());
  program.send({{"cmd", "listen"}, {"identity", "caIssued"}});
  const nlohmann::json listening = program.waitFor("ok");
  ASSERT_TRUE(listening.is_object());
  connector.start(settingsFor({entry(listening.value("port", 0), false)}));
  ASSERT_TRUE(owner.waitFor("connectedEvent"));

  // More than the socket buffers hold, so the writer is inside a write when
  // the relay dies.
  const Bytes payload(30000, 0x5A);
  for (uint32_t i = 1; i <= 100; ++i) {
    Bytes frame(10 + payload.size());
    const uint16_t version = 1, op = 9, length = static_cast<uint16_t>(payload.size());
    memcpy(frame.data(), &version, 2);
    memcpy(frame.data() + 2, &op, 2);
    memcpy(frame.data() + 4, &i, 4);
    memcpy(frame.data() + 8, &length, 2);
    memcpy(frame.data() + 10, payload.data(), payload.size());
    ReferencedBuffer* buffer = pool.allocate(frame.data(), frame.size());
    connector.writer().enqueue(buffer);
    buffer->__release_a_reference();
  }
  // The relay's report of a first frame shows that the writer is at work with most of the 3 MB
  // still to go. Writing to a connection whose other end is gone raises SIGPIPE, which by default
  // would end this process.
  ASSERT_TRUE(program.waitFor("frame").is_object());
  program.kill();

  ASSERT_TRUE(owner.waitFor("disconnected"));
  EXPECT_TRUE(owner.waitFor("connecting", 2)) << "the cycle goes on after the relay died";
}

TEST_F(LeafConnectorTest, AHandshakeThatNeverComesFailsTheAddressAfterTheTimeout) {
  RelayDouble::ListenerOptions options;
  // The relay takes the TCP connection but does not answer the TLS handshake, so connecting
  // succeeds and the limit of one second has to end the wait.
  options.neverHandshake = true;
  const int listener = listen(IdentityKind::caIssued, options);
  ConfigurationObjects::Nexpost nexpost = entry(server.port(listener), false);
  nexpost.connectionTimeoutSecs = 1;
  connector.setTimeScale(0.001);
  connector.start(settingsFor({nexpost}));
  ASSERT_TRUE(logger.waitFor(ILogger::error, "SSL_connect() timed out for 127.0.0.1:", std::chrono::milliseconds(5000)));
  EXPECT_TRUE(owner.waitFor("setupFailed"));
  EXPECT_TRUE(owner.waitFor("connecting", 2));
}

// --- Stop -----------------------------------------------------------------------------------------------

bool neverAnswers(const char*, std::vector<sockaddr_storage>&) {
  // Longer than the 1500 ms that stop() is allowed, so a stop that waited for the lookup would
  // fail the test, yet short enough to end within the 5000 ms that TearDown() grants.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  return false;
}

TEST_F(LeafConnectorTest, StopReturnsPromptlyFromEveryState) {
  const int reading = listen(IdentityKind::caIssued);
  RelayDouble::ListenerOptions silent;
  silent.neverHandshake = true;
  const int handshaking = listen(IdentityKind::caIssued, silent);

  // A listener whose backlog is full: a further connect stays pending.
  const int backlog = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(backlog, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(backlog, 0), 0);
  ::getsockname(backlog, reinterpret_cast<sockaddr*>(&address), &length);
  // Non-blocking sockets let each connect return at once, whether it was taken into the queue or
  // is still pending. They stay open until the cases are done, because closing them would free
  // places in the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    fillers.push_back(filler);
  }

  // Each row sets either waitForEvent or waitForLog, whichever shows that the connector has
  // reached the state to be stopped in.
  struct Case {
    const char* name;
    int port;
    const char* waitForEvent;
    const char* waitForLog;
    bool badKey;
    bool stubResolver;
  };
  const Case cases[] = {
      {"pausing", server.port(reading), "pausing", nullptr, true, false},
      {"resolving", server.port(reading), "connecting", nullptr, false, true},
      {"connecting", ntohs(address.sin_port), nullptr, "trying native np ipv4 connection", false, false},
      {"handshaking", server.port(handshaking), nullptr, "connected native np ipv4 connection", false, false},
      {"reading", server.port(reading), "connectedEvent", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger.clear();
    TestOwner caseOwner;
    LeafConnector caseConnector(caseOwner, pool, this);
    ConfigurationObjects::Nexpost nexpost = entry(c.port, false);
    // Far above the 1500 ms limit, so the connect or handshake timing out by itself cannot pass
    // for a prompt stop. No time scale is set either, so the pause of the first case really lasts
    // 15 seconds or more.
    nexpost.connectionTimeoutSecs = 30;
    if (c.badKey) {
      nexpost.certificateKey = identities().otherKeyPem();  // a long security pause
    }
    AsyncAddressResolver::LookupFunction previous = nullptr;
    if (c.stubResolver) {
      // The lookup function is shared by all connectors, so it is replaced before start() and the
      // previous one is put back after the case; otherwise the later cases would resolve through
      // the stub.
      previous = AsyncAddressResolver::setLookupFunction(&neverAnswers);
    }
    caseConnector.start(settingsFor({nexpost}));
    if (c.waitForEvent != nullptr) {
      ASSERT_TRUE(caseOwner.waitFor(c.waitForEvent));
    } else {
      ASSERT_TRUE(logger.waitFor(ILogger::debug, c.waitForLog, std::chrono::milliseconds(5000)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait itself
    const auto began = Clock::now();
    caseConnector.stop();
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1500));
    if (c.stubResolver) {
      AsyncAddressResolver::setLookupFunction(previous);
    }
  }
  for (int filler : fillers) {
    ::close(filler);
  }
  ::close(backlog);
}

}  // namespace
