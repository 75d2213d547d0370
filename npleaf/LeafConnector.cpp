/*
 * Runs a relay link's connection cycle on its own thread: choose a relay, pause if one is due,
 * resolve the host, connect over TCP, complete TLS, then read frames and flush the writer until
 * the connection ends, and begin again. The thread is controlled from outside by a flag that is
 * set first and an eventfd that is written second, so that a poll in progress wakes and finds the
 * flag. Relay index, pause, deadlines, TLS objects and socket belong to that thread and carry no
 * lock. Reports to the owner are made on it too, so a slow owner holds up reading.
 */
#include "npleaf/LeafConnector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shared/crypto/CertificateDescriptor.h"
#include "shared/crypto/CertificateVerification.h"
#include "shared/crypto/Pkcs12.h"
#include "shared/log/Logger.h"
#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/utils/AddressResolver.h"
#include "shared/runtime/Platform.h"
#include "shared/tls/NoSignalSocketBio.h"
#include "shared/utils/SocketOptions.h"

namespace {

constexpr const char* kTag = "Leaf";
// Caps growPause() alone; the draws of longPause() may go higher.
constexpr int64_t kMaxGrowingPauseMs = 30000;
constexpr int64_t kQuickEndMs = 1000;  // a connection shorter than this counts as a failed attempt
// Name resolution does not watch the eventfd, so this step bounds how long a stop can go unnoticed
// there.
constexpr int kResolverPollMs = 100;
// Longest single poll while connecting or in the handshake; the time limit is checked again after
// each one.
constexpr int kConnectStepMs = 1000;

// The process-wide ex-data index under which a relay session carries its
// connector, made once before any session uses it.
int sessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Numeric form for the log lines. A family other than AF_INET6 is read as IPv4, as in the two
// helpers below, so callers pass addresses of these two families.
std::string numericText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
  }
  return text;
}

socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Resolved addresses get the relay's port here, in network byte order: 443 is 0x01BB and is stored
// as the bytes 01 BB. The cast keeps 16 bits, so the port has to lie within 0 to 65535.
void setPort(sockaddr_storage& address, int port) {
  if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
  }
}

// The digits of the policy give the families in order: 64 means IPv6 and then IPv4, 46 the
// reverse, and a single digit limits the search to that family. Any other value yields an empty
// list.
std::vector<int> familiesFor(int policy) {
  switch (policy) {
    case 4:
      return {AF_INET};
    case 6:
      return {AF_INET6};
    case 46:
      return {AF_INET, AF_INET6};
    case 64:
      return {AF_INET6, AF_INET};
    default:
      return {};
  }
}

}  // namespace

LeafConnector::LeafConnector(ILeafConnectorOwner& owner, BufferPool& framePool, const void* logObject,
                             const IClock& clock)
    : m_owner(owner), m_framePool(framePool), m_logObject(logObject), m_clock(clock) {
  // Non-blocking, so that drainControl() returns at once when nothing has been written.
  m_control = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint32_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) != 1) {
    // The seed merely spreads the pauses of different links, so the clock will do when the random
    // source fails.
    seed = static_cast<uint32_t>(m_clock.nowNanos());
  }
  m_random.seed(seed);
  sessionIndex();
#ifdef HALVEX_TEST_HOOKS
  // Tests that run the library in another process shorten the pauses here.
  if (const char* scale = std::getenv("HALVEX_TEST_RELAY_TIME_SCALE")) {
    // Text that is not a number gives 0 and leaves the scale as it was.
    const double value = std::atof(scale);
    if (value > 0) {
      m_timeScale.store(value);
    }
  }
#endif
}

// The thread has to be joined before the descriptor is closed, because it polls that descriptor
// until it ends.
LeafConnector::~LeafConnector() {
  stop();
  if (m_control >= 0) {
    ::close(m_control);
  }
}

// Takes the lock because the connector's thread may be drawing a pause from the same generator.
void LeafConnector::setRandomSeed(uint32_t seed) {
  std::lock_guard<std::mutex> lock(m_randomLock);
  m_random.seed(seed);
}

