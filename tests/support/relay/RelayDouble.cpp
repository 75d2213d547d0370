/*
 * Plays a relay on loopback for tests: it accepts TLS clients, answers their frames by per-op
 * policies and passes stream frames between connections over TLS or UDP. Each running listener has
 * an accept thread, and each connection has its own thread, the only one to use its SSL session.
 * Other threads reach a connection through state under m_lock: they queue bytes or request a
 * close, then signal its event descriptor. Changes notify m_changed, on which the wait methods
 * sleep. Events go to the sink with the lock released.
 */
#include "support/relay/RelayDouble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "shared/tls/NoSignalSocketBio.h"
#include "support/relay/UdpRelayPeer.h"

namespace RelayDouble {

namespace {

constexpr size_t kHeader = 10;
// A longer declared length ends the connection in takeFrames, even before the payload has arrived.
constexpr size_t kMaxPayload = 31744;

// Steady time, used for deadlines and for the due times of queued frames. It is also sent as
// serverTs, which is therefore not a calendar time.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Two upper-case digits per byte, high half first: 0x2F becomes "2F".
std::string hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> bytes;
  // Text of odd length gives no bytes, which checkPeerAuth counts as a failed signature.
  if (text.size() % 2 != 0) {
    return bytes;
  }
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Adds to the eventfd's counter, so a signal sent before the other thread polls is not lost, and
// several merge into one wake-up.
void signalFd(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}

// One read sets the counter back to 0 however many signals came in. The descriptors are
// non-blocking, so reading an unsignalled one returns at once.
void drainFd(int fd) {
  uint64_t count;
  (void)!::read(fd, &count, sizeof(count));
}

std::string pemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it has to be copied before BIO_free.
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// A missing member, a negative number or another type gives 0 instead of an exception, so a
// malformed frame cannot end the connection thread here. A null body, as takeFrames leaves for
// unreadable JSON, does the same.
uint64_t jsonUnsigned(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) {
    return 0;
  }
  const auto member = body.find(name);
  return member != body.end() && member->is_number_unsigned() ? member->get<uint64_t>() : 0;
}

std::string jsonText(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) {
    return "";
  }
  const auto member = body.find(name);
  return member != body.end() && member->is_string() ? member->get<std::string>() : "";
}

// Returns a context the caller owns, or null when the chain or the key cannot be used.
SSL_CTX* makeServerContext(const ListenerOptions& options) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, options.minVersion);
  SSL_CTX_set_max_proto_version(context, options.maxVersion);
  BIO* bio = BIO_new_mem_buf(options.chainPem.data(), static_cast<int>(options.chainPem.size()));
  bool first = true;
  bool ok = true;
  // The first certificate in the PEM text is the server's own; those after it are sent as its
  // chain, in the order given.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (first) {
      ok = ok && SSL_CTX_use_certificate(context, certificate) == 1;
      // SSL_CTX_use_certificate takes its own reference, so this one is released.
      // SSL_CTX_add0_chain_cert below takes ours over, and freeing there as well would release it
      // twice.
      X509_free(certificate);
      first = false;
    } else {
      ok = ok && SSL_CTX_add0_chain_cert(context, certificate) == 1;
    }
  }
  BIO_free(bio);
  // Reading past the last certificate leaves an error in the queue that is only the loop's normal
  // end.
  ERR_clear_error();
  bio = BIO_new_mem_buf(options.keyPem.data(), static_cast<int>(options.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // first is still true when the text held no certificate at all, which counts as a failure too.
  ok = ok && !first && key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(context);
    return nullptr;
  }
  // Ask for a client certificate, take any (or, to misbehave, none), and
  // never insist on one.
  if (options.refuseClientCertificate) {
    // Returning 0 rejects the certificate and so fails the handshake of a client that sends one. A
    // client that sends none is not verified and still gets in.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
  } else {
    // Returning 1 overrides OpenSSL's own verdict, so a self-signed client certificate passes.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  return context;
}

// The family's loopback address with `port`, and its length.
socklen_t loopbackAddress(int family, int port, sockaddr_storage& address) {
  // Clears what an earlier use left in the structure.
  address = sockaddr_storage{};
  if (family == 6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  in4->sin_family = AF_INET;
  in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in4->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof(sockaddr_in);
}

// A TCP socket bound to the loopback `port` (0: any free one), or -1. Address
// reuse lets it bind beside the port's closing connections and beside a
// holding socket that does not listen.
int bindLoopbackTcp(int family, int port, sockaddr_storage& address, socklen_t& length) {
  const int fd = ::socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  length = loopbackAddress(family, port, address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<uint8_t> buildFrame(uint16_t op, uint32_t transactionId, const std::vector<uint8_t>& payload,
                                uint8_t versionByte, int declaredLength) {
  // A negative declaredLength means the payload's real size. Another value goes into the header as
  // given, which lets a test send a frame whose length is not true.
  const uint16_t length = static_cast<uint16_t>(declaredLength < 0 ? payload.size() : declaredLength);
  // Sized once: growing a ten-byte vector trips a false -Wstringop-overread in g++ 12 at -O2.
  std::vector<uint8_t> frame;
  frame.reserve(10 + payload.size());
  // Ten header bytes, high byte first. Version 1, op 9, id 0 and 4 payload bytes give 01 00 00 09
  // 00 00 00 00 00 04.
  for (const uint8_t byte : {versionByte, uint8_t{0}, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op),
                             static_cast<uint8_t>(transactionId >> 24), static_cast<uint8_t>(transactionId >> 16),
                             static_cast<uint8_t>(transactionId >> 8), static_cast<uint8_t>(transactionId),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}) {
    frame.push_back(byte);
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<uint8_t> buildJsonFrame(uint16_t op, uint32_t transactionId, const nlohmann::json& body) {
  const std::string text = body.dump();
  return buildFrame(op, transactionId, std::vector<uint8_t>(text.begin(), text.end()));
}

// A listening port that can be stopped and started again under the same id. startListener writes
// the real port into options, so a restart binds the same one.
struct Server::Listener {
  int id = 0;
  ListenerOptions options;
  int fd = -1;
  int stopFd = -1;
  // While stopped: a socket bound to the port and not listening, so a connect
  // is refused and no other test's listener or connection takes the port.
  int holdFd = -1;
  // Under the server's lock. acceptLoop ends when it finds this false; the signal on stopFd only
  // wakes it to look.
  bool running = false;
  SSL_CTX* context = nullptr;
  std::thread thread;
};

// Shared by the map and the connection's thread. The entry stays in the map after the connection
// closes, so a test can still read its record.
struct Server::Connection {
  struct Outgoing {
    std::vector<uint8_t> bytes;
    // Steady time before which pumpOutgoing leaves the bytes in the queue.
    int64_t dueMs;
  };
  struct Stream {
    std::string missionId;
    std::string streamId;
    uint16_t clientToken;
  };

  int fd = -1;
  int wakeFd = -1;
  SSL* ssl = nullptr;  // the connection thread's
  ListenerOptions options;
  std::thread thread;
  std::vector<uint8_t> inbound;  // the connection thread's

  // Under the server's lock.
  ConnectionInfo info;
  std::deque<Outgoing> outgoing;
  bool closeRequested = false;
  std::map<uint16_t, Stream> streams;  // by server token
  std::string material;                // of the last peer-authentication request

  // The UDP end of the last offer; read by the connection thread.
  struct Udp {
    int fd = -1;
    std::unique_ptr<RelaySealing> sealing;
    uint64_t sessionId = 0;
    uint16_t poolLength = 0;     // the IV pool's length, 0 for a full IV
    uint32_t sentSequence = 0;   // the last number used
    // 0 means nothing heard yet, so the first datagram passes the replay check with any number.
    uint32_t highestHeard = 0;
    sockaddr_storage peer{};     // where the link's datagrams come from
    // 0 until the link has sent a datagram; before that sendUdpLocked has no address to send to
    // and refuses.
    socklen_t peerLength = 0;
    UdpFault fault = UdpFault::none;
  };
  Udp udp;
  std::vector<int> retiredUdpFds;  // of earlier offers, closed with the connection
};

Server::Server() = default;

Server::~Server() {
  std::vector<int> listeners;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    // Only the ids are collected here, because stopListener takes the lock itself.
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_listeners) {
      listeners.push_back(entry.first);
    }
  }
  for (int id : listeners) {
    stopListener(id);
  }
  {
    // Runs after the accept threads have ended, so the connections they added last are in the map
    // too.
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_connections) {
      entry.second->closeRequested = true;
      signalFd(entry.second->wakeFd);
      connections.push_back(entry.second);
    }
  }
  // Joined without the lock, which a connection thread needs in order to finish. Its wake
  // descriptor is closed only after that, since the thread polls it to the end.
  for (auto& connection : connections) {
    if (connection->thread.joinable()) {
      connection->thread.join();
    }
    ::close(connection->wakeFd);
  }
  // The threads have been joined, so contexts and descriptors have no other user now.
  for (auto& entry : m_listeners) {
    SSL_CTX_free(entry.second->context);
    ::close(entry.second->stopFd);
    if (entry.second->holdFd >= 0) {
      ::close(entry.second->holdFd);
    }
  }
}

void Server::setEventSink(std::function<void(const nlohmann::json&)> sink) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sink = std::move(sink);
}

void Server::emit(const nlohmann::json& event) {
  std::function<void(const nlohmann::json&)> sink;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Copied so that the sink runs without the lock. It may then call the server's own methods,
    // which would otherwise wait for the lock forever.
    sink = m_sink;
  }
  if (sink) {
    sink(event);
  }
}

