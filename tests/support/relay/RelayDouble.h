// A small relay server for tests, on loopback only.
//
// It speaks the relay protocol with its own framing, JSON and crypto (OpenSSL
// and nlohmann directly, never the project's relay classes), so that a
// mistake made the same way on both sides shows. Listeners take TLS 1.2 and
// 1.3, ask for a client certificate without requiring one, and accept any.
// Each connection has its own registry of streams; stream frames go to every
// other connection's stream of the same mission and stream id. Tests read
// per-connection records (TLS version, client certificate, keying material,
// every frame) and steer answers with per-op policies and injected bytes.
//
// Threads: one per listener (accepting) and one per connection (its TLS
// session and every byte in or out); the public calls are safe from any
// thread.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace RelayDouble {

// The relay's own spelling of the exporter label.
constexpr char kRelayExporterLabel[] = "EXPORTER-halvex-relay-v1";

// Frames in network order: version byte, then op, id and length big-endian.
// A declared length below 0 means the payload's own.
std::vector<uint8_t> buildFrame(uint16_t op, uint32_t transactionId, const std::vector<uint8_t>& payload,
                                uint8_t versionByte = 1, int declaredLength = -1);
std::vector<uint8_t> buildJsonFrame(uint16_t op, uint32_t transactionId, const nlohmann::json& body);

// How the bytes of one write are cut into TLS records.
enum class Records {
  asWritten,  // one record per write (several frames injected together share one)
  oneByteEach,
};

struct ListenerOptions {
  int family = 4;  // 4: 127.0.0.1, 6: ::1
  int port = 0;    // 0: any free port, kept across restarts of the listener
  std::string chainPem;
  std::string keyPem;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  // Knobs for misbehaving relays.
  bool closeAfterHandshake = false;
  bool neverHandshake = false;  // accept TCP and say nothing
  bool refuseClientCertificate = false;  // fail every client's certificate, as a relay that trusts none
  Records records = Records::asWritten;
};

// How the relay treats one request op.
struct OpPolicy {
  enum Action {
    answer,
    noAnswer,
    refuse,          // registration: result `result`
    okTokenZero,     // registration: "OK" with server token 0
    corruptSig,      // registration: a signature with one byte changed
    omitClientTs,    // round trip: no "clientTs"
    futureClientTs,  // round trip: "clientTs" far ahead of the request's
  };
  Action action = answer;
  std::string result = "NotAllowed";
  int delayMs = 0;
};

struct FrameRecord {
  uint16_t op = 0;
  uint32_t transactionId = 0;
  uint16_t length = 0;
  std::vector<uint8_t> payload;
  nlohmann::json json;  // null when the payload is not JSON
};

struct ConnectionInfo {
  int id = 0;
  int listenerId = 0;
  bool handshakeDone = false;
  bool open = true;
  std::string tlsVersion;  // "TLSv1.2", "TLSv1.3"
  std::string clientCertificatePem;
  std::vector<uint8_t> keyingMaterial;
  std::vector<FrameRecord> frames;
  std::string protocolError;  // why the relay dropped the connection, if it did
  // Stream frames received per "missionId/streamId" and path ("tls").
  std::map<std::string, uint64_t> streamFrames;
  uint64_t unknownTokenFrames = 0;
  // The server token given to each "missionId/streamId" registered here.
  std::map<std::string, uint16_t> serverTokens;
  int peerAuthVerified = 0;
  int peerAuthFailed = 0;
  // The UDP end of the last offer (stream frames by UDP count in
  // streamFrames under "udp:missionId/streamId").
  int udpPort = 0;
  uint64_t udpSessionId = 0;
  bool udpActive = false;  // the link's op 17 came and ours went back
  uint64_t udpKeepAlives = 0;
  uint64_t udpDecryptFailures = 0;
  uint64_t udpReplayFailures = 0;
  uint64_t udpSessionFailures = 0;
  uint64_t udpMalformed = 0;  // short, wrong version, a frame that does not parse strictly, unknown op
};

// A shared-key UDP offer (op 16). Always sealed with kTestStreamingPassword.
struct UdpOffer {
  int cryptoType = 1;  // 1, 2: AES-256-CBC; 3, 4: ChaCha20
  uint16_t bytesInIvField = 0;
  uint64_t sessionId = 0;  // 0: a new one
  uint16_t keepaliveIntervalSecs = 15;
  uint32_t lastCtr = 0;
  std::string address;  // empty: the relay's own host
};