// Returns false, leaving the settings untouched, when the connector is running, has no eventfd or
// is given no relay. On success the thread has already set its period, index and deadlines by the
// time this returns.
bool LeafConnector::start(Settings_t settings) {
  if (m_running.load() || m_control < 0 || settings.relays.empty()) {
    return false;
  }
  // After a stop() made on the connector's own thread the finished thread is still joinable, and
  // assigning a new one over it would terminate the process.
  if (m_thread.joinable()) {
    m_thread.join();
  }
  m_settings = std::move(settings);
  // The last stop() left its count in the eventfd; unread, it would wake the first polls of the
  // new run for nothing.
  drainControl();
  m_dropRequested.store(false);
  // Must be set before the thread exists, since the loop in run() ends as soon as it sees the flag
  // cleared.
  m_running.store(true);
  try {
    m_thread = std::thread(&LeafConnector::run, this);
  } catch (const std::system_error&) {
    m_running.store(false);
    return false;
  }
  m_started.wait();
  return true;
}

// Can be repeated. From another thread it returns when the cycle has ended; on the connector's own
// thread, as from an owner's report, it skips the join, which would wait for itself, and the cycle
// ends after the report returns.
void LeafConnector::stop() {
  m_running.store(false);
  const uint64_t one = 1;
  (void)!::write(m_control, &one, sizeof(one));
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
    m_thread.join();
  }
}

// Ends the current session without stopping the cycle: runSession() takes the flag and reports a
// failed session, after which run() connects again. A request made before a connection is
// established is discarded when run() clears the flag.
void LeafConnector::dropConnection() {
  m_dropRequested.store(true);
  const uint64_t one = 1;
  (void)!::write(m_control, &one, sizeof(one));
}

// One read returns the whole count and resets it to zero, however many writes came before it.
void LeafConnector::drainControl() {
  uint64_t count = 0;
  (void)!::read(m_control, &count, sizeof(count));
}

// --- The cycle ---------------------------------------------------------------------------

void LeafConnector::run() {
  PlatformSetThreadName("leafReader");
  m_securityError.store(false);
  // A rollover of 30 s gives 30000 ms; zero or a negative value gives 10000 ms. Widening before
  // the multiplication keeps large settings from overflowing an int.
  m_periodMs = m_settings.rolloverSecs > 0 ? static_cast<int64_t>(m_settings.rolloverSecs) * 1000 : 10000;
  m_pauseMs = 0;
  m_index = 0;
  // One deadline per relay. The zeros of the others do no harm, because chooseRelayAndPause() sets
  // a relay's deadline when it switches to it.
  m_rolloverDeadlines.assign(m_settings.relays.size(), 0);
  m_rolloverDeadlines[m_index] = m_clock.nowMs() + m_periodMs;
  m_started.notify();

  while (!stopping()) {
    // Releases what the previous round left behind, whichever way it ended, so each attempt starts
    // without a context, session or socket.
    resetConnection();
    if (!chooseRelayAndPause()) {
      break;
    }
    g_logger->d(kTag, "{%p} setting up for connection attempt to %s:%d", m_logObject, host(), port());
    if (!makeContext()) {
      // makeContext() has marked a security error, so the next round takes a long pause unless a
      // rollover is due.
      continue;
    }
    m_owner.onConnectorConnecting();
    g_logger->d(kTag, "{%p} trying native np connection to %s:%d", m_logObject, host(), port());
    bool resolutionFailed = false;
    const std::vector<sockaddr_storage> addresses = resolve(resolutionFailed);
    bool connected = false;
    for (const sockaddr_storage& address : addresses) {
      if (stopping()) {
        break;
      }
      if ((connected = tryAddress(address))) {
        break;
      }
    }
    // Adds one draw for the whole round, on top of the one tryAddress() adds for each address
    // whose TLS setup failed. Two addresses that both fail in TLS thus add three draws, at most
    // 4497 ms; two refused TCP connects add a single draw.
    if (!connected) {
      if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
      }
      growPause();
      // A stop also leaves the address list empty, and that is not worth a warning.
      if (resolutionFailed && !stopping()) {
        g_logger->w(kTag, "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                    "milliseconds ",
                    m_logObject, host(), m_settings.resolutionPolicy, static_cast<long>(m_pauseMs));
      }
      continue;
    }

    m_securityError.store(false);
    // A drop asked for from here on ends this connection.
    m_dropRequested.store(false);
    // The writer gets the session before the owner hears of the connection and begins to react to
    // it.
    m_writer.start(m_session);
    m_owner.onConnectorConnected(m_current);
    g_logger->d(kTag, "{%p} connected to %s:%d", m_logObject, host(), port());
    m_owner.onConnectorConnectedEvent();
    const int64_t connectedAt = m_clock.nowMs();
    m_errorPauseTaken = false;
    const SessionEnd_t end = runSession();
    // The owner is told while the session and the relay's public key still exist;
    // resetConnection() frees them at the start of the next round. The owner must therefore let go
    // of the key during this report.
    m_owner.onConnectorDisconnected();
    m_writer.stop();
    if (end != seStopped) {
      // A relay that had been connected gets a full period of retries before rollover. With a
      // period of 10000 ms, a session that ends at 50000 keeps this relay in use for attempts that
      // begin before 60000.
      m_rolloverDeadlines[m_index] = m_clock.nowMs() + m_periodMs;
      // A relay that accepts and drops at once must not be redialled in a
      // tight loop; a session that ended in an error has its own pause, the
      // one its line gave and the owner is told.
      if (m_clock.nowMs() - connectedAt < kQuickEndMs && !m_errorPauseTaken) {
        growPause();
      }
    }
  }
  resetConnection();
  m_writer.stop();
}

