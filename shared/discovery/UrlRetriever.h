// One HTTP/1.1 GET over TCP or TLS on a thread of its own ("urlRetriever"),
// for reading a device's configuration. Every step (connect, handshake,
// write, read) waits in poll for at most the time left of the fetch's limit,
// so a fetch ends within that limit; cancel wakes the wait at once.
//
// Threads: the setters and beginFetch on the owner's thread before the fetch;
// cancel and the destructor from any thread but the fetch's own; the
// completion runs once on the fetch thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <netdb.h>
#include <vector>

#include "shared/config/Tls.h"
#include "shared/crypto/Certificates.h"
#include "shared/crypto/OpenSslTypes.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/ThreadAnnotations.h"

class UrlRetriever {
 public:
  using CompletionCb = std::function<void(UrlRetriever*)>;

  explicit UrlRetriever(const IClock& clock = SystemClock::instance());
  virtual ~UrlRetriever();
  UrlRetriever(const UrlRetriever&) = delete;
  UrlRetriever& operator=(const UrlRetriever&) = delete;

  void setHost(const char* host);
  void setPort(int port) { m_port = port; }
  // A request target, or a full http(s) URL when host and port are not set.
  void setUri(const char* uri);
  void setUseTls(bool useTls) { m_useTls = useTls; }
  void setTlsCertificateAndKeyPem(const char* certificate, const char* key);
  void setTlsConfiguration(const ConfigurationObjects::Tls* tls);
  void setCompletionCb(CompletionCb completion) { m_completion = std::move(completion); }
  void setMaxOperationTimeMs(uint32_t ms) { m_maxOperationTimeMs = ms; }
  void setApplicationCtx(void* context) { m_applicationCtx = context; }
  void* getApplicationCtx() const { return m_applicationCtx; }

  // Valid once the completion runs.
  int getHttpStatus() const { return m_httpStatus; }
  const uint8_t* getBody() const { return m_body.empty() ? nullptr : m_body.data(); }
  size_t getBodySize() const { return m_body.size(); }

  // Prepares TLS and starts the thread. False (and no completion ever) when
  // TLS cannot be prepared or the fetch was begun already.
  bool beginFetch();
  // Ends the fetch soon and waits for its thread; the completion has run
  // when this returns (when the fetch had begun).
  void cancel();

 private:
  enum Wait_t { waitRead, waitWrite };
  enum Step_t { stepDone, stepFailed, stepRetry };

  bool prepareTls();
  void loadCaCertificates();
  void run();
  void splitUrlWhenNeeded();
  bool attempt();
  bool connectTo(const struct addrinfo* address);
  bool handshake();
  bool sendRequest();
  void readResponse();
  bool waitFor(int descriptor, Wait_t wait);
  // Milliseconds left of the limit (0 when spent).
  int64_t remainingMs() const;
  bool sleepFor(int64_t ms);
  bool isRunning() const { return m_running.load(std::memory_order_acquire); }
  void closeConnection();

  static int verifyServer(X509_STORE_CTX* store, void* argument);
  bool verifyCertificate(X509* certificate);
  bool isRefusedSerial(X509* certificate) const;

  const IClock& m_clock;
  std::string m_host;
  int m_port = 0;
  std::string m_uri;
  bool m_useTls = false;
  std::string m_clientCertificate;
  std::string m_clientKey;
  ConfigurationObjects::Tls m_tls;
  Crypto::X509Collection m_caCertificates;
  bool m_caLoaded = false;
  uint32_t m_maxOperationTimeMs = 5000;
  int64_t m_startMs = 0;

  std::atomic<bool> m_running{false};
  // Wakes the fetch thread's poll at cancel.
  int m_wake = -1;
  // Opened and closed by the fetch thread only, under the lock, so that
  // cancel may shut it down meanwhile.
  Mutex m_socketLock;
  int m_socket HALVEX_GUARDED_BY(m_socketLock) = -1;
  // The fetch thread's copy of m_socket.
  int m_fd = -1;
  SSL_CTX* m_context = nullptr;
  SSL* m_session = nullptr;

  int m_httpStatus = 0;
  std::vector<uint8_t> m_body;

  Mutex m_threadLock;
  std::thread m_thread HALVEX_GUARDED_BY(m_threadLock);
  CompletionCb m_completion;
  void* m_applicationCtx = nullptr;
};