// Returns the new listener's id, or 0 when the certificates, the event descriptor or the port
// failed.
int Server::listen(const ListenerOptions& options) {
  auto listener = std::make_unique<Listener>();
  listener->options = options;
  listener->context = makeServerContext(options);
  listener->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener->context == nullptr || listener->stopFd < 0) {
    SSL_CTX_free(listener->context);
    if (listener->stopFd >= 0) {
      ::close(listener->stopFd);
    }
    return 0;
  }
  int id;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    id = m_nextListenerId++;
    listener->id = id;
    m_listeners[id] = std::move(listener);
  }
  // Called without the lock, because startListener takes it.
  if (!startListener(id)) {
    std::lock_guard<std::mutex> lock(m_lock);
    SSL_CTX_free(m_listeners[id]->context);
    ::close(m_listeners[id]->stopFd);
    // Only a listener whose start failed is erased, so no accept thread can hold a pointer to it.
    m_listeners.erase(id);
    return 0;
  }
  return id;
}

int Server::port(int listenerId) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_listeners.find(listenerId);
  // The real port, also when the options asked for port 0. An unknown id gives 0.
  return found == m_listeners.end() ? 0 : found->second->options.port;
}

bool Server::startListener(int listenerId) {
  std::unique_lock<std::mutex> lock(m_lock);
  const auto found = m_listeners.find(listenerId);
  // False for an unknown id and for a listener that is already running.
  if (found == m_listeners.end() || found->second->running) {
    return false;
  }
  Listener& listener = *found->second;
  const bool v6 = listener.options.family == 6;
  sockaddr_storage address{};
  socklen_t length = 0;
  const int fd = bindLoopbackTcp(listener.options.family, listener.options.port, address, length);
  if (fd < 0) {
    return false;
  }
  // getsockname tells which port the system chose when 0 was asked for.
  if (::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  // Listening now; the holder can go without the port ever being free.
  if (listener.holdFd >= 0) {
    ::close(listener.holdFd);
    listener.holdFd = -1;
  }
  listener.options.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  listener.fd = fd;
  listener.running = true;
  // Takes away the signal of an earlier stop. If it stayed, poll would return at once every time
  // and the accept loop would spin.
  drainFd(listener.stopFd);
  if (listener.thread.joinable()) {
    listener.thread.join();
  }
  // Started under the lock, so the new thread's first look at running waits until this method lets
  // go.
  listener.thread = std::thread(&Server::acceptLoop, this, &listener);
  const nlohmann::json event = {{"event", "listening"},
                                {"listener", listenerId},
                                {"port", listener.options.port},
                                {"family", listener.options.family}};
  // emit takes the same mutex, which must not be locked twice by one thread.
  lock.unlock();
  emit(event);
  return true;
}

// The caller holds m_lock. This only marks the listener and its connections and wakes their
// threads; stopListener waits for them to end.
void Server::closeListenerLocked(Listener& listener) {
  listener.running = false;
  signalFd(listener.stopFd);
  for (auto& entry : m_connections) {
    if (entry.second->info.listenerId == listener.id) {
      entry.second->closeRequested = true;
      signalFd(entry.second->wakeFd);
    }
  }
}

void Server::stopListener(int listenerId) {
  // The connections are collected under the lock and joined after it, because their threads need
  // the lock to finish.
  std::vector<std::shared_ptr<Connection>> connections;
  Listener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_listeners.find(listenerId);
    if (found == m_listeners.end()) {
      return;
    }
    listener = found->second.get();
    closeListenerLocked(*listener);
    for (auto& entry : m_connections) {
      if (entry.second->info.listenerId == listenerId) {
        connections.push_back(entry.second);
      }
    }
  }
  // Listeners are never removed, so the pointer stays good.
  if (listener->thread.joinable()) {
    listener->thread.join();
  }
  for (auto& connection : connections) {
    if (connection->thread.joinable()) {
      connection->thread.join();
    }
  }
  // Runs after acceptLoop has closed the listening socket.
  holdPort(*listener);
}

