// The relay link's side of the shared-key UDP stream: the relay's offer over
// TLS, op 17 and op 18 both ways, the choice of path for stream frames, and
// the checks on frames that arrive by UDP. The test plays the relay's UDP end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "npleaf/Leaf.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/utils/AddressResolver.h"
#include "support/CapturingLogger.h"
#include "support/relay/RelayDouble.h"
#include "support/relay/RelayIdentities.h"
#include "support/relay/UdpRelayPeer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;
// The session id used in the offers and in the datagram headers the tests build. Both have to
// agree, because the link sees them as belonging to one session.
constexpr uint64_t kSession = 77;

// Sits in this file's unnamed namespace, so it is a set of its own, built on first use and shared
// by the fixtures below.
RelayDouble::RelayIdentities& identities() {
  static RelayDouble::RelayIdentities shared;
  return shared;
}

// Counts and keeps what a stream receives. The connected flag is not set back when the stream
// disconnects, so it tells that the stream was accepted once, not that it is connected now.
class BlobCounter : public IStreamNotifications {
 public:
  void onStreamConnected(Leaf*, uint16_t) override { connected.store(true); }
  void onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) override {}
  // Copies the bytes under the lock. Tests read blobs directly, but only after count() has shown
  // the expected number and before they cause another frame.
  void onStreamBlobReceived(Leaf*, uint16_t, const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(m_lock);
    blobs.emplace_back(data, data + length);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return blobs.size();
  }
  std::atomic<bool> connected{false};
  std::vector<Bytes> blobs;

 private:
  std::mutex m_lock;
};

