/*
 * Fetches one document with an HTTP GET, over TLS when asked, on a thread of its own. beginFetch
 * prepares TLS and starts run, which repeats attempt with growing pauses until a connection is
 * made, the time limit passes or cancel is called, and then calls the completion. Sockets are
 * non-blocking, and waits go through waitFor or sleepFor, which also watch the eventfd m_wake that
 * cancel signals. Host, URI and TLS settings are read by the thread without a lock, so they must
 * be set before beginFetch.
 */
#include "shared/discovery/UrlRetriever.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/crypto/CertificateDescriptor.h"
#include "shared/crypto/CertificateVerification.h"
#include "shared/crypto/Pkcs12.h"
#include "shared/discovery/HttpResponseReader.h"
#include "shared/discovery/Yuarel.h"
#include "shared/log/Logger.h"
#include "shared/runtime/Platform.h"
#include "shared/utils/SocketOptions.h"

namespace {

constexpr char kTag[] = "UrlRetriever";
constexpr char kVerifierTag[] = "UrlRetriever";
constexpr size_t kReadPieceBytes = 8192;
constexpr int64_t kFirstPauseMs = 1500;
constexpr int64_t kLongestPauseMs = 30000;

// Brings a serial into one comparable form: separators out, letters in upper case, leading zeros
// off. Both "00:1a:2b" and "1A 2B" become "1A2B"; a serial of zeros only becomes empty.
std::string serialDigits(const std::string& serial) {
  std::string digits;
  for (char c : serial) {
    if (c != ':' && c != ' ') {
      digits.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
    }
  }
  // Leading zeros do not change the number.
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string() : digits.substr(first);
}

}  // namespace

UrlRetriever::UrlRetriever(const IClock& clock) : m_clock(clock) {
  m_tls.clear();
}

UrlRetriever::~UrlRetriever() {
  // Must come first: it joins the thread, which uses the context, the CA certificates and the
  // eventfd released below.
  cancel();
  Crypto::clearX509Collection(&m_caCertificates);
  if (m_context != nullptr) {
    SSL_CTX_free(m_context);
  }
  if (m_wake >= 0) {
    close(m_wake);
  }
}

void UrlRetriever::setHost(const char* host) { m_host = host != nullptr ? host : ""; }

void UrlRetriever::setUri(const char* uri) { m_uri = uri != nullptr ? uri : ""; }

// Each call replaces both values. A key given without a certificate is ignored, and a certificate
// without a key leaves m_clientKey empty, which prepareTls passes on as null.
void UrlRetriever::setTlsCertificateAndKeyPem(const char* certificate, const char* key) {
  m_clientCertificate.clear();
  m_clientKey.clear();
  if (certificate != nullptr && *certificate != '\0') {
    m_clientCertificate = certificate;
    if (key != nullptr && *key != '\0') {
      m_clientKey = key;
    }
  }
}

void UrlRetriever::setTlsConfiguration(const ConfigurationObjects::Tls* tls) {
  m_tls.clear();
  if (tls != nullptr) {
    m_tls = *tls;
  }
}

bool UrlRetriever::beginFetch() {
  g_logger->d(kTag, "{%p} getting", static_cast<void*>(this));
  {
    MutexLock lock(m_threadLock);
    // m_wake stays open until the destructor, so once a fetch has started, a second call on the
    // same object returns false even after the first has ended.
    if (m_thread.joinable() || m_wake >= 0) {
      return false;
    }
  }
  // Done on the caller's thread, so that an unusable client certificate shows as a false return.
  // The completion is not called in that case.
  if (m_useTls && !prepareTls()) {
    return false;
  }
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) {
    g_logger->e(kTag, "{%p} eventfd() failed, errno=%d", static_cast<void*>(this), errno);
    return false;
  }
  // Both values must be set before the thread starts: run tests them at once, and the time limit
  // counts from m_startMs across all attempts and pauses.
  m_running.store(true, std::memory_order_release);
  m_startMs = m_clock.nowMs();
  MutexLock lock(m_threadLock);
  m_thread = std::thread([this] { run(); });
  return true;
}