// A released port is soon another process's: tests run side by side, and a
// client told to try a stopped relay would reach whatever listens there now.
void Server::holdPort(Listener& listener) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Nothing to hold when the listener was started again meanwhile or its port is held already.
  if (listener.running || listener.holdFd >= 0) {
    return;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  // Becomes -1 if the bind fails; the port is then simply not held.
  listener.holdFd = bindLoopbackTcp(listener.options.family, listener.options.port, address, length);
}

void Server::acceptLoop(Listener* listener) {
  for (;;) {
    // Waits without a limit, so a stop has to signal stopFd to be noticed.
    pollfd fds[2] = {{listener->fd, POLLIN, 0}, {listener->stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      break;
    }
    {
      // Checked before accepting, whichever descriptor woke the loop.
      std::lock_guard<std::mutex> lock(m_lock);
      if (!listener->running) {
        break;
      }
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    // Non-blocking, because the connection's loops try OpenSSL first and poll only when it asks. A
    // failed accept, as when the client has already gone, is skipped.
    const int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Held to the end of this pass, so no other thread finds the connection in the map before its
    // thread member is set.
    std::lock_guard<std::mutex> lock(m_lock);
    // A copy of its own, so the connection thread can read the options without the lock.
    connection->options = listener->options;
    connection->ssl = SSL_new(listener->context);
    // Writes to a client that went away must not raise SIGPIPE in the test.
    Tls::attachNoSignalSocket(connection->ssl, fd);
    connection->info.id = m_nextConnectionId++;
    connection->info.listenerId = listener->id;
    m_connections[connection->info.id] = connection;
    connection->thread = std::thread(&Server::runConnection, this, connection);
    // Wakes waitForConnection.
    m_changed.notify_all();
  }
  ::close(listener->fd);
  listener->fd = -1;
}

// --- One connection ------------------------------------------------------------------

void Server::runConnection(std::shared_ptr<Connection> connection) {
  // The thread's shared pointer keeps this alive until the function returns.
  Connection& c = *connection;
  emit({{"event", "accepted"}, {"connection", c.info.id}, {"listener", c.info.listenerId}});
  bool abort = false;
  bool ok = !c.options.neverHandshake && handshake(c);
  if (ok) {
    recordHandshake(c);
    ok = !c.options.closeAfterHandshake;
  }
  while (ok) {
    // The longest wait for one pass. A queued frame shortens it: one due in 250 ms gives 250, an
    // overdue one 0.
    int timeoutMs = 1000;
    int udpFd = -1;
    {
      // abort is set only for a close asked for by the test, which chooses the hard ending below
      // over a plain close.
      std::lock_guard<std::mutex> lock(m_lock);
      if (c.closeRequested) {
        abort = true;
        break;
      }
      const int64_t now = nowMs();
      for (const auto& item : c.outgoing) {
        timeoutMs = std::min<int64_t>(timeoutMs, std::max<int64_t>(0, item.dueMs - now));
      }
      // Copied because offerUdp may replace it during the poll. The old socket is only retired,
      // not closed, so the number polled stays valid.
      udpFd = c.udp.fd;
    }
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll must not wait
    // for them.
    if (SSL_pending(c.ssl) > 0) {
      timeoutMs = 0;
    }
    pollfd fds[3] = {{c.fd, POLLIN, 0}, {c.wakeFd, POLLIN, 0}, {udpFd, POLLIN, 0}};
    ::poll(fds, udpFd >= 0 ? 3 : 2, timeoutMs);
    if (fds[1].revents & POLLIN) {
      drainFd(c.wakeFd);
    }
    if (udpFd >= 0 && (fds[2].revents & POLLIN) != 0) {
      std::lock_guard<std::mutex> lock(m_lock);
      readUdpLocked(c);
    }
    // Hang-up and error also lead to a read, since SSL_read is what finds the end of the stream.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || SSL_pending(c.ssl) > 0) {
      ok = readAvailable(c) && takeFrames(c);
    }
    // Runs after the frames are handled, so answers without a delay go out in the same pass.
    // Skipped once the stream has ended or a frame broke the protocol.
    ok = ok && pumpOutgoing(c);
  }
  if (c.options.neverHandshake) {
    // Hold the TCP connection, silent, until told to close.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (c.closeRequested) {
          break;
        }
      }
      pollfd fds[1] = {{c.wakeFd, POLLIN, 0}};
      ::poll(fds, 1, 1000);
      drainFd(c.wakeFd);
    }
    abort = true;
  }
  if (abort) {
    // As a relay that went away: its end closed, then a reset for anything
    // still arriving (the client then finds its socket closed for writing).
    ::shutdown(c.fd, SHUT_WR);
    const linger hard = {1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  } else if (c.info.handshakeDone && c.options.closeAfterHandshake) {
    // Sends the TLS closing alert, so the client sees an orderly end right after its handshake.
    SSL_shutdown(c.ssl);
  }
  SSL_free(c.ssl);
  c.ssl = nullptr;
  ::close(c.fd);
  std::string error;
  {
    // The UDP sockets are closed under the lock because sendUdpLocked may be using them for
    // another connection's thread. After that the -1 makes it refuse.
    std::lock_guard<std::mutex> lock(m_lock);
    for (int fd : c.retiredUdpFds) {
      ::close(fd);
    }
    c.retiredUdpFds.clear();
    if (c.udp.fd >= 0) {
      ::close(c.udp.fd);
      c.udp.fd = -1;
    }
    c.info.udpActive = false;
    // From here inject, offerUdp and disableUdp refuse the connection, and waitForClosed returns.
    c.info.open = false;
    error = c.info.protocolError;
    m_changed.notify_all();
  }
  emit({{"event", "closed"}, {"connection", c.info.id}, {"protocolError", error}});
}