// Polls every 5 ms until the predicate holds. The predicate is tested before the deadline, so a
// condition that is already true returns at once, and one that comes true during the last sleep
// still counts.
template <typename Predicate>
bool eventually(Predicate predicate, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One link, one relay and one UDP end played by the test. The link is declared after the logger,
// server, pool and stream, so it is destroyed before them.
class LeafUdpTest : public ::testing::Test {
 protected:
  // connect() returns a number and so can only record failures without stopping. The final
  // assertion turns such a failure into a fatal one, and the test body does not run on a half-made
  // connection.
  void SetUp() override {
    RelayDouble::ListenerOptions options;
    const RelayDouble::ServerIdentity& identity = identities().server(RelayDouble::IdentityKind::caIssued);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    listener = server.listen(options);
    connection = connect(leaf, stream, token, 1);
    ASSERT_FALSE(HasFailure());
  }

  // Configures, registers and starts a link; the relay's number for its connection.
  int connect(Leaf& link, BlobCounter& receiver, uint16_t& streamToken, size_t connections) {
    // The UDP settings are given before configure and start, so they are in force when the relay's
    // first offer can arrive. The argument connections is the running total on this server, which
    // is how a second link is told from the first.
    ConfigurationObjects::NexpostCluster cluster;
    cluster.nexposts.resize(1);
    ConfigurationObjects::Nexpost& entry = cluster.nexposts[0];
    entry.host.address = "127.0.0.1";
    entry.host.port = server.port(listener);
    entry.certificate = identities().clientCertificatePem();
    entry.certificateKey = identities().clientKeyPem();
    entry.verifyPeer = false;
    ConfigurationObjects::EngineNetworkingNpUdpStreaming settings;
    settings.enabled = true;
    link.setUdpStreamingSettings(settings);
    EXPECT_TRUE(link.configure(&cluster));
    streamToken = link.registerStream(&receiver, "m", "s");
    link.start();
    const int number = server.waitForConnection(connections, 10000);
    // Returns only after the relay has accepted the stream. From then on serverTokens.at("m/s")
    // exists and frames can be sent.
    EXPECT_TRUE(eventually([&] { return receiver.connected.load(); }, 10000));
    return number;
  }
  // Stops the link before the log is read, so that what it logs while stopping is in the dump of a
  // failed test.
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

  // The defaults, cryptoType 1 and no bytes in the IV field, match the fixture's sealing object. A
  // test that offers other values has to replace that object too, or it cannot open the link's
  // datagrams.
  json offer(int cryptoType = 1, int bytesInIvField = 0) const {
    // No address: the relay's own host.
    return {{"address", ""},      {"bytesInIvField", bytesInIvField}, {"cryptoType", cryptoType},
            {"keepaliveIntervalSecs", 15}, {"lastCtr", 0},        {"port", udp.port},
            {"sessionId", kSession},       {"streamingPwd", RelayDouble::kTestStreamingPassword}};
  }

  // Drains the queue before returning, so the link has already chosen between UDP and TLS. Without
  // that, a change of path right after the call could still affect this frame.
  void send(bool allowUdp, const Bytes& media = {0x80, 0x60, 0x00, 0x01}) {
    ReferencedBuffer* buffer = pool.allocate(media.data(), media.size());
    leaf.sendStreamBlob(token, buffer, allowUdp);
    buffer->__release_a_reference();
    leaf.queue().submitAndWait("drain", [] {});
  }

  // The next op-0 datagram's clear text, past keep-alives.
  bool nextFrameDatagram(Bytes& clear) {
    // Looks at up to 20 datagrams, because keep-alives come in between. The clear text starts with
    // a 15-byte header whose byte 2 is the datagram's op, and 0 marks a stream frame. A datagram
    // too short once opened is passed over.
    for (int i = 0; i < 20; ++i) {
      Bytes datagram;
      if (!udp.receive(datagram, 2000)) {
        return false;
      }
      clear = sealing.open(datagram);
      if (clear.size() > 15 && clear[2] == 0) {
        return true;
      }
    }
    return false;
  }

  CapturingLogger logger;
  ScopedLogger scoped{&logger};
  RelayDouble::Server server;
  RelayDouble::RelayPeer udp;
  // The test's half of the shared-key cipher. It has to use the same cipher type and IV form as
  // the offer last sent.
  RelayDouble::RelaySealing sealing{1, 0};
  BufferPool pool;
  BlobCounter stream;
  Leaf leaf{nullptr, nullptr, "d", "n"};
  uint16_t token = 0;
  int listener = 0;
  int connection = 0;
};

TEST_F(LeafUdpTest, TheOfferOpensAPathThatCarriesFramesOnlyWhileTheRelaySaysSo) {
  ASSERT_TRUE(server.injectJson(connection, 16, 0, offer()));
  Bytes datagram;
  ASSERT_TRUE(udp.receive(datagram)) << "the streamer's keep-alives";
  // A datagram with op 2, number 1 and eight zero bytes behind the header serves as the relay's
  // reply to the keep-alives. It shows the link that the path works in both directions.
  Bytes answer = RelayDouble::datagramHeader(2, kSession, 1, true);
  answer.insert(answer.end(), 8, 0);
  udp.send(sealing.seal(answer));
  ASSERT_TRUE(server.waitForFrames(connection, 17, 1, 5000)) << "op 17 once the streamer heard the relay";
  EXPECT_EQ(server.connection(connection).frames.back().length, 0);

  send(true);
  // The link has announced itself with op 17, but the relay has not, so a frame that may use UDP
  // still takes TLS. UDP needs the word of both sides.
  ASSERT_TRUE(server.waitForFrames(connection, 9, 1, 5000)) << "TLS until the relay's op 17";

  ASSERT_TRUE(server.inject(connection, RelayDouble::buildFrame(17, 0, {})));
  ASSERT_TRUE(eventually([&] { return leaf.isUdpActive(); }));
  send(true);
  Bytes clear;
  ASSERT_TRUE(nextFrameDatagram(clear));
  // Takes off the 15 bytes of datagram header. What is left is the link's own frame, the same form
  // it would have on TLS.
  const Bytes frame(clear.begin() + 15, clear.end());
  ASSERT_EQ(frame.size(), 16u);
  // Low byte first, the ten header bytes read version 1, op 9, transaction id 0 and payload length
  // 6. The payload is the two-byte stream token and four bytes of media, which makes 16 bytes in
  // all.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 10), (Bytes{0x01, 0x00, 0x09, 0x00, 0, 0, 0, 0, 0x06, 0x00}))
      << "carried as built: little-endian header";
  send(false);
  ASSERT_TRUE(server.waitForFrames(connection, 9, 2, 5000)) << "a group that allows no UDP stays on TLS";
  EXPECT_EQ(server.framesOf(connection, 9), 2u);

  // A stream frame from the relay by UDP, header big-endian.
  const uint16_t serverToken = server.connection(connection).serverTokens.at("m/s");
  // Number 2 follows the 1 used for the reply above. Numbers have to rise within a session, since
  // a repeated one is dropped.
  Bytes inbound = RelayDouble::datagramHeader(0, kSession, 2, true);
  const Bytes relayFrame = RelayDouble::buildFrame(9, 0, {static_cast<uint8_t>(serverToken >> 8),
                                                          static_cast<uint8_t>(serverToken), 0xEE, 0xFF});
  inbound.insert(inbound.end(), relayFrame.begin(), relayFrame.end());
  udp.send(sealing.seal(inbound));
  ASSERT_TRUE(eventually([&] { return stream.count() == 1; }));
  // The two token bytes at the front of the payload are used to find the stream and are not handed
  // on, so the listener gets the two media bytes.
  EXPECT_EQ(stream.blobs.at(0), (Bytes{0xEE, 0xFF}));

  // Op 18 from the relay takes back its op 17. The offer and the session are not touched, but
  // frames that may use UDP go by TLS again.
  ASSERT_TRUE(server.inject(connection, RelayDouble::buildFrame(18, 0, {})));
  ASSERT_TRUE(eventually([&] { return !leaf.isUdpActive(); }));
  send(true);
  ASSERT_TRUE(server.waitForFrames(connection, 9, 3, 5000)) << "op 18 moves frames back to TLS";
}

// A plain search for a run of bytes. It is false when the haystack is empty, so a datagram that
// could not be opened does not pass for one that holds the media.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Each offer replaces the streamer: the same link walks through every cipher
// and both IV forms, and the frame's bytes never cross in the clear.
TEST_F(LeafUdpTest, EveryCipherAndIvFormCarriesFramesBothWaysOnlySealed) {
  struct Case {
    int cryptoType;
    int bytesInIvField;
  };
  // Four cipher types, each with 0 and with 64 in the IV field, so eight offers go over the one
  // connection.
  const Case cases[] = {{1, 0}, {1, 64}, {2, 0}, {2, 64}, {3, 0}, {3, 64}, {4, 0}, {4, 64}};
  const uint16_t serverToken = server.connection(connection).serverTokens.at("m/s");
  // Both counters run through all cases, because the server keeps counting on the same connection.
  // Each case adds one op 17 and, at its end, one stream frame by TLS.
  size_t op17Frames = 0;
  size_t tlsFrames = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("crypto type " + std::to_string(c.cryptoType) + ", IV field " + std::to_string(c.bytesInIvField));
    // Replaced together with the offer below, so the test seals and opens with the cipher the link
    // is about to use.
    sealing = RelayDouble::RelaySealing(c.cryptoType, static_cast<uint16_t>(c.bytesInIvField));
    ASSERT_TRUE(server.injectJson(connection, 16, 0, offer(c.cryptoType, c.bytesInIvField)));

    // The new streamer's keep-alives open with this key (a late one of the
    // streamer it replaced does not).
    uint32_t keepAlives = 0;
    // Reads at most 20 datagrams to find five keep-alives, which leaves room for late ones from
    // the streamer before. Those do not open with the new cipher and are not counted.
    for (int i = 0; i < 20 && keepAlives < 5; ++i) {
      Bytes datagram;
      ASSERT_TRUE(udp.receive(datagram));
      const Bytes clear = sealing.open(datagram);
      // A keep-alive has op 1 in byte 2. Only the first 11 of the 15 header bytes are compared
      // with a header built for this session, so the check does not depend on the last four.
      if (clear.size() >= 15 && clear[0] == 1 && clear[2] == 1 &&
          Bytes(clear.begin(), clear.begin() + 11) == Bytes(RelayDouble::datagramHeader(1, kSession, 0, false))) {
        ++keepAlives;
      }
    }
    EXPECT_EQ(keepAlives, 5u) << "five keep-alives open the connection";
    Bytes answer = RelayDouble::datagramHeader(2, kSession, 1, true);
    answer.insert(answer.end(), 8, 0);
    udp.send(sealing.seal(answer, 9));
    // The count is raised before it is compared: the first case waits for one op 17, the eighth
    // for eight. A streamer that was replaced without a new op 17 would be noticed here.
    ASSERT_TRUE(server.waitForFrames(connection, 17, ++op17Frames, 5000)) << "op 17 for each new streamer";

    ASSERT_TRUE(server.inject(connection, RelayDouble::buildFrame(17, 0, {})));
    ASSERT_TRUE(eventually([&] { return leaf.isUdpActive(); }));
    // Sixteen mostly different bytes, long enough that finding them in a sealed datagram by chance
    // is practically ruled out.
    const Bytes media = {0x80, 0x60, 0x12, 0x34, 0xC0, 0xFF, 0xEE, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    send(true, media);
    Bytes datagram, clear;
    // Does the work of nextFrameDatagram by hand, because the sealed datagram is needed next to
    // its clear text. The checks below look for the media in both forms of the same datagram.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(udp.receive(datagram));
      clear = sealing.open(datagram);
      if (clear.size() > 15 && clear[2] == 0) {
        break;
      }
    }
    ASSERT_TRUE(contains(clear, media)) << "the frame went by UDP";
    EXPECT_FALSE(contains(datagram, media)) << "no frame bytes in the clear";
    // tlsFrames still has its value from the end of the case before, 0 in the first one. A frame
    // sent by both paths would raise the server's count above it.
    EXPECT_EQ(server.framesOf(connection, 9), tlsFrames) << "nothing by TLS while UDP is active";

    // The numbers 1001, 1002 and so on lie above the 1 used in the reply, so the frame is not
    // taken for an old one.
    Bytes inbound = RelayDouble::datagramHeader(0, kSession, 1000 + static_cast<uint32_t>(op17Frames), true);
    // The last payload byte is the number of the case, so the check below sees that the newest
    // frame arrived and not one from an earlier cipher.
    const Bytes relayFrame = RelayDouble::buildFrame(9, 0, {static_cast<uint8_t>(serverToken >> 8),
                                                            static_cast<uint8_t>(serverToken), 0xAB,
                                                            static_cast<uint8_t>(op17Frames)});
    inbound.insert(inbound.end(), relayFrame.begin(), relayFrame.end());
    udp.send(sealing.seal(inbound, 11));
    ASSERT_TRUE(eventually([&] { return stream.count() == op17Frames; })) << "the relay's frame by UDP arrives";
    EXPECT_EQ(stream.blobs.back(), (Bytes{0xAB, static_cast<uint8_t>(op17Frames)}));

    ASSERT_TRUE(server.inject(connection, RelayDouble::buildFrame(18, 0, {})));
    ASSERT_TRUE(eventually([&] { return !leaf.isUdpActive(); }));
    send(true);
    // Leaves the link on TLS, and this frame is the one the next case expects in its count.
    ASSERT_TRUE(server.waitForFrames(connection, 9, ++tlsFrames, 5000)) << "back on TLS after op 18";
  }
}