bool UrlRetriever::prepareTls() {
  m_context = SSL_CTX_new(TLS_client_method());
  if (m_context == nullptr) {
    g_logger->f(kTag, "{%p} SSL_CTX_new() failed", static_cast<void*>(this));
    return false;
  }
  if (!m_clientCertificate.empty()) {
    std::string error;
    if (!Crypto::loadTlsCtxCertificateFromBuffers(m_context, m_clientCertificate.c_str(),
                                                  m_clientKey.empty() ? nullptr : m_clientKey.c_str(), error)) {
      g_logger->f(kTag, "{%p} %s", static_cast<void*>(this), error.c_str());
      SSL_CTX_free(m_context);
      m_context = nullptr;
      return false;
    }
  }
  if (!m_tls.verifyPeers) {
    // A document may ask for no verification; a fetch from the LAN is never
    // trusted unchecked.
    g_logger->w(kTag, "{%p} verifyPeers false is ignored: the server is verified", static_cast<void*>(this));
  }
  loadCaCertificates();
  // The callback set next replaces OpenSSL's own chain verification, so verifyCertificate alone
  // decides. SSL_VERIFY_PEER is what makes a refusal there end the handshake.
  SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(m_context, &UrlRetriever::verifyServer, this);
  return true;
}

void UrlRetriever::loadCaCertificates() {
  if (m_caLoaded) {
    return;
  }
  m_caLoaded = true;
  for (const std::string& pem : m_tls.caCertificates) {
    Crypto::X509Collection* collection = Crypto::certificateCollectionFromPem(pem.c_str(), Crypto::poApplication);
    if (collection == nullptr) {
      g_logger->e(kTag, "failed to load ca certificate(s) '%s' verification", pem.c_str());
      continue;
    }
    // The certificate pointers move to m_caCertificates, which the destructor clears. The
    // collection is emptied before it is freed so that the certificates do not go with it.
    m_caCertificates.insert(m_caCertificates.end(), collection->begin(), collection->end());
    collection->clear();
    Crypto::freeX509Collection(collection);
  }
}

// Stops the fetch in three steps: the flag ends the loops, the eventfd ends a poll, and the
// shutdown ends traffic on the socket. Then it waits for the thread, so on return from another
// thread the completion has run.
void UrlRetriever::cancel() {
  m_running.store(false, std::memory_order_release);
  if (m_wake >= 0) {
    const uint64_t one = 1;
    (void)!write(m_wake, &one, sizeof(one));
  }
  {
    MutexLock lock(m_socketLock);
    if (m_socket >= 0) {
      shutdown(m_socket, SHUT_RDWR);
    }
  }
  std::thread thread;
  {
    MutexLock lock(m_threadLock);
    // A call from the completion runs on the fetch thread itself, which cannot join itself, so it
    // returns here.
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) {
      return;
    }
    // The thread is moved out so that the join happens without m_threadLock, and a second caller
    // finds nothing left to join.
    thread = std::move(m_thread);
  }
  thread.join();
}

// With a limit of 10000 ms and a start at 5000, a clock of 12000 leaves 3000; from 15000 on the
// result is 0, never negative, which poll would take as no timeout.
int64_t UrlRetriever::remainingMs() const {
  const int64_t left = static_cast<int64_t>(m_maxOperationTimeMs) - (m_clock.nowMs() - m_startMs);
  return left > 0 ? left : 0;
}

// Polls the wake descriptor instead of sleeping, so cancel cuts the pause short. The pause never
// outlasts the time limit, and true means that another attempt may start.
bool UrlRetriever::sleepFor(int64_t ms) {
  const int64_t wait = std::min(ms, remainingMs());
  pollfd wake{m_wake, POLLIN, 0};
  if (wait > 0 && isRunning()) {
    poll(&wake, 1, static_cast<int>(wait));
  }
  return isRunning() && remainingMs() > 0;
}

