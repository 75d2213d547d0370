// The connection cycle of a relay link: the thread "leafReader" chooses the
// relay, pauses between failed attempts, rolls over across the cluster,
// resolves and connects, sets up the TLS session with the entry's client
// certificate and its own peer verification, and then runs the session.
//
// One thread per TLS session: this thread alone calls into the TLS library
// for its session. It polls the socket, the frame writer's wake-up and its
// own control eventfd; it reads and reassembles frames and writes what the
// writer holds, both without blocking. It alone closes its socket: stop and
// dropConnection only signal it, and every wait (pause, resolution, connect,
// handshake, session) also waits for that signal.
//
// Threads: start, stop from the owner's thread (never this thread);
// dropConnection, setSecurityError and the writer's enqueue from any thread.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "npleaf/FrameReassembler.h"
#include "npleaf/ProtocolUtils.h"
#include "shared/config/Nexpost.h"
#include "shared/crypto/Certificates.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/HalvexSemaphore.h"
#include "shared/tls/TcpSslSocketWriter.h"

class BufferPool;
class ReferencedBuffer;

// What a connection hands its owner when it is up.
struct LeafSession_t {
  ProtocolUtils::KeyingMaterial_t keyingMaterial{};
  // The relay certificate's key (null when the relay sent none); the
  // connector holds it until onConnectorDisconnected has returned.
  EVP_PKEY* relayPublicKey = nullptr;
  sockaddr_storage relayAddress{};  // the relay's address and port
  size_t relayIndex = 0;
};

// The owner of a connector (the relay link). The first five run on the
// connector's thread; the owner runs each as a task on its queue and returns
// once that task has run.
class ILeafConnectorOwner {
 public:
  virtual ~ILeafConnectorOwner() = default;
  // Relay `index` of the cluster is current from now on.
  virtual void onConnectorRelaySwitch(size_t index) = 0;
  // The TLS session is up; the writer takes frames.
  virtual void onConnectorConnected(const LeafSession_t& session) = 0;
  // The session ended (after reading stopped; the writer still takes frames).
  virtual void onConnectorDisconnected() = 0;
  // A TLS set-up failed on a connected socket.
  virtual void onConnectorSetupFailed() = 0;
  // A received frame, header in host order: the owner takes the reference and
  // posts the frame to its queue (in arrival order).
  virtual void onConnectorFrame(ReferencedBuffer* frame) = 0;
  // The link's own events, called on the connector's thread.
  virtual void onConnectorConnecting() = 0;
  virtual void onConnectorPausing(uint64_t pauseMs) = 0;
  virtual void onConnectorConnectedEvent() = 0;
};

class LeafConnector {
 public:
  struct Relay_t {
    ConfigurationObjects::Nexpost entry;  // connectionTimeoutSecs already defaulted
    // The entry's CA certificates; owned by the caller and kept while running.
    const Crypto::X509Collection* caCertificates = nullptr;
  };
  struct Settings_t {
    std::vector<Relay_t> relays;  // at least one
    bool stayOnCurrent = false;   // the cluster's connection strategy is not 0
    int32_t rolloverSecs = 10;
    int resolutionPolicy = 4;     // 4, 6, 46 or 64
    bool tls12Only = false;
  };

  // logObject: the object log lines begin "{%p}" with (the link).
  LeafConnector(ILeafConnectorOwner& owner, BufferPool& framePool, const void* logObject,
                const IClock& clock = SystemClock::instance());
  ~LeafConnector();
  LeafConnector(const LeafConnector&) = delete;
  LeafConnector& operator=(const LeafConnector&) = delete;

  // Starts the thread (false when running already or it cannot be made).
  bool start(Settings_t settings);
  // Ends the cycle and returns once the thread has ended.
  void stop();
  bool isRunning() const { return m_running.load(); }

  // Ends the current connection as a failed read would.
  void dropConnection();
  // A security failure seen by the owner (a registration answer that fails
  // its signature): the next cycle pauses for long.
  void setSecurityError() { m_securityError.store(true); }

  // The session's outbound frames.
  TcpSslSocketWriter& writer() { return m_writer; }

  // For tests: a fixed seed for the pause draws, and a factor for the pause
  // sleeps (the pauses reported stay as drawn).
  void setRandomSeed(uint32_t seed);
  void setTimeScale(double scale) { m_timeScale.store(scale); }

  // The verification callback of every relay session (process-wide).
  static int cb_clientCertificateVerifier(int preverified, X509_STORE_CTX* context);

 private:
  enum SessionEnd_t { seStopped, seFailed };

  void run();
  bool chooseRelayAndPause();
  bool sleepFor(int64_t pauseMs);
  bool makeContext();
  std::vector<sockaddr_storage> resolve(bool& failed);
  bool tryAddress(const sockaddr_storage& address);
  bool connectSocket(int socket, const sockaddr_storage& address, const char* text);
  bool setUpSession(const char* text);
  bool handshake(const char* text);
  SessionEnd_t runSession();
  bool readAvailable();
  void resetConnection();
  void growPause();
  int64_t longPause();
  // The long pause of a session that ended in a protocol or TLS error: the
  // next attempt waits exactly that long (a quick close adds nothing to it).
  void takeErrorPause();
  int certificateVerifier(X509_STORE_CTX* context);
  void drainControl();
  bool stopping() const { return !m_running.load(); }

  const Relay_t& relay() const { return m_settings.relays[m_index]; }
  const char* host() const { return relay().entry.host.address.c_str(); }
  int port() const { return relay().entry.host.port; }

  ILeafConnectorOwner& m_owner;
  BufferPool& m_framePool;
  const void* const m_logObject;
  const IClock& m_clock;
  TcpSslSocketWriter m_writer;

  std::atomic<bool> m_running{false};
  std::atomic<bool> m_dropRequested{false};
  std::atomic<bool> m_securityError{false};
  std::atomic<double> m_timeScale{1.0};
  int m_control = -1;  // eventfd: stop and drop requests
  std::thread m_thread;
  HalvexSemaphore m_started;

  std::mutex m_randomLock;
  std::mt19937 m_random;

  // The thread's own from start to end.
  Settings_t m_settings;
  size_t m_index = 0;
  std::vector<int64_t> m_rolloverDeadlines;
  int64_t m_periodMs = 10000;
  int64_t m_pauseMs = 0;
  bool m_errorPauseTaken = false;  // by the session under way; the reader thread's own
  FrameReassembler m_reassembler;
  int m_socket = -1;
  SSL_CTX* m_context = nullptr;
  SSL* m_session = nullptr;
  LeafSession_t m_current;
};