TEST_F(LeafUdpTest, OffersThatCannotBeUsedChangeNothing) {
  struct Case {
    const char* name;
    const char* member;
    json value;
    const char* error;
  };
  // Each row spoils one member of an otherwise usable offer, so the error can only come from that
  // member. "::1" is a valid address, but the link reached the relay by IPv4.
  const Case cases[] = {
      {"no session id", "sessionId", 0, "invalid parameters received from far-end"},
      {"no port", "port", 0, "invalid parameters received from far-end"},
      {"no password", "streamingPwd", "", "invalid parameters received from far-end"},
      {"an address of the other family", "address", "::1", "handleIncoming_serverMediaStreamingInfo - resolve '::1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = offer();
    body[c.member] = c.value;
    ASSERT_TRUE(server.injectJson(connection, 16, 0, body));
    EXPECT_TRUE(logger.waitFor(ILogger::error, c.error, std::chrono::milliseconds(5000)));
  }
  Bytes datagram;
  // A streamer would send keep-alives without being asked, so 200 ms of silence shows that none of
  // the offers started one.
  EXPECT_FALSE(udp.receive(datagram, 200)) << "no streamer was made";
}

// Stands in for the system's resolver, so no name an offer carries can reach
// a DNS server: numeric text is itself (the link's own connection resolves
// the relay's), "localhost" has both loopback addresses, "ip6-localhost" only
// the IPv6 one, "held.invalid" answers 127.0.0.1 once the test lets it go,
// and every other name fails.
struct ScriptedLookup {
  static bool lookup(const char* host, std::vector<sockaddr_storage>& out) {
    const std::string name(host);
    for (const int family : {AF_INET, AF_INET6}) {
      unsigned char scratch[sizeof(in6_addr)];
      if (inet_pton(family, host, scratch) == 1) {
        out = {address(family, host)};
        return true;
      }
    }
    if (name == "held.invalid") {
      std::unique_lock<std::mutex> guard(mutex);
      // The count is raised and announced before the thread blocks, so waitForHeldLookups can tell
      // that a lookup is really under way. Waiting gives up the mutex, and several held lookups
      // can wait here together until release().
      ++heldLookups;
      changed.notify_all();
      changed.wait(guard, [] { return letGo; });
      out = {address(AF_INET, "127.0.0.1")};
      return true;
    }
    if (name == "localhost") {
      // The IPv6 address comes first on purpose. Code that took the first answer without looking
      // at the family would fail the "localhost" case.
      out = {address(AF_INET6, "::1"), address(AF_INET, "127.0.0.1")};
      return true;
    }
    if (name == "ip6-localhost") {
      out = {address(AF_INET6, "::1")};
      return true;
    }
    return false;
  }
  // The storage starts zeroed, so the port is 0; the caller gets only the family and the address.
  // The target pointer depends on the family because the two structures keep the address in
  // different places.
  static sockaddr_storage address(int family, const char* text) {
    sockaddr_storage storage{};
    storage.ss_family = static_cast<sa_family_t>(family);
    inet_pton(family, text,
              family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
                                : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr));
    return storage;
  }
  // The count does not go down when a lookup ends, so the argument is the total since SetUp: the
  // second held name in a test waits for 2.
  static bool waitForHeldLookups(int count) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(10), [count] { return heldLookups >= count; });
  }
  // letGo stays true afterwards, and later lookups of the held name pass straight through. A test
  // that wants to hold another one has to set it back to false first.
  static void release() {
    std::lock_guard<std::mutex> guard(mutex);
    letGo = true;
    changed.notify_all();
  }

  // The resolver takes a plain function without an object, so the state shared between lookup
  // threads and test has to be static. The mutex guards both the counter and the flag.
  static std::mutex mutex;
  static std::condition_variable changed;
  static int heldLookups;
  static bool letGo;
};
std::mutex ScriptedLookup::mutex;
std::condition_variable ScriptedLookup::changed;
int ScriptedLookup::heldLookups = 0;
bool ScriptedLookup::letGo = false;