bool Server::handshake(Connection& c) {
  // The limit for the whole handshake; the 100 ms polls below only pace the checks.
  const int64_t deadline = nowMs() + 10000;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(c.ssl);
    if (result == 1) {
      return true;
    }
    const int error = SSL_get_error(c.ssl, result);
    // Records a protocol error for a failure or a timeout. A close request further down also
    // returns false, but leaves the error text empty.
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || nowMs() > deadline) {
      std::lock_guard<std::mutex> lock(m_lock);
      c.info.protocolError = "handshake failed";
      return false;
    }
    pollfd fds[2] = {{c.fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                     {c.wakeFd, POLLIN, 0}};
    ::poll(fds, 2, 100);
    std::lock_guard<std::mutex> lock(m_lock);
    if (c.closeRequested) {
      return false;
    }
  }
}

void Server::recordHandshake(Connection& c) {
  // Both ends can derive these 32 bytes from the session. signRegistration puts them into what it
  // signs, which ties the answer to this connection. They stay empty when the export fails.
  std::vector<uint8_t> material(32);
  if (SSL_export_keying_material(c.ssl, material.data(), material.size(), kRelayExporterLabel,
                                 strlen(kRelayExporterLabel), nullptr, 0, 0) != 1) {
    material.clear();
  }
  std::string clientPem;
  // A borrowed pointer that must not be freed. Without a client certificate the text stays empty.
  if (X509* client = SSL_get0_peer_certificate(c.ssl)) {
    clientPem = pemOf(client);
  }
  nlohmann::json event;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set in the same locked block as the fields below, so whoever returns from waitForHandshake
    // finds them filled in.
    c.info.handshakeDone = true;
    c.info.tlsVersion = SSL_get_version(c.ssl);
    c.info.clientCertificatePem = clientPem;
    c.info.keyingMaterial = material;
    event = {{"event", "connected"},
             {"connection", c.info.id},
             {"listener", c.info.listenerId},
             {"tlsVersion", c.info.tlsVersion},
             {"clientCertificate", clientPem},
             {"keyingMaterial", hex(material.data(), material.size())}};
    m_changed.notify_all();
  }
  emit(event);
}

// The caller must not hold m_lock, which is taken here after each wait.
bool Server::writeAll(Connection& c, const uint8_t* bytes, size_t length) {
  // Each SSL_write makes at least one record of its own, so a step of 1 spreads a frame of 12
  // bytes over 12 records.
  const size_t step = c.options.records == Records::oneByteEach ? 1 : length;
  size_t done = 0;
  while (done < length) {
    ERR_clear_error();
    // A retry repeats the same pointer and length, because done moves only after a success.
    const int written = SSL_write(c.ssl, bytes + done, static_cast<int>(std::min(step, length - done)));
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    const int error = SSL_get_error(c.ssl, written);
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
      return false;
    }
    pollfd fds[2] = {{c.fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                     {c.wakeFd, POLLIN, 0}};
    ::poll(fds, 2, 100);
    std::lock_guard<std::mutex> lock(m_lock);
    // Gives up in the middle of a frame, so a client that has stopped reading cannot hold up a
    // close.
    if (c.closeRequested) {
      return false;
    }
  }
  return true;
}

bool Server::pumpOutgoing(Connection& c) {
  for (;;) {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const int64_t now = nowMs();
      // Takes the first frame that is due, not the front of the queue, so a delayed answer does
      // not hold back later ones. With A due in 500 ms and B at once, B goes out first; frames due
      // at the same time keep their order.
      auto due = std::find_if(c.outgoing.begin(), c.outgoing.end(),
                              [now](const Connection::Outgoing& item) { return item.dueMs <= now; });
      if (due == c.outgoing.end()) {
        return true;
      }
      // Taken out of the queue before writing, so the write runs without the lock and others can
      // queue more meanwhile.
      bytes = std::move(due->bytes);
      c.outgoing.erase(due);
    }
    if (!writeAll(c, bytes.data(), bytes.size())) {
      return false;
    }
  }
}

// Reads until OpenSSL has no more and appends it all to inbound. False means the stream has ended
// or failed.
bool Server::readAvailable(Connection& c) {
  uint8_t buffer[16384];
  for (;;) {
    ERR_clear_error();
    const int count = SSL_read(c.ssl, buffer, sizeof(buffer));
    if (count > 0) {
      c.inbound.insert(c.inbound.end(), buffer, buffer + count);
      continue;
    }
    const int error = SSL_get_error(c.ssl, count);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }
}

