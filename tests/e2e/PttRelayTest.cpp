// Push-to-talk nodes reaching each other through the test relay, which runs
// in this process: each node a host process with one engine loaded as an
// application loads it. The link's first connection, a call by TLS and by the
// shared-key UDP stream, a relay that never answers a registration, one that
// refuses it, and a cluster whose first relay does not listen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "npleaf/Leaf.h"
#include "npleaf/ProtocolUtils.h"
#include "shared/config/TxAudio.h"
#include "shared/net/UdpTestDoubles.h"
#include "support/ApiHost.h"
#include "support/PttNodes.h"
#include "support/TestPolicy.h"
#include "support/relay/RelayDouble.h"
#include "support/relay/RelayIdentities.h"

namespace {

using nlohmann::json;
using PttNodes::Event_t;
namespace Op = ProtocolUtils::Op;

// The tests configure every group with this id, and the relay must see the same text as streamId
// in the registration.
constexpr const char* kGroupId = "{e2e0c0de-0000-4000-8000-000000000054}";
// Least level at which the 1000 Hz tone counts as heard. The neighbouring frequency has no fixed
// limit: it is held to 20 dB under whatever level the tone reached.
constexpr double kHeardDbfs = -30.0;
// The link's pauses between attempts, shortened in the hosts.
const std::map<std::string, std::string> kScaledPauses = {{"HALVEX_TEST_RELAY_TIME_SCALE", "0.02"}};

// Built on the first call and kept until the process ends, so the certificate a listener presents
// and the rootPem() a host is told to trust come from the same set of identities.
RelayDouble::RelayIdentities& identities() {
  static RelayDouble::RelayIdentities shared;
  return shared;
}

// A listener presenting the CA-issued relay certificate.
RelayDouble::ListenerOptions caIssuedListener() {
  RelayDouble::ListenerOptions options;
  const RelayDouble::ServerIdentity& identity = identities().server(RelayDouble::IdentityKind::caIssued);
  options.chainPem = identity.chainPem;
  options.keyPem = identity.keyPem;
  return options;
}

// Events wrap their report in an object with a single member, so {"x":{"port":5}} gives
// {"port":5}. Text that does not parse, is no object or is empty gives an empty object instead of
// an exception. The callers' value() calls then return their defaults, and the mismatch shows up
// as a failed expectation.
json detailOf(const Event_t& event) {
  const json parsed = json::parse(event.detail, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) {
    return json::object();
  }
  return parsed.begin().value();  // the one member of the wrapped report
}

// Uses EXPECT, not ASSERT, so a test goes on to its own checks after a failed host and the output
// shows both.
void expectRanThrough(const ApiHost::Run& run, const char* node) {
  EXPECT_EQ(run.exitCode, 0) << node << ": " << ::testing::PrintToString(run.lines);
  EXPECT_EQ(run.result("shutdown"), "0") << node;
}

// One host per list of calls, side by side, with the test's own part on this
// thread while they run.
std::vector<ApiHost::Run> runHosts(const std::vector<std::vector<std::string>>& callsPerNode,
                                   const std::function<void()>& alongside,
                                   const std::map<std::string, std::string>& environment = kScaledPauses) {
  // Sized before any thread starts: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed. Results keep the order of callsPerNode, whichever host ends
  // first.
  std::vector<ApiHost::Run> runs(callsPerNode.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < callsPerNode.size(); ++i) {
    // The index is captured by value because the loop changes it. Everything else is captured by
    // reference, which holds because the threads are joined before this function returns.
    threads.emplace_back(
        [&, i] { runs[i] = ApiHost::runHost("halvex-ptt-host", callsPerNode[i], environment, 120000); });
  }
  // Runs while the hosts do, so it can watch the relay and set markers the hosts wait for. What it
  // writes to the test's locals can be read once runHosts has returned, since it runs on the
  // caller's own thread.
  alongside();
  for (std::thread& thread : threads) thread.join();
  return runs;
}

// GoogleTest builds a new fixture for each test, so relay, meeting, address and port are not
// carried over from one test to the next. Tests that loop over cases within one body make their
// own relay or meeting where a pass must not see the connections or markers of the pass before.
class PttRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    const RelayDouble::ListenerOptions options = caIssuedListener();
    listener = server.listen(options);
    // A fatal failure here keeps GoogleTest from running the test body, so the tests can use the
    // listener without checking it again.
    ASSERT_GT(listener, 0);
  }

  // Peer verification is off by default, so a host needs no CA certificate to connect. The
  // corrupt-signature case turns it on and adds the root itself.
  json relayEntry(int port) const {
    return {{"host", {{"address", "127.0.0.1"}, {"port", port}}}, {"verifyPeer", false}};
  }
  // Without a cluster the relays stand at the top level of the document; with one they go inside a
  // copy of it, and the caller's object stays as it was. Nodes of the same test share id, address
  // and port and differ only in alias, which is how a listener's speaker event can be matched to
  // the talker.
  std::string group(const std::string& alias, const json& relays, const json& cluster = nullptr) const {
    json document = {{"type", 1},
                     {"id", kGroupId},
                     {"name", "e2e relay"},
                     {"alias", alias},
                     {"interfaceName", "lo"},
                     {"rx", {{"address", m_address}, {"port", m_port}}},
                     {"tx", {{"address", m_address}, {"port", m_port}}},
                     {"txAudio", {{"encoder", static_cast<int>(ConfigurationObjects::TxAudio::ctOpus8000)}}}};
    if (cluster.is_null()) {
      document["nexposts"] = relays;
    } else {
      json withRelays = cluster;
      withRelays["nexposts"] = relays;
      document["nexpostCluster"] = withRelays;
    }
    return document.dump();
  }
  // Sets the UDP switch both ways, so a TLS pass does not depend on what the fixture's document
  // holds by default.
  std::string policy(const TestPolicy::MinimalPolicy& fixture, bool udp = false) const {
    ConfigurationObjects::EnginePolicy document = fixture.document();
    document.networking.npUdpStreaming.enabled = udp;
    return document.serialize(-1);
  }
  // A node up to a joined group with its application devices, then the
  // scenario, then leave and shutdown.
  std::vector<std::string> node(const TestPolicy::MinimalPolicy& fixture, const std::string& groupText,
                                const std::vector<std::string>& scenario, bool udp = false) const {
    // The first two positions are relied on elsewhere: tests with their own meeting overwrite the
    // front entry, the round-trip test replaces entry 1 with another policy, and the signature
    // case inserts a call between them. Keep the meeting first and the policy second when changing
    // this list.
    std::vector<std::string> calls = {meeting.call(), "policy=" + policy(fixture, udp), "callbacks", "init", "start",
                                      "mic=16000,1", "speaker=16000,1", "group=" + groupText, "create", "join",
                                      "wait-event=onGroupJoined"};
    calls.insert(calls.end(), scenario.begin(), scenario.end());
    calls.insert(calls.end(), {"leave", "wait-event=onGroupLeft", "shutdown"});
    return calls;
  }

  RelayDouble::Server server;
  // The id that listen() returned, not a port; server.port(listener) gives the port.
  int listener = 0;
  PttNodes::Meeting meeting;

 private:
  std::string m_address = testGroup(54);
  int m_port = freeUdpPort();
};

