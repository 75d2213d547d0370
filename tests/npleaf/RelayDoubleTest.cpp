// The relay test double's own behaviour, checked from a plain TLS client, in
// process and through the program's JSON lines.
#include "support/relay/RelayDouble.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "npleaf/ProtocolUtils.h"
#include "support/relay/RawTlsClient.h"
#include "support/relay/RelayDoubleProgram.h"
#include "support/relay/RelayIdentities.h"

namespace {

using Bytes = std::vector<uint8_t>;
using RelayDouble::RawFrame;
using RelayDouble::RawTlsClient;
using json = nlohmann::json;

// One set of identities is made on first use and shared by every test, so the certificate a
// listener presents, the one the client offers and the one a test compares against come from the
// same object.
RelayDouble::RelayIdentities& identities() {
  static RelayDouble::RelayIdentities shared;
  return shared;
}

// Parses with exceptions off: a payload that is not JSON gives a discarded value, which equals no
// object. Calling value() on such a result still throws, because value() needs an object.
json jsonOf(const RawFrame& frame) { return json::parse(frame.text(), nullptr, false); }

// Tells whether ::1 can be bound on this machine, so that ListenerKnobs can leave out its IPv6
// part where it cannot. A socket that cannot even be created counts as no.
bool ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  // The zeroed port lets the kernel pick a free one, so the bind fails for want of the address and
  // not because some port is taken.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Whether the loopback TCP port is free: a socket without address reuse
// binds it. A bound port is also one that no port-0 bind or outgoing
// connection is given.
bool tcpPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

// gtest builds a new fixture for each test, so connection ids, policies and recorded frames do not
// carry over from one test to the next. Only the identities are shared.
class RelayDoubleTest : public ::testing::Test {
 protected:
  // Starts a listener with the chain and key of the given identity, which replace whatever the
  // options held for these two. The options are a copy, so the caller's own stay as they were. The
  // result is the listener id that server.port(), stopListener() and connect() take.
  int listen(RelayDouble::IdentityKind kind = RelayDouble::IdentityKind::caIssued,
             RelayDouble::ListenerOptions options = {}) {
    const RelayDouble::ServerIdentity& identity = identities().server(kind);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    return server.listen(options);
  }

  // A client with the test client identity, handshake done at both ends;
  // returns the double's id for the connection.
  int connect(RawTlsClient& client, int listener, int maxVersion = 0) {
    // The count is taken before connecting, so that waiting for one more finds the connection made
    // here: with one connection known, the wait is for the second. This holds as long as a test
    // connects its clients one after another.
    const size_t before = server.connectionIds().size();
    if (!client.connect(server.port(listener), 4, identities().clientCertificatePem(), identities().clientKeyPem(),
                        maxVersion) ||
        !client.handshake()) {
      return 0;
    }
    const int id = server.waitForConnection(before + 1, 5000);
    // In TLS 1.3 the client finishes its handshake before the server has read the client's last
    // messages. Without this wait a test could read the connection's record before the client
    // certificate is in it. 0 reports a failure at any step.
    return server.waitForHandshake(id, 5000) ? id : 0;
  }

  // Registers a stream and returns the server token of the answer.
  uint16_t registerStream(RawTlsClient& client, uint32_t id, uint16_t clientToken, const std::string& mission,
                          const std::string& stream) {
    // EXPECT and not ASSERT, because the fatal checks need a function that returns void. After a
    // failure the code runs on and the caller gets what the answer holds.
    EXPECT_TRUE(client.write(RelayDouble::buildJsonFrame(
        1, id, {{"clientToken", clientToken}, {"missionId", mission}, {"streamId", stream}})));
    RawFrame answer;
    EXPECT_TRUE(client.readFrame(answer));
    EXPECT_EQ(answer.op, 2);
    EXPECT_EQ(answer.transactionId, id);
    // The cast gives value() its result type, as it returns the type of the fallback. A missing
    // token becomes 0, the same as a token that was not granted.
    return jsonOf(answer).value("serverToken", static_cast<uint16_t>(0));
  }

