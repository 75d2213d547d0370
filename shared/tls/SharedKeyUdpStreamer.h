// The shared-key UDP stream of a relay link: one connected UDP socket to the
// relay carrying the link's stream frames, sealed with a key derived from the
// password the relay handed out.
//
// Datagram, clear form (no password): version 1, 0, op, session id (BE64),
// payload. Sealed form: the transformer's IV field (16 bytes, or a 2-byte
// offset into the IV pool derived from the key) and the cipher text of version
// 1, 0, op, session id (BE64), sequence number (BE32), payload. Ops: 0 a relay
// frame as the link built it, 1 a keep-alive (8-byte tick), 2 its answer. The
// sealing carries no MAC (the relay's protocol): received bytes stay
// untrusted input.
//
// Threads: the link's ("leafQ") for settings, start, stop and housekeeping;
// enqueue from any thread; the reader "skus" and the sender
// "udpSocketSender" of its own, which report to the receiver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/config/NetworkValues.h"
#include "shared/crypto/Transformer.h"
#include "shared/memory/BufferPool.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/HalvexSemaphore.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/tls/IReferencedBufferQueue.h"

class IPacketReceiver;
class ReferencedBuffer;

class SharedKeyUdpStreamer : public IReferencedBufferQueue {
 public:
  struct Settings_t {
    uint64_t sessionId = 0;
    uint32_t sequence = 0;  // the last number used; the offer's lastCtr
    int cryptoType = 0;     // 1, 2: AES-256-CBC; 3, 4: ChaCha20
    std::string streamingPassword;  // hexadecimal; empty: the clear form
    uint16_t bytesInIvField = 0;    // 0: a full IV per datagram; else the pool's source size
    int localPort = -1;
    std::string remoteAddress;  // numeric
    int remoteFamily = 0;
    int remotePort = -1;
    ConfigurationObjects::TxPriority_t priority = ConfigurationObjects::priVoice;
    int ttl = -1;
    uint64_t keepaliveIntervalSecs = 15;
  };

  static constexpr size_t kMaxDatagram = 4096;
  static constexpr size_t kQueueLimit = 100;
  static constexpr size_t kClearHeader = 11;
  static constexpr size_t kSealedHeader = 15;

  SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, uint64_t context,
                       const IClock& clock = SystemClock::instance());
  ~SharedKeyUdpStreamer() override;
  SharedKeyUdpStreamer(const SharedKeyUdpStreamer&) = delete;
  SharedKeyUdpStreamer& operator=(const SharedKeyUdpStreamer&) = delete;

  // Before start.
  void setSettings(const Settings_t& settings) { m_settings = settings; }
  void setTimeScale(double scale) { m_timeScale.store(scale); }

  // False (stopped, with a fatal-level line naming the reason) when the
  // settings cannot be used. Nothing and true when running.
  bool start();
  // Ends both threads; the receiver hears it disconnected. Always true.
  bool stop();
  bool isRunning() const { return m_running.load(); }

  // Seals the frame (copied; the caller keeps its reference) and queues it.
  // False when not running, or when the sealed datagram would not fit 4096
  // bytes (the link then sends the frame by TLS).
  bool enqueue(ReferencedBuffer* frame) override;
  bool isQueueEmpty() override;

  void performHouseKeeping();
  void sendKeepAlive();

  // For tests: the highest sequence number accepted.
  uint32_t highestAccepted();
  // For tests and fuzzing: the reader's intake of one datagram (`data` is
  // scratch), sealed with the settings given; the sealing is set up once, no
  // socket or thread is needed. True when accepted.
  bool receiveDatagramForTesting(uint8_t* data, size_t length);

 private:
  enum Receipt_t { rcAccepted, rcDropped };

  bool setUpSealing(std::string& failure);
  bool queueDatagram(uint8_t op, const uint8_t* payload, size_t length, const uint32_t* presetSequence);
  uint32_t nextSequence();
  void readerThread();
  bool openSocket();
  void readLoop(bool& anyValid);
  Receipt_t handleDatagram(uint8_t* data, size_t length);
  bool acceptSequence(uint32_t sequence);
  void startSender();
  void stopSender();
  void senderThread();
  void closeSocket();
  void wake(int descriptor);

  const std::string m_name;
  IPacketReceiver* const m_receiver;
  const uint64_t m_context;
  const IClock& m_clock;
  Settings_t m_settings;
  std::atomic<double> m_timeScale{1.0};

  std::atomic<bool> m_running{false};
  std::atomic<bool> m_sending{false};
  int m_socket = -1;
  int m_stopWake = -1;  // eventfd: stop
  std::thread m_reader;
  std::thread m_sender;
  HalvexSemaphore m_readerStarted;

  std::unique_ptr<Crypto::Transformer> m_encryptor;
  std::unique_ptr<Crypto::Transformer> m_decryptor;
  std::unique_ptr<uint8_t[]> m_ivPool;

  // Sealing runs under the send lock: any thread enqueues.
  Mutex m_sendLock;
  uint32_t m_sequence HALVEX_GUARDED_BY(m_sendLock) = 0;
  std::vector<uint8_t> m_sealScratch HALVEX_GUARDED_BY(m_sendLock);
  std::deque<ReferencedBuffer*> m_queue HALVEX_GUARDED_BY(m_sendLock);
  std::condition_variable m_sendWake;
  BufferPool m_datagramPool;

  // The reader's.
  std::vector<uint8_t> m_receiveBuffer;
  std::vector<uint8_t> m_openScratch;
  Mutex m_windowLock;
  uint32_t m_highest HALVEX_GUARDED_BY(m_windowLock) = 0;
  uint64_t m_seen HALVEX_GUARDED_BY(m_windowLock) = 0;  // bit i: highest - i accepted
  std::atomic<int64_t> m_lastReceivedMs{0};
  std::atomic<int64_t> m_lastKeepAliveMs{0};
  bool m_reportedTruncation = false;
  bool m_reportedRefusal = false;
};