bool Server::takeFrames(Connection& c) {
  size_t offset = 0;
  bool ok = true;
  // Walks over all complete frames. offset marks the end of the last one taken, and the bytes are
  // erased once after the loop.
  while (c.inbound.size() - offset >= kHeader) {
    const uint8_t* header = c.inbound.data() + offset;
    const size_t length = static_cast<size_t>(header[8]) << 8 | header[9];
    // Checked as soon as the ten header bytes are there. The first fault found becomes the
    // connection's protocol error, and the false result ends the connection.
    const char* fault = header[0] != 1   ? "invalid protocol version"
                        : header[1] != 0 ? "invalid version byte 1"
                        : length > kMaxPayload ? "invalid payload size"
                                               : nullptr;
    if (fault != nullptr) {
      std::lock_guard<std::mutex> lock(m_lock);
      c.info.protocolError = fault;
      ok = false;
      break;
    }
    // The payload is not complete yet; the bytes wait in inbound for the next read.
    if (c.inbound.size() - offset < kHeader + length) {
      break;
    }
    FrameRecord frame;
    frame.op = static_cast<uint16_t>(header[2] << 8 | header[3]);
    frame.transactionId = static_cast<uint32_t>(header[4]) << 24 | static_cast<uint32_t>(header[5]) << 16 |
                          static_cast<uint32_t>(header[6]) << 8 | header[7];
    frame.length = static_cast<uint16_t>(length);
    frame.payload.assign(header + kHeader, header + kHeader + length);
    // Op 9 carries stream bytes behind a token, not JSON. The last argument makes the parser
    // report bad text as discarded instead of throwing.
    if (length > 0 && frame.op != 9) {
      frame.json = nlohmann::json::parse(frame.payload.begin(), frame.payload.end(), nullptr, false);
      if (frame.json.is_discarded()) {
        // Null is what jsonUnsigned and jsonText turn into 0 and an empty text, so such a frame is
        // still recorded and handled.
        frame.json = nullptr;
      }
    }
    offset += kHeader + length;
    handleFrame(c, frame);
  }
  c.inbound.erase(c.inbound.begin(), c.inbound.begin() + static_cast<long>(offset));
  return ok;
}

// The caller holds m_lock. An op without a policy of its own gets the default one.
OpPolicy Server::policyFor(uint16_t op) {
  const auto found = m_policies.find(op);
  return found == m_policies.end() ? OpPolicy() : found->second;
}

void Server::handleFrame(Connection& c, FrameRecord& frame) {
  // Built first, because the frame is moved into the record below.
  const nlohmann::json event = {{"event", "frame"},
                                {"connection", c.info.id},
                                {"op", frame.op},
                                {"id", frame.transactionId},
                                {"length", frame.length},
                                {"json", frame.json},
                                {"payloadHex", hex(frame.payload.data(), frame.payload.size())}};
  {
    // One lock covers the answer and the record, so a test that sees the frame through
    // waitForFrames can rely on its immediate effects being in place.
    std::lock_guard<std::mutex> lock(m_lock);
    const OpPolicy policy = policyFor(frame.op);
    switch (frame.op) {
      case 1:
        answerRegistration(c, frame, policy);
        break;
      case 3:
        if (policy.action != OpPolicy::noAnswer) {
          answerUnregistration(c, frame);
        }
        break;
      case 9:
        forwardStream(c, frame);
        break;
      case 10:
        answerRoundtrip(c, frame, policy);
        break;
      case 17:
        // The link heard our UDP end; ours answers and UDP carries its frames.
        if (c.udp.fd >= 0 && !c.info.udpActive) {
          // Set only on the first such frame after an offer; a repeated one gets no further
          // answer.
          c.info.udpActive = true;
          queueLocked(c, buildFrame(17, 0, {}), 0);
        }
        break;
      case 18:
        // Later stream frames for this link go by TLS again. The UDP socket stays open.
        c.info.udpActive = false;
        break;
      case 25:
        checkPeerAuth(c, frame);
        if (policy.action != OpPolicy::noAnswer) {
          // The protocol defines no acknowledgement; any frame carrying the id
          // ends the link's tracking of it.
          queueLocked(c, buildFrame(25, frame.transactionId, {}), policy.delayMs);
        }
        break;
      default:
        break;
    }
    // The last use of the frame under the lock; the handlers above only read it.
    c.info.frames.push_back(std::move(frame));
    m_changed.notify_all();
  }
  emit(event);
}

void Server::answerRegistration(Connection& c, const FrameRecord& frame, const OpPolicy& policy) {
  if (policy.action == OpPolicy::noAnswer) {
    return;
  }
  const uint16_t clientToken = static_cast<uint16_t>(jsonUnsigned(frame.json, "clientToken"));
  std::string result = "OK";
  uint16_t serverToken = 0;
  // A refusal carries the policy's result text and token 0. With okTokenZero the result is "OK"
  // but the token is still 0, and no stream is stored in either case.
  if (policy.action == OpPolicy::refuse) {
    result = policy.result;
  } else if (policy.action != OpPolicy::okTokenZero) {
    // 0 stands for no token, so the counter steps over it when it wraps.
    if (++m_nextServerToken == 0) {
      ++m_nextServerToken;
    }
    serverToken = m_nextServerToken;
    // Keyed by server token, which is what the client puts in front of its stream payloads and
    // what forwardStreamPayload looks up.
    c.streams[serverToken] = {jsonText(frame.json, "missionId"), jsonText(frame.json, "streamId"), clientToken};
    c.info.serverTokens[jsonText(frame.json, "missionId") + "/" + jsonText(frame.json, "streamId")] = serverToken;
  }
  std::string sig = signRegistration(c, clientToken, serverToken);
  // One digit is changed for another valid one: the text keeps its length and still reads as hex,
  // but the signature no longer fits.
  if (policy.action == OpPolicy::corruptSig && !sig.empty()) {
    sig[0] = sig[0] == 'A' ? 'B' : 'A';
  }
  const nlohmann::json body = {
      {"clientToken", clientToken}, {"result", result}, {"serverToken", serverToken}, {"sig", sig}};
  queueLocked(c, buildJsonFrame(2, frame.transactionId, body), policy.delayMs);
}