  // The clients are locals of the test bodies, so they are gone before this member is destroyed.
  RelayDouble::Server server;
};

TEST_F(RelayDoubleTest, RecordsTheSessionAndSignsRegistrationsOverItsKeyingMaterial) {
  const int listener = listen();
  RawTlsClient a, b;
  const int first = connect(a, listener);
  const int second = connect(b, listener);
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);

  const RelayDouble::ConnectionInfo info = server.connection(first);
  EXPECT_EQ(info.tlsVersion, "TLSv1.3");
  EXPECT_EQ(info.clientCertificatePem, identities().clientCertificatePem());
  // Both ends export the material from their own side of the session under the same label.
  // Equality shows that the double recorded this session's secret, and the signature check below
  // is made with that record.
  EXPECT_EQ(info.keyingMaterial, a.keyingMaterial(ProtocolUtils::kExporterLabel));
  EXPECT_NE(info.keyingMaterial, server.connection(second).keyingMaterial) << "material belongs to one session";

  // Client token 3 and transaction id 5 differ, so an answer that mixed up the two would fail the
  // checks below.
  ASSERT_TRUE(a.write(RelayDouble::buildJsonFrame(1, 5, {{"clientToken", 3}, {"missionId", "m"}, {"streamId", "s"}})));
  RawFrame answer;
  ASSERT_TRUE(a.readFrame(answer));
  ASSERT_EQ(answer.op, 2);
  EXPECT_EQ(answer.transactionId, 5u);
  const json body = jsonOf(answer);
  EXPECT_EQ(body.value("result", ""), "OK");
  EXPECT_EQ(body.value("clientToken", 0), 3);
  const uint16_t serverToken = body.value("serverToken", static_cast<uint16_t>(0));
  EXPECT_NE(serverToken, 0);

  ProtocolUtils::KeyingMaterial_t material{};
  // The copy does not check its target, so the recorded material must be no longer than the type
  // the checker takes.
  std::copy(info.keyingMaterial.begin(), info.keyingMaterial.end(), material.begin());
  // The BIO reads the string in place, and -1 means up to its terminating zero, so the PEM text
  // has to live until the BIO is freed. The parsed certificate is an object of its own and
  // outlasts both.
  BIO* bio = BIO_new_mem_buf(identities().server(RelayDouble::IdentityKind::caIssued).certificatePem.c_str(), -1);
  X509* relayCertificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_EQ(ProtocolUtils::checkRegistrationSignature(3, serverToken, body.value("sig", ""), material,
                                                      X509_get0_pubkey(relayCertificate)),
            ProtocolUtils::rscVerified);
  // X509_get0_pubkey lends a key that the certificate owns, so the certificate may be freed only
  // after the signature check.
  X509_free(relayCertificate);

  // Client token, mission and stream are the same as in the first registration and only the
  // connection differs, so a server token counted per connection would repeat here.
  EXPECT_NE(registerStream(b, 1, 3, "m", "s"), serverToken) << "server tokens are unique across the double";
}