bool UrlRetriever::waitFor(int descriptor, Wait_t wait) {
  pollfd descriptors[2] = {{descriptor, static_cast<short>(wait == waitRead ? POLLIN : POLLOUT), 0},
                           {m_wake, POLLIN, 0}};
  while (isRunning()) {
    const int64_t left = remainingMs();
    if (left <= 0) {
      return false;
    }
    // The remaining time is computed afresh in each round, so signals that interrupt poll cannot
    // stretch the limit.
    const int ready = poll(descriptors, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // A cancel wins even when the socket is ready at the same moment.
    if (ready <= 0 || descriptors[1].revents != 0) {
      return false;
    }
    // Errors and hang-ups count as ready too; the caller's next socket or TLS call then reports
    // them.
    return descriptors[0].revents != 0;
  }
  return false;
}

// Takes m_uri apart only when host or port is missing. When both are set, m_uri is already the
// request target and stays as it is.
void UrlRetriever::splitUrlWhenNeeded() {
  if (!(m_host.empty() || m_port < 1) || m_uri.empty()) {
    return;
  }
  // yuarel cuts the text up in place and returns pointers into it, so it needs a writable copy
  // that outlives the assignments below.
  std::vector<char> text(m_uri.begin(), m_uri.end());
  text.push_back('\0');
  yuarel url{};
  if (yuarel_parse(&url, text.data()) != 0) {
    return;
  }
  m_host = url.host != nullptr ? url.host : "";
  m_port = url.port;
  // yuarel gives the path without its leading slash, which the request line needs.
  m_uri = std::string("/") + (url.path != nullptr ? url.path : "");
}

void UrlRetriever::run() {
  PlatformSetThreadName("urlRetriever");
  splitUrlWhenNeeded();
  int64_t pause = 0;
  while (isRunning() && remainingMs() > 0) {
    if (pause > 0) {
      g_logger->d(kTag, "{%p} pause for %ld before connection", static_cast<void*>(this), static_cast<long>(pause));
      if (!sleepFor(pause)) {
        break;
      }
    }
    // True means that a connection was made, whatever came of the request, so a failed send or a
    // broken response is not tried again.
    if (attempt()) {
      break;
    }
    closeConnection();
    // Pauses grow by 1500 ms for each failure: none before the first attempt, then 1500, 3000,
    // 4500 and so on. From 28500 the next is 30000, and from 30000 the min takes it back to 28500
    // first, so it stays at 30000.
    pause = std::min(pause, kLongestPauseMs - kFirstPauseMs) + kFirstPauseMs;
  }
  closeConnection();
  g_logger->d(kTag, "completed");
  // Runs on the fetch thread with the connection already closed, after success, failure, time-out
  // and cancel alike.
  if (m_completion) {
    m_completion(this);
  }
}

// May be called with nothing open. The TLS session goes before the descriptor it uses.
void UrlRetriever::closeConnection() {
  if (m_session != nullptr) {
    SSL_free(m_session);
    m_session = nullptr;
  }
  if (m_fd >= 0) {
    // Closing and clearing m_socket under one lock keeps cancel from shutting down a descriptor
    // number that the system has already given to something else.
    MutexLock lock(m_socketLock);
    shutdown(m_fd, SHUT_RDWR);
    close(m_fd);
    m_fd = -1;
    m_socket = -1;
  }
}

bool UrlRetriever::attempt() {
  g_logger->d(kTag, "{%p} trying connection to '%s'", static_cast<void*>(this), m_host.c_str());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  // Resolved without a service name; connectTo writes m_port into each address.
  const int resolved = getaddrinfo(m_host.c_str(), nullptr, &hints, &addresses);
  if (resolved != 0 || addresses == nullptr) {
    g_logger->e(kTag, "{%p} getaddrinfo('%s') failed, errno=%d", static_cast<void*>(this), m_host.c_str(), resolved);
    return false;
  }
  bool connected = false;
  // Tries the addresses in the resolver's order, IPv4 and IPv6 alike, until one connects.
  for (const addrinfo* address = addresses; address != nullptr && !connected && isRunning();
       address = address->ai_next) {
    connected = connectTo(address);
  }
  freeaddrinfo(addresses);
  if (!connected) {
    g_logger->e(kTag, "{%p} connect() failed", static_cast<void*>(this));
    return false;
  }
  // A failed handshake, a refused certificate included, counts as a failed attempt, so run closes
  // the connection and tries again while time remains.
  if (m_useTls && !handshake()) {
    return false;
  }
  g_logger->d(kTag, "{%p} connected to '%s' for '%s'", static_cast<void*>(this), m_host.c_str(), m_uri.c_str());
  if (sendRequest()) {
    readResponse();
  }
  return true;
}

bool UrlRetriever::connectTo(const addrinfo* address) {
  sockaddr_storage target{};
  if (address->ai_addrlen > sizeof(target)) {
    return false;
  }
  // The resolver's entry is const and lacks the port, so a copy is completed instead.
  std::memcpy(&target, address->ai_addr, address->ai_addrlen);
  const uint16_t port = htons(static_cast<uint16_t>(m_port));
  if (address->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&target)->sin_port = port;
  } else if (address->ai_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = port;
  } else {
    return false;
  }
  const int fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    g_logger->e(kTag, "{%p} socket() failed", static_cast<void*>(this));
    return false;
  }
  {
    // From here on cancel can reach the socket through m_socket. m_fd is the same descriptor for
    // use on the fetch thread without the lock.
    MutexLock lock(m_socketLock);
    m_socket = fd;
    m_fd = fd;
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    g_logger->e(kTag, "{%p} setsockopt(SO_REUSEADDR) failed", static_cast<void*>(this));
    closeConnection();
    return false;
  }
  Utils::setSigNoPipe(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), address->ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the socket becomes writable once
    // the outcome is known.
    if (errno != EINPROGRESS || !waitFor(fd, waitWrite)) {
      closeConnection();
      return false;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // Writable does not mean connected: a refused connection also ends the wait, and SO_ERROR
    // tells the two apart.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      closeConnection();
      return false;
    }
  }
  return true;
}