TEST_F(PttRelay, TheFirstConnectionSaysHelloThenRegistersTheGroup) {
  TestPolicy::MinimalPolicy fixture;
  const int port = server.port(listener);
  const auto runs = runHosts({node(fixture, group("alpha", json::array({relayEntry(port)})),
                                  {"wait-event=onGroupConnected"})},
                             [] {});
  const ApiHost::Run& a = runs[0];
  expectRanThrough(a, "A");

  // sequence() keeps just the named events in the order heard, so the front entry shows that the
  // attempt was announced before its success.
  EXPECT_EQ(PttNodes::sequence(a, {"onNpLeafConnecting", "onNpLeafConnected"}).front(), "onNpLeafConnecting");
  const std::vector<Event_t> connected = PttNodes::events(a, "onNpLeafConnected");
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected.front().id, "127.0.0.1");
  const json link = detailOf(connected.front());
  EXPECT_EQ(link.value("host", ""), "127.0.0.1");
  EXPECT_EQ(link.value("port", 0), port);
  EXPECT_FALSE(link.value("internalId", "").empty());
  // The time to the next attempt belongs to pausing events; a link that is up must not carry one.
  EXPECT_FALSE(link.contains("msToNextConnectionAttempt"));

  const std::vector<Event_t> groupConnected = PttNodes::events(a, "onGroupConnected");
  ASSERT_EQ(groupConnected.size(), 1u);
  const json detail = detailOf(groupConnected.front());
  EXPECT_EQ(detail.value("connectionType", 0), 2);
  EXPECT_EQ(detail.value("peer", ""), "127.0.0.1:" + std::to_string(port));

  const std::vector<int> connections = server.connectionIds();
  ASSERT_EQ(connections.size(), 1u);
  const std::vector<RelayDouble::FrameRecord> frames = server.connection(connections[0]).frames;
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].op, Op::hello);
  EXPECT_EQ(frames[0].transactionId, 0u);
  const std::string hello(frames[0].payload.begin(), frames[0].payload.end());
  // Compared as text, not as parsed JSON, so a change in member order or spacing fails too.
  EXPECT_EQ(hello,
            R"({"capabilities":["udpStreaming","sharedKeyAes256FullIv","sharedKeyAes256IdxIv",)"
            R"("sharedKeyChaCha20FullIv","sharedKeyChaCha20IdxIv"]})");
  EXPECT_EQ(frames[1].op, Op::registerStreamRequest);
  const std::string registration(frames[1].payload.begin(), frames[1].payload.end());
  // The JSON library keeps object members sorted by key and dump() without an indent adds no
  // spaces. Writing the parsed payload out again therefore matches the original bytes only if the
  // link sent it sorted and compact.
  EXPECT_EQ(registration, frames[1].json.dump()) << "sorted and compact";
  EXPECT_EQ(frames[1].json.value("streamId", ""), kGroupId);
  EXPECT_EQ(frames[1].json.value("forwardToUnicastMesh", false), true);
}