// Decides between retrying the current relay after a pause and moving on without one. A single
// relay, or a deadline not yet reached, means a retry; otherwise the next relay in the list is
// taken, wrapping from index 2 to 0 when there are three. Returns false when the connector is
// stopping.
bool LeafConnector::chooseRelayAndPause() {
  const size_t count = m_settings.relays.size();
  const int64_t now = m_clock.nowMs();
  if (count < 2 || now < m_rolloverDeadlines[m_index]) {
    // The flag outlives the pause, so a fresh long pause is drawn before each retry until a
    // connection succeeds or the deadline passes.
    if (m_securityError.load()) {
      m_pauseMs = longPause();
      g_logger->e(kTag, "{%p} security error detected - pausing for %ld milliseconds ", m_logObject,
                  static_cast<long>(m_pauseMs));
    }
    if (m_pauseMs > 0) {
      g_logger->d(kTag, "{%p} pause for %ld before next connection attempt", m_logObject,
                  static_cast<long>(m_pauseMs));
      m_owner.onConnectorPausing(static_cast<uint64_t>(m_pauseMs));
      if (stopping() || !sleepFor(m_pauseMs)) {
        return false;
      }
    }
  } else {
    // With stayOnCurrent the "next" relay is the same one: its deadline is renewed and its pause
    // cleared, so once a period one attempt is made at once.
    const size_t next = m_settings.stayOnCurrent ? m_index : (m_index + 1) % count;
    m_rolloverDeadlines[next] = now + m_periodMs;
    m_owner.onConnectorRelaySwitch(next);
    m_index = next;
    m_pauseMs = 0;
    m_securityError.store(false);
  }
  return !stopping();
}