class LeafUdpHostNameTest : public LeafUdpTest {
 protected:
  // The state is reset and the function installed before the base SetUp, because that already
  // connects the link and resolves the relay's address through the resolver.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(ScriptedLookup::mutex);
      ScriptedLookup::heldLookups = 0;
      ScriptedLookup::letGo = false;
    }
    previousLookup = AsyncAddressResolver::setLookupFunction(&ScriptedLookup::lookup);
    LeafUdpTest::SetUp();
  }
  // The order matters. The link stops first, then held lookups are let go so that their threads
  // can end, and only when they have ended is the former function put back. Without release() the
  // wait would run into its limit after a test that failed early.
  void TearDown() override {
    LeafUdpTest::TearDown();
    ScriptedLookup::release();
    EXPECT_TRUE(AsyncAddressResolver::waitForAllReleased(10000)) << "every resolution thread ended";
    AsyncAddressResolver::setLookupFunction(previousLookup);
  }

  json offerTo(const char* address) const {
    json body = offer();
    body["address"] = address;
    return body;
  }
  // Counts the set-up lines logged so far. It starts from zero again only when a test clears the
  // log.
  size_t setUps() { return logger.count(ILogger::debug, "Leaf", "UDP streaming setup to"); }

  AsyncAddressResolver::LookupFunction previousLookup = nullptr;
};