TEST_F(RelayDoubleTest, RegistrationPoliciesShapeTheAnswer) {
  const int listener = listen();
  RawTlsClient client;
  const int connection = connect(client, listener);
  ASSERT_NE(connection, 0);
  using P = RelayDouble::OpPolicy;
  // tokenSet says whether the answer carries a server token other than 0. A missing token and a
  // token of 0 count alike, since the check reads a missing one as 0.
  struct Case {
    const char* name;
    P policy;
    const char* result;
    bool tokenSet;
  };
  // Each policy holds the action, the result text and the delay in milliseconds. The last row
  // differs from the first only in its delay of 300.
  const Case cases[] = {
      {"answer", {P::answer, "", 0}, "OK", true},
      {"NotAllowed", {P::refuse, "NotAllowed", 0}, "NotAllowed", false},
      {"another text", {P::refuse, "Busy", 0}, "Busy", false},
      {"OK with token 0", {P::okTokenZero, "", 0}, "OK", false},
      {"delayed", {P::answer, "", 300}, "OK", true},
  };
  // Raised before each use, so the five cases send the ids 11 to 15 and an answer left over from
  // an earlier case would not match.
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A policy holds for an op until the next one replaces it, so it is set before the request
    // that should meet it.
    server.setPolicy(1, c.policy);
    // Taken before the write, so the time measured includes the sending and can only come out
    // longer than the double's own delay.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.write(RelayDouble::buildJsonFrame(1, ++id, {{"clientToken", 1}, {"missionId", "m"}})));
    RawFrame answer;
    ASSERT_TRUE(client.readFrame(answer));
    // The double keeps its due times in whole milliseconds, so an answer may leave up to one early.
    EXPECT_GE(std::chrono::steady_clock::now() - start + std::chrono::milliseconds(1),
              std::chrono::milliseconds(c.policy.delayMs));
    EXPECT_EQ(answer.transactionId, id);
    EXPECT_EQ(jsonOf(answer).value("result", ""), c.result);
    EXPECT_EQ(jsonOf(answer).value("serverToken", 0) != 0, c.tokenSet);
  }

  server.setPolicy(1, {P::noAnswer, "", 0});
  ASSERT_TRUE(client.write(RelayDouble::buildJsonFrame(1, 99, {{"clientToken", 1}})));
  RawFrame none;
  // Silence can only be shown by waiting for a while: 300 ms without a frame passes as no answer.
  EXPECT_FALSE(client.readFrame(none, 300));
  // The count covers the whole connection: five registrations from the table and this one make 6.
  EXPECT_TRUE(server.waitForFrames(connection, 1, 6, 1000)) << "recorded though not answered";
}

// The same check as in the first test, with genuine tokens, keying material and certificate, so
// that the signature is the one part that can make it fail.
TEST_F(RelayDoubleTest, ACorruptSignatureFailsTheCheck) {
  const int listener = listen();
  RawTlsClient client;
  const int connection = connect(client, listener);
  // Set after the handshake and before the request; the policy concerns the answer to op 1 and
  // leaves the TLS session alone.
  server.setPolicy(1, {RelayDouble::OpPolicy::corruptSig, "", 0});
  ASSERT_TRUE(client.write(RelayDouble::buildJsonFrame(1, 1, {{"clientToken", 2}})));
  RawFrame answer;
  ASSERT_TRUE(client.readFrame(answer));
  const json body = jsonOf(answer);
  const Bytes km = server.connection(connection).keyingMaterial;
  ProtocolUtils::KeyingMaterial_t material{};
  std::copy(km.begin(), km.end(), material.begin());
  BIO* bio = BIO_new_mem_buf(identities().server(RelayDouble::IdentityKind::caIssued).certificatePem.c_str(), -1);
  X509* relayCertificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Any result other than rscVerified passes, as the test does not ask which kind of failure is
  // reported.
  EXPECT_NE(ProtocolUtils::checkRegistrationSignature(2, body.value("serverToken", static_cast<uint16_t>(0)),
                                                      body.value("sig", ""), material,
                                                      X509_get0_pubkey(relayCertificate)),
            ProtocolUtils::rscVerified);
  X509_free(relayCertificate);
}

TEST_F(RelayDoubleTest, RoundTripAndUnregistrationAnswersCarryTheRequestId) {
  const int listener = listen();
  RawTlsClient client;
  ASSERT_NE(connect(client, listener), 0);
  using P = RelayDouble::OpPolicy;
  struct Case {
    const char* name;
    P::Action action;
    bool hasClientTs;
    uint64_t clientTs;
  };
  // The last row expects the request's 123 moved ahead by 1000000000, so 1000000123 comes back.
  // The omitted field is expected as 0, the fallback used when reading it.
  const Case cases[] = {
      {"answer", P::answer, true, 123},
      {"omit clientTs", P::omitClientTs, false, 0},
      {"future clientTs", P::futureClientTs, true, 123 + 1000000000ULL},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setPolicy(10, {c.action, "", 0});
    ASSERT_TRUE(client.write(RelayDouble::buildJsonFrame(10, ++id, {{"clientTs", 123}})));
    RawFrame answer;
    ASSERT_TRUE(client.readFrame(answer));
    EXPECT_EQ(answer.op, 11);
    EXPECT_EQ(answer.transactionId, id);
    const json body = jsonOf(answer);
    EXPECT_TRUE(body.contains("serverTs"));
    // Presence is checked apart from the value, because a clientTs of 0 and a missing one read the
    // same in the next check.
    EXPECT_EQ(body.contains("clientTs"), c.hasClientTs);
    EXPECT_EQ(body.value("clientTs", static_cast<uint64_t>(0)), c.clientTs);
  }

  // Unregistration names a server token, so a real registration comes first. Its id 40 and the 41
  // that follows differ, which ties each answer to its own request.
  const uint16_t token = registerStream(client, 40, 1, "m", "s");
  ASSERT_TRUE(client.write(RelayDouble::buildJsonFrame(3, 41, {{"serverToken", token}})));
  RawFrame answer;
  ASSERT_TRUE(client.readFrame(answer));
  EXPECT_EQ(answer.op, 4);
  EXPECT_EQ(answer.transactionId, 41u);
  // The answer has no fields, but it is still a JSON object and not an empty payload.
  EXPECT_EQ(jsonOf(answer), json::object());
}