// Measured on the system clock rather than m_clock, so a clock supplied by a test cannot freeze
// the pause. A scale of 0.01 turns 10000 ms into 100 ms. A stop ends the wait early and returns
// false.
bool LeafConnector::sleepFor(int64_t pauseMs) {
  const double scale = m_timeScale.load();
  int64_t left = static_cast<int64_t>(static_cast<double>(pauseMs) * (scale > 0 ? scale : 1.0));
  const int64_t until = SystemClock::instance().nowMs() + left;
  while (left > 0 && !stopping()) {
    pollfd control = {m_control, POLLIN, 0};
    ::poll(&control, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    left = until - SystemClock::instance().nowMs();
  }
  return !stopping();
}

// Lengthens the pause by a random 0 to 1499 ms, so links that failed together drift apart. Draws
// of 700 and 1499 give 700 and then 2199; 29000 plus 1200 is held at 30000. The sum starts over
// when a frame arrives or the relay is switched.
void LeafConnector::growPause() {
  std::lock_guard<std::mutex> lock(m_randomLock);
  m_pauseMs = std::min<int64_t>(m_pauseMs + static_cast<int64_t>(m_random() % 1500), kMaxGrowingPauseMs);
}

// Records that the pause is already decided. Without the mark, run() would call growPause() after
// a short session and cut a pause of 40000 ms down to 30000.
void LeafConnector::takeErrorPause() {
  m_pauseMs = longPause();
  m_errorPauseTaken = true;
}

// Gives 15000 to 44999 ms.
int64_t LeafConnector::longPause() {
  std::lock_guard<std::mutex> lock(m_randomLock);
  return 15000 + static_cast<int64_t>(m_random() % 30000);
}

// The session goes before the socket it works on, so it cannot touch a descriptor number that has
// been reused. The reference to the relay's key taken in setUpSession() is dropped here, and the
// fresh m_current clears the pointer so that it is not freed twice.
void LeafConnector::resetConnection() {
  if (m_session != nullptr) {
    SSL_free(m_session);
    m_session = nullptr;
  }
  if (m_context != nullptr) {
    SSL_CTX_free(m_context);
    m_context = nullptr;
  }
  if (m_socket >= 0) {
    ::close(m_socket);
    m_socket = -1;
  }
  if (m_current.relayPublicKey != nullptr) {
    EVP_PKEY_free(m_current.relayPublicKey);
  }
  m_current = LeafSession_t();
}

// --- TLS context and session ----------------------------------------------------------------

bool LeafConnector::makeContext() {
  const ConfigurationObjects::Nexpost& entry = relay().entry;
  m_context = SSL_CTX_new(TLS_client_method());
  if (m_context == nullptr) {
    g_logger->e(kTag, "{%p} SSL_CTX_new() failed for %s:%d", m_logObject, host(), port());
    m_securityError.store(true);
    return false;
  }
  if (m_settings.tls12Only) {
    SSL_CTX_set_max_proto_version(m_context, TLS1_2_VERSION);
  }
  std::string error;
  if (!Crypto::loadTlsCtxCertificateFromBuffers(m_context, entry.certificate.c_str(), entry.certificateKey.c_str(),
                                                error)) {
    g_logger->e(kTag, "{%p} %s for %s:%d", m_logObject, error.empty() ? "no client certificate" : error.c_str(),
                host(), port());
    SSL_CTX_free(m_context);
    m_context = nullptr;
    m_securityError.store(true);
    return false;
  }
  // Without verifyPeer no callback is installed, and the handshake goes on whatever certificate
  // the relay presents.
  if (entry.verifyPeer) {
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       &LeafConnector::cb_clientCertificateVerifier);
  }
  return true;
}

// Waits in short steps so that a stop is noticed. An empty result sets "failed", whether the
// lookup failed, found nothing or was cut short by a stop.
std::vector<sockaddr_storage> LeafConnector::resolve(bool& failed) {
  const std::vector<int> families = familiesFor(m_settings.resolutionPolicy);
  AsyncAddressResolver* resolver = new AsyncAddressResolver(host(), &families);
  std::vector<sockaddr_storage> addresses;
  if (resolver->start()) {
    while (!stopping() && resolver->waitForResult(kResolverPollMs) == AsyncAddressResolver::kPending) {
    }
    if (resolver->getState() == AsyncAddressResolver::kResolved) {
      addresses = resolver->getResults();
    }
  }
  // The resolver is reference-counted: this gives up our reference instead of deleting an object
  // whose lookup may still be running.
  resolver->releaseRef();
  failed = addresses.empty();
  for (sockaddr_storage& address : addresses) {
    setPort(address, port());
  }
  return addresses;
}

// Tries one address through TCP and TLS. On failure no socket or session is left, so the next
// address can use the same context; on success both stay in the members for runSession().
bool LeafConnector::tryAddress(const sockaddr_storage& address) {
  if (m_socket >= 0) {
    ::close(m_socket);
    m_socket = -1;
  }
  m_current.relayAddress = address;
  const std::string text = numericText(address);
  const bool v6 = address.ss_family == AF_INET6;
  g_logger->d(kTag, v6 ? "{%p} trying native np ipv6 connection to %s.%d" : "{%p} trying native np ipv4 connection to %s:%d",
              m_logObject, text.c_str(), port());
  m_socket = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) {
    g_logger->e(kTag, "{%p} socket() failed for %s:%d", m_logObject, text.c_str(), port());
    return false;
  }
  // Set before connecting, so that the packets that open the connection carry the TTL and priority
  // too.
  const ConfigurationObjects::TcpNetworkTxOptions& options = relay().entry.tcpTxOptions;
  Utils::setSocketTransmitTtl(m_socket, options.ttl);
  Utils::setSocketTransmitPriority(m_socket, options.priority, 0, 0, 0);
  Utils::setSocketReuseAddr(m_socket, true);
  Utils::setSigNoPipe(m_socket);
  if (!connectSocket(m_socket, address, text.c_str())) {
    ::close(m_socket);
    m_socket = -1;
    return false;
  }
  g_logger->d(kTag, v6 ? "{%p} connected native np ipv6 connection to %s.%d" : "{%p} connected native np ipv4 connection to %s:%d",
              m_logObject, text.c_str(), port());
  if (!setUpSession(text.c_str())) {
    ::close(m_socket);
    m_socket = -1;
    if (m_session != nullptr) {
      SSL_free(m_session);
      m_session = nullptr;
    }
    // Reported when TCP succeeded but TLS did not; a refused or timed-out connect does not reach
    // this.
    m_owner.onConnectorSetupFailed();
    growPause();
    return false;
  }
  return true;
}