TEST_F(LeafUdpHostNameTest, ANameIsResolvedForTheFamilyOfTheConnection) {
  struct Case {
    const char* address;
    bool streams;
  };
  const Case cases[] = {
      {"localhost", true},       // both families: the connection's IPv4 one
      {"ip6-localhost", false},  // only the other family
      {"nowhere.invalid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Cleared for each case, so the zero set-ups expected for the later names are not spoiled by
    // the line "localhost" left behind.
    logger.clear();
    ASSERT_TRUE(server.injectJson(connection, 16, 0, offerTo(c.address)));
    if (c.streams) {
      ASSERT_TRUE(logger.waitFor(ILogger::debug, "UDP streaming setup to 127.0.0.1:" + std::to_string(udp.port),
                                 std::chrono::milliseconds(5000)));
      Bytes datagram;
      // The log line alone shows only the chosen address. A datagram at the test's UDP end shows
      // that the streamer really sends there.
      EXPECT_TRUE(udp.receive(datagram)) << "keep-alives reach the resolved address";
    } else {
      EXPECT_TRUE(logger.waitFor(ILogger::error,
                                 std::string("handleIncoming_serverMediaStreamingInfo - resolve '") + c.address + "'",
                                 std::chrono::milliseconds(5000)));
      EXPECT_EQ(setUps(), 0u);
    }
  }
}

// The lookup is held until the test lets it go: meanwhile "leafQ" goes on,
// and the answer is taken only while the offer is still the current one.
TEST_F(LeafUdpHostNameTest, TheQueueGoesOnWhileANameResolvesAndALaterOfferWins) {
  ASSERT_TRUE(server.injectJson(connection, 16, 0, offerTo("held.invalid")));
  // From here the lookup is known to be blocked, so the frame sent next proves that it does not
  // block the link's queue. No streamer exists yet, and the frame goes by TLS.
  ASSERT_TRUE(ScriptedLookup::waitForHeldLookups(1));
  send(true);
  ASSERT_TRUE(server.waitForFrames(connection, 9, 1, 5000)) << "frames still go while the name resolves";
  EXPECT_FALSE(logger.contains(ILogger::error, "resolve 'held.invalid'"));
  EXPECT_EQ(setUps(), 0u);

  ScriptedLookup::release();
  ASSERT_TRUE(logger.waitFor(ILogger::debug, "UDP streaming setup to 127.0.0.1:", std::chrono::milliseconds(5000)))
      << "the answer, posted back, starts the stream";
  Bytes datagram;
  ASSERT_TRUE(udp.receive(datagram));

  // A name still resolving when a numeric offer comes is dropped for good.
  {
    std::lock_guard<std::mutex> guard(ScriptedLookup::mutex);
    // The first release left the flag true, and the next lookup would otherwise finish before the
    // second offer could overtake it.
    ScriptedLookup::letGo = false;
  }
  ASSERT_TRUE(server.injectJson(connection, 16, 0, offerTo("held.invalid")));
  ASSERT_TRUE(ScriptedLookup::waitForHeldLookups(2));
  ASSERT_TRUE(server.injectJson(connection, 16, 0, offer()));
  // One set-up came from the first name and one from the offer without a name. The second held
  // name has not been answered yet.
  ASSERT_TRUE(logger.waitForCount(ILogger::debug, "Leaf", "UDP streaming setup to", 2, std::chrono::milliseconds(5000)));
  ScriptedLookup::release();
  // First the lookup threads end, then the queue is drained, so an answer they posted would have
  // been handled by now. A third set-up would mean that the late answer had replaced the current
  // stream.
  ASSERT_TRUE(AsyncAddressResolver::waitForAllReleased(10000));
  leaf.queue().submitAndWait("drain", [] {});
  EXPECT_EQ(setUps(), 2u) << "the late answer replaced nothing";
}

TEST_F(LeafUdpHostNameTest, ALinkThatStopsOrGoesWhileANameResolvesLeavesNothingBehind) {
  ASSERT_TRUE(server.injectJson(connection, 16, 0, offerTo("held.invalid")));
  ASSERT_TRUE(ScriptedLookup::waitForHeldLookups(1));
  // stop() has to return although the lookup is still held, and the link must be able to connect
  // again before the old answer comes.
  leaf.stop();
  leaf.start();
  const int again = server.waitForConnection(2, 10000);
  ASSERT_GT(again, 0);
  ScriptedLookup::release();
  ASSERT_TRUE(AsyncAddressResolver::waitForAllReleased(10000));
  leaf.queue().submitAndWait("drain", [] {});
  // The answer belonged to the first connection's offer. The new connection has had no offer, so
  // there must be no set-up at all.
  EXPECT_EQ(setUps(), 0u) << "an answer for the connection before is not used";

  // A link on its own clock: a name that takes too long is given up at the
  // limit, and a link deleted while its name resolves is not called back.
  {
    std::lock_guard<std::mutex> guard(ScriptedLookup::mutex);
    ScriptedLookup::letGo = false;
  }
  // The clock moves only when the test advances it, so the limit for a lookup is reached at a
  // chosen moment and without real waiting. It is declared before the link that refers to it and
  // so outlives it.
  ManualClock clock;
  BlobCounter otherStream;
  uint16_t otherToken = 0;
  // Held by a pointer so that the test can delete the link while a lookup is still running. It is
  // the third connection on this server, after the fixture's first one and its restart.
  auto other = std::make_unique<Leaf>(nullptr, nullptr, "d", "n", clock);
  const int otherConnection = connect(*other, otherStream, otherToken, 3);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(server.injectJson(otherConnection, 16, 0, offerTo("held.invalid")));
  ASSERT_TRUE(ScriptedLookup::waitForHeldLookups(2));
  // The offer has to be fully handled before the clock moves. At this point the lookup is pending
  // and no error may have been logged.
  other->queue().submitAndWait("drain", [] {});
  EXPECT_FALSE(logger.contains(ILogger::error, "resolve 'held.invalid'"));
  // The limit is reached by the clock alone: the lookup is still held when the error appears, so
  // the link gives up without an answer.
  clock.advanceMs(2500);
  EXPECT_TRUE(logger.waitFor(ILogger::error, "handleIncoming_serverMediaStreamingInfo - resolve 'held.invalid'",
                             std::chrono::milliseconds(5000)));

  ASSERT_TRUE(server.injectJson(otherConnection, 16, 0, offerTo("held.invalid")));
  // The count of 3 includes the lookup just given up, which is still blocked in its thread and
  // ends only with the release below.
  ASSERT_TRUE(ScriptedLookup::waitForHeldLookups(3));
  // The link is deleted first and the lookups are let go afterwards. Their answers then have no
  // link to go to, and the threads must still end.
  other.reset();
  ScriptedLookup::release();
  EXPECT_TRUE(AsyncAddressResolver::waitForAllReleased(10000));
  EXPECT_EQ(setUps(), 0u);
}

// Calls the receiver's two entry points directly, without a socket. The second one returns whether
// the frame was passed on to the queue, and for a malformed frame lastUdpError() tells why it was
// not.
TEST_F(LeafUdpTest, FramesFromUdpAreCheckedBeforeTheyAreRead) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool posted;
    const char* fault;
  };
  // A frame header has 10 bytes, so 9 are too few and a bare header with length 0 is complete.
  // Another row claims 40 bytes of payload where 2 follow. A null fault means that the error text
  // is not checked.
  const Case cases[] = {
      {"9 bytes", Bytes(9, 1), false, nullptr},
      {"a bare header", RelayDouble::buildFrame(19, 0, {}), true, nullptr},
      {"version 2", RelayDouble::buildFrame(19, 0, {}, 2), false, "invalid protocol version"},
      {"a length past the datagram", RelayDouble::buildFrame(19, 0, {1, 2}, 1, 40), false, "invalid payload size"},
      {"length 31745", RelayDouble::buildFrame(19, 0, {}, 1, 31745), false, "invalid payload size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is allocated by the link and handed back to it, as a receiver would do. The test
    // releases no reference itself.
    ReferencedBuffer* datagram = leaf.onPacketReceiverAllocateReferencedBuffer(0, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(leaf.onPacketReceived(0, datagram), c.posted);
    if (c.fault != nullptr) {
      EXPECT_EQ(leaf.lastUdpError(), c.fault);
    }
  }
  EXPECT_TRUE(logger.contains(ILogger::error, "invalid packet size 9 received via UDP - discarding"));
  // The accepted hello is handled on the queue and not in the call, so its log line can be
  // expected only after the drain.
  leaf.queue().submitAndWait("drain", [] {});
  EXPECT_TRUE(logger.contains(ILogger::debug, "handleIncoming_hello"));
}

}  // namespace