bool UrlRetriever::handshake() {
  m_session = SSL_new(m_context);
  if (m_session == nullptr) {
    g_logger->e(kTag, "{%p} SSL_new() failed", static_cast<void*>(this));
    return false;
  }
  if (SSL_set_fd(m_session, m_fd) != 1) {
    g_logger->e(kTag, "{%p} SSL_set_fd() failed", static_cast<void*>(this));
    return false;
  }
  // On the non-blocking socket SSL_connect returns whenever it needs more traffic and is called
  // again after the wait. On failure the session stays allocated until run calls closeConnection.
  while (true) {
    const int result = SSL_connect(m_session);
    if (result == 1) {
      return true;
    }
    const int error = SSL_get_error(m_session, result);
    if ((error == SSL_ERROR_WANT_READ && waitFor(m_fd, waitRead)) ||
        (error == SSL_ERROR_WANT_WRITE && waitFor(m_fd, waitWrite))) {
      continue;
    }
    // OpenSSL keeps errors in a queue per thread. A leftover entry could make SSL_get_error
    // misjudge a call in the next attempt, which runs on this same thread.
    ERR_clear_error();
    g_logger->e(kTag, "{%p} SSL_connect() failed", static_cast<void*>(this));
    return false;
  }
}

bool UrlRetriever::sendRequest() {
  const std::string request = "GET " + m_uri + " HTTP/1.1\r\nHost: " + m_host +
                              "\r\nUser-Agent: Quendrix Halvex\r\nAccept: */*\r\nCache-Control: max-age=0\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size() && isRunning()) {
    const char* data = request.data() + sent;
    const size_t left = request.size() - sent;
    if (m_session != nullptr) {
      // After a wait the loop repeats the call with the same pointer and length, as OpenSSL
      // demands for an unfinished write; sent changes only on progress.
      const int written = SSL_write(m_session, data, static_cast<int>(left));
      if (written > 0) {
        sent += static_cast<size_t>(written);
        continue;
      }
      const int error = SSL_get_error(m_session, written);
      if ((error == SSL_ERROR_WANT_READ && waitFor(m_fd, waitRead)) ||
          (error == SSL_ERROR_WANT_WRITE && waitFor(m_fd, waitWrite))) {
        continue;
      }
      ERR_clear_error();
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    const ssize_t written = send(m_fd, data, left, MSG_NOSIGNAL);
    if (written > 0) {
      sent += static_cast<size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!waitFor(m_fd, waitWrite)) {
        return false;
      }
    } else {
      return false;
    }
  }
  // False when a cancel ended the loop before the whole request was out.
  return sent == request.size();
}