bool LeafConnector::connectSocket(int socket, const sockaddr_storage& address, const char* text) {
  // The socket stays non-blocking for its whole life: the handshake and readAvailable() depend on
  // getting "want read" instead of blocking.
  Utils::setSocketBlockingEnabled(socket, false);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) != 0 &&
      errno != EINPROGRESS) {
    g_logger->e(kTag, "{%p} socket exception to %s:%d", m_logObject, text, port());
    return false;
  }
  const int64_t limitMs = static_cast<int64_t>(relay().entry.connectionTimeoutSecs) * 1000;
  const int64_t began = m_clock.nowMs();
  for (;;) {
    if (stopping()) {
      return false;
    }
    // Checked before each poll of at most a second, so a limit of 5 s may be overrun by up to
    // about one second. A configured time-out of 0 gives up here on the first pass.
    if (m_clock.nowMs() - began >= limitMs) {
      g_logger->e(kTag, "{%p} connection timeout to %s:%d - abandoning", m_logObject, text, port());
      return false;
    }
    pollfd fds[2] = {{socket, POLLOUT, 0}, {m_control, POLLIN, 0}};
    if (::poll(fds, 2, kConnectStepMs) <= 0 || (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
      continue;
    }
    // A refused connect shows writable on Linux: its error tells.
    int error = 0;
    socklen_t length = sizeof(error);
    if ((fds[0].revents & POLLERR) != 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      g_logger->e(kTag, "{%p} socket exception to %s:%d", m_logObject, text, port());
      return false;
    }
    break;
  }
  // A socket has a peer address only once it is connected, so this confirms what the poll and
  // SO_ERROR suggested.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    g_logger->e(kTag, "{%p} getpeername() failed (errno=%d) for %s:%d", m_logObject, errno, text, port());
    return false;
  }
  return true;
}

bool LeafConnector::setUpSession(const char* text) {
  m_session = SSL_new(m_context);
  if (m_session == nullptr) {
    g_logger->e(kTag, "{%p} SSL_new() failed for %s:%d", m_logObject, text, port());
    return false;
  }
  // Has to come before the handshake, during which the verification callback looks the connector
  // up through this entry.
  if (relay().entry.verifyPeer && SSL_set_ex_data(m_session, sessionIndex(), this) != 1) {
    g_logger->e(kTag, "{%p} SSL_set_ex_data() failed for %s:%d, err=%d", m_logObject, text, port(),
                static_cast<int>(ERR_peek_last_error()));
    return false;
  }
  if (!Tls::attachNoSignalSocket(m_session, m_socket)) {
    g_logger->e(kTag, "{%p} SSL_set_fd() failed for %s:%d, err=%d", m_logObject, text, port(),
                static_cast<int>(ERR_peek_last_error()));
    return false;
  }
  if (!handshake(text)) {
    return false;
  }
  // Both ends derive the same bytes from the TLS session without sending them. The size of the
  // array sets how many are made, and the owner receives them with the session.
  if (SSL_export_keying_material(m_session, m_current.keyingMaterial.data(), m_current.keyingMaterial.size(),
                                 ProtocolUtils::kExporterLabel, ProtocolUtils::kExporterLabelLength, nullptr, 0,
                                 0) != 1) {
    m_securityError.store(true);
    g_logger->e(kTag, "{%p} SSL_export_keying_material() failed for %s:%d, err=%d", m_logObject, text, port(),
                static_cast<int>(ERR_peek_last_error()));
    return false;
  }
  // A missing certificate or key is no failure here: relayPublicKey stays null, and the owner has
  // to expect that.
  X509* peer = SSL_get0_peer_certificate(m_session);
  if (peer == nullptr) {
    g_logger->e(kTag, "{%p} SSL_get0_peer_certificate() failed for %s:%d", m_logObject, text, port());
  } else {
    if (g_logger->proceedAtLevel(ILogger::debug)) {
      g_logger->d(kTag, "far-end certificate:\n%s", Crypto::getCertificateDescriptor(peer).c_str());
    }
    // The key is borrowed from the certificate, so a reference of our own is needed for it to last
    // until resetConnection(). It is taken after the last step that can fail, so no failure path
    // has to release it.
    EVP_PKEY* key = X509_get0_pubkey(peer);
    if (key != nullptr && EVP_PKEY_up_ref(key) == 1) {
      m_current.relayPublicKey = key;
    }
  }
  m_current.relayIndex = m_index;
  return true;
}