TEST_F(RelayDoubleTest, PeerAuthenticationIsVerifiedAndAcknowledgedWithItsId) {
  const int listener = listen();
  RawTlsClient client;
  const int connection = connect(client, listener);
  // Here the double asks and the client answers: op 24 goes out with id 0 and the material to
  // sign. The client's op 25 carries an id of its own, which the acknowledgement repeats.
  ASSERT_TRUE(server.requestPeerAuth(connection, "abc"));
  RawFrame request;
  ASSERT_TRUE(client.readFrame(request));
  EXPECT_EQ(request.op, 24);
  EXPECT_EQ(request.transactionId, 0u) << "server-initiated";
  EXPECT_EQ(jsonOf(request), json({{"material", "abc"}}));

  ProtocolUtils::PeerAuthAnswer_t good;
  std::string error;
  // The answer is made with ProtocolUtils from the certificate and key the client used in the
  // handshake, so the double gets a genuine signature over the material it asked for.
  ASSERT_EQ(ProtocolUtils::makePeerAuthAnswer("abc", identities().clientCertificatePem(), identities().clientKeyPem(),
                                              good, error),
            ProtocolUtils::parAnswered);
  ASSERT_TRUE(client.write(RelayDouble::buildJsonFrame(25, 77, {{"cert", good.cert}, {"sig", good.sig}})));
  RawFrame ack;
  ASSERT_TRUE(client.readFrame(ack));
  EXPECT_EQ(ack.op, 25);
  EXPECT_EQ(ack.transactionId, 77u);

  ProtocolUtils::PeerAuthAnswer_t other;
  // Signs "abd" while the double asked for "abc": the answer is well formed and its key is right,
  // but the signature covers the wrong material.
  ASSERT_EQ(ProtocolUtils::makePeerAuthAnswer("abd", identities().clientCertificatePem(), identities().clientKeyPem(),
                                              other, error),
            ProtocolUtils::parAnswered);
  // The policy holds back only the acknowledgement. The answer is still checked, as the failure
  // counter below shows.
  server.setPolicy(25, {RelayDouble::OpPolicy::noAnswer, "", 0});
  ASSERT_TRUE(client.write(RelayDouble::buildJsonFrame(25, 78, {{"cert", other.cert}, {"sig", other.sig}})));
  // Waits for the second op 25 frame, after id 77 the one with id 78, so that the silence and the
  // counters are looked at once the double has it.
  ASSERT_TRUE(server.waitForFrames(connection, 25, 2, 5000));
  EXPECT_FALSE(client.readFrame(ack, 300)) << "no acknowledgement under the policy";
  const RelayDouble::ConnectionInfo info = server.connection(connection);
  EXPECT_EQ(info.peerAuthVerified, 1);
  EXPECT_EQ(info.peerAuthFailed, 1);
}