std::string Server::signRegistration(Connection& c, uint16_t clientToken, uint16_t serverToken) {
  // The tokens go in low byte first, unlike in the frame header: client token 0x0102 and server
  // token 3 give 02 01 03 00. The 32 exported bytes follow, or stay zero when the export failed.
  uint8_t message[36] = {static_cast<uint8_t>(clientToken), static_cast<uint8_t>(clientToken >> 8),
                         static_cast<uint8_t>(serverToken), static_cast<uint8_t>(serverToken >> 8)};
  if (c.info.keyingMaterial.size() == 32) {
    std::memcpy(message + 4, c.info.keyingMaterial.data(), 32);
  }
  // Borrowed from the session, so not freed. It is the listener's key, which belongs to the
  // certificate the client saw in the handshake.
  EVP_PKEY* key = SSL_get_privatekey(c.ssl);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string text;
  size_t length = 0;
  if (key != nullptr && context != nullptr &&
      EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(context, nullptr, &length, message, sizeof(message)) == 1) {
    // The call with a null buffer gave the largest possible size. The second call sets length to
    // the real one, which can be shorter for an ECDSA key, and only that many bytes are encoded.
    std::vector<uint8_t> signature(length);
    if (EVP_DigestSign(context, signature.data(), &length, message, sizeof(message)) == 1) {
      text = hex(signature.data(), length);
    }
  }
  EVP_MD_CTX_free(context);
  return text;
}

void Server::answerUnregistration(Connection& c, const FrameRecord& frame) {
  // An unknown token erases nothing and is answered all the same.
  c.streams.erase(static_cast<uint16_t>(jsonUnsigned(frame.json, "serverToken")));
  queueLocked(c, buildJsonFrame(4, frame.transactionId, nlohmann::json::object()), policyFor(3).delayMs);
}

void Server::answerRoundtrip(Connection& c, const FrameRecord& frame, const OpPolicy& policy) {
  if (policy.action == OpPolicy::noAnswer) {
    return;
  }
  nlohmann::json body = {{"serverTs", static_cast<uint64_t>(nowMs())}};
  const uint64_t clientTs = jsonUnsigned(frame.json, "clientTs");
  // Moves the echoed time 1000000000 ahead: 5000 comes back as 1000005000. With omitClientTs the
  // member is left out altogether.
  if (policy.action == OpPolicy::futureClientTs) {
    body["clientTs"] = clientTs + 1000000000ULL;
  } else if (policy.action != OpPolicy::omitClientTs) {
    body["clientTs"] = clientTs;
  }
  queueLocked(c, buildJsonFrame(11, frame.transactionId, body), policy.delayMs);
}

// Checks the signature over the material that requestPeerAuth last stored, with the public key of
// the certificate in the same frame. Only the counters change; the connection goes on either way.
void Server::checkPeerAuth(Connection& c, const FrameRecord& frame) {
  const std::string pem = jsonText(frame.json, "cert");
  const std::vector<uint8_t> signature = unhex(jsonText(frame.json, "sig"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool verified = false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // No material means no request was made, so an unasked answer counts as failed, as does an
  // unreadable certificate or signature.
  if (certificate != nullptr && context != nullptr && !signature.empty() && !c.material.empty() &&
      EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(certificate)) == 1) {
    verified = EVP_DigestVerify(context, signature.data(), signature.size(),
                                reinterpret_cast<const uint8_t*>(c.material.data()), c.material.size()) == 1;
  }
  EVP_MD_CTX_free(context);
  X509_free(certificate);
  // A bad certificate or signature can leave errors in this thread's queue, where the connection's
  // next SSL_get_error would find them.
  ERR_clear_error();
  ++(verified ? c.info.peerAuthVerified : c.info.peerAuthFailed);
}

void Server::forwardStream(Connection& c, const FrameRecord& frame) { forwardStreamPayload(c, "tls", frame.payload); }

// To every other connection's stream of the same mission and stream id: by
// UDP where that link's UDP is active, else by TLS.
void Server::forwardStreamPayload(Connection& c, const std::string& path, const std::vector<uint8_t>& payload) {
  // Too short to hold the two-byte token; counted together with the unknown ones.
  if (payload.size() < 2) {
    ++c.info.unknownTokenFrames;
    return;
  }
  // High byte first, in payloads from TLS and from UDP alike.
  const uint16_t token = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
  const auto stream = c.streams.find(token);
  if (stream == c.streams.end()) {
    ++c.info.unknownTokenFrames;
    return;
  }
  // The path is part of the key, as in "udp:mission/stream", so a test can tell which way the
  // frames came.
  ++c.info.streamFrames[path + ":" + stream->second.missionId + "/" + stream->second.streamId];
  for (auto& entry : m_connections) {
    Connection& other = *entry.second;
    // The sender is left out unless echo is on. Closed connections are still in the map and must
    // be passed over.
    if ((&other == &c && !m_echoToSender) || !other.info.open || !other.info.handshakeDone) {
      continue;
    }
    for (const auto& theirs : other.streams) {
      if (theirs.second.missionId == stream->second.missionId && theirs.second.streamId == stream->second.streamId) {
        std::vector<uint8_t> forwarded = payload;
        // Each receiver knows the stream by the token it was given itself, so the sender's token
        // is replaced by that one; the rest of the payload is unchanged.
        forwarded[0] = static_cast<uint8_t>(theirs.first >> 8);
        forwarded[1] = static_cast<uint8_t>(theirs.first);
        // UDP is sent straight from this thread under the lock. TLS has to be queued, because the
        // other SSL session belongs to its own thread.
        if (other.info.udpActive) {
          sendUdpLocked(other, 0, buildFrame(9, 0, forwarded));
        } else {
          queueLocked(other, buildFrame(9, 0, forwarded), 0);
        }
      }
    }
  }
}

// --- The UDP end -----------------------------------------------------------------------

void Server::readUdpLocked(Connection& c) {
  // Reads until the socket is empty. MSG_DONTWAIT matters because the caller holds m_lock: a
  // waiting read would stop the whole server.
  uint8_t buffer[65536];
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t got =
        ::recvfrom(c.udp.fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
      break;
    }
    // Replies go to where the latest datagram came from, so the link never has to announce its
    // address.
    c.udp.peer = from;
    c.udp.peerLength = fromLength;
    const UdpBytes clear = c.udp.sealing->open(UdpBytes(buffer, buffer + got));
    if (clear.empty()) {
      ++c.info.udpDecryptFailures;
      continue;
    }
    // The clear text starts with 15 bytes: version 1, a zero, the kind of datagram, eight bytes of
    // session id and the sequence number. The payload follows and may be empty.
    if (clear.size() < 15 || clear[0] != 1 || clear[1] != 0) {
      ++c.info.udpMalformed;
      continue;
    }
    uint64_t session = 0;
    // The session id is in bytes 3 to 10, high byte first.
    for (size_t i = 3; i < 11; ++i) {
      session = session << 8 | clear[i];
    }
    if (session != c.udp.sessionId) {
      ++c.info.udpSessionFailures;
      continue;
    }
    const uint32_t sequence = sequenceOf(clear);
    // The signed difference keeps the order right when the number wraps: after 0xFFFFFFFF, a 1 is
    // 2 ahead and passes. A repeated number gives 0 and an older one a negative value; both are
    // counted as replays.
    if (c.udp.highestHeard != 0 && static_cast<int32_t>(sequence - c.udp.highestHeard) <= 0) {
      ++c.info.udpReplayFailures;
      continue;
    }
    // Raised only after the session and replay checks, so a rejected datagram does not move the
    // window.
    c.udp.highestHeard = sequence;
    const std::vector<uint8_t> payload(clear.begin() + 15, clear.end());
    // 0 carries a relay frame and 1 is a keep-alive, answered by a 2 with the same payload. A 2
    // from the link needs no answer.
    switch (clear[2]) {
      case 0:
        handleUdpFrameLocked(c, payload.data(), payload.size());
        break;
      case 1:
        ++c.info.udpKeepAlives;
        if (c.udp.fault != UdpFault::silent) {
          sendUdpLocked(c, 2, payload);
        }
        break;
      case 2:
        break;
      default:
        ++c.info.udpMalformed;
        break;
    }
  }
  // One notification for the whole batch; the waiting threads need the lock held here before they
  // can look.
  m_changed.notify_all();
}