// A talks, B hears it through the relay: first by TLS, then with the UDP
// stream up on both links, when no stream frame goes by TLS.
TEST_F(PttRelay, ACallThroughTheRelayByTlsAndByUdp) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TLS");
    // A relay for each pass, so connection ids and frame counts start from nothing. With the
    // fixture's server, the second pass would also count the links of the first.
    RelayDouble::Server relay;
    const RelayDouble::ListenerOptions options = caIssuedListener();
    const int port = relay.port(relay.listen(options));
    const PttNodes::Meeting call;
    TestPolicy::MinimalPolicy policyA, policyB;
    const json relays = json::array({relayEntry(port)});
    // node() puts in the fixture's meeting. Both hosts and the test's own part have to share this
    // pass's meeting instead, or markers left from the TLS pass would release the waits of the UDP
    // pass at once.
    auto withMeeting = [&](std::vector<std::string> calls) {
      calls.front() = call.call();
      return calls;
    };
    const std::vector<std::string> ready = {"wait-event=onGroupConnected", "await=relay-ready"};
    std::vector<std::string> a = ready, b = ready;
    // The markers fix the order of the call: A talks only once B is listening, B measures only
    // after A has ended, and A stays joined until B has measured. The hold of 2000 ms is the talk
    // time that the frame counts below rest on.
    a.insert(a.end(), {"await=b-listening", "tone=1000", "tx=3", "wait-event=onGroupTxStarted", "hold=2000", "endtx",
                       "wait-event=onGroupTxEnded", "signal=a-ended", "await=b-done"});
    b.insert(b.end(), {"signal=b-listening", "wait-event=onGroupRxStarted", "wait-event=onGroupRxEnded",
                       "await=a-ended", "measure=1000,500,1500", "signal=b-done"});
    std::vector<int> links;
    const auto runs = runHosts(
        {withMeeting(node(policyA, group("alpha", relays), a, udp)),
         withMeeting(node(policyB, group("bravo", relays), b, udp))},
        [&] {
          // Waits for the second connection, as both nodes must be linked. If it does not come,
          // the abort marker releases the hosts from their waits and links stays empty, which
          // fails the size check below.
          if (relay.waitForConnection(2, 60000) == 0) {
            call.signal("abort");
            return;
          }
          links = relay.connectionIds();
          for (const int link : links) {
            // The UDP offer is made only after the link's registration has reached the relay.
            relay.waitForFrames(link, Op::registerStreamRequest, 1, 30000);
            if (udp) {
              relay.offerUdp(link, RelayDouble::UdpOffer{});
            }
          }
          for (const int link : links) {
            // An offer alone does not move the voice to UDP. A must not talk before the relay has
            // recorded UDP as active on both links, or early frames would go by TLS and break the
            // zero count below. In the TLS pass the condition is false at once.
            while (udp && !relay.connection(link).udpActive) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the relay's record
            }
          }
          call.signal("relay-ready");
        });
    expectRanThrough(runs[0], "A");
    expectRanThrough(runs[1], "B");
    ASSERT_EQ(links.size(), 2u);

    const ApiHost::Run& heard = runs[1];
    EXPECT_EQ(PttNodes::sequence(heard, {"onGroupRxStarted", "onGroupRxEnded"}),
              (std::vector<std::string>{"onGroupRxStarted", "onGroupRxEnded"}));
    const std::vector<Event_t> speakers = PttNodes::events(heard, "onGroupRxSpeakersChanged");
    ASSERT_FALSE(speakers.empty());
    EXPECT_NE(speakers.front().json.find("alpha"), std::string::npos) << speakers.front().json;
    const PttNodes::Tone_t tone = PttNodes::tone(heard, 1000);
    EXPECT_GT(tone.dbfs, kHeardDbfs);
    EXPECT_GE(tone.activeWindows, 10u);
    EXPECT_LT(PttNodes::tone(heard, 500).dbfs, tone.dbfs - 20.0);

    // The talker's frames, counted by the relay per path.
    uint64_t byTls = 0, byUdp = 0;
    // Keys that begin with "udp:" are counted as UDP and all others as TLS; rfind with position 0
    // matches only at the start of the key. Sums run over both links, so it does not matter which
    // of them is the talker's.
    for (const int link : links) {
      for (const auto& entry : relay.connection(link).streamFrames) {
        (entry.first.rfind("udp:", 0) == 0 ? byUdp : byTls) += entry.second;
      }
    }
    if (udp) {
      // The limit is loose on purpose of the check: 26 frames in 2000 ms is one per 77 ms, so it
      // shows a lasting stream without fixing the exact packet rate.
      EXPECT_GT(byUdp, 25u) << "two seconds of voice";
      EXPECT_EQ(byTls, 0u);
      for (const int link : links) {
        EXPECT_EQ(relay.framesOf(link, Op::forwardStreamMessage), 0u) << "no op 9 on TLS";
        // Every datagram opened with the session's key: none went in the clear.
        const RelayDouble::ConnectionInfo info = relay.connection(link);
        EXPECT_EQ(info.udpDecryptFailures, 0u);
        EXPECT_EQ(info.udpMalformed, 0u);
      }
    } else {
      EXPECT_GT(byTls, 25u) << "two seconds of voice";
      EXPECT_EQ(byUdp, 0u);
    }
  }
}