TEST_F(RelayDoubleTest, StreamFramesReachTheSameStreamOfOtherConnectionsOnly) {
  const int listener = listen();
  RawTlsClient a, b, c;
  const int aId = connect(a, listener);
  ASSERT_NE(aId, 0);
  ASSERT_NE(connect(b, listener), 0);
  ASSERT_NE(connect(c, listener), 0);
  // a and b join the same stream under different client tokens and c joins another stream of the
  // same mission, so delivery has to go by mission and stream together.
  const uint16_t aToken = registerStream(a, 1, 1, "m", "s");
  const uint16_t bToken = registerStream(b, 1, 7, "m", "s");
  registerStream(c, 1, 1, "m", "other");

  const Bytes data = {0xAA, 0xBB, 0xCC};
  // Builds an op 9 payload: the token in two bytes, high byte first, then the data. A token of
  // 0x0102 gives 01 02 AA BB CC.
  auto streamFrame = [&](uint16_t token) {
    Bytes payload(2 + data.size());
    payload[0] = static_cast<uint8_t>(token >> 8);
    payload[1] = static_cast<uint8_t>(token);
    std::copy(data.begin(), data.end(), payload.begin() + 2);
    return RelayDouble::buildFrame(9, 0, payload);
  };
  ASSERT_TRUE(a.write(streamFrame(aToken)));
  RawFrame forwarded;
  ASSERT_TRUE(b.readFrame(forwarded));
  EXPECT_EQ(forwarded.op, 9);
  EXPECT_EQ(forwarded.transactionId, 0u);
  // The double puts the receiver's own token in place of the sender's: b finds bToken in front of
  // the unchanged data and never sees aToken.
  EXPECT_EQ(forwarded.payload,
            (Bytes{static_cast<uint8_t>(bToken >> 8), static_cast<uint8_t>(bToken), 0xAA, 0xBB, 0xCC}));
  EXPECT_FALSE(c.readFrame(forwarded, 200)) << "another stream";
  EXPECT_FALSE(a.readFrame(forwarded, 200)) << "no echo by default";

  server.setEchoToSender(true);
  ASSERT_TRUE(a.write(streamFrame(aToken)));
  ASSERT_TRUE(a.readFrame(forwarded));
  // The shift binds tighter than the or, so this puts the token together again from its high and
  // low byte. An echo carries the sender's own token.
  EXPECT_EQ(forwarded.payload[0] << 8 | forwarded.payload[1], aToken);
  // The echo comes on top of the normal delivery, so b must get its copy as well.
  ASSERT_TRUE(b.readFrame(forwarded));

  // Only three streams are registered in this test, so a token 1000 above a's is taken to belong
  // to none of them.
  ASSERT_TRUE(a.write(streamFrame(static_cast<uint16_t>(aToken + 1000))));
  ASSERT_TRUE(a.write(RelayDouble::buildFrame(9, 0, {0x01})));  // shorter than a token
  // All four op 9 frames from a are counted: two with its token, one with the unknown token and
  // one too short to hold a token.
  ASSERT_TRUE(server.waitForFrames(aId, 9, 4, 5000));
  const RelayDouble::ConnectionInfo info = server.connection(aId);
  // The frame too short for a token is counted together with the one whose token is unknown, which
  // makes 2.
  EXPECT_EQ(info.unknownTokenFrames, 2u);
  // Both frames with a's token count once each, although the second was also echoed. at() throws
  // if the stream has no entry, which fails the test.
  EXPECT_EQ(info.streamFrames.at("tls:m/s"), 2u);
}