// A relay frame as the link built it: little-endian header, the length
// exactly what follows.
void Server::handleUdpFrameLocked(Connection& c, const uint8_t* frame, size_t length) {
  if (length < kHeader) {
    ++c.info.udpMalformed;
    return;
  }
  const uint16_t version = static_cast<uint16_t>(frame[0] | frame[1] << 8);
  const uint16_t op = static_cast<uint16_t>(frame[2] | frame[3] << 8);
  // Low byte first here, unlike on TLS: 0x40 0x01 is 320.
  const size_t declared = static_cast<size_t>(frame[8] | frame[9] << 8);
  // Only stream frames, op 9, are taken over UDP; another op counts as malformed.
  if (version != 1 || declared != length - kHeader || op != 9) {
    ++c.info.udpMalformed;
    return;
  }
  forwardStreamPayload(c, "udp", std::vector<uint8_t>(frame + kHeader, frame + length));
}

// The caller holds m_lock. False means nothing was sent: no offer, no datagram heard from the link
// yet, or the silent fault.
bool Server::sendUdpLocked(Connection& c, uint8_t op, const std::vector<uint8_t>& payload) {
  Connection::Udp& udp = c.udp;
  if (udp.fd < 0 || udp.peerLength == 0 || udp.fault == UdpFault::silent) {
    return false;
  }
  uint32_t sequence;
  // A replay needs a number already used, so the first datagram after an offer gets a fresh one
  // even with this fault.
  if (udp.fault == UdpFault::replay && udp.sentSequence != 0) {
    sequence = udp.sentSequence;
  } else {
    // Acts once and then clears itself: after number 5 the next is 1006, and counting goes on from
    // there.
    if (udp.fault == UdpFault::gap1000) {
      udp.sentSequence += 1000;
      udp.fault = UdpFault::none;
    }
    sequence = ++udp.sentSequence;
  }
  const uint64_t session = udp.fault == UdpFault::wrongSession ? udp.sessionId + 1 : udp.sessionId;
  UdpBytes clear = datagramHeader(op, session, sequence, true);
  clear.insert(clear.end(), payload.begin(), payload.end());
  // Changed before sealing, like the wrong session id, so the link can open the datagram and meets
  // the wrong field only afterwards.
  if (udp.fault == UdpFault::version2) {
    clear[0] = 2;
  }
  // The second argument picks the IV from the pool by sequence number: with a pool of 16, number
  // 35 takes index 3. Without a pool it is 0.
  UdpBytes datagram =
      udp.sealing->seal(clear, static_cast<uint16_t>(udp.poolLength > 0 ? sequence % udp.poolLength : 0));
  // Replaces the sealed bytes by random ones: garbage keeps the datagram's size, tooShort cuts it
  // to 16 bytes.
  if (udp.fault == UdpFault::garbage || udp.fault == UdpFault::tooShort) {
    datagram.resize(udp.fault == UdpFault::tooShort ? 16 : datagram.size());
    RAND_bytes(datagram.data(), static_cast<int>(datagram.size()));
  }
  return ::sendto(udp.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&udp.peer),
                  udp.peerLength) == static_cast<ssize_t>(datagram.size());
}