// A relay that never answers the registration: the transaction runs out, the
// link drops the connection and reports it, the group hears "NoLink", and
// the link comes back and registers again.
TEST_F(PttRelay, AnUnansweredRegistrationDropsTheConnectionAndTheLinkTriesAgain) {
  RelayDouble::OpPolicy ignore;
  ignore.action = RelayDouble::OpPolicy::noAnswer;
  server.setPolicy(Op::registerStreamRequest, ignore);
  TestPolicy::MinimalPolicy fixture;
  json entry = relayEntry(server.port(listener));
  // Sets the transaction time-out for this relay entry alone; the limit on the measured drop time
  // below is built from the same 2000 ms.
  entry["transactionTimeoutMs"] = 2000;
  std::chrono::milliseconds dropped{0};
  bool registeredAgain = false;
  const auto runs = runHosts(
      {node(fixture, group("alpha", json::array({entry})),
            {"wait-event=onNpLeafDisconnected", "wait-event=onGroupDisconnected", "signal=dropped",
             "await=registered-again"})},
      [&] {
        const int first = server.waitForConnection(1, 60000);
        if (first == 0 || !server.waitForFrames(first, Op::registerStreamRequest, 1, 30000)) {
          meeting.signal("abort");
          return;
        }
        // The clock starts when the relay has seen the registration, not when the host starts, so
        // process start and TLS handshake are left out of the measured time.
        const auto sent = std::chrono::steady_clock::now();
        // On this return dropped stays 0 and would pass the time limit; registeredAgain, still
        // false, is what fails the test.
        if (!meeting.await("dropped", 60)) return;
        dropped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        // Counts connections since the server started, so 2 means the link has come back. Zero
        // means none came in time, and the check after it then skips the wait for frames.
        const int second = server.waitForConnection(2, 60000);
        registeredAgain = second != 0 && server.waitForFrames(second, Op::registerStreamRequest, 1, 30000);
        meeting.signal("registered-again");
      });
  expectRanThrough(runs[0], "A");
  // The time-out, a housekeeping period, and room for a loaded machine.
  EXPECT_LT(dropped.count(), 2000 + 1000 + 4000);
  EXPECT_TRUE(registeredAgain);
  const std::vector<Event_t> disconnected = PttNodes::events(runs[0], "onGroupDisconnected");
  ASSERT_FALSE(disconnected.empty());
  EXPECT_EQ(detailOf(disconnected.front()).value("reason", ""), "NoLink");
  EXPECT_EQ(detailOf(disconnected.front()).value("connectionType", 0), 2);
}