namespace {

// Two links on one relay, the relay's UDP end being the double's own: frames
// travel link to link by whichever path each side has, and a UDP path that
// falls silent gives way to TLS.
class LeafUdpThroughTheDoubleTest : public ::testing::Test {
 protected:
  // The stream is declared before the leaf, so it is still there while the leaf is destroyed. The
  // clock is passed by reference and has to outlive the link.
  struct Link {
    explicit Link(const IClock& clock) : leaf(nullptr, nullptr, "d", "n", clock) {}
    BlobCounter stream;
    Leaf leaf;
    uint16_t token = 0;
    int connection = 0;
  };

  void SetUp() override {
    RelayDouble::ListenerOptions options;
    const RelayDouble::ServerIdentity& identity = identities().server(RelayDouble::IdentityKind::caIssued);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    const int listener = server.listen(options);
    ConfigurationObjects::NexpostCluster cluster;
    cluster.nexposts.resize(1);
    ConfigurationObjects::Nexpost& entry = cluster.nexposts[0];
    entry.host.address = "127.0.0.1";
    entry.host.port = server.port(listener);
    entry.certificate = identities().clientCertificatePem();
    entry.certificateKey = identities().clientKeyPem();
    entry.verifyPeer = false;
    ConfigurationObjects::EngineNetworkingNpUdpStreaming udp;
    udp.enabled = true;
    size_t count = 0;
    // The links are started one after the other. Waiting for connection 1 before the second link
    // starts makes it certain which number belongs to a and which to b.
    for (Link* link : {&a, &b}) {
      link->leaf.setUdpStreamingSettings(udp);
      ASSERT_TRUE(link->leaf.configure(&cluster));
      // Both links register the same stream of the same group, so the relay passes what one sends
      // on to the other.
      link->token = link->leaf.registerStream(&link->stream, "m", "s");
      link->leaf.start();
      link->connection = server.waitForConnection(++count, 10000);
      ASSERT_TRUE(eventually([&] { return link->stream.connected.load(); }, 10000));
    }
    ASSERT_NE(a.connection, b.connection);
  }
  void TearDown() override {
    a.leaf.stop();
    b.leaf.stop();
    if (HasFailure()) {
      for (const CapturingLogger::Line& line : logger.lines()) {
        if (line.level <= ILogger::warning) {
          std::fprintf(stderr, "logged: %s\n", line.message.c_str());
        }
      }
    }
  }

