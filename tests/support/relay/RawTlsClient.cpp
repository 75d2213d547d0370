/*
 * Drives one client TLS session by hand over a non-blocking loopback socket. Each operation tries
 * the OpenSSL call first and, when that wants to read or write, polls the socket for that
 * direction until a deadline. connect prepares socket, context and session, and handshake has to
 * succeed before bytes are exchanged. fill collects decrypted bytes in m_buffered, from which
 * readFrame cuts whole frames. readSome reads the session directly and passes that buffer by, so
 * bytes already collected there are not returned by it.
 */
#include "support/relay/RawTlsClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "shared/tls/NoSignalSocketBio.h"

namespace RelayDouble {

namespace {
// The steady clock keeps deadlines right when the system time is changed.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// False on a timeout or a failed poll. With exactly 0 ms left it still looks once without waiting.
// A hang-up also counts as true, and the caller's next OpenSSL call then reports it.
bool waitFor(int fd, short events, int64_t deadline) {
  const int64_t left = deadline - nowMs();
  if (left < 0) {
    return false;
  }
  pollfd entry = {fd, events, 0};
  return ::poll(&entry, 1, static_cast<int>(left)) > 0;
}
}  // namespace

RawTlsClient::RawTlsClient() = default;

RawTlsClient::~RawTlsClient() { close(); }

// Each member is reset after it is freed, so this can run again, from connect or the destructor,
// without freeing twice.
void RawTlsClient::close() {
  if (m_ssl != nullptr) {
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  if (m_context != nullptr) {
    SSL_CTX_free(m_context);
    m_context = nullptr;
  }
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

bool RawTlsClient::connect(int port, int family, const std::string& certificatePem, const std::string& keyPem,
                           int maxVersion) {
  // Frees what an earlier connect left. A failure further down returns without cleaning up; the
  // members keep what was made until the next close.
  close();
  const bool v6 = family == 6;
  m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    return false;
  }
  sockaddr_storage address{};
  socklen_t length;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(*in4);
  }
  // Done while the socket is still blocking, so the connection is made or refused when this
  // returns. Only then is the socket made non-blocking.
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return false;
  }
  ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
  m_context = SSL_CTX_new(TLS_client_method());
  if (m_context == nullptr) {
    return false;
  }
  // Caps the version offered; TLS1_2_VERSION, for example, rules out TLS 1.3.
  if (maxVersion != 0) {
    SSL_CTX_set_max_proto_version(m_context, maxVersion);
  }
  // With no certificate text the client has none to present, and keyPem is not looked at.
  if (!certificatePem.empty()) {
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // The context takes its own references to certificate and key, so both are freed below whether
    // loading worked or not; the free functions accept null.
    const bool loaded = certificate != nullptr && key != nullptr && SSL_CTX_use_certificate(m_context, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(m_context, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!loaded) {
      return false;
    }
  }
  m_ssl = SSL_new(m_context);
  return m_ssl != nullptr && Tls::attachNoSignalSocket(m_ssl, m_fd);
}

bool RawTlsClient::handshake(int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an old entry would make a mere
    // wait look like a failure.
    ERR_clear_error();
    const int result = SSL_connect(m_ssl);
    if (result == 1) {
      return true;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      return false;
    }
    if (!waitFor(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      return false;
    }
  }
}

bool RawTlsClient::write(const std::vector<uint8_t>& bytes) {
  // One deadline for the whole vector, not for each record.
  const int64_t deadline = nowMs() + 10000;
  size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    // done moves only on success, so a retry passes the same pointer and length, as OpenSSL
    // expects after a want-read or want-write.
    const int written = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    const int error = SSL_get_error(m_ssl, written);
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
        !waitFor(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

// count is the total to have in m_buffered, not the number to add. Bytes gathered before a timeout
// stay there, so a later call carries on from them.
bool RawTlsClient::fill(size_t count, int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  uint8_t buffer[16384];
  while (m_buffered.size() < count) {
    ERR_clear_error();
    const int got = SSL_read(m_ssl, buffer, sizeof(buffer));
    if (got > 0) {
      m_buffered.insert(m_buffered.end(), buffer, buffer + got);
      continue;
    }
    const int error = SSL_get_error(m_ssl, got);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      // Set for an orderly close and for a broken session alike, but not for a timeout, which is
      // how waitForEnd tells them apart.
      m_ended = true;
      return false;
    }
    if (!waitFor(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

bool RawTlsClient::readFrame(RawFrame& frame, int timeoutMs) {
  if (!fill(10, timeoutMs)) {
    return false;
  }
  // High byte first: 0x01 0x2C is 300, so the frame is complete at 310 bytes.
  const size_t length = static_cast<size_t>(m_buffered[8]) << 8 | m_buffered[9];
  // Header and payload each get the full timeout, so one call can wait up to twice timeoutMs.
  if (!fill(10 + length, timeoutMs)) {
    return false;
  }
  frame.version = m_buffered[0];
  frame.op = static_cast<uint16_t>(m_buffered[2] << 8 | m_buffered[3]);
  frame.transactionId = static_cast<uint32_t>(m_buffered[4]) << 24 | static_cast<uint32_t>(m_buffered[5]) << 16 |
                        static_cast<uint32_t>(m_buffered[6]) << 8 | m_buffered[7];
  frame.length = static_cast<uint16_t>(length);
  frame.payload.assign(m_buffered.begin() + 10, m_buffered.begin() + 10 + static_cast<long>(length));
  // Removes this frame only; bytes of the next one may already follow it.
  m_buffered.erase(m_buffered.begin(), m_buffered.begin() + 10 + static_cast<long>(length));
  return true;
}

bool RawTlsClient::readSome(std::vector<uint8_t>& bytes, int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  uint8_t buffer[16384];
  for (;;) {
    ERR_clear_error();
    const int got = SSL_read(m_ssl, buffer, sizeof(buffer));
    if (got > 0) {
      bytes.assign(buffer, buffer + got);
      return true;
    }
    const int error = SSL_get_error(m_ssl, got);
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
        !waitFor(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      // A timeout leaves this false; only an end or failure of the session sets it.
      m_ended = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
      return false;
    }
  }
}

bool RawTlsClient::waitForEnd(int timeoutMs) {
  // No buffer reaches the largest size_t, so fill returns only at the end of the stream or on the
  // timeout. What arrives meanwhile stays in m_buffered.
  fill(static_cast<size_t>(-1), timeoutMs);
  return m_ended;
}

std::vector<uint8_t> RawTlsClient::keyingMaterial(const char* label) const {
  // The same 32 bytes the server side exports in recordHandshake, if the label is the same. Empty
  // when the export fails.
  std::vector<uint8_t> material(32);
  if (SSL_export_keying_material(m_ssl, material.data(), material.size(), label, strlen(label), nullptr, 0, 0) != 1) {
    material.clear();
  }
  return material;
}

}  // namespace RelayDouble