// "NotAllowed": the group hears it once, and the link asks again only on a
// new connection.
TEST_F(PttRelay, ARefusedRegistrationIsNotRetriedOnTheSameConnection) {
  RelayDouble::OpPolicy refuse;
  refuse.action = RelayDouble::OpPolicy::refuse;
  refuse.result = "NotAllowed";
  server.setPolicy(Op::registerStreamRequest, refuse);
  TestPolicy::MinimalPolicy fixture;
  size_t retriesOnFirst = 0;
  bool registeredAgain = false;
  const auto runs = runHosts(
      {node(fixture, group("alpha", json::array({relayEntry(server.port(listener))})),
            {"wait-event=onGroupDisconnected", "signal=refused", "await=registered-again"})},
      [&] {
        if (!meeting.await("refused", 60)) return;
        // Read after the refusal was heard, when the link has had only its first connection; that
        // id is needed later to tell a retry there from a registration on a new connection.
        const int first = server.connectionIds().front();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // room for a retry that must not come
        // Takes off the registration that was refused: one frame gives 0 retries, two give 1. The
        // count is unsigned, so no frame at all would wrap to a huge number and fail the check as
        // well.
        retriesOnFirst = server.framesOf(first, Op::registerStreamRequest) - 1;
        // Closed from the relay's side to make the link connect anew. The retry count has to be
        // taken first, while the connection is still the one under test.
        server.closeConnection(first);
        const int second = server.waitForConnection(2, 60000);
        registeredAgain = second != 0 && server.waitForFrames(second, Op::registerStreamRequest, 1, 30000);
        meeting.signal("registered-again");
      });
  expectRanThrough(runs[0], "A");
  EXPECT_EQ(retriesOnFirst, 0u);
  EXPECT_TRUE(registeredAgain);
  const std::vector<Event_t> disconnected = PttNodes::events(runs[0], "onGroupDisconnected");
  ASSERT_FALSE(disconnected.empty());
  EXPECT_EQ(detailOf(disconnected.front()).value("reason", ""), "NotAllowed");
  EXPECT_TRUE(PttNodes::events(runs[0], "onGroupConnected").empty());
}