bool LeafConnector::handshake(const char* text) {
  // Bounded like the TCP connect: a relay that accepts and never answers
  // fails this address instead of holding the link.
  const int64_t limitMs = static_cast<int64_t>(relay().entry.connectionTimeoutSecs) * 1000;
  const int64_t began = m_clock.nowMs();
  for (;;) {
    // SSL_get_error() also looks at the thread's error queue, where a leftover entry would make a
    // plain "want read" look like a failure.
    ERR_clear_error();
    const int result = SSL_connect(m_session);
    if (result == 1) {
      return true;
    }
    const int error = SSL_get_error(m_session, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      g_logger->e(kTag, "{%p} SSL_connect() failed for %s:%d, err=%d", m_logObject, text, port(), error);
      return false;
    }
    // The limit is counted afresh from the TCP connect. With 5 s allowed and 4.6 s used, the next
    // poll waits 400 ms at most.
    const int64_t left = limitMs - (m_clock.nowMs() - began);
    if (stopping() || left <= 0) {
      if (left <= 0) {
        g_logger->e(kTag, "{%p} SSL_connect() timed out for %s:%d", m_logObject, text, port());
      }
      return false;
    }
    pollfd fds[2] = {{m_socket, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                     {m_control, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, kConnectStepMs)));
  }
}

// --- The session --------------------------------------------------------------------------------

LeafConnector::SessionEnd_t LeafConnector::runSession() {
  m_reassembler.restart();
  // Sends what the owner queued during the connected reports, before the first wait.
  TcpSslSocketWriter::WriteStatus_t writing = m_writer.writePending();
  for (;;) {
    if (stopping()) {
      return seStopped;
    }
    if (m_dropRequested.exchange(false) || writing == TcpSslSocketWriter::wsFailed) {
      return seFailed;
    }
    // Bytes OpenSSL has already decrypted do not make the socket readable, so polling with some
    // pending could sleep on data that is there. The poll has no time-out; a drop requested just
    // before it still wakes it, because the eventfd stays readable until drained.
    if (SSL_pending(m_session) == 0) {
      pollfd fds[3] = {{m_socket, POLLIN, 0}, {m_writer.wakeDescriptor(), POLLIN, 0}, {m_control, POLLIN, 0}};
      // Asked for only while a write is blocked: an idle socket is nearly always writable and
      // would turn the loop into a spin.
      if (writing == TcpSslSocketWriter::wsWantWrite) {
        fds[0].events |= POLLOUT;
      }
      ::poll(fds, 3, -1);
      if (fds[2].revents & POLLIN) {
        drainControl();
      }
    }
    if (stopping()) {
      return seStopped;
    }
    if (!readAvailable()) {
      return stopping() ? seStopped : seFailed;
    }
    writing = m_writer.writePending();
  }
}

