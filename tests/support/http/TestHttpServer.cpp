/*
 * Answers HTTP requests on a loopback socket from one background thread, which accepts a client,
 * reads up to the end of the headers, records the text and writes the chosen answer. The
 * constructor prepares the socket, the wake descriptor and the TLS context before it starts the
 * thread, which then uses them without a lock. Recorded requests and the client subject are shared
 * with the test under m_lock. To stop, the destructor writes to the wake descriptor, which the
 * thread's poll calls watch, and joins the thread before releasing anything.
 */
#include "TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace {

// The BIO reads straight from the string without copying it. The result is null when the text
// holds no readable certificate; otherwise the caller owns it.
X509* readCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return certificate;
}

EVP_PKEY* readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Waits for the descriptor or the wake; false when woken or after 5 s.
bool waitReadable(int descriptor, int wake) {
  pollfd descriptors[2] = {{descriptor, POLLIN, 0}, {wake, POLLIN, 0}};
  // The wake wins when both are ready, so stopping is not held up by a client that keeps sending.
  // A hang-up or error also counts as readable, and the following read reports it.
  return poll(descriptors, 2, 5000) > 0 && descriptors[1].revents == 0 && descriptors[0].revents != 0;
}

}  // namespace

TestHttpServer::TestHttpServer(Options_t options) : m_options(std::move(options)) {
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(m_options.port));
  socklen_t length = sizeof(address);
  // getsockname overwrites address with the bound one, which is how port 0 turns into the real
  // number read below.
  if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(m_listener, 4) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  m_port = ntohs(address.sin_port);
  m_wake = eventfd(0, EFD_CLOEXEC);
  if (!m_options.certificatePem.empty()) {
    m_context = SSL_CTX_new(TLS_server_method());
    X509* certificate = readCertificate(m_options.certificatePem);
    EVP_PKEY* key = readKey(m_options.keyPem);
    SSL_CTX_use_certificate(m_context, certificate);
    SSL_CTX_use_PrivateKey(m_context, key);
    // The context holds its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(certificate);
    EVP_PKEY_free(key);
    for (const std::string& pem : m_options.chainPems) {
      SSL_CTX_add_extra_chain_cert(m_context, readCertificate(pem));  // takes the reference
    }
    // Takes effect only with a server certificate, since it sits inside the TLS branch. The flags
    // make the handshake fail for a client that sends no certificate or one this authority does
    // not vouch for.
    if (!m_options.clientCaPem.empty()) {
      X509* authority = readCertificate(m_options.clientCaPem);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(m_context), authority);
      X509_free(authority);
      SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  m_thread = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
  m_running = false;
  // An eventfd takes an 8-byte number. Nobody reads it back, so the descriptor stays readable and
  // also ends later polls, such as the one in serve after a stalled handle returns.
  const uint64_t one = 1;
  (void)!write(m_wake, &one, sizeof(one));
  // Must come before the closes: the thread still polls these descriptors, and a closed number
  // could be reused for something else.
  m_thread.join();
  close(m_listener);
  close(m_wake);
  if (m_context != nullptr) {
    SSL_CTX_free(m_context);
  }
}

std::vector<std::string> TestHttpServer::requests() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requests;
}

std::string TestHttpServer::clientSubject() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_clientSubject;
}

bool TestHttpServer::waitForRequests(size_t count) {
  std::unique_lock<std::mutex> lock(m_lock);
  // count is the total since the server started, not since this call, so it returns at once when
  // enough are already recorded.
  return m_recorded.wait_for(lock, std::chrono::seconds(5), [&] { return m_requests.size() >= count; });
}

void TestHttpServer::serve() {
  // The system completes connections for a listening socket by itself, so a client can connect
  // here and then gets no answer.
  if (m_options.behaviour == neverAccept) {
    pollfd wake{m_wake, POLLIN, 0};
    poll(&wake, 1, -1);
    return;
  }
  while (m_running) {
    pollfd descriptors[2] = {{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (poll(descriptors, 2, -1) <= 0 || descriptors[1].revents != 0) {
      return;
    }
    const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      handle(client);
      close(client);
    }
  }
}

std::string TestHttpServer::readRequest(int client, SSL* session) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling for
    // them could wait out the full 5 s. The wait is skipped while some are pending.
    if ((session == nullptr || SSL_pending(session) == 0) && !waitReadable(client, m_wake)) {
      break;
    }
    const int count = session != nullptr ? SSL_read(session, buffer, sizeof(buffer))
                                         : static_cast<int>(recv(client, buffer, sizeof(buffer), 0));
    if (count <= 0) {
      break;
    }
    request.append(buffer, static_cast<size_t>(count));
  }
  // A timeout, a wake or a closed connection returns what came so far, perhaps nothing, and handle
  // records that too.
  return request;
}

void TestHttpServer::handle(int client) {
  SSL* session = nullptr;
  if (m_context != nullptr) {
    session = SSL_new(m_context);
    SSL_set_fd(session, client);
    if (SSL_accept(session) != 1) {
      // Clears the thread's error queue, so a failed handshake does not disturb the next session.
      // Nothing is recorded for this client.
      ERR_clear_error();
      SSL_free(session);
      return;
    }
    X509* peer = SSL_get1_peer_certificate(session);
    if (peer != nullptr) {
      char line[256];
      X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof(line));
      std::lock_guard<std::mutex> lock(m_lock);
      m_clientSubject = line;
      X509_free(peer);
    }
  }
  const std::string request = readRequest(client, session);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Recorded before the answer is sent, so a test that has its response finds the request in
    // requests().
    m_requests.push_back(request);
  }
  m_recorded.notify_all();
  if (m_options.behaviour == stall) {
    pollfd wake{m_wake, POLLIN, 0};
    poll(&wake, 1, -1);
  } else {
    // Cuts out the second word: in "GET /a HTTP/1.1" the spaces are at 3 and 6, so 2 characters
    // from index 4 give "/a". Without two spaces the lookup is skipped and pieces is sent.
    const size_t start = request.find(' ');
    const size_t end = start == std::string::npos ? std::string::npos : request.find(' ', start + 1);
    const auto answer = end == std::string::npos ? m_options.answersByTarget.end()
                                                 : m_options.answersByTarget.find(request.substr(start + 1, end - start - 1));
    const std::vector<std::string> pieces =
        answer != m_options.answersByTarget.end() ? std::vector<std::string>{answer->second} : m_options.pieces;
    // One write per piece, so a test can split a response at a chosen place. On a plain socket
    // MSG_NOSIGNAL keeps a client that has gone from killing the process with SIGPIPE.
    for (const std::string& piece : pieces) {
      if (session != nullptr) {
        SSL_write(session, piece.data(), static_cast<int>(piece.size()));
      } else {
        (void)!send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
      }
    }
  }
  if (session != nullptr) {
    SSL_shutdown(session);
    SSL_free(session);
  }
  shutdown(client, SHUT_RDWR);
}