// Opens a UDP socket for the connection and queues the offer frame that names it. Returns its
// port, or 0 when the connection is not up or the socket fails.
int Server::offerUdp(int connectionId, const UdpOffer& offer) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_connections.find(connectionId);
  if (found == m_connections.end() || !found->second->info.open || !found->second->info.handshakeDone) {
    return 0;
  }
  Connection& c = *found->second;
  const bool v6 = c.options.family == 6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_storage address{};
  socklen_t length = loopbackAddress(c.options.family, 0, address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return 0;
  }
  const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (c.udp.fd >= 0) {
    c.retiredUdpFds.push_back(c.udp.fd);  // the connection thread may be polling it
  }
  // A new offer starts afresh: sequence numbers, peer address and fault are reset, so setUdpFault
  // has to be called after the offer it is meant for.
  c.udp = Connection::Udp();
  c.udp.fd = fd;
  c.udp.sealing = std::make_unique<RelaySealing>(offer.cryptoType, offer.bytesInIvField);
  // Session id 0 in the offer means the server picks the next unused number of its counter.
  c.udp.sessionId = offer.sessionId != 0 ? offer.sessionId : ++m_nextUdpSession;
  // Two bytes per pool entry: a field of 32 bytes gives a pool of 16.
  c.udp.poolLength = static_cast<uint16_t>(offer.bytesInIvField / 2);
  c.info.udpPort = port;
  c.info.udpSessionId = c.udp.sessionId;
  // Stream frames stay on TLS until the link answers with op 17.
  c.info.udpActive = false;
  const nlohmann::json body = {{"address", offer.address},
                               {"bytesInIvField", offer.bytesInIvField},
                               {"cryptoType", offer.cryptoType},
                               {"keepaliveIntervalSecs", offer.keepaliveIntervalSecs},
                               {"lastCtr", offer.lastCtr},
                               {"port", port},
                               {"sessionId", c.udp.sessionId},
                               {"streamingPwd", kTestStreamingPassword}};
  // The signal that comes with queueing also ends the thread's current poll, so its next one
  // includes the new socket.
  queueLocked(c, buildJsonFrame(16, 0, body), 0);
  return port;
}

// An unknown id is ignored. Most faults last until another is set; gap1000 clears itself.
void Server::setUdpFault(int connectionId, UdpFault fault) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_connections.find(connectionId);
  if (found != m_connections.end()) {
    found->second->udp.fault = fault;
  }
}

bool Server::disableUdp(int connectionId) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_connections.find(connectionId);
  if (found == m_connections.end() || !found->second->info.open) {
    return false;
  }
  // Takes effect at once, before the link has read the op 18 frame queued here.
  found->second->info.udpActive = false;
  queueLocked(*found->second, buildFrame(18, 0, {}), 0);
  return true;
}

bool Server::injectUdp(int connectionId, const std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_connections.find(connectionId);
  // The bytes become the payload of a datagram of kind 0 and are not checked, so a test can send a
  // malformed relay frame.
  return found != m_connections.end() && sendUdpLocked(*found->second, 0, frame);
}

// The caller holds m_lock and may be any thread. The signal makes the connection's thread work out
// its wait again, which a new due time may shorten.
void Server::queueLocked(Connection& c, std::vector<uint8_t> bytes, int delayMs) {
  c.outgoing.push_back({std::move(bytes), nowMs() + delayMs});
  signalFd(c.wakeFd);
}

// --- Test controls ---------------------------------------------------------------------

void Server::setPolicy(uint16_t op, const OpPolicy& policy) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Applies to frames handled from now on; answers already queued keep their delay.
  m_policies[op] = policy;
}

void Server::setEchoToSender(bool echo) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_echoToSender = echo;
}

// The bytes go out as given, without a check, so broken frames can be sent. True means queued, not
// delivered.
bool Server::inject(int connectionId, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_connections.find(connectionId);
  if (found == m_connections.end() || !found->second->info.open) {
    return false;
  }
  queueLocked(*found->second, bytes, 0);
  return true;
}

bool Server::injectJson(int connectionId, uint16_t op, uint32_t transactionId, const nlohmann::json& body) {
  return inject(connectionId, buildJsonFrame(op, transactionId, body));
}

bool Server::requestPeerAuth(int connectionId, const std::string& material) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_connections.find(connectionId);
    if (found == m_connections.end()) {
      return false;
    }
    // Stored before the request is queued, so it is in place however fast the answer comes. The
    // lock is released first because injectJson takes it again.
    found->second->material = material;
  }
  return injectJson(connectionId, 24, 0, {{"material", material}});
}

void Server::closeConnection(int connectionId) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_connections.find(connectionId);
  if (found != m_connections.end()) {
    // Only a request: the thread ends the connection with a reset a little later, and
    // waitForClosed waits for that.
    found->second->closeRequested = true;
    signalFd(found->second->wakeFd);
  }
}

std::vector<int> Server::connectionIds() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<int> ids;
  // Closed connections are included, in ascending order of id.
  for (const auto& entry : m_connections) {
    ids.push_back(entry.first);
  }
  return ids;
}

ConnectionInfo Server::connection(int connectionId) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_connections.find(connectionId);
  // Returns a copy, so the caller can read it without the lock; it does not follow later changes.
  // An unknown id gives a default record.
  return found == m_connections.end() ? ConnectionInfo() : found->second->info;
}

int Server::waitForConnection(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_connections.size() >= count; });
  // Ids only grow, so the last entry is the newest connection. Closed ones count towards the
  // total: with one earlier connection, a test asks for 2 to wait for the next.
  return m_connections.size() >= count ? m_connections.rbegin()->first : 0;
}

bool Server::waitForHandshake(int connectionId, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // The flag is never taken back, so this is also true for a connection that has closed since
    // its handshake.
    const auto found = m_connections.find(connectionId);
    return found != m_connections.end() && found->second->info.handshakeDone;
  });
}

bool Server::waitForFrames(int connectionId, uint16_t op, size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    const auto found = m_connections.find(connectionId);
    if (found == m_connections.end()) {
      return false;
    }
    const auto& frames = found->second->info.frames;
    // Counts all frames of that op since the connection began, not only new ones. After one frame
    // has been seen, a count of 2 waits for the next.
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(),
                                             [op](const FrameRecord& f) { return f.op == op; })) >= count;
  });
}

bool Server::waitForClosed(int connectionId, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    const auto found = m_connections.find(connectionId);
    // An unknown id never counts as closed, so the call then lasts until the timeout.
    return found != m_connections.end() && !found->second->info.open;
  });
}

size_t Server::framesOf(int connectionId, uint16_t op) {
  // Works on a copy, so the lock is not held while counting.
  const ConnectionInfo info = connection(connectionId);
  return static_cast<size_t>(
      std::count_if(info.frames.begin(), info.frames.end(), [op](const FrameRecord& f) { return f.op == op; }));
}

}  // namespace RelayDouble