// Collects bytes until the reader gives a verdict. m_body is filled only for a complete response
// and is otherwise left empty.
void UrlRetriever::readResponse() {
  m_body.clear();
  std::vector<char> received;
  char piece[kReadPieceBytes];
  while (isRunning()) {
    ssize_t count = 0;
    if (m_session != nullptr) {
      const int result = SSL_read(m_session, piece, sizeof(piece));
      if (result <= 0) {
        const int error = SSL_get_error(m_session, result);
        if ((error == SSL_ERROR_WANT_READ && waitFor(m_fd, waitRead)) ||
            (error == SSL_ERROR_WANT_WRITE && waitFor(m_fd, waitWrite))) {
          continue;
        }
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          return;  // the limit or a cancel
        }
        g_logger->e(kTag, "HTTP read failure");
        return;
      }
      count = result;
    } else {
      count = recv(m_fd, piece, sizeof(piece), 0);
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!waitFor(m_fd, waitRead)) {
          return;
        }
        continue;
      }
      // A connection closed by the server before the response is complete counts as a failure too.
      if (count <= 0) {
        g_logger->e(kTag, "HTTP read failure");
        return;
      }
    }
    received.insert(received.end(), piece, piece + count);
    // Parses from the first byte again after each piece, as the reader keeps no state between
    // calls.
    const HttpResponseReader::Response_t response = HttpResponseReader::read(received.data(), received.size());
    if (response.headerParsed) {
      // Kept as soon as the header has parsed, so the status is known even when the body never
      // arrives in full.
      m_httpStatus = response.status;
    }
    switch (response.state) {
      case HttpResponseReader::rsIncomplete:
        continue;
      case HttpResponseReader::rsMalformed:
        g_logger->e(kTag, "HTTP parsing failure: general failure");
        return;
      case HttpResponseReader::rsRefused:
        g_logger->e(kTag, "{%p} HTTP response over its bounds refused", static_cast<void*>(this));
        return;
      case HttpResponseReader::rsComplete:
        // response.body points into received, which ends with this function, so the bytes are
        // copied.
        m_body.assign(reinterpret_cast<const uint8_t*>(response.body),
                      reinterpret_cast<const uint8_t*>(response.body) + response.bodyLength);
        return;
    }
  }
}

int UrlRetriever::verifyServer(X509_STORE_CTX* store, void* argument) {
  auto* self = static_cast<UrlRetriever*>(argument);
  if (self == nullptr) {
    g_logger->e(kVerifierTag, "cb_clientCertificateVerifier could not get UrlRetriever object");
    return 0;
  }
  // Only the server's own certificate is examined; other certificates it sends along are not
  // passed on.
  X509* certificate = X509_STORE_CTX_get0_cert(store);
  if (!self->verifyCertificate(certificate)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// Runs the checks in a fixed order and stops at the first that fails, so the log names one reason.
// Passing needs all of them, ending with the check against the configured CA certificates.
bool UrlRetriever::verifyCertificate(X509* certificate) {
  if (certificate == nullptr) {
    g_logger->w(kVerifierTag, "far-end did not present a certificate - denying access");
    return false;
  }
  g_logger->d(kVerifierTag, "certificateVerifier - far-end certificate:\n%s",
              Crypto::getCertificateDescriptor(certificate).c_str());
  switch (Crypto::checkCertificateDateValidity(certificate)) {
    case 0:
      break;
    case 1:
      g_logger->e(kVerifierTag, "far-end's certificate is not yet valid - denying access");
      return false;
    case 2:
      g_logger->e(kVerifierTag, "far-end's certificate has expired - denying access");
      return false;
    default:
      g_logger->e(kVerifierTag, "far-end's certificate dates could not be verified - denying access");
      return false;
  }
  // Restrictions are not evaluated here, so a configuration that has them refuses the server
  // instead of passing over them.
  if (!m_tls.subjectRestrictions.elements.empty() || !m_tls.issuerRestrictions.elements.empty()) {
    g_logger->e(kVerifierTag, "subject or issuer restrictions are not supported for fetches - denying access");
    return false;
  }
  if (isRefusedSerial(certificate)) {
    g_logger->e(kVerifierTag, "far-end's certificate serial is listed as revoked - denying access");
    return false;
  }
  // A self-issued certificate passes only when allowed and when it is itself
  // one of the configured CA certificates (the check below then holds).
  const bool selfIssued = X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
  if (selfIssued && !m_tls.allowSelfSignedCertificates) {
    g_logger->e(kVerifierTag, "far-end presented a self-signed certificate - denying access");
    return false;
  }
  std::string error;
  if (!Crypto::isCertVerifiedByCollection(certificate, &m_caCertificates, &error)) {
    g_logger->e(kVerifierTag, "%s - denying access", error.c_str());
    return false;
  }
  return true;
}

// Compares serial numbers only, not issuers: a listed serial refuses a certificate that carries it
// from whichever CA. Both sides go through serialDigits, so separators, case and leading zeros in
// the list do not matter.
bool UrlRetriever::isRefusedSerial(X509* certificate) const {
  if (m_tls.crlSerials.empty()) {
    return false;
  }
  const std::string serial = serialDigits(Crypto::getCertificateSerial(certificate));
  return std::any_of(m_tls.crlSerials.begin(), m_tls.crlSerials.end(),
                     [&](const std::string& listed) { return serialDigits(listed) == serial; });
}