// Two relays, the first not listening: the link rolls over to the second;
// told to stay on its current relay, it keeps trying the first.
TEST_F(PttRelay, AClusterRollsOverToItsSecondRelayUnlessToldToStay) {
  const RelayDouble::ListenerOptions options = caIssuedListener();
  // Listening first and stopping afterwards yields a port number that was free a moment ago and
  // has no listener now. The port is read before the stop.
  const int dead = server.listen(options);
  ASSERT_GT(dead, 0);
  const int deadPort = server.port(dead);
  server.stopListener(dead);
  const int livePort = server.port(listener);
  const json relays = json::array({relayEntry(deadPort), relayEntry(livePort)});

  for (const int strategy : {0, 1}) {
    SCOPED_TRACE(strategy);
    TestPolicy::MinimalPolicy fixture;
    const json cluster = {{"connectionStrategy", strategy}, {"rolloverSecs", 2}, {"connectionTimeoutSecs", 2}};
    // Strategy 0 waits for the connection itself. Strategy 1 has no event to wait for, so it holds
    // for 5000 ms, more than twice the rollover time of 2 s, which leaves room for a rollover that
    // must not happen.
    const std::vector<std::string> scenario =
        strategy == 0 ? std::vector<std::string>{"wait-event=onGroupConnected,8"} : std::vector<std::string>{"hold=5000"};
    const auto runs = runHosts({node(fixture, group("alpha", relays, cluster), scenario)}, [] {});
    expectRanThrough(runs[0], "A");
    const std::vector<Event_t> connecting = PttNodes::events(runs[0], "onNpLeafConnecting");
    ASSERT_FALSE(connecting.empty());
    // Both strategies begin with the first entry of the list, so the dead relay is tried first in
    // either case.
    EXPECT_EQ(detailOf(connecting.front()).value("port", 0), deadPort);
    const std::vector<Event_t> connected = PttNodes::events(runs[0], "onGroupConnected");
    if (strategy == 0) {
      ASSERT_EQ(connected.size(), 1u);
      EXPECT_EQ(detailOf(connected.front()).value("peer", ""), "127.0.0.1:" + std::to_string(livePort));
    } else {
      EXPECT_TRUE(connected.empty());
      for (const Event_t& attempt : connecting) {
        EXPECT_EQ(detailOf(attempt).value("port", 0), deadPort);
      }
    }
  }
}

// The pause after a connection that ended in a security fault, as the host
// heard it: the last pausing event's msToNextConnectionAttempt.
long lastPause(const ApiHost::Run& run) {
  // Gives -1 when no pause was reported or the report lacks the field, which fails the lower limit
  // in the caller.
  const std::vector<Event_t> pauses = PttNodes::events(run, "onNpLeafPausingConnectionAttempt");
  return pauses.empty() ? -1 : detailOf(pauses.back()).value("msToNextConnectionAttempt", -1L);
}

// A frame of protocol version 2, and a registration answer whose signature
// does not verify: the link drops the relay and waits long before the next
// attempt.
TEST_F(PttRelay, ProtocolAndSignatureFaultsPauseTheLinkForLong) {
  for (const bool badSignature : {false, true}) {
    SCOPED_TRACE(badSignature ? "corrupt signature" : "version byte 2");
    RelayDouble::Server relay;
    const RelayDouble::ListenerOptions options = caIssuedListener();
    const int port = relay.port(relay.listen(options));
    json entry = relayEntry(port);
    if (badSignature) {
      relay.setPolicy(Op::registerStreamRequest, {RelayDouble::OpPolicy::corruptSig, "", 0});
      // The link can judge the answer's signature only with verification on and the test's root as
      // CA, so this case replaces the entry's default.
      entry["verifyPeer"] = true;
      entry["caCertificates"] = {identities().rootPem()};
    }
    const PttNodes::Meeting run;
    TestPolicy::MinimalPolicy fixture;
    std::vector<std::string> scenario = {"await=dropped", "wait-event=onNpLeafDisconnected",
                                         "wait-event=onNpLeafPausingConnectionAttempt"};
    // Put ahead of "await=dropped", because the test's own part closes the connection and sets
    // that marker only after "judged". In the other order host and test would wait for each other.
    if (badSignature) {
      // The connection closes only once the link has judged the answer.
      scenario.insert(scenario.begin(), {"wait-log=failed to verify registration response", "signal=judged"});
    }
    std::vector<std::string> calls = node(fixture, group("alpha", json::array({entry})), scenario);
    calls.front() = run.call();
    if (badSignature) {
      // Goes in right behind the meeting and so ahead of policy and init; the scenario's wait-log
      // comes much later in the list.
      calls.insert(calls.begin() + 1, "log-hook");
    }
    const auto runs = runHosts({calls}, [&] {
      const int connection = relay.waitForConnection(1, 60000);
      if (connection == 0 || !relay.waitForFrames(connection, Op::registerStreamRequest, 1, 30000)) {
        run.signal("abort");
        return;
      }
      if (badSignature) {
        if (!run.await("judged")) {
          return;
        }
        relay.closeConnection(connection);
      } else {
        // A hello with an empty JSON object, ordinary but for its last argument, the version byte
        // 2. Here the relay leaves the connection open, so the disconnect the host waits for has
        // to come from the link.
        relay.inject(connection, RelayDouble::buildFrame(Op::hello, 0, {'{', '}'}, 2));
      }
      run.signal("dropped");
    });
    expectRanThrough(runs[0], "A");
    if (badSignature) {
      EXPECT_TRUE(PttNodes::events(runs[0], "onGroupConnected").empty()) << "a registration that does not verify";
    }
    const long pause = lastPause(runs[0]);
    // The reported pause is expected between 15 and 45 s although these hosts run with shortened
    // pauses, so the limits apply to the number in the event and not to time measured here.
    EXPECT_GE(pause, 15000);
    EXPECT_LT(pause, 45000);
  }
}

