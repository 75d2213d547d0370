/*
 * Runs one link to a relay: takes the relay list, drives the connector, registers streams and
 * carries their blobs over TLS or, once both sides agree, over UDP. Stream and connection state
 * changes in tasks on "leafQ"; public calls and the connector's and streamer's reports post there,
 * and some wait for the result. Each new connection clears the old registrations, says hello and
 * registers the known streams anew, so client tokens outlast a connection and server tokens do
 * not. configure must come before start, which does nothing without relays.
 */
#include "npleaf/Leaf.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "shared/crypto/CertificateDescriptor.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/utils/AddressResolver.h"
#include "shared/utils/BigEndian.h"
#include "shared/utils/Text.h"

namespace {
constexpr const char* kTag = "Leaf";
constexpr int32_t kDefaultConnectionTimeoutSecs = 5;
// How long an offer's host name may take to resolve, and how often "leafQ" looks.
constexpr int64_t kOfferResolutionLimitMs = 2500;
constexpr uint64_t kOfferResolutionPollMs = 10;
using ProtocolUtils::InboundMessage;
using ProtocolUtils::OutboundMessage;
namespace Op = ProtocolUtils::Op;
}  // namespace

// --- Relay trackers ---------------------------------------------------------------------------

void Leaf::NpTracker::loadCaCertificates() {
  // Returns at once when the certificates are loaded already, so a second call adds no duplicates.
  // A text that gives no certificate is logged and skipped, and the others still count.
  if (!nexpost.verifyPeer || !caCertificates.empty()) {
    return;
  }
  for (const std::string& text : nexpost.caCertificates) {
    Crypto::X509Collection* loaded = Crypto::certificateCollectionFromPem(text.c_str(), Crypto::poApplication);
    if (loaded == nullptr || loaded->empty()) {
      g_logger->e(kTag, "failed to load ca certificate(s) '%s'", text.c_str());
      Crypto::freeX509Collection(loaded);
      continue;
    }
    caCertificates.insert(caCertificates.end(), loaded->begin(), loaded->end());
    loaded->clear();  // the certificates are ours now
    Crypto::freeX509Collection(loaded);
  }
}

void Leaf::NpTracker::clearCaCertificates() { Crypto::clearX509Collection(&caCertificates); }

// --- Construction and configuration -----------------------------------------------------------

Leaf::Leaf(ILeafNotifications* notifications, void* context, const char* deviceId, const char* nodeId,
           const IClock& clock)
    : m_notifications(notifications),
      m_context(context),
      m_leafId(Utils::makeUuidString()),
      m_deviceId(deviceId != nullptr ? deviceId : ""),
      m_nodeId(nodeId != nullptr ? nodeId : ""),
      m_clock(clock),
      m_transactions(clock) {
  m_queue.name = "leafQ";
  m_queue.start();
  ILeafConnectorOwner& owner = *this;  // a private base: converted here, not inside make_unique
  m_connector = std::make_unique<LeafConnector>(owner, m_framePool, this, clock);
}

Leaf::~Leaf() {
  // The order matters: stop ends the connection while "leafQ" still runs, since the connector's
  // reports wait for tasks there; the streamer then goes on the queue that uses it. The connector
  // goes before the trackers, whose CA collections it was given by pointer.
  stop();
  m_queue.submitAndWait("stopStreamer", [this] {
    _internal_cancelOfferResolution();
    _internal_stopStreamer();
  });
  // Frames still queued go back to the pool before it goes.
  m_queue.stop();
  m_connector.reset();
  m_streams.clear();
  m_trackers.clear();
}

void Leaf::setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingNpUdpStreaming& settings) {
  m_udpSettings = settings;
}

void Leaf::setAddressResolutionPolicy(int policy) { m_resolutionPolicy = policy; }

// Replaces the relay list and starts again at its first entry. Bad certificate data is only
// logged, and the entry stays in the list; false comes back only for a null or empty cluster,
// which leaves the earlier configuration as it was. Since a started connector holds pointers into
// the trackers replaced here, this belongs before start.
bool Leaf::configure(const ConfigurationObjects::NexpostCluster* cluster) {
  if (cluster == nullptr || cluster->nexposts.empty()) {
    g_logger->e(kTag, "no nexposts in cluster - connectivity will not be possible");
    return false;
  }
  m_cluster = *cluster;
  m_trackers.clear();
  for (const ConfigurationObjects::Nexpost& entry : m_cluster.nexposts) {
    auto tracker = std::make_unique<NpTracker>(entry);
    // Only the tracker's copy is corrected; m_cluster keeps the entry as given, which is what
    // matchesConfiguration compares.
    ConfigurationObjects::Nexpost& nexpost = tracker->nexpost;
    // The entry's own value wins, then the cluster's, then the default: an entry with 0 in a
    // cluster with 8 gets 8, and with 0 in both it gets 5.
    if (nexpost.connectionTimeoutSecs < 1) {
      nexpost.connectionTimeoutSecs = m_cluster.connectionTimeoutSecs;
      if (nexpost.connectionTimeoutSecs < 1) {
        g_logger->w(kTag, "invalid connectionTimeoutSecs of %d, using hardcoded default", m_cluster.connectionTimeoutSecs);
        nexpost.connectionTimeoutSecs = kDefaultConnectionTimeoutSecs;
      }
    }
    if (nexpost.certificate.empty() || nexpost.certificateKey.empty()) {
      g_logger->e(kTag, "invalid or null nexpost leaf certificate data - connectivity may not be possible");
    } else if (nexpost.verifyPeer) {
      if (nexpost.allowSelfSignedCertificate) {
        g_logger->w(kTag, "allowing self-signed server certificates is a major security threat!");
      }
      tracker->loadCaCertificates();
      if (tracker->caCertificates.empty()) {
        g_logger->e(kTag, nexpost.allowSelfSignedCertificate
                              ? "no CA certificates provided - verification will fail on non self-signed certificates"
                              : "no CA certificates provided - verification will always fail");
      } else if (g_logger->proceedAtLevel(ILogger::debug)) {
        g_logger->d(kTag, "leaf certificate:\n%s",
                    Crypto::getCertificateDescriptor(nexpost.certificate.c_str(), Crypto::poApplication).c_str());
      }
    } else {
      g_logger->w(kTag, "peer verification has been disabled - this is a major security threat!");
    }
    m_trackers.push_back(std::move(tracker));
  }
  MutexLock lock(m_currentLock);
  m_current = 0;
  return true;
}