  // Call it with ASSERTs in mind: a failure leaves this helper only, and the test goes on. When it
  // succeeds, both the link and the relay regard UDP as active for this connection.
  void bringUp(Link& link, const RelayDouble::UdpOffer& offer) {
    ASSERT_GT(server.offerUdp(link.connection, offer), 0);
    ASSERT_TRUE(eventually([&] { return link.leaf.isUdpActive(); }, 10000)) << "op 17 both ways";
    EXPECT_TRUE(server.connection(link.connection).udpActive);
  }

  // The mark is the last byte of the media, so a test can tell which frame arrived. The drain
  // makes sure that the path has been chosen before the caller changes anything.
  void send(Link& link, bool allowUdp, uint8_t mark) {
    const Bytes media = {0x80, 0x60, 0x00, mark};
    ReferencedBuffer* buffer = pool.allocate(media.data(), media.size());
    link.leaf.sendStreamBlob(link.token, buffer, allowUdp);
    buffer->__release_a_reference();
    link.leaf.queue().submitAndWait("drain", [] {});
  }

  // The relay counts by path and stream, for example "udp:m/s". A path not used yet has no entry,
  // which is returned as 0.
  uint64_t framesBy(Link& link, const char* path) {
    const RelayDouble::ConnectionInfo info = server.connection(link.connection);
    const auto found = info.streamFrames.find(std::string(path) + ":m/s");
    return found == info.streamFrames.end() ? 0 : found->second;
  }