// How the relay's UDP end misbehaves towards the link from now on.
enum class UdpFault {
  none,
  silent,        // answers nothing, forwards nothing
  wrongSession,  // another session id in what it sends
  version2,
  garbage,   // random bytes in place of the sealed datagram
  tooShort,  // 16 bytes
  replay,    // the number of the datagram before
  gap1000,   // skips 1000 numbers once
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every event as one JSON object (the program prints them); called on the
  // double's threads, without its lock.
  void setEventSink(std::function<void(const nlohmann::json&)> sink);

  // A new listener, or 0 when it cannot listen (no ::1 on this machine).
  int listen(const ListenerOptions& options);
  int port(int listenerId);
  // Closes the listener and its connections; start listens again on the same
  // port.
  void stopListener(int listenerId);
  bool startListener(int listenerId);

  void setPolicy(uint16_t op, const OpPolicy& policy);
  void setEchoToSender(bool echo);

  // Queues bytes to the connection as they are; false when it is gone.
  bool inject(int connectionId, const std::vector<uint8_t>& bytes);
  bool injectJson(int connectionId, uint16_t op, uint32_t transactionId, const nlohmann::json& body);
  // Sends op 24 with the material, which an op-25 answer is checked against.
  bool requestPeerAuth(int connectionId, const std::string& material);
  // Closes the connection at once, as a relay that went away: its end
  // closed, then a reset.
  void closeConnection(int connectionId);

  // The UDP end: a socket per offer on loopback (of the connection's family),
  // replying from it. Returns its port, 0 on failure.
  int offerUdp(int connectionId, const UdpOffer& offer);
  void setUdpFault(int connectionId, UdpFault fault);
  // Op 18 to the link: its frames go back to TLS, and so do ours to it.
  bool disableUdp(int connectionId);
  // A relay frame (network order, as buildFrame makes it) sent to the link by UDP.
  bool injectUdp(int connectionId, const std::vector<uint8_t>& frame);

  std::vector<int> connectionIds();
  ConnectionInfo connection(int connectionId);
  // The newest connection, waiting until there are at least `count`; 0 after
  // the deadline.
  int waitForConnection(size_t count, int timeoutMs);
  // Until the connection's TLS handshake ended (true) or the deadline.
  bool waitForHandshake(int connectionId, int timeoutMs);
  // Until the connection holds `count` frames of that op.
  bool waitForFrames(int connectionId, uint16_t op, size_t count, int timeoutMs);
  bool waitForClosed(int connectionId, int timeoutMs);
  size_t framesOf(int connectionId, uint16_t op);

 private:
  struct Listener;
  struct Connection;

  void acceptLoop(Listener* listener);
  void runConnection(std::shared_ptr<Connection> connection);
  bool handshake(Connection& connection);
  void recordHandshake(Connection& connection);
  bool pumpOutgoing(Connection& connection);
  bool writeAll(Connection& connection, const uint8_t* bytes, size_t length);
  bool readAvailable(Connection& connection);
  bool takeFrames(Connection& connection);
  void handleFrame(Connection& connection, FrameRecord& frame);
  void answerRegistration(Connection& connection, const FrameRecord& frame, const OpPolicy& policy);
  void answerUnregistration(Connection& connection, const FrameRecord& frame);
  void answerRoundtrip(Connection& connection, const FrameRecord& frame, const OpPolicy& policy);
  void checkPeerAuth(Connection& connection, const FrameRecord& frame);
  void forwardStream(Connection& connection, const FrameRecord& frame);
  void forwardStreamPayload(Connection& from, const std::string& path, const std::vector<uint8_t>& payload);
  void readUdpLocked(Connection& connection);
  void handleUdpFrameLocked(Connection& connection, const uint8_t* frame, size_t length);
  bool sendUdpLocked(Connection& connection, uint8_t op, const std::vector<uint8_t>& payload);
  void queueLocked(Connection& connection, std::vector<uint8_t> bytes, int delayMs);
  std::string signRegistration(Connection& connection, uint16_t clientToken, uint16_t serverToken);
  void emit(const nlohmann::json& event);
  void closeListenerLocked(Listener& listener);
  void holdPort(Listener& listener);
  OpPolicy policyFor(uint16_t op);

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::function<void(const nlohmann::json&)> m_sink;
  std::map<int, std::unique_ptr<Listener>> m_listeners;
  std::map<int, std::shared_ptr<Connection>> m_connections;
  std::map<uint16_t, OpPolicy> m_policies;
  bool m_echoToSender = false;
  int m_nextListenerId = 1;
  int m_nextConnectionId = 1;
  uint16_t m_nextServerToken = 0;
  uint64_t m_nextUdpSession = 5000;
};

}  // namespace RelayDouble