// Tells whether a given cluster is the one in use: same strategy, same number of relays, and a
// match for each of ours. Order does not count, so the same relays listed the other way round
// still match.
bool Leaf::matchesConfiguration(const ConfigurationObjects::NexpostCluster* cluster) {
  if (cluster == nullptr || cluster->connectionStrategy != m_cluster.connectionStrategy ||
      cluster->nexposts.size() != m_cluster.nexposts.size()) {
    return false;
  }
  for (const ConfigurationObjects::Nexpost& mine : m_cluster.nexposts) {
    bool found = false;
    for (const ConfigurationObjects::Nexpost& theirs : cluster->nexposts) {
      if (mine.matches(theirs)) {
        found = true;
        break;
      }
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

// Copies the index under the lock and falls back to the first tracker when it is past the end. The
// list must hold at least one tracker; _internal_start refuses to run without. The reference lasts
// until configure rebuilds the trackers.
const ConfigurationObjects::Nexpost& Leaf::currentEntry() const {
  size_t index;
  {
    MutexLock lock(m_currentLock);
    index = m_current;
  }
  return m_trackers[index < m_trackers.size() ? index : 0]->nexpost;
}

std::string Leaf::getHost() {
  MutexLock lock(m_currentLock);
  return m_current < m_cluster.nexposts.size() ? m_cluster.nexposts[m_current].host.address : std::string();
}

int Leaf::getPort() {
  MutexLock lock(m_currentLock);
  return m_current < m_cluster.nexposts.size() ? m_cluster.nexposts[m_current].host.port : 0;
}

std::string Leaf::getDescriptor() {
  MutexLock lock(m_currentLock);
  if (m_current >= m_cluster.nexposts.size()) {
    return "";
  }
  const ConfigurationObjects::Nexpost& entry = m_cluster.nexposts[m_current];
  return entry.host.address + ":" + std::to_string(entry.host.port);
}

bool Leaf::isOutboundQueueEmpty() { return m_connector->writer().isQueueEmpty(); }

// --- Start, stop, housekeeping -------------------------------------------------------------------

bool Leaf::start() {
  m_queue.submitAndWait("start", [this] { _internal_start(); });
  return true;
}

void Leaf::_internal_start() {
  if (m_running.load() || m_trackers.empty()) {
    return;
  }
  // Only the exact value 1.2 selects TLS 1.2; unset or anything else, such as 1.1, leaves it at
  // 1.3.
  const char* version = std::getenv("HALVEX_TLS_VERSION");
  const bool tls12Only = version != nullptr && std::string(version) == "1.2";
  g_logger->i(kTag, tls12Only ? "{%p} using TLSv1.2" : "{%p} using TLSv1.3", static_cast<void*>(this));
  g_logger->d(kTag, "{%p} starting", static_cast<void*>(this));
  m_connected.store(false);
  LeafConnector::Settings_t settings;
  for (const auto& tracker : m_trackers) {
    settings.relays.push_back({tracker->nexpost, &tracker->caCertificates});
  }
  settings.stayOnCurrent = m_cluster.connectionStrategy != ConfigurationObjects::ConnectionStrategy_t::nextEntry;
  settings.rolloverSecs = m_cluster.rolloverSecs;
  settings.resolutionPolicy = m_resolutionPolicy;
  settings.tls12Only = tls12Only;
  {
    MutexLock lock(m_currentLock);
    m_current = 0;
  }
  if (m_connector->start(std::move(settings))) {
    // Set only after a successful start, so that a failed one can be tried again and stop has
    // nothing to undo.
    m_running.store(true);
  }
}

void Leaf::stop() {
  g_logger->d(kTag, "{%p} stopping...", static_cast<void*>(this));
  // The exchange lets only the first of several stops reach the connector. From here on, queued
  // sends see m_running false and do nothing, while the disconnect report still runs in full
  // because it does not test the flag.
  if (m_running.exchange(false)) {
    // The connector's own disconnect task tells the streams and the engine.
    m_connector->stop();
    m_udpActive.store(false);
  }
  g_logger->d(kTag, "{%p} stopped", static_cast<void*>(this));
}

void Leaf::performHouseKeeping() {
  m_queue.submit("performHouseKeeping", [this] {
    if (!m_running.load()) {
      return;
    }
    // Without a connection no answer can come, so the open transactions are forgotten instead of
    // timing out and dropping the next connection.
    if (!m_connected.load()) {
      m_transactions.cancelAllTracking();
    } else {
      m_transactions.performHousekeeping();
      if (m_streamer != nullptr) {
        m_streamer->performHouseKeeping();
      }
    }
  });
}

// A plain callback for the transaction tracker, with the link passed as its context. It only
// posts, so the drop runs as its own task and not inside the tracker's call.
void Leaf::onTransactionTimeoutHelper(uint32_t transactionId, void* leaf) {
  Leaf* self = static_cast<Leaf*>(leaf);
  self->m_queue.submit("onTransactionTimeout", [self, transactionId] { self->onTransactionTimeout(transactionId); });
}

void Leaf::onTransactionTimeout(uint32_t transactionId) {
  g_logger->e(kTag, "{%p} transaction timeout on txn %u, dropping connection", static_cast<void*>(this),
              transactionId);
  // One unanswered request ends the whole connection. Clearing the registrations at once stops
  // blobs from being sent under server tokens of the dropped session; the next connection
  // registers the streams again.
  m_connector->dropConnection();
  _internal_resetRegistrations();
}

// Opens a transaction and returns the id to send with the request; an answer carrying that id ends
// it in _internal_handleFrame. The limit comes from the current relay's entry, and a negative one
// is turned into 0 before the cast, where -1 would become 4294967295.
uint32_t Leaf::track(uint16_t) {
  const int32_t timeoutMs = currentEntry().transactionTimeoutMs;
  return m_transactions.beginTracking(&Leaf::onTransactionTimeoutHelper, this,
                                      static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 0));
}

// --- Round trips and hello ------------------------------------------------------------------------

uint32_t Leaf::roundtripRating(uint32_t ms) {
  // The rows must stay in ascending order, as the first limit above ms wins. The limits are
  // exclusive: 1 ms rates 100, 2 ms rates 90, 99 ms rates 5, and 100 ms or more falls through to
  // 1.
  static const struct {
    uint32_t below;
    uint32_t rating;
  } kTable[] = {{2, 100}, {5, 90}, {10, 80}, {15, 70}, {20, 60}, {25, 50},
                {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
  for (const auto& row : kTable) {
    if (ms < row.below) {
      return row.rating;
    }
  }
  return 1;
}

void Leaf::sendRoundtripRequest() {
  m_queue.submit("sendRoundtripRequest", [this] {
    if (!m_running.load() || !m_connected.load()) {
      return;
    }
    // handleRoundtripResponse reads this value back from the answer, so the round trip is measured
    // on one clock and no agreement with the relay's clock is needed.
    const uint64_t now = static_cast<uint64_t>(m_clock.nowMs());
    g_logger->d(kTag, "{%p} sending roundtrip request ts=%llu", static_cast<void*>(this),
                static_cast<unsigned long long>(now));
    OutboundMessage message(&m_framePool, Op::roundtripRequest, &m_connector->writer());
    message.put("clientTs", now);
    message.send(track(Op::roundtripRequest));
  });
}

void Leaf::handleRoundtripResponse(ReferencedBuffer* frame) {
  g_logger->d(kTag, "{%p} handleIncoming_roundtrip_Response", static_cast<void*>(this));
  InboundMessage message(frame);
  if (!message.parse()) {
    g_logger->e(kTag, "{%p} handleIncoming_roundtrip_Response - cannot parse payload", static_cast<void*>(this));
    return;
  }
  const uint64_t now = static_cast<uint64_t>(m_clock.nowMs());
  uint64_t clientTs = 0;
  if (!message.get("clientTs", clientTs)) {
    // Counting from 0 would report the whole tick count as a round trip.
    g_logger->w(kTag, "{%p} handleIncoming_roundtrip_Response - no clientTs, dropped", static_cast<void*>(this));
    return;
  }
  if (now < clientTs) {
    g_logger->e(kTag, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!",
                static_cast<void*>(this), static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(clientTs));
    return;
  }
  // With clientTs 1000 and now 1042 this gives 42 ms, which is below 50 but not below 40 and so
  // rates 20. The check above keeps the unsigned subtraction from wrapping.
  const uint32_t ms = static_cast<uint32_t>(now - clientTs);
  const uint32_t rating = roundtripRating(ms);
  g_logger->d(kTag, "{%p} roundtrip result: ms=%u, rating=%u", static_cast<void*>(this), ms, rating);
  if (m_notifications != nullptr) {
    m_notifications->onLeafRoundtripReport(this, m_context, ms, rating);
  }
}

void Leaf::_internal_sendHello() {
  if (!m_connected.load()) {
    return;
  }
  g_logger->d(kTag, "{%p} sending hello", static_cast<void*>(this));
  OutboundMessage message(&m_framePool, Op::hello, &m_connector->writer());
  message.put("capabilities", ProtocolUtils::kHelloCapabilities);
  // Transaction id 0 means untracked: no timeout waits for an answer.
  message.send(0);
}

// --- The connector's reports -----------------------------------------------------------------------

void Leaf::onConnectorRelaySwitch(size_t index) {
  // Waits, so the new index is in place before the connector goes on: from then currentEntry gives
  // this relay's certificates and timeouts.
  m_queue.submitAndWait("readerThread", [this, index] {
    MutexLock lock(m_currentLock);
    m_current = index;
  });
}

void Leaf::onConnectorConnected(const LeafSession_t& session) {
  // Waiting lets the task use the session by reference. What belonged to the previous connection
  // is cleared before m_connected is set, and the two tasks posted last run only after this one,
  // in the order they were posted.
  m_queue.submitAndWait("readerThread", [this, &session] {
    // The keying material and public key serve to check registration signatures; the address
    // stands in when a UDP offer names the relay's own host or none.
    m_keyingMaterial = session.keyingMaterial;
    m_relayPublicKey = session.relayPublicKey;
    m_relayAddress = session.relayAddress;
    _internal_cancelOfferResolution();  // an offer belongs to the connection that made it
    _internal_resetRegistrations();
    m_transactions.cancelAllTracking();
    m_connected.store(true);
    // The hello goes out before any registration.
    m_queue.submit("sendHello", [this] { _internal_sendHello(); });
    m_queue.submit("registrationMonitorThread", [this] { _internal_registrationPass(); });
  });
}

void Leaf::onConnectorDisconnected() {
  m_queue.submitAndWait("readerThread", [this] {
    m_transactions.cancelAllTracking();
    m_connected.store(false);
    m_udpActive.store(false);
    // The streams stay in the list with their client tokens and only lose their server tokens
    // below, so the next connection can register them again without the groups' help.
    for (const auto& stream : m_streams) {
      stream->receiver->onStreamDisconnected(this, stream->clientToken, IStreamNotifications::drConnectionLost);
    }
    if (m_notifications != nullptr) {
      m_notifications->onLeafDisconnected(this, m_context);
    }
    _internal_resetRegistrations();
    // The key belongs to the ended session; while it is null, verifyRegistrationSignature fails.
    m_relayPublicKey = nullptr;
    _internal_cancelOfferResolution();
    _internal_stopStreamer();
  });
}

void Leaf::onConnectorSetupFailed() {
  m_queue.submitAndWait("readerThread", [this] { _internal_resetRegistrations(); });
}

void Leaf::onConnectorFrame(ReferencedBuffer* frame) {
  ReferenceHandle<ReferencedBuffer> held = ReferenceHandle<ReferencedBuffer>::adopt(frame);
  m_queue.submit("readerThread", [this, held] { _internal_handleFrame(held.get()); });
}

void Leaf::onConnectorConnecting() {
  if (m_notifications != nullptr) {
    m_notifications->onLeafConnecting(this, m_context);
  }
}

void Leaf::onConnectorPausing(uint64_t pauseMs) {
  if (m_notifications != nullptr) {
    m_notifications->onLeafPausingConnectionAttempt(this, m_context, pauseMs);
  }
}

void Leaf::onConnectorConnectedEvent() {
  if (m_notifications != nullptr) {
    m_notifications->onLeafConnected(this, m_context);
  }
}

// --- Receipt of frames --------------------------------------------------------------------------------

void Leaf::receiveFrameForTesting(ReferencedBuffer* frame) {
  // Takes the same path as a received frame but waits for it. The header must be in host order
  // already, and the caller keeps its reference.
  m_queue.submitAndWait("readerThread", [this, frame] { _internal_handleFrame(frame); });
}

// Frames from TLS and from datagrams are both dispatched here on "leafQ", with their header
// already in host order. Frames shorter than a header are dropped, which lets the handlers
// subtract the header size from the count.
void Leaf::_internal_handleFrame(ReferencedBuffer* frame) {
  if (frame == nullptr || frame->data.count < ProtocolUtils::kHeaderSize) {
    return;
  }
  const ProtocolUtils::FrameHeader_t header = ProtocolUtils::readHostOrderHeader(frame->data.data);
  // The transaction ends as soon as an answer with its id arrives, before the payload is parsed:
  // an unreadable answer is logged by its handler but does not also time out and drop the
  // connection.
  if (header.transactionId != 0) {
    m_transactions.cancelTracking(header.transactionId);
  }
  void* const self = static_cast<void*>(this);
  try {
    switch (header.op) {
      case Op::registerStreamResponse:
        handleRegistrationResponse(frame);
        break;
      case Op::unregisterStreamResponse:
        handleUnregistrationResponse(frame);
        break;
      case Op::blockStreamResponse:
        g_logger->d(kTag, "{%p} handleIncoming_blockStream_Response", self);
        break;
      case Op::unblockStreamResponse:
        g_logger->d(kTag, "{%p} handleIncoming_unblockStream_Response", self);
        break;
      case Op::forwardStreamMessage:
        handleStreamFrame(frame);
        break;
      case Op::roundtripResponse:
        handleRoundtripResponse(frame);
        break;
      case Op::serverMediaStreamingInfo:
        handleMediaStreamingInfo(frame);
        break;
      case Op::enableUdpStreaming:
        g_logger->d(kTag, "{%p} handleIncoming_enableUdpStreaming", self);
        // The relay's go-ahead counts only when a streamer exists. Until it comes, blobs travel
        // over TLS even if the UDP side is up.
        m_udpActive.store(m_streamer != nullptr);
        break;
      case Op::disableUdpStreaming:
        g_logger->d(kTag, "{%p} handleIncoming_disableUdpStreaming", self);
        m_udpActive.store(false);
        break;
      case Op::hello:
        g_logger->d(kTag, "{%p} handleIncoming_hello", self);
        break;
      case Op::udpStreamingSenderReport:
        g_logger->d(kTag, "{%p} handleIncoming_udpStreamingSenderReport", self);
        break;
      case Op::udpStreamingReceiverReport:
        g_logger->d(kTag, "{%p} handleIncoming_udpStreamingReceiverReport", self);
        break;
      case Op::udpStreamingProbeRequest:
        g_logger->d(kTag, "{%p} handleIncoming_udpStreamingProbe_Request", self);
        break;
      case Op::peerAuthRequest:
        handlePeerAuthRequest(frame);
        break;
      default:
        g_logger->e(kTag, "{%p} unsupported op %u", self, static_cast<unsigned>(header.op));
        break;
    }
  } catch (const std::exception& e) {
    g_logger->e(kTag, "{%p} op %u dropped: %s", self, static_cast<unsigned>(header.op), e.what());
  }
}

void Leaf::handleRegistrationResponse(ReferencedBuffer* frame) {
  void* const self = static_cast<void*>(this);
  InboundMessage message(frame);
  if (!message.parse()) {
    g_logger->e(kTag, "{%p} handleIncoming_registerStream_Response - cannot parse payload", self);
    return;
  }
  std::string result;
  uint16_t clientToken = 0;
  uint16_t serverToken = 0;
  message.get("result", result);
  message.get("clientToken", clientToken);
  message.get("serverToken", serverToken);
  // Checked before any stream is touched, so an answer that fails leaves the registry as it was.
  // With verifyPeer off the signature is not looked at.
  if (currentEntry().verifyPeer && !verifyRegistrationSignature(message, clientToken, serverToken)) {
    m_connector->setSecurityError();
    g_logger->e(kTag, "{%p} failed to verify registration response", self);
    return;
  }
  _StreamTracker_t* stream = findByClientToken(clientToken);
  if (result != "OK") {
    g_logger->w(kTag, "{%p} handleIncoming_registerStream_Response - %s for token %u", self, result.c_str(),
                clientToken);
  }
  if (stream == nullptr) {
    g_logger->d(kTag, "{%p} handleIncoming_registerStream_Response cannot find client token %u", self, clientToken);
  } else if (result == "OK" && serverToken != 0) {
    // From here the stream is reachable by both tokens: sends look up the client token and put the
    // server token in the frame, while received frames come in under the server token. With client
    // token 7 and server token 300, a frame for 300 reaches the receiver as 7.
    stream->serverToken = serverToken;
    stream->pending = false;
    m_byServerToken[serverToken] = stream;
    stream->receiver->onStreamConnected(this, clientToken);
  } else if (result == "OK") {
    // Accepted without a token: every frame of the stream would be dropped,
    // so the group hears a refusal, not a connection.
    g_logger->w(kTag, "{%p} handleIncoming_registerStream_Response - OK without a server token for token %u", self,
                clientToken);
    stream->receiver->onStreamDisconnected(this, clientToken, IStreamNotifications::drRefused);
  } else {
    // A refused stream stays in the list with pending still set, so later passes skip it until
    // _internal_resetRegistrations clears the mark, at the next connection at the latest.
    stream->receiver->onStreamDisconnected(
        this, clientToken, result == "NotAllowed" ? IStreamNotifications::drNotAllowed : IStreamNotifications::drRefused);
  }
  g_logger->d(kTag, "{%p} (result='%s')", self, result.c_str());
}

// A missing sig, a missing public key and any check result but rscVerified all return false. The
// keying material is that of the current session, so the check depends on the connection as well
// as on the two tokens.
bool Leaf::verifyRegistrationSignature(const InboundMessage& message, uint16_t clientToken, uint16_t serverToken) {
  void* const self = static_cast<void*>(this);
  std::string sig;
  if (!message.get("sig", sig) || sig.empty()) {
    return false;
  }
  if (m_relayPublicKey == nullptr) {
    g_logger->e(kTag, "{%p} failed to get peer certificate for registration response", self);
    return false;
  }
  const ProtocolUtils::RegistrationSignatureCheck_t check =
      ProtocolUtils::checkRegistrationSignature(clientToken, serverToken, sig, m_keyingMaterial, m_relayPublicKey);
  if (check == ProtocolUtils::rscMismatch) {
    g_logger->w(kTag, "{%p} registration response's signature could not be verified", self);
  }
  return check == ProtocolUtils::rscVerified;
}

void Leaf::handleUnregistrationResponse(ReferencedBuffer* frame) {
  // unregisterStream has removed the stream before asking the relay, so the answer changes nothing
  // here and is only parsed for the log.
  InboundMessage message(frame);
  if (!message.parse()) {
    g_logger->e(kTag, "{%p} handleIncoming_unregisterStream_Response - cannot parse payload",
                static_cast<void*>(this));
  }
}

void Leaf::handleStreamFrame(ReferencedBuffer* frame) {
  const ProtocolUtils::FrameHeader_t header = ProtocolUtils::readHostOrderHeader(frame->data.data);
  const size_t length = header.length;
  // length counts the token as well as the blob. The subtraction cannot wrap, because
  // _internal_handleFrame has dropped frames shorter than a header.
  if (length < ProtocolUtils::kStreamTokenSize || length > frame->data.count - ProtocolUtils::kHeaderSize) {
    g_logger->w(kTag, "{%p} stream frame of %zu bytes cannot hold its token - dropped", static_cast<void*>(this),
                length);
    return;
  }
  const uint8_t* payload = frame->data.data + ProtocolUtils::kHeaderSize;
  // Only the header was turned to host order; the token in the payload is still big-endian.
  const uint16_t serverToken = BigEndian::getU16(payload);
  const auto found = m_byServerToken.find(serverToken);
  if (found == m_byServerToken.end()) {
    g_logger->w(kTag, "{%p} stream %u not found", static_cast<void*>(this), serverToken);
    return;
  }
  found->second->receiver->onStreamBlobReceived(this, found->second->clientToken,
                                                payload + ProtocolUtils::kStreamTokenSize,
                                                length - ProtocolUtils::kStreamTokenSize);
}

void Leaf::handlePeerAuthRequest(ReferencedBuffer* frame) {
  void* const self = static_cast<void*>(this);
  InboundMessage message(frame);
  if (!message.parse()) {
    g_logger->e(kTag, "{%p} handleIncoming_peerAuth_Request - cannot parse payload", self);
    return;
  }
  std::string material;
  if (!message.get("material", material) || material.empty()) {
    g_logger->e(kTag, "{%p} handleIncoming_peerAuth_Request - no material found", self);
    return;
  }
  // The leaf proves its identity to the relay: the material is signed with the current entry's
  // key, and the certificate goes back beside the signature. If signing fails, no reply is sent.
  const ConfigurationObjects::Nexpost& entry = currentEntry();
  ProtocolUtils::PeerAuthAnswer_t answer;
  std::string error;
  if (ProtocolUtils::makePeerAuthAnswer(material, entry.certificate, entry.certificateKey, answer, error) !=
      ProtocolUtils::parAnswered) {
    g_logger->e(kTag, "{%p} failed to sign auth message", self);
    return;
  }
  OutboundMessage reply(&m_framePool, Op::peerAuthResponse, &m_connector->writer());
  reply.put("cert", answer.cert);
  reply.put("sig", answer.sig);
  reply.send(track(Op::peerAuthResponse));
}

// --- The stream registry ----------------------------------------------------------------------------------

Leaf::_StreamTracker_t* Leaf::findByClientToken(uint16_t clientToken) {
  const auto found = m_byClientToken.find(clientToken);
  return found == m_byClientToken.end() ? nullptr : found->second;
}

uint16_t Leaf::nextClientToken() {
  // 0 means "already registered"; a token still in use after the counter
  // wraps is skipped.
  for (int tries = 0; tries < 65536; ++tries) {
    // From 65535 the counter wraps to 0, which is skipped, and goes on to 1, or to 2 if 1 is in
    // use. With all 65535 tokens taken the loop ends and 0 is returned.
    ++m_clientTokenCounter;
    if (m_clientTokenCounter != 0 && m_byClientToken.count(m_clientTokenCounter) == 0) {
      return m_clientTokenCounter;
    }
  }
  return 0;
}

// Returns the client token, or 0 for a null receiver, a mission and stream pair that is registered
// already, or no free token. Works without a connection too: the stream waits in the list until
// onConnectorConnected posts a pass. The receiver is kept as a pointer and must stay valid until
// unregisterStream returns.
uint16_t Leaf::registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId,
                              const char* multicastReflectRxAddress, int rxPort, const char* multicastReflectTxAddress,
                              int txPort, bool forwardToUnicastMesh, uint32_t securityLevel) {
  if (receiver == nullptr) {
    return 0;
  }
  auto stream = std::make_unique<_StreamTracker_t>();
  stream->receiver = receiver;
  stream->missionId = missionId != nullptr ? missionId : "";
  stream->streamId = streamId != nullptr ? streamId : "";
  stream->multicastReflectRxAddress = multicastReflectRxAddress != nullptr ? multicastReflectRxAddress : "";
  stream->multicastReflectRxPort = rxPort;
  stream->multicastReflectTxAddress = multicastReflectTxAddress != nullptr ? multicastReflectTxAddress : "";
  stream->multicastReflectTxPort = txPort;
  stream->forwardToUnicastMesh = forwardToUnicastMesh;
  stream->securityLevel = securityLevel;
  uint16_t token = 0;
  m_queue.submitAndWait("registerStream", [this, &stream, &token] {
    for (const auto& existing : m_streams) {
      if (existing->missionId == stream->missionId && existing->streamId == stream->streamId) {
        g_logger->e(kTag, "{%p} stream already registered", static_cast<void*>(this));
        return;
      }
    }
    token = nextClientToken();
    if (token == 0) {
      return;
    }
    stream->clientToken = token;
    // The map's pointer is taken before the move and stays good after it, since moving the
    // unique_ptr leaves the object where it is.
    m_byClientToken[token] = stream.get();
    m_streams.push_back(std::move(stream));
    m_queue.submit("registrationMonitorThread", [this] { _internal_registrationPass(); });
  });
  return token;
}

uint16_t Leaf::registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId) {
  return registerStream(receiver, missionId, streamId, nullptr, 0, nullptr, 0, false, 0);
}

void Leaf::_internal_registrationPass() {
  if (!m_connected.load()) {
    return;
  }
  for (const auto& stream : m_streams) {
    // A server token means registered, and pending means asked on this connection without success
    // so far. Marking before the send keeps the pass that each further registerStream posts from
    // asking twice for the same stream.
    if (stream->serverToken != 0 || stream->pending) {
      continue;
    }
    stream->pending = true;
    g_logger->d(kTag, "{%p} sending stream registration for [%s/%s] [%u]", static_cast<void*>(this),
                stream->missionId.c_str(), stream->streamId.c_str(), stream->clientToken);
    OutboundMessage message(&m_framePool, Op::registerStreamRequest, &m_connector->writer());
    message.put("leafId", m_leafId);
    message.put("deviceId", m_deviceId);
    message.put("nodeId", m_nodeId);
    message.put("missionId", stream->missionId);
    message.put("streamId", stream->streamId);
    message.put("clientToken", stream->clientToken);
    message.put("multicastReflectRxAddress", stream->multicastReflectRxAddress);
    message.put("multicastReflectRxPort", static_cast<uint16_t>(stream->multicastReflectRxPort));
    message.put("multicastReflectTxAddress", stream->multicastReflectTxAddress);
    message.put("multicastReflectTxPort", static_cast<uint16_t>(stream->multicastReflectTxPort));
    message.put("forwardToUnicastMesh", stream->forwardToUnicastMesh);
    message.put("securityLevel", stream->securityLevel);
    message.send(track(Op::registerStreamRequest));
  }
}

void Leaf::unregisterStream(uint16_t clientToken) {
  // Waits, so once it returns the receiver is not called again for this token.
  m_queue.submitAndWait("unregisterStream", [this, clientToken] {
    const auto position = std::find_if(m_streams.begin(), m_streams.end(),
                                       [clientToken](const auto& stream) { return stream->clientToken == clientToken; });
    if (position == m_streams.end()) {
      g_logger->d(kTag, "{%p} stream not registered", static_cast<void*>(this));
      return;
    }
    // Taken out of the list and both maps before the receiver is told, so no lookup can reach the
    // tracker, which is destroyed when the task ends.
    std::unique_ptr<_StreamTracker_t> stream = std::move(*position);
    m_streams.erase(position);
    m_byClientToken.erase(clientToken);
    const uint16_t serverToken = stream->serverToken;
    if (serverToken != 0) {
      m_byServerToken.erase(serverToken);
    }
    stream->receiver->onStreamDisconnected(this, clientToken, IStreamNotifications::drUnregistered);
    // The relay knows the stream by its server token; without one there is nothing to name in the
    // request.
    if (m_running.load() && m_connected.load() && serverToken != 0) {
      g_logger->d(kTag, "{%p} sending stream unregistration", static_cast<void*>(this));
      OutboundMessage message(&m_framePool, Op::unregisterStreamRequest, &m_connector->writer());
      message.put("serverToken", serverToken);
      message.send(track(Op::unregisterStreamRequest));
    }
  });
}

void Leaf::_internal_resetRegistrations() {
  for (const auto& stream : m_streams) {
    // Only streams with a server token have an entry in m_byServerToken. Client tokens are kept:
    // groups go on using the same one across connections.
    if (stream->serverToken != 0) {
      m_byServerToken.erase(stream->serverToken);
      stream->serverToken = 0;
    }
    stream->pending = false;
  }
}

void Leaf::sendStreamBlob(uint16_t clientToken, ReferencedBuffer* data, bool allowUdp) {
  if (data == nullptr) {
    return;
  }
  // Whatever becomes of the task, the handle releases the reference.
  ReferenceHandle<ReferencedBuffer> held(data);
  m_queue.submit("sendStreamBlob", [this, clientToken, held, allowUdp] {
    if (!m_running.load()) {
      return;
    }
    _StreamTracker_t* stream = findByClientToken(clientToken);
    // Blobs for a stream that is unknown or not yet registered are dropped here, not kept for
    // later.
    if (stream == nullptr || stream->serverToken == 0) {
      return;
    }
    if (allowUdp && m_streamer != nullptr && m_udpActive.load()) {
      OutboundMessage udp(&m_framePool, Op::forwardStreamMessage, m_streamer.get());
      if (udp.send(0, held->data.data, held->data.count, stream->serverToken) == OutboundMessage::srQueued) {
        return;
      }
      // Too large for a datagram: TLS always takes it.
    }
    OutboundMessage message(&m_framePool, Op::forwardStreamMessage, &m_connector->writer());
    message.send(0, held->data.data, held->data.count, stream->serverToken);
  });
}

// --- UDP streaming -------------------------------------------------------------------------------------------

void Leaf::_internal_stopStreamer() {
  m_udpActive.store(false);
  if (m_streamer != nullptr) {
    m_streamer->stop();
    m_streamer.reset();
  }
}

void Leaf::_internal_sendUdpControl(uint16_t op, const char* why) {
  // The text of why serves as the log format, so it must hold exactly one pointer placeholder.
  g_logger->d(kTag, why, static_cast<void*>(this));
  if (op == Op::disableUdpStreaming) {
    // Frames go back to TLS at once; the relay's op 17 brings them back.
    m_udpActive.store(false);
  }
  if (!m_connected.load()) {
    return;
  }
  OutboundMessage message(&m_framePool, op, &m_connector->writer());
  message.send(0);
}

namespace {

bool parsesAs(int family, const std::string& text) {
  // The buffer is sized for IPv6, which also fits IPv4. inet_pton gives 1 only for a valid numeric
  // address of the family, so a host name yields false.
  unsigned char scratch[sizeof(in6_addr)];
  return inet_pton(family, text.c_str(), scratch) == 1;
}

// The numeric text of an IPv4 or IPv6 socket address; empty when it has none.
std::string numericText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw = nullptr;
  if (address.ss_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
  } else if (address.ss_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  }
  return raw != nullptr && inet_ntop(address.ss_family, raw, text, sizeof(text)) != nullptr ? text : "";
}

}  // namespace

// The resolver's thread looks the name up; "leafQ" only looks at its state
// now and then, so nothing there waits for the system's resolver, and a link
// that stops or takes a later offer just lets go of it.
struct Leaf::_PendingOffer_t {
  // Takes over the caller's reference to the resolver; the destructor gives it back.
  _PendingOffer_t(AsyncAddressResolver* lookup, const SharedKeyUdpStreamer::Settings_t& offered, uint64_t number,
                  int64_t giveUpAtMs)
      : resolver(lookup), settings(offered), generation(number), deadlineMs(giveUpAtMs) {}
  ~_PendingOffer_t() { resolver->releaseRef(); }
  // A copy would release the same reference twice.
  _PendingOffer_t(const _PendingOffer_t&) = delete;
  _PendingOffer_t& operator=(const _PendingOffer_t&) = delete;

  AsyncAddressResolver* const resolver;  // our reference; the lookup thread holds its own
  SharedKeyUdpStreamer::Settings_t settings;
  const uint64_t generation;
  const int64_t deadlineMs;  // on the link's clock
};

// Turns the relay's offer into streamer settings. An address in numeric form starts the streamer
// at once; a host name is resolved first and starts it later from _internal_pollOfferResolution.
// Offers that fail a check leave a running streamer and a pending offer untouched.
void Leaf::handleMediaStreamingInfo(ReferencedBuffer* frame) {
  void* const self = static_cast<void*>(this);
  if (!m_udpSettings.enabled) {
    g_logger->d(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled", self);
    return;
  }
  InboundMessage message(frame);
  if (!message.parse()) {
    g_logger->e(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload", self);
    return;
  }
  uint16_t cryptoType = 0, keepalive = 0, port = 0, bytesInIvField = 0;
  uint64_t sessionId = 0;
  uint32_t lastCtr = 0;
  std::string address, password;
  message.get("cryptoType", cryptoType);
  message.get("sessionId", sessionId);
  message.get("lastCtr", lastCtr);
  message.get("address", address);
  // UDP follows the address family of the TLS connection; anything but IPv6, even an unset
  // address, counts as IPv4.
  const int family = m_relayAddress.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
  if (address.empty() || address == currentEntry().host.address) {
    // The relay's own host: the address this connection reached it at.
    address = numericText(m_relayAddress);
  }
  message.get("keepaliveIntervalSecs", keepalive);
  // Values outside 5 to 60 are replaced, not clamped: 4 and 61 both become 15.
  if (keepalive < 5 || keepalive > 60) {
    keepalive = 15;
  }
  message.get("port", port);
  message.get("streamingPwd", password);
  message.get("bytesInIvField", bytesInIvField);
  // Checked before any resolution: an offer that cannot be used changes nothing.
  if (sessionId == 0 || port == 0 || password.empty()) {
    g_logger->e(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end", self);
    return;
  }
  const bool numeric = parsesAs(family, address);
  // On an IPv4 connection an IPv6 literal is refused here, and only a host name goes on to the
  // resolver. The address can be empty when numericText found none for the relay.
  if (!numeric && (address.empty() || parsesAs(family == AF_INET ? AF_INET6 : AF_INET, address))) {
    g_logger->e(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", self, address.c_str());
    return;
  }
  SharedKeyUdpStreamer::Settings_t settings;
  settings.sessionId = sessionId;
  settings.sequence = lastCtr;
  settings.cryptoType = cryptoType;
  settings.streamingPassword = password;
  settings.bytesInIvField = bytesInIvField;
  settings.localPort = m_udpSettings.port;
  settings.remoteAddress = address;
  settings.remoteFamily = family;
  settings.remotePort = port;
  settings.priority = m_udpSettings.priority;
  settings.ttl = m_udpSettings.ttl;
  settings.keepaliveIntervalSecs = keepalive;
  // This offer replaces one still resolving.
  _internal_cancelOfferResolution();
  if (numeric) {
    _internal_acceptOffer(settings);
  } else {
    _internal_resolveOffer(settings);
  }
}

void Leaf::_internal_acceptOffer(const SharedKeyUdpStreamer::Settings_t& settings) {
  // The old streamer goes first, as the new one takes its local port from the same setting.
  _internal_stopStreamer();
  m_streamer = std::make_unique<SharedKeyUdpStreamer>("SKUS:", this, 0, m_clock);
  m_streamer->setSettings(settings);
  if (!m_streamer->start()) {
    // Without a streamer the relay's enableUdpStreaming has no effect and blobs stay on TLS.
    m_streamer.reset();
    return;
  }
  g_logger->d(kTag, "UDP streaming setup to %s:%d", settings.remoteAddress.c_str(),
              static_cast<int>(settings.remotePort));
}

void Leaf::_internal_resolveOffer(const SharedKeyUdpStreamer::Settings_t& settings) {
  const std::vector<int> families{settings.remoteFamily};
  AsyncAddressResolver* resolver = new AsyncAddressResolver(settings.remoteAddress.c_str(), &families);
  if (!resolver->start()) {
    // Not yet handed to a _PendingOffer_t, so the reference is released by hand.
    resolver->releaseRef();
    g_logger->e(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", static_cast<void*>(this),
                settings.remoteAddress.c_str());
    return;
  }
  g_logger->d(kTag, "{%p} resolving '%s' for UDP streaming", static_cast<void*>(this),
              settings.remoteAddress.c_str());
  const uint64_t generation = ++m_offerGeneration;
  // At link time 10000 the deadline is 12500, which allows about 250 polls 10 ms apart.
  m_pendingOffer = std::make_unique<_PendingOffer_t>(resolver, settings, generation,
                                                     m_clock.nowMs() + kOfferResolutionLimitMs);
  _internal_pollOfferResolution(generation);
}

void Leaf::_internal_pollOfferResolution(uint64_t generation) {
  // Without the generation check, a poll left from a replaced offer would go on for the new one
  // beside its own, doubling the chain.
  if (m_pendingOffer == nullptr || m_pendingOffer->generation != generation) {
    return;  // dropped or replaced since this poll was set
  }
  if (!m_running.load() || !m_connected.load()) {
    m_pendingOffer.reset();  // the link is going; its disconnection would drop it too
    return;
  }
  const AsyncAddressResolver::State_t state = m_pendingOffer->resolver->getState();
  // Still pending before the deadline means look again later; at the deadline the same state falls
  // through with an empty address and the offer is dropped.
  if (state == AsyncAddressResolver::kPending && m_clock.nowMs() < m_pendingOffer->deadlineMs) {
    m_queue.submitDelayed("pollOfferResolution", kOfferResolutionPollMs,
                          [this, generation] { _internal_pollOfferResolution(generation); });
    return;
  }
  // Moving it out clears m_pendingOffer on every path below, and the resolver's reference is
  // released when the function ends.
  const std::unique_ptr<_PendingOffer_t> pending = std::move(m_pendingOffer);
  std::string address;
  if (state == AsyncAddressResolver::kResolved) {
    const std::vector<sockaddr_storage> results = pending->resolver->getResults();
    if (!results.empty()) {
      address = numericText(results.front());  // only the wanted family was kept
    }
  }
  if (address.empty()) {
    g_logger->e(kTag, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'", static_cast<void*>(this),
                pending->settings.remoteAddress.c_str());
    return;
  }
  pending->settings.remoteAddress = address;
  _internal_acceptOffer(pending->settings);
}

void Leaf::_internal_cancelOfferResolution() { m_pendingOffer.reset(); }

bool Leaf::onPacketReceiverConnected(uint64_t) {
  // This only asks the relay; m_udpActive stays as it is until the relay's own enableUdpStreaming
  // arrives. Posting keeps the state changes on "leafQ".
  m_queue.submit("onPacketReceiverConnected", [this] {
    _internal_sendUdpControl(Op::enableUdpStreaming, "{%p} sending enableUdpStreaming in response to packet receiver connected");
  });
  return true;
}

bool Leaf::onPacketReceiverConnectFailed(uint64_t) {
  m_queue.submit("onPacketReceiverConnectFailed", [this] {
    _internal_sendUdpControl(Op::disableUdpStreaming,
                             "{%p} sending disableUdpStreaming in response to packet receiver connect failure");
  });
  return true;
}

bool Leaf::onPacketReceiverDisconnected(uint64_t) {
  // The streamer itself is kept here; a later offer, the end of the connection or the destructor
  // removes it.
  m_queue.submit("onPacketReceiverDisconnected", [this] {
    _internal_sendUdpControl(Op::disableUdpStreaming,
                             "{%p} sending disableUdpStreaming in response to packet receiver disconnect");
  });
  return true;
}

ReferencedBuffer* Leaf::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data, size_t length) {
  return m_datagramPool.allocate(data, length);
}

bool Leaf::onPacketReceived(uint64_t, ReferencedBuffer* datagram) {
  // Adopted before any check, so each early return also releases the datagram.
  ReferenceHandle<ReferencedBuffer> held = ReferenceHandle<ReferencedBuffer>::adopt(datagram);
  const size_t size = datagram->data.count;
  // The length field lies in bytes 8 and 9, so at least 10 bytes must be there before it is read.
  if (size <= 9) {
    g_logger->e(kTag, "invalid packet size %zu received via UDP - discarding", size);
    return false;
  }
  const uint8_t* bytes = datagram->data.data;
  const size_t length = BigEndian::getU16(bytes + 8);
  const char* fault = nullptr;
  if (bytes[0] != ProtocolUtils::kProtocolVersion) {
    fault = "invalid protocol version";
  } else if (size < ProtocolUtils::kHeaderSize || length > ProtocolUtils::kMaxPayloadSize ||
             ProtocolUtils::kHeaderSize + length > size) {
    // A length past the datagram would send the handlers past its end.
    fault = "invalid payload size";
  }
  if (fault != nullptr) {
    {
      MutexLock lock(m_udpErrorLock);
      m_lastUdpError = fault;
    }
    g_logger->e(kTag, "----------> %s via UDP - discarding", fault);
    return false;
  }
  // Swapped only after the checks, which read the length as big-endian; _internal_handleFrame
  // expects host order.
  ProtocolUtils::swapHeaderByteOrder(datagram->data.data);
  m_queue.submit("onPacketReceived", [this, held] { _internal_handleFrame(held.get()); });
  return true;
}

std::string Leaf::lastUdpError() {
  // Returns a copy under the lock, as onPacketReceived writes the text outside "leafQ".
  MutexLock lock(m_udpErrorLock);
  return m_lastUdpError;
}