// Op 24 asks the link to sign a text; its op 25 answer verifies with the
// openssl tool against the certificate it sends.
TEST_F(PttRelay, APeerAuthenticationAnswerVerifiesWithTheOpensslTool) {
  TestPolicy::MinimalPolicy fixture;
  RelayDouble::FrameRecord answer;
  const auto runs = runHosts(
      {node(fixture, group("alpha", json::array({relayEntry(server.port(listener))})),
            {"wait-event=onGroupConnected", "await=answered"})},
      [&] {
        const int connection = server.waitForConnection(1, 60000);
        // Each step runs only if the one before it succeeded. The marker after the block is set in
        // either case, so the host goes on to its shutdown and the missing answer fails at the
        // check on its op.
        if (connection != 0 && server.waitForFrames(connection, Op::registerStreamRequest, 1, 30000) &&
            server.requestPeerAuth(connection, "abc") &&
            server.waitForFrames(connection, Op::peerAuthResponse, 1, 30000)) {
          for (const RelayDouble::FrameRecord& frame : server.connection(connection).frames) {
            if (frame.op == Op::peerAuthResponse) answer = frame;
          }
        }
        meeting.signal("answered");
      });
  expectRanThrough(runs[0], "A");
  ASSERT_EQ(answer.op, Op::peerAuthResponse);
  const std::string certificate = answer.json.value("cert", "");
  const std::string signature = answer.json.value("sig", "");
  ASSERT_FALSE(certificate.empty());
  ASSERT_FALSE(signature.empty());
  const std::string directory = meeting.path();
  // The unnamed streams close at the end of their statement, so these files are complete before
  // openssl reads them. The signature's stream has a name and needs the explicit close further
  // down.
  std::ofstream(directory + "/cert.pem") << certificate;
  std::ofstream(directory + "/material.txt") << "abc";
  std::ofstream binary(directory + "/sig.bin", std::ios::binary);
  // The signature arrives as hex text, two digits a byte: "4f" becomes the byte 79. The bound i +
  // 1 < size keeps an odd last digit from being read as a pair.
  for (size_t i = 0; i + 1 < signature.size(); i += 2) {
    binary.put(static_cast<char>(std::stoi(signature.substr(i, 2), nullptr, 16)));
  }
  binary.close();
  // Takes the public key out of the certificate, then checks the SHA-256 signature with it. The
  // steps are joined by &&, so a failure in any of them makes the exit status non-zero.
  const std::string verify = "cd '" + directory +
                             "' && openssl x509 -in cert.pem -pubkey -noout > pub.pem && "
                             "openssl dgst -sha256 -verify pub.pem -signature sig.bin material.txt > /dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0) << "the signature over \"abc\"";
  // Opening the file again empties it, so "abd" replaces "abc". Key, signature and command stay
  // the same as in the check that passed, which leaves the changed text as the cause of the
  // refusal.
  std::ofstream(directory + "/material.txt") << "abd";
  EXPECT_NE(std::system(verify.c_str()), 0) << "and over nothing else";
}