  CapturingLogger logger;
  ScopedLogger scoped{&logger};
  RelayDouble::Server server;
  BufferPool pool;
  // Only a runs on the manual clock. Advancing it makes a's UDP path look silent for a long time,
  // while b on the system clock notices nothing.
  ManualClock clockOfA;
  Link a{clockOfA};
  Link b{SystemClock::instance()};
};

TEST_F(LeafUdpThroughTheDoubleTest, FramesTakeEachSidesPathAndASilentUdpEndGivesWayToTls) {
  RelayDouble::UdpOffer chacha;
  chacha.cryptoType = 3;
  chacha.bytesInIvField = 64;
  // The two links get different offers, so the relay has to open a's frames with one setting and
  // seal them again for b with the other.
  bringUp(a, chacha);
  bringUp(b, RelayDouble::UdpOffer());

  send(a, true, 1);
  ASSERT_TRUE(eventually([&] { return b.stream.count() == 1; })) << "A by UDP, the relay to B by UDP";
  // The path is counted where a's frame reaches the relay. How it travels on to b is a separate
  // choice, which the later steps change on its own.
  EXPECT_EQ(framesBy(a, "udp"), 1u);
  EXPECT_EQ(server.framesOf(a.connection, 9), 0u) << "no op 9 on TLS while UDP is active";
  send(a, false, 2);
  ASSERT_TRUE(eventually([&] { return b.stream.count() == 2; }));
  EXPECT_EQ(framesBy(a, "tls"), 1u) << "a stream that allows no UDP stays on TLS";

  // Only b loses its UDP path. The next frame still comes from a by UDP and has to change over to
  // TLS inside the relay.
  ASSERT_TRUE(server.disableUdp(b.connection));
  ASSERT_TRUE(eventually([&] { return !b.leaf.isUdpActive(); }));
  send(a, true, 3);
  ASSERT_TRUE(eventually([&] { return b.stream.count() == 3; })) << "to B by TLS after the relay's op 18";
  EXPECT_EQ(b.stream.blobs.back(), (Bytes{0x80, 0x60, 0x00, 3}));
  // Marks 1 and 3 went by UDP and mark 2 by TLS.
  EXPECT_EQ(framesBy(a, "udp"), 2u) << "A's own path is still UDP";

  // The relay's UDP end stops answering: after three keep-alive intervals of
  // silence A's streamer ends the connection, A says op 18, and its frames
  // are back on TLS at once.
  server.setUdpFault(a.connection, RelayDouble::UdpFault::silent);
  // With an interval of 15 seconds, three of them are 45000 ms, so 46000 ms is just past the
  // limit. Nothing has to be waited for in real time.
  clockOfA.advanceMs(46000);
  ASSERT_TRUE(server.waitForFrames(a.connection, 18, 1, 10000));
  // Checked at once and without polling: by the time the relay sees op 18, the link must already
  // have given up UDP itself.
  EXPECT_FALSE(a.leaf.isUdpActive());
  send(a, true, 4);
  ASSERT_TRUE(eventually([&] { return b.stream.count() == 4; }));
  // By TLS went marks 2 and 4, by UDP still 1 and 3, so the frame sent after the silence was not
  // tried on the dead path.
  EXPECT_EQ(framesBy(a, "tls"), 2u);
  EXPECT_EQ(framesBy(a, "udp"), 2u);
}

TEST_F(LeafUdpThroughTheDoubleTest, WhatTheRelaySendsWrongIsDroppedAndTheStreamGoesOn) {
  bringUp(b, RelayDouble::UdpOffer());
  const uint16_t serverToken = server.connection(b.connection).serverTokens.at("m/s");
  uint8_t mark = 0;
  // Every call raises the mark, so no two frames are alike. After two calls mark holds the number
  // of the second one, which the check below relies on.
  auto frame = [&] {
    return RelayDouble::buildFrame(9, 0, {static_cast<uint8_t>(serverToken >> 8), static_cast<uint8_t>(serverToken),
                                          0x5A, ++mark});
  };
  struct Case {
    const char* name;
    RelayDouble::UdpFault fault;
    bool delivered;
  };
  // The gap is the one fault that must not cost a frame: numbers may be skipped, because datagrams
  // can get lost, but they may not be repeated.
  const Case cases[] = {
      {"a wrong session id", RelayDouble::UdpFault::wrongSession, false},
      {"version 2", RelayDouble::UdpFault::version2, false},
      {"garbage", RelayDouble::UdpFault::garbage, false},
      {"16 bytes", RelayDouble::UdpFault::tooShort, false},
      {"a replayed number", RelayDouble::UdpFault::replay, false},
      {"a gap of 1000 numbers", RelayDouble::UdpFault::gap1000, true},
  };
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is set for one frame and taken away before the next. The good frame behind it
    // shows that the stream has not been ended or thrown out of step by the bad one.
    server.setUdpFault(b.connection, c.fault);
    ASSERT_TRUE(server.injectUdp(b.connection, frame()));
    server.setUdpFault(b.connection, RelayDouble::UdpFault::none);
    ASSERT_TRUE(server.injectUdp(b.connection, frame()));  // the next good one
    // A running total: the five dropped frames leave one delivery per case, the gap gives two, so
    // the stream ends with seven.
    delivered += c.delivered ? 2 : 1;
    ASSERT_TRUE(eventually([&] { return b.stream.count() == delivered; }));
    // The newest blob must carry the second frame's mark. That tells a correct delivery from the
    // case in which the faulty frame arrived and the good one was lost.
    EXPECT_EQ(b.stream.blobs.back(), (Bytes{0x5A, mark})) << "the stream still receives";
  }
  EXPECT_TRUE(b.leaf.isUdpActive());
}

}  // namespace
