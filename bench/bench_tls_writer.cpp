// 200-byte relay stream frames through the TLS frame writer on a loopback TLS
// session, next to bare SSL_write of the same bytes on the same kind of
// session in the same run. The writer's figure includes what the link does
// per frame: a pooled buffer filled with the frame, queued, turned and
// written. "ratio_to_bare" is the writer's frame rate over the bare rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/memory/BufferPool.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/tls/NoSignalSocketBio.h"
#include "shared/tls/TcpSslSocketWriter.h"

namespace {

constexpr size_t kFrameSize = 200;
// Both benchmarks report iterations times this many items, so their items_per_second figures
// compare frame for frame. One iteration moves 64 * 200 = 12800 bytes of plaintext.
constexpr int kBurst = 64;  // frames per iteration
// Holds the latest bare rate seen by the reporter. It stays 0 when the bare benchmark is filtered
// out, and then no ratio is added.
double g_bareRate = 0;

// A TLS server on loopback that reads and discards everything, and a
// connected, non-blocking client session over the no-signal BIO.
class LoopbackSession {
 public:
  LoopbackSession() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // Issuer equals subject, so the certificate is self-signed. Both names must be set before
    // X509_sign, because the signature covers them.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_sign(certificate, key, EVP_sha256());
    m_serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(m_serverContext, certificate);
    SSL_CTX_use_PrivateKey(m_serverContext, key);
    // The server context holds its own references by now, so the local ones can go.
    X509_free(certificate);
    EVP_PKEY_free(key);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one; getsockname then writes it back into
    // address, which the client's connect uses below.
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The server needs its own thread because the handshake below waits for its answers. It starts
    // only after listen and after m_serverContext is filled in, since serve uses both.
    m_reader = std::thread([this, listener] { serve(listener); });

    // The connect is still blocking; O_NONBLOCK is set only afterwards, so there is no pending
    // connect to handle.
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), length);
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_clientContext = SSL_CTX_new(TLS_client_method());
    m_ssl = SSL_new(m_clientContext);
    Tls::attachNoSignalSocket(m_ssl, m_fd);
    for (;;) {
      const int result = SSL_connect(m_ssl);
      if (result == 1) {
        break;
      }
      const int error = SSL_get_error(m_ssl, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        break;
      }
      waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
    }
  }

  // The shutdown ends the server's blocking SSL_read, without which the join would hang. The
  // server context is freed after the join because the reader thread uses it.
  ~LoopbackSession() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_reader.join();
    SSL_free(m_ssl);
    ::close(m_fd);
    SSL_CTX_free(m_clientContext);
    SSL_CTX_free(m_serverContext);
  }

  SSL* ssl() const { return m_ssl; }
  // Waits at most one second. The result is ignored because callers simply retry their TLS call,
  // whether the socket became ready or the wait timed out.
  void waitFor(short events) const {
    pollfd entry = {m_fd, events, 0};
    ::poll(&entry, 1, 1000);
  }

 private:
  // Takes over the listener and closes it after the one accept, so each session serves exactly one
  // client.
  void serve(int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    SSL* ssl = SSL_new(m_serverContext);
    // The client may be gone before the session tickets go out.
    Tls::attachNoSignalSocket(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buffer[65536];
      // Keeps draining so that the client's socket buffer can empty again; zero or a negative
      // result ends the loop.
      while (SSL_read(ssl, buffer, sizeof(buffer)) > 0) {
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* m_serverContext = nullptr;
  SSL_CTX* m_clientContext = nullptr;
  SSL* m_ssl = nullptr;
  int m_fd = -1;
  std::thread m_reader;
};

std::vector<unsigned char> streamFrame() {
  std::vector<unsigned char> frame(kFrameSize, 0x5A);
  // The fields fill bytes 0 to 9 in host byte order, so length is 200 - 10 = 190, the bytes that
  // follow them.
  const uint16_t version = 1, op = 9, length = kFrameSize - 10;
  const uint32_t id = 0;
  std::memcpy(frame.data(), &version, 2);
  std::memcpy(frame.data() + 2, &op, 2);
  std::memcpy(frame.data() + 4, &id, 4);
  std::memcpy(frame.data() + 8, &length, 2);
  frame[10] = 0x12;
  frame[11] = 0x34;
  return frame;
}

void BM_BareSslWrite(benchmark::State& state) {
  LoopbackSession session;
  const std::vector<unsigned char> frame = streamFrame();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      for (;;) {
        // A retry passes the same pointer and length, as OpenSSL requires by default after an
        // unfinished write.
        const int written = SSL_write(session.ssl(), frame.data(), static_cast<int>(frame.size()));
        if (written > 0) {
          break;
        }
        session.waitFor(SSL_get_error(session.ssl(), written) == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_WriterFrames(benchmark::State& state) {
  LoopbackSession session;
  BufferPool pool;
  TcpSslSocketWriter writer;
  writer.start(session.ssl());
  const std::vector<unsigned char> frame = streamFrame();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      ReferencedBuffer* buffer = pool.allocate(frame.data(), frame.size());
      writer.enqueue(buffer);
      // Drops only this loop's reference, after the enqueue; the buffer is not touched here again.
      buffer->__release_a_reference();
    }
    // Empties the queue inside the timed iteration, so the cost of writing is counted and bursts
    // do not pile up.
    for (;;) {
      const TcpSslSocketWriter::WriteStatus_t status = writer.writePending();
      if (status == TcpSslSocketWriter::wsIdle || status == TcpSslSocketWriter::wsFailed) {
        break;
      }
      session.waitFor(status == TcpSslSocketWriter::wsWantRead ? POLLIN : POLLOUT);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  // Runs while the session, and with it the SSL object given to start, still exists.
  writer.stop();
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Works on a copy because the runs arrive const. A bare rate of 1,000,000 and a writer rate of
  // 900,000 give a ratio of 0.9.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> annotated = runs;
    for (Run& run : annotated) {
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) {
        continue;
      }
      if (run.benchmark_name().find("Bare") != std::string::npos) {
        g_bareRate = rate->second;
      } else if (g_bareRate > 0) {
        run.counters["ratio_to_bare"] = benchmark::Counter(rate->second / g_bareRate);
      }
    }
    ConsoleReporter::ReportRuns(annotated);
  }
};

}  // namespace

// The bare benchmark must be registered first, as its rate has to be known when the writer's runs
// are reported. Real time makes the rates include waits in poll, which CPU time would leave out.
BENCHMARK(BM_BareSslWrite)->UseRealTime();
BENCHMARK(BM_WriterFrames)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