// HALVEX_TLS_VERSION in the host's environment picks its TLS version.
TEST_F(PttRelay, TheHostEnvironmentPicksTheTlsVersion) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* version;
  };
  // The unset case shows the default: without the variable the host ends up at TLS 1.3, the same
  // as when asked for it.
  const Case cases[] = {{"1.2", "TLSv1.2"}, {nullptr, "TLSv1.3"}, {"1.3", "TLSv1.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    RelayDouble::Server relay;
    const RelayDouble::ListenerOptions options = caIssuedListener();
    const int port = relay.port(relay.listen(options));
    // A copy for each case, so the unset case does not inherit the version set by the one before
    // it.
    std::map<std::string, std::string> environment = kScaledPauses;
    if (c.value) environment["HALVEX_TLS_VERSION"] = c.value;
    const PttNodes::Meeting run;
    TestPolicy::MinimalPolicy fixture;
    std::vector<std::string> calls =
        node(fixture, group("alpha", json::array({relayEntry(port)})), {"wait-event=onGroupConnected"});
    calls.front() = run.call();
    const auto runs = runHosts({calls}, [] {}, environment);
    expectRanThrough(runs[0], "A");
    ASSERT_FALSE(relay.connectionIds().empty());
    EXPECT_EQ(relay.connection(relay.connectionIds().front()).tlsVersion, c.version);
  }
}

// Round trips at the policy's floor of 5 s (2000 asks for less), each
// reported with at least the relay's 30 ms delay and the rating for it.
TEST_F(PttRelay, RoundTripsAreReportedAtTheFloorIntervalWithTheirRating) {
  RelayDouble::OpPolicy slow;
  slow.delayMs = 30;
  server.setPolicy(Op::roundtripRequest, slow);
  TestPolicy::MinimalPolicy fixture;
  std::vector<std::string> calls =
      node(fixture, group("alpha", json::array({relayEntry(server.port(listener))})),
           {"wait-event=onGroupConnected", "wait-event=onNpLeafRoundtripReport,20",
            "wait-event=onNpLeafRoundtripReport,20"});
  // node() has already written a policy without the short interval, so the text at position 1 is
  // replaced as a whole.
  ConfigurationObjects::EnginePolicy policy = fixture.document();
  policy.networking.nexpostRtTestIntervalMs = 2000;
  calls[1] = "policy=" + policy.serialize(-1);
  std::vector<std::chrono::steady_clock::time_point> requests;
  const auto runs = runHosts({calls}, [&] {
    const int connection = server.waitForConnection(1, 60000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (connection != 0 && requests.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      // Notes a time whenever the relay's count passes the number of times noted: a count of 1 is
      // noted once, then nothing until it reaches 2. The polling makes each time late by about 10
      // ms, little against limits given in seconds.
      if (server.framesOf(connection, Op::roundtripRequest) > requests.size()) {
        requests.push_back(std::chrono::steady_clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the relay's record
    }
  });
  expectRanThrough(runs[0], "A");
  ASSERT_EQ(requests.size(), 2u);
  const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(requests[1] - requests[0]).count();
  EXPECT_GE(apart, 4000);  // the floor, give or take a housekeeping period
  EXPECT_LE(apart, 8000);
  const std::vector<Event_t> reports = PttNodes::events(runs[0], "onNpLeafRoundtripReport");
  ASSERT_GE(reports.size(), 2u);
  for (const Event_t& report : reports) {
    // The report is two numbers with a comma between them: "32,30" is a round trip of 32 ms with
    // rating 30.
    const size_t comma = report.json.find(',');
    ASSERT_NE(comma, std::string::npos) << report.json;
    const unsigned long ms = std::stoul(report.json.substr(0, comma));
    const unsigned long rating = std::stoul(report.json.substr(comma + 1));
    EXPECT_GE(ms, 30u);
    EXPECT_EQ(rating, Leaf::roundtripRating(static_cast<uint32_t>(ms))) << ms << " ms";
    // The check above takes its expected value from the library's own rating function; this one
    // fixes the number itself for quick round trips, so a change in that function would be
    // noticed.
    if (ms < 40) {
      EXPECT_EQ(rating, 30u);
    }
    EXPECT_EQ(report.id, "127.0.0.1");
  }
}

}  // namespace