// Reads until the socket has nothing more to give, which returns true; false ends the session.
// Each read asks for no more than the reassembler still lacks.
bool LeafConnector::readAvailable() {
  for (;;) {
    ERR_clear_error();
    const int count = SSL_read(m_session, m_reassembler.writePosition(), static_cast<int>(m_reassembler.missing()));
    if (count > 0) {
      const FrameReassembler::Result_t result = m_reassembler.advance(static_cast<size_t>(count));
      if (result == FrameReassembler::rFrame) {
        // If the pool has no buffer the frame is dropped and reading goes on. Otherwise the frame
        // passes to the owner, since nothing here releases it.
        ReferencedBuffer* frame = m_framePool.allocate(m_reassembler.frame(), m_reassembler.frameSize());
        if (frame != nullptr) {
          m_owner.onConnectorFrame(frame);
        }
        // A complete frame shows that the relay works, so earlier failures no longer lengthen the
        // next pause. Merely connecting does not clear it.
        m_pauseMs = 0;
      } else if (result != FrameReassembler::rNeedMore) {
        // After a malformed frame the position of the next header is unknown, so the connection is
        // given up.
        takeErrorPause();
        g_logger->e(kTag, "{%p} %s - pausing for %ld milliseconds for %s:%d", m_logObject,
                    FrameReassembler::faultText(result), static_cast<long>(m_pauseMs), host(), port());
        return false;
      }
      continue;
    }
    const int error = SSL_get_error(m_session, count);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      return true;
    }
    // A relay that went away without a close_notify is a closed connection,
    // not a protocol error.
    const bool closed = error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (error == SSL_ERROR_SSL && !closed && !m_reassembler.headerAccepted()) {
      char text[256];
      while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof(text));
        g_logger->e(kTag, "{%p} ssl error - %s", m_logObject, text);
      }
      takeErrorPause();
      g_logger->e(kTag, "{%p} ssl error - pausing for %ld milliseconds for %s:%d", m_logObject,
                  static_cast<long>(m_pauseMs), host(), port());
    }
    return false;
  }
}

// --- Peer verification ------------------------------------------------------------------------------

int LeafConnector::cb_clientCertificateVerifier(int, X509_STORE_CTX* context) {
  SSL* session = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (session == nullptr) {
    g_logger->e(kTag, "cb_clientCertificateVerifier could not get ssl object");
    return 0;
  }
  auto* connector = static_cast<LeafConnector*>(SSL_get_ex_data(session, sessionIndex()));
  if (connector == nullptr) {
    g_logger->e(kTag, "cb_clientCertificateVerifier could not get leaf object");
    return 0;
  }
  // The library's own verdict is not used: the entry's rules decide.
  return connector->certificateVerifier(context);
}

int LeafConnector::certificateVerifier(X509_STORE_CTX* context) {
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  if (certificate == nullptr) {
    g_logger->w(kTag, "far-end did not present a certificate - denying access");
    return 0;
  }
  // Dates are checked first, so an expired certificate is refused even if it is a configured
  // authority or self-signed ones are allowed.
  const int dates = Crypto::checkCertificateDateValidity(certificate);
  if (dates != 0) {
    g_logger->e(kTag,
                dates == 1 ? "far-end's certificate is not yet valid - denying access:\n%s"
                           : "far-end's certificate has expired - denying access:\n%s",
                Crypto::getCertificateDescriptor(certificate).c_str());
    return 0;
  }
  const Crypto::X509Collection* anchors = relay().caCertificates;
  if (X509_self_signed(certificate, 0) == 1) {
    // A configured authority that the relay sends along is the anchor it is
    // configured to be; any other self-issued certificate needs the entry's
    // permission.
    const bool configured = anchors != nullptr && std::any_of(anchors->begin(), anchors->end(), [&](X509* anchor) {
                              return X509_cmp(anchor, certificate) == 0;
                            });
    if (configured || relay().entry.allowSelfSignedCertificate) {
      return 1;
    }
    g_logger->e(kTag, "far-end presented a self-signed certificate - denying access:\n%s",
                Crypto::getCertificateDescriptor(certificate).c_str());
    return 0;
  }
  // The relay's chain past its own certificate may supply intermediates, never
  // anchors: only the entry's CA certificates are trusted.
  Crypto::X509Collection intermediates;
  SSL* session = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  STACK_OF(X509)* sent = session != nullptr ? SSL_get_peer_cert_chain(session) : nullptr;
  // Entry 0 is the relay's own certificate, so the intermediates begin at 1. The pointers are
  // borrowed from the session and no references are taken.
  for (int i = 1; sent != nullptr && i < sk_X509_num(sent); ++i) {
    intermediates.push_back(sk_X509_value(sent, i));
  }
  const Crypto::X509Collection none;
  std::string error;
  // With no CA certificates configured an empty collection takes their place, so the check still
  // runs, with no anchor to end at.
  if (Crypto::isCertVerifiedByCollection(certificate, anchors != nullptr ? anchors : &none, &error,
                                         intermediates.empty() ? nullptr : &intermediates)) {
    return 1;
  }
  g_logger->e(kTag, "isCertVerifiedByCollection failed: %s\n%s", error.c_str(),
              Crypto::getCertificateDescriptor(certificate).c_str());
  return 0;
}