TEST_F(RelayDoubleTest, InjectedBytesArriveAsWrittenOneRecordPerWrite) {
  const int listener = listen();
  RawTlsClient client;
  const int connection = connect(client, listener);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // A header with no payload at all, unlike the two frames appended below, whose payload is an
  // empty JSON object.
  const Bytes bareHello = RelayDouble::buildFrame(19, 0, {});
  Bytes threeFrames = bareHello;
  for (uint16_t op : {6, 8}) {
    const Bytes frame = RelayDouble::buildJsonFrame(op, 0, json::object());
    threeFrames.insert(threeFrames.end(), frame.begin(), frame.end());
  }
  // The optional arguments of buildFrame override the header: first the version, then the declared
  // length. The second row thus announces 31745 bytes and carries none, and inject() must pass it
  // on uncorrected.
  const Case cases[] = {
      {"version byte 2", RelayDouble::buildFrame(11, 0, {}, 2)},
      {"declared length 31745", RelayDouble::buildFrame(11, 0, {}, 1, 31745)},
      {"zero-length frame", bareHello},
      {"several frames in one record", threeFrames},
      {"server-initiated unhandled op", RelayDouble::buildJsonFrame(99, 0, {{"x", 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.inject(connection, c.bytes));
    Bytes received;
    // One read has to give the whole write. Had the write been split over several records, the
    // first read would hold only its beginning.
    ASSERT_TRUE(client.readSome(received));
    EXPECT_EQ(received, c.bytes);
  }
}

// Every block starts its own listener on the one server, so an option set for one does not reach
// the others.
TEST_F(RelayDoubleTest, ListenerKnobs) {
  {
    SCOPED_TRACE("one byte per record");
    RelayDouble::ListenerOptions options;
    options.records = RelayDouble::Records::oneByteEach;
    RawTlsClient client;
    const int connection = connect(client, listen(RelayDouble::IdentityKind::caIssued, options));
    const Bytes frame = RelayDouble::buildJsonFrame(6, 0, json::object());
    ASSERT_TRUE(server.inject(connection, frame));
    // Each read must give exactly one byte, so a frame of n bytes takes n reads. This lets a test
    // check that a receiver puts frames together from pieces.
    for (uint8_t expected : frame) {
      Bytes received;
      ASSERT_TRUE(client.readSome(received));
      ASSERT_EQ(received, Bytes{expected});
    }
  }
  {
    SCOPED_TRACE("TLS 1.2 only, and a client capped at 1.2");
    RelayDouble::ListenerOptions options;
    options.maxVersion = TLS1_2_VERSION;
    RawTlsClient capped, client;
    const int listener = listen(RelayDouble::IdentityKind::caIssued, options);
    // The cap works from either end: here the listener is limited and the client is not, and in
    // the next line a default listener meets a client limited to 1.2.
    EXPECT_EQ(server.connection(connect(client, listener)).tlsVersion, "TLSv1.2");
    EXPECT_EQ(server.connection(connect(capped, listen(), TLS1_2_VERSION)).tlsVersion, "TLSv1.2");
  }
  {
    SCOPED_TRACE("close right after the handshake");
    RelayDouble::ListenerOptions options;
    options.closeAfterHandshake = true;
    RawTlsClient client;
    // Calls the client directly, because the fixture's connect() also waits for the double to
    // report the connection. No client certificate is given, and the handshake is still expected
    // to succeed.
    ASSERT_TRUE(client.connect(server.port(listen(RelayDouble::IdentityKind::caIssued, options))));
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(client.waitForEnd());
  }
  {
    SCOPED_TRACE("accept TCP and never handshake");
    RelayDouble::ListenerOptions options;
    options.neverHandshake = true;
    RawTlsClient client;
    ASSERT_TRUE(client.connect(server.port(listen(RelayDouble::IdentityKind::caIssued, options))));
    // The TCP connection is made, so only the handshake can fail, here by running out its 300 ms.
    EXPECT_FALSE(client.handshake(300));
  }
  {
    SCOPED_TRACE("stop and start a listener on its port");
    const int listener = listen();
    const int port = server.port(listener);
    server.stopListener(listener);
    RawTlsClient client;
    EXPECT_FALSE(client.connect(port)) << "refused while stopped";
    EXPECT_FALSE(tcpPortFree(port)) << "a stopped listener keeps its port, or another test's socket may take it";
    // The restarted listener keeps its id as well as its port, so addresses handed out before the
    // stop stay valid.
    ASSERT_TRUE(server.startListener(listener));
    EXPECT_EQ(server.port(listener), port);
    EXPECT_NE(connect(client, listener), 0);
  }
  // Without IPv6 loopback this block is left out and the test still passes on the others.
  if (ipv6Loopback()) {
    SCOPED_TRACE("::1");
    RelayDouble::ListenerOptions options;
    options.family = 6;
    const int listener = listen(RelayDouble::IdentityKind::caIssued, options);
    ASSERT_NE(listener, 0);
    RawTlsClient client;
    ASSERT_TRUE(client.connect(server.port(listener), 6));
    EXPECT_TRUE(client.handshake());
  }
}

TEST_F(RelayDoubleTest, DropsAConnectionThatBreaksTheFraming) {
  const int listener = listen();
  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  };
  const Case cases[] = {
      {"version byte 2", RelayDouble::buildFrame(10, 0, {}, 2), "invalid protocol version"},
      {"length 31745", RelayDouble::buildFrame(10, 0, {}, 1, 31745), "invalid payload size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The double closes the connection after each broken frame, so every case needs a new client.
    // The listener itself goes on accepting.
    RawTlsClient client;
    const int connection = connect(client, listener);
    ASSERT_TRUE(client.write(c.frame));
    // Waiting for the close first makes sure that the reason has been recorded before it is read.
    ASSERT_TRUE(server.waitForClosed(connection, 5000));
    EXPECT_EQ(server.connection(connection).protocolError, c.error);
    EXPECT_TRUE(client.waitForEnd());
  }
}

// --- The program ---------------------------------------------------------------------------

TEST(RelayDoubleProgramTest, SpeaksJsonLinesAndTheRelayProtocol) {
  // Drives the double as a program: send() gives it a command as a JSON object and waitFor() picks
  // the event of the given name. Each event is checked to be an object before its fields are read,
  // since value() throws on anything else.
  RelayDoubleProgram program;
  // The first event brings the root certificate and the client's certificate and key, so a client
  // can be set up from the program's output alone.
  const json ready = program.waitFor("ready");
  ASSERT_TRUE(ready.is_object());
  EXPECT_NE(ready.value("rootCa", "").find("BEGIN CERTIFICATE"), std::string::npos);

  program.send({{"cmd", "listen"}, {"identity", "leafWithIntermediate"}, {"tls", "1.2"}});
  const json listening = program.waitFor("ok");
  ASSERT_TRUE(listening.is_object());
  const int port = listening.value("port", 0);
  ASSERT_GT(port, 0);

  RawTlsClient client;
  ASSERT_TRUE(client.connect(port, 4, ready.value("clientCertificate", ""), ready.value("clientKey", "")));
  ASSERT_TRUE(client.handshake());
  const json connected = program.waitFor("connected");
  ASSERT_TRUE(connected.is_object());
  EXPECT_EQ(connected.value("tlsVersion", ""), "TLSv1.2");
  EXPECT_EQ(connected.value("clientCertificate", ""), ready.value("clientCertificate", ""));
  // The program's own number for the connection, which the inject and close commands below need to
  // name it.
  const int connection = connected.value("connection", 0);

  program.send({{"cmd", "policy"}, {"op", 1}, {"action", "refuse"}, {"result", "Busy"}});
  // The ok must arrive before the client writes, or the registration could overtake the policy and
  // be answered normally.
  ASSERT_TRUE(program.waitFor("ok").is_object());
  ASSERT_TRUE(client.write(RelayDouble::buildJsonFrame(1, 8, {{"clientToken", 4}})));
  const json frame = program.waitFor("frame");
  ASSERT_TRUE(frame.is_object());
  EXPECT_EQ(frame.value("op", 0), 1);
  EXPECT_EQ(frame.value("id", 0), 8);
  EXPECT_EQ(frame["json"], json({{"clientToken", 4}}));
  RawFrame answer;
  ASSERT_TRUE(client.readFrame(answer));
  EXPECT_EQ(jsonOf(answer).value("result", ""), "Busy");

  // The op and the JSON are given apart, and the program builds the frame from them. Its arrival
  // at the client is the proof, so no ok is awaited here.
  program.send({{"cmd", "inject"}, {"connection", connection}, {"op", 24}, {"json", {{"material", "xyz"}}}});
  ASSERT_TRUE(client.readFrame(answer));
  EXPECT_EQ(answer.op, 24);
  EXPECT_EQ(jsonOf(answer), json({{"material", "xyz"}}));

  // An unknown command brings an error event and does not end the program: the close command after
  // it is still carried out.
  program.send({{"cmd", "no such command"}});
  EXPECT_TRUE(program.waitFor("error").is_object());

  program.send({{"cmd", "close"}, {"connection", connection}});
  const json closed = program.waitFor("closed");
  ASSERT_TRUE(closed.is_object());
  EXPECT_EQ(closed.value("connection", 0), connection);
  EXPECT_TRUE(client.waitForEnd());
}

}  // namespace
