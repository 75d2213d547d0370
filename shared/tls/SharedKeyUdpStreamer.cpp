/*
 * Carries relay frames over a connected UDP socket, sealed with a key derived from the streaming
 * password when one is set and in clear otherwise. start prepares the crypto and runs a reader
 * thread, which opens the socket, starts a sender thread, reads until the connection ends, joins
 * the sender and redials. queueDatagram builds frames and keep-alives into a queue that the sender
 * drains; handleDatagram checks what arrives before the receiver gets it. m_sendLock covers the
 * queue, the sequence counter and sealing, and m_windowLock the replay window.
 */
#include "shared/tls/SharedKeyUdpStreamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/crypto/PasswordKeys.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/IPacketReceiver.h"
#include "shared/runtime/Platform.h"
#include "shared/utils/BigEndian.h"
#include "shared/utils/Network.h"
#include "shared/utils/SocketOptions.h"
#include "shared/utils/Text.h"

namespace {

constexpr int64_t kSetupPauseStepMs = 1500;
constexpr int64_t kMaxSetupPauseMs = 30000;
constexpr int kKeepAlivesPerConnection = 5;
constexpr uint32_t kWindowBits = 64;

}  // namespace

SharedKeyUdpStreamer::SharedKeyUdpStreamer(const char* name, IPacketReceiver* receiver, uint64_t context,
                                           const IClock& clock)
    : m_name(std::string("udp.") + (name != nullptr ? name : "?")),
      m_receiver(receiver),
      m_context(context),
      m_clock(clock),
      m_receiveBuffer(kMaxDatagram + 1) {
  // Non-blocking, so that the drain in start returns at once when no wake is pending. A failed
  // creation shows up as an error in start.
  m_stopWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SharedKeyUdpStreamer::~SharedKeyUdpStreamer() {
  stop();
  if (m_stopWake >= 0) {
    ::close(m_stopWake);
  }
}

// --- Start and stop --------------------------------------------------------------------------------

bool SharedKeyUdpStreamer::start() {
  if (m_running.load()) {
    return true;
  }
  const char* tag = m_name.c_str();
  g_logger->d(tag, "starting rx=???????:%d, tx=%s:%d", m_settings.localPort, m_settings.remoteAddress.c_str(),
              m_settings.remotePort);
  // A non-empty text is what makes start fail. The result of setUpSealing is not looked at, so
  // each of its failures has to fill this in.
  std::string failure;
  if (m_settings.remoteAddress.empty() || m_settings.remotePort < 1) {
    failure = "invalid target ip address";
  } else if (m_stopWake < 0) {
    failure = "cannot create wakeup socket";
  } else if (!m_settings.streamingPassword.empty()) {
    setUpSealing(failure);
  }
  if (!failure.empty()) {
    g_logger->f(tag, "exception encountered in start() [%s]", failure.c_str());
    // setUpSealing may have made one transformer before it failed. Whether m_encryptor and
    // m_decryptor exist decides between sealed and clear datagrams, so neither may stay behind.
    m_encryptor.reset();
    m_decryptor.reset();
    m_ivPool.reset();
    return false;
  }
  {
    MutexLock lock(m_sendLock);
    // The counter is advanced before use: a configured 10 makes 11 the first number sent.
    m_sequence = m_settings.sequence;
  }
  {
    MutexLock lock(m_windowLock);
    // Zero marks an empty window, so acceptSequence takes the first number that arrives, whatever
    // it is.
    m_highest = 0;
    m_seen = 0;
  }
  m_lastReceivedMs.store(0);
  m_lastKeepAliveMs.store(0);
  // The reader only polls this descriptor and does not read it, so the wake of an earlier stop is
  // still pending. Left there, it would cut every pause short and make the read loop spin.
  uint64_t drained;
  (void)!::read(m_stopWake, &drained, sizeof(drained));
  // Must be set before the thread exists, because the reader leaves its loop as soon as it sees
  // false.
  m_running.store(true);
  m_reader = std::thread(&SharedKeyUdpStreamer::readerThread, this);
  m_readerStarted.wait();
  return true;
}

// Turns the hex password into a 256-bit key and makes both transformers from it, plus the IV pool
// when bytesInIvField is above zero. The password, the cipher choice and bytesInIvField have to
// agree at both ends, or neither can open what the other seals.
bool SharedKeyUdpStreamer::setUpSealing(std::string& failure) {
  const char* tag = m_name.c_str();
  void* const self = static_cast<void*>(this);
  const std::string& password = m_settings.streamingPassword;
  if (!Crypto::doesCryptoPasswordPassSniffTest(password.c_str())) {
    g_logger->e(tag, "{%p} crypto password invalid", self);
    failure = "crypto password invalid";
    return false;
  }
  if (m_settings.cryptoType < 1 || m_settings.cryptoType > 4) {
    g_logger->e(tag, "{%p} crypto type invalid", self);
    failure = "crypto type invalid";
    return false;
  }
  // Two hex digits make one byte, so a password of 64 digits gives 32 bytes.
  std::vector<uint8_t> passwordBytes(password.size() / 2);
  if (Utils::hexStringToBytes(password.c_str(), passwordBytes.data(), passwordBytes.size()) == 0) {
    g_logger->e(tag, "{%p} crypto key size invalid", self);
    failure = "crypto key size invalid";
    return false;
  }
  uint8_t key[32];
  if (Crypto::aesKeyFromPassword(passwordBytes.data(), passwordBytes.size(), key) != sizeof(key)) {
    g_logger->e(tag, "{%p} PBKDF2 algorithm failed", self);
    failure = "PBKDF2 algorithm failed";
    return false;
  }
  std::fill(passwordBytes.begin(), passwordBytes.end(), 0);
  g_logger->d(tag, "{%p} crypto set", self);
  // Types 1 and 2 select AES-256-CBC, 3 and 4 ChaCha20; the check above has ruled out the rest.
  const Crypto::Transformer::Algorithm_t algorithm =
      m_settings.cryptoType <= 2 ? Crypto::Transformer::aAes256Cbc : Crypto::Transformer::aChaCha20;
  m_encryptor = Crypto::newEncryptor(algorithm, key, 256);
  m_decryptor = Crypto::newDecryptor(algorithm, key, 256);
  bool ok = true;
  if (m_encryptor == nullptr || m_encryptor->getMode() == Crypto::Transformer::mFailed) {
    g_logger->e(tag, "{%p} failed to create an encryptor", self);
    failure = "failed to create an encryptor";
    ok = false;
  } else if (m_decryptor == nullptr || m_decryptor->getMode() == Crypto::Transformer::mFailed) {
    g_logger->e(tag, "{%p} failed to create a decryptor", self);
    failure = "failed to create a decryptor";
    ok = false;
  } else if (m_settings.bytesInIvField > 0) {
    // The same key gives the same pool at both ends.
    uint8_t* pool = nullptr;
    if (!Crypto::createRandomBytesFromPassphrase(key, sizeof(key), m_settings.bytesInIvField, &pool, nullptr,
                                                 nullptr)) {
      failure = "IV pool derivation failed";
      ok = false;
    } else {
      m_ivPool.reset(pool);
      m_encryptor->setIvPool(m_ivPool.get(), m_settings.bytesInIvField / 2u);
      m_decryptor->setIvPool(m_ivPool.get(), m_settings.bytesInIvField / 2u);
    }
  }
  std::fill(std::begin(key), std::end(key), 0);
  return ok;
}

// The exchange lets one call do the wake and the join; a repeated call finds nothing left to close
// or release. It must not be called from a receiver callback, since those run on the reader thread
// that is joined here.
bool SharedKeyUdpStreamer::stop() {
  if (m_running.exchange(false)) {
    wake(m_stopWake);
    g_logger->d(m_name.c_str(), "sent kill packet");
    if (m_reader.joinable()) {
      m_reader.join();
    }
  }
  // The reader has joined the sender before it ends, so neither thread is using the socket or the
  // transformers from here on.
  closeSocket();
  m_encryptor.reset();
  m_decryptor.reset();
  // Goes after the transformers, which were given a raw pointer into it.
  m_ivPool.reset();
  std::deque<ReferencedBuffer*> left;
  {
    MutexLock lock(m_sendLock);
    // The queue holds one reference per datagram. Swapping it out lets the references be released
    // without holding the lock.
    left.swap(m_queue);
  }
  for (ReferencedBuffer* buffer : left) {
    buffer->__release_a_reference();
  }
  return true;
}

// Adds one to the eventfd, which then stays readable for every later poll until start drains it.
void SharedKeyUdpStreamer::wake(int descriptor) {
  const uint64_t one = 1;
  (void)!::write(descriptor, &one, sizeof(one));
}

// Resetting to -1 makes a repeated call harmless. The sender has to be joined first, or it could
// send on a descriptor number that has since been given to something else.
void SharedKeyUdpStreamer::closeSocket() {
  if (m_socket >= 0) {
    ::close(m_socket);
    m_socket = -1;
  }
}

// Stays 0 until a sealed datagram has been accepted; clear datagrams carry no sequence and do not
// move it.
uint32_t SharedKeyUdpStreamer::highestAccepted() {
  MutexLock lock(m_windowLock);
  return m_highest;
}

// --- Outbound ---------------------------------------------------------------------------------------

uint32_t SharedKeyUdpStreamer::nextSequence() {
  MutexLock lock(m_sendLock);
  // Wraps from 0xFFFFFFFF to 1 and so skips 0, the value that stands for an empty window in
  // acceptSequence.
  m_sequence = m_sequence == 0xFFFFFFFFu ? 1 : m_sequence + 1;
  return m_sequence;
}

bool SharedKeyUdpStreamer::enqueue(ReferencedBuffer* frame) {
  if (frame == nullptr || !m_running.load()) {
    return false;
  }
  // The bytes are copied or sealed into a datagram of its own before this returns, so the caller's
  // frame is not kept. True means queued, not sent.
  return queueDatagram(0, frame->data.data, frame->data.count, nullptr);
}

// Builds one datagram and appends it to the queue. It returns false when the datagram would exceed
// kMaxDatagram, or when sealing or allocation fails. Numbering, sealing and queueing happen under
// one hold of m_sendLock, so concurrent callers cannot mix up the counter or the shared scratch
// buffer.
bool SharedKeyUdpStreamer::queueDatagram(uint8_t op, const uint8_t* payload, size_t length,
                                         const uint32_t* presetSequence) {
  const char* tag = m_name.c_str();
  void* const self = static_cast<void*>(this);
  ReferencedBuffer* dropped = nullptr;
  {
    MutexLock lock(m_sendLock);
    ReferencedBuffer* datagram = nullptr;
    // The layout is version 1, a zero byte, the op, the session id from offset 3 and, in sealed
    // datagrams only, the sequence from offset 11. handleDatagram reads the same offsets.
    uint8_t header[kSealedHeader] = {1, 0, op};
    BigEndian::putU64(header + 3, m_settings.sessionId);
    if (m_encryptor == nullptr) {
      if (kClearHeader + length > kMaxDatagram) {
        return false;
      }
      datagram = m_datagramPool.allocate(nullptr, kClearHeader + length);
      if (datagram != nullptr) {
        std::memcpy(datagram->data.data, header, kClearHeader);
        if (length > 0) {
          std::memcpy(datagram->data.data + kClearHeader, payload, length);
        }
      }
    } else {
      // Advances even when a preset number is used or the datagram is then refused for its size.
      // The gaps this leaves do no harm, because acceptSequence takes any number ahead of the
      // highest.
      m_sequence = m_sequence == 0xFFFFFFFFu ? 1 : m_sequence + 1;
      BigEndian::putU32(header + 11, presetSequence != nullptr ? *presetSequence : m_sequence);
      // CBC padding adds at most one 16-byte block. Counting the worst case allows the size to be
      // judged before sealing.
      const size_t padding = m_encryptor->getAlgorithm() == Crypto::Transformer::aAes256Cbc ? 16 : 0;
      if (m_encryptor->headerBytes() + kSealedHeader + length + padding > kMaxDatagram) {
        return false;  // the link sends it by TLS
      }
      m_sealScratch.resize(kSealedHeader + length + Crypto::Transformer::kMaxExpansion + 16);
      // Header and payload are sealed as one message without being joined first; an empty payload
      // is left out of the count below.
      const Crypto::Transformer::_tagEncryptionSource_t sources[2] = {{header, kSealedHeader}, {payload, length}};
      const size_t sealed = m_encryptor->encryptSources(sources, length > 0 ? 2 : 1, m_sealScratch.data());
      if (sealed == 0) {
        g_logger->w(tag, "{%p} encryption failure - discarding a packet", self);
        return false;
      }
      datagram = m_datagramPool.allocate(m_sealScratch.data(), sealed);
    }
    if (datagram == nullptr) {
      g_logger->w(tag, "{%p} outbound buffer allocation failure - discarding a packet", self);
      return false;
    }
    m_queue.push_back(datagram);
    // The newest datagram is kept and the oldest gives way, so a full queue still returns true to
    // the caller.
    if (m_queue.size() > kQueueLimit) {
      dropped = m_queue.front();
      m_queue.pop_front();
    }
  }
  if (dropped != nullptr) {
    g_logger->w(tag, "{%p} queue overflowing - discarding a packet", self);
    dropped->__release_a_reference();
  }
  m_sendWake.notify_one();
  return true;
}

bool SharedKeyUdpStreamer::isQueueEmpty() {
  MutexLock lock(m_sendLock);
  return !m_running.load() || m_queue.empty();
}

void SharedKeyUdpStreamer::sendKeepAlive() {
  // Without a sender nothing is queued and m_lastKeepAliveMs stays as it is, so
  // performHouseKeeping tries again on its next run.
  if (!m_sending.load()) {
    return;
  }
  const int64_t now = m_clock.nowMs();
  uint8_t payload[8];
  // The stamp goes out in host byte order; handleDatagram reads it back the same way when it is
  // echoed with op 2.
  std::memcpy(payload, &now, sizeof(payload));
  // The keep-alive numbers its own header; sealing advances the counter again.
  const uint32_t sequence = nextSequence();
  // When sealing with the counter at 10, this datagram carries 11, queueDatagram moves the counter
  // on to 12, and the next frame carries 13.
  queueDatagram(1, payload, sizeof(payload), &sequence);
  m_lastKeepAliveMs.store(now);
}

void SharedKeyUdpStreamer::performHouseKeeping() {
  const int64_t now = m_clock.nowMs();
  const int64_t interval = static_cast<int64_t>(m_settings.keepaliveIntervalSecs) * 1000;
  // Both times must be an interval old. With a 10 s interval, something last heard 12 s ago and a
  // keep-alive sent 4 s ago, nothing goes out for another 6 s.
  if (now - m_lastReceivedMs.load() >= interval && now - m_lastKeepAliveMs.load() >= interval) {
    sendKeepAlive();
  }
}

void SharedKeyUdpStreamer::startSender() {
  // Set before the thread starts, or the sender could see false and end at once.
  m_sending.store(true);
  m_sender = std::thread(&SharedKeyUdpStreamer::senderThread, this);
}

void SharedKeyUdpStreamer::stopSender() {
  {
    MutexLock lock(m_sendLock);
    // Changed under the lock, so the sender cannot test its condition, miss the notification and
    // then sleep through the stop.
    m_sending.store(false);
  }
  m_sendWake.notify_all();
  if (m_sender.joinable()) {
    m_sender.join();
  }
}

// Takes the whole queue in one swap and sends without holding the lock, so callers can go on
// queueing meanwhile. Datagrams still queued when sending stops stay there for the next
// connection's sender, or for stop to release.
void SharedKeyUdpStreamer::senderThread() {
  PlatformSetThreadName("udpSocketSender");
  const char* tag = m_name.c_str();
  void* const self = static_cast<void*>(this);
  g_logger->d(tag, "{%p} starting sender", self);
  std::deque<ReferencedBuffer*> batch;
  for (;;) {
    {
      UniqueMutexLock lock(m_sendLock);
      lock.wait(m_sendWake, [this]() HALVEX_NO_THREAD_SAFETY_ANALYSIS { return !m_sending.load() || !m_queue.empty(); });
      if (!m_sending.load()) {
        break;
      }
      batch.swap(m_queue);
    }
    for (ReferencedBuffer* buffer : batch) {
      const ssize_t sent = ::send(m_socket, buffer->data.data, buffer->data.count, MSG_NOSIGNAL);
      // A failed send is logged and not repeated; the reference is released either way and the
      // batch goes on.
      if (sent != static_cast<ssize_t>(buffer->data.count)) {
        g_logger->w(tag, "{%p} internalSend[ReferencedBuffer-2] failed", self);
      }
      buffer->__release_a_reference();
    }
    batch.clear();
  }
  g_logger->d(tag, "{%p} sender ended", self);
}

// --- Inbound ---------------------------------------------------------------------------------------------

void SharedKeyUdpStreamer::readerThread() {
  PlatformSetThreadName("skus");
  const char* tag = m_name.c_str();
  void* const self = static_cast<void*>(this);
  g_logger->d(tag, "{%p} starting reader", self);
  m_readerStarted.notify();
  int64_t pauseMs = 0;
  while (m_running.load()) {
    // Zero means nothing heard on this connection yet, which makes handleDatagram report
    // onPacketReceiverConnected at the first accepted datagram.
    m_lastReceivedMs.store(0);
    closeSocket();
    if (pauseMs >= 1) {
      g_logger->d(tag, "{%p} pause for %ld before connection", self, static_cast<long>(pauseMs));
      // Stretches or shortens the pause: 1500 ms at a scale of 0.1 waits 150 ms, and zero or less
      // counts as 1. The wait is a poll on m_stopWake, so stop can end it early.
      const double scale = m_timeScale.load();
      pollfd control = {m_stopWake, POLLIN, 0};
      ::poll(&control, 1, static_cast<int>(static_cast<double>(pauseMs) * (scale > 0 ? scale : 1.0)));
      if (!m_running.load()) {
        break;
      }
    }
    g_logger->d(tag, "{%p} trying connection", self);
    if (!openSocket()) {
      if (m_receiver != nullptr) {
        m_receiver->onPacketReceiverConnectFailed(m_context);
      }
      // Failures in a row give pauses of 1500, 3000, 4500 ms and so on. At 30000 the minimum
      // yields 28500 and the sum is 30000 again, so it stays there.
      pauseMs = std::min(pauseMs, kMaxSetupPauseMs - kSetupPauseStepMs) + kSetupPauseStepMs;
      continue;
    }
    startSender();
    // Needs the sender started above, as sendKeepAlive does nothing otherwise. Several go out
    // because UDP may lose any of them.
    for (int i = 0; i < kKeepAlivesPerConnection; ++i) {
      sendKeepAlive();
    }
    bool anyValid = false;
    readLoop(anyValid);
    // The sender uses m_socket without a lock, so it has to end before the next turn closes the
    // socket.
    stopSender();
    if (m_receiver != nullptr) {
      // Reported even when no datagram was accepted, so a receiver can get this without an
      // onPacketReceiverConnected before it.
      m_receiver->onPacketReceiverDisconnected(m_context);
    }
    // A connection that never heard the relay must not be redialled at once.
    pauseMs = anyValid ? 0 : std::min(pauseMs, kMaxSetupPauseMs - kSetupPauseStepMs) + kSetupPauseStepMs;
    // Returns here because the code after the loop would report the disconnection a second time.
    if (!m_running.load()) {
      closeSocket();
      g_logger->d(tag, "{%p} done", self);
      return;
    }
  }
  // Reached when the stop is noticed between connections; any sender has been joined by then, so
  // this finds no thread to wait for.
  stopSender();
  closeSocket();
  if (m_receiver != nullptr) {
    m_receiver->onPacketReceiverDisconnected(m_context);
  }
  g_logger->d(tag, "{%p} done", self);
}

// Connecting the UDP socket limits recv to datagrams from the relay's address and lets send go
// without one. Socket options that fail only cost a warning, while a failed bind or connect ends
// the attempt. After a false return m_socket is -1.
bool SharedKeyUdpStreamer::openSocket() {
  const char* tag = m_name.c_str();
  void* const self = static_cast<void*>(this);
  const int family = Utils::ipAddressFamily(m_settings.remoteAddress.c_str());
  if (family != AF_INET && family != AF_INET6) {
    g_logger->e(tag, "{%p} invalid ip address family '%s'", self, m_settings.remoteAddress.c_str());
    return false;
  }
  m_socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) {
    g_logger->e(tag, "{%p} socket(RX) failed, errno=%d", self, errno);
    return false;
  }
  const int on = 1;
  if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    g_logger->w(tag, "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d", self, errno);
  }
  if (Utils::setSocketTransmitTtl(m_socket, m_settings.ttl) != 0) {
    g_logger->w(tag, "{%p} setSocketTransmitTtl failed, errno=%d", self, errno);
  }
  sockaddr_storage local{};
  socklen_t localLength;
  // Port 0 lets the system pick a free one.
  const uint16_t localPort = static_cast<uint16_t>(m_settings.localPort > 0 ? m_settings.localPort : 0);
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(localPort);
    localLength = sizeof(*in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(localPort);
    localLength = sizeof(*in4);
  }
  if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
    g_logger->w(tag, "{%p} bind(RX) failed, errno=%d", self, errno);
    closeSocket();
    return false;
  }
  sockaddr_storage destination{};
  const int destinationLength = Utils::makeIpDestination(family, m_settings.remoteAddress.c_str(),
                                                         m_settings.remotePort, &destination, family);
  if (destinationLength <= 0 ||
      ::connect(m_socket, reinterpret_cast<sockaddr*>(&destination), static_cast<socklen_t>(destinationLength)) != 0) {
    g_logger->e(tag, "{%p} connect failed, errno=%d", self, errno);
    closeSocket();
    return false;
  }
  Utils::setSocketTransmitPriority(m_socket, m_settings.priority, 0, 0, 0);
  return true;
}

// Returns on a stop, on a poll or read error, or after too long a silence. anyValid is set once a
// datagram is accepted, and the caller then redials without a pause.
void SharedKeyUdpStreamer::readLoop(bool& anyValid) {
  const char* tag = m_name.c_str();
  void* const self = static_cast<void*>(this);
  const int64_t began = m_clock.nowMs();
  // With a keep-alive interval of 10 s this is 30000 ms.
  const int64_t silenceMs = 3 * static_cast<int64_t>(m_settings.keepaliveIntervalSecs) * 1000;
  while (m_running.load()) {
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stopWake, POLLIN, 0}};
    // The timeout of one second makes the silence check below run even when no datagram arrives.
    const int ready = ::poll(fds, 2, 1000);
    if (!m_running.load()) {
      g_logger->d(tag, "{%p} not running - exiting read loop", self);
      return;
    }
    if (ready < 0 && errno != EINTR) {
      g_logger->d(tag, "{%p} select() failed - exiting read loop", self);
      return;
    }
    // POLLERR has to lead to recv too, since that is what collects and clears the pending socket
    // error; otherwise poll would return at once each time.
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0) {
      // MSG_TRUNC makes recv return the datagram's full length even when it did not fit, which is
      // how the size check below notices one. MSG_DONTWAIT matters because the socket is a
      // blocking one and a datagram announced by poll can still be gone.
      const ssize_t count =
          ::recv(m_socket, m_receiveBuffer.data(), m_receiveBuffer.size() - 1, MSG_TRUNC | MSG_DONTWAIT);
      if (count < 0) {
        if (errno == ECONNREFUSED) {
          // An ICMP error for an earlier datagram: the relay's port may open
          // again, so the connection stays.
          if (!m_reportedRefusal) {
            g_logger->w(tag, "{%p} the relay refused a datagram (errno=%d)", self, errno);
            m_reportedRefusal = true;
          }
          continue;
        }
        if (errno == EAGAIN || errno == EINTR) {
          continue;
        }
        g_logger->w(tag, "{%p} read %zd bytes - exiting read loop", self, count);
        return;
      }
      if (static_cast<size_t>(count) > kMaxDatagram) {
        if (!m_reportedTruncation) {
          g_logger->w(tag, "{%p} datagram of %zd bytes exceeds %zu - discarding", self, count, kMaxDatagram);
          m_reportedTruncation = true;
        }
        continue;
      }
      if (handleDatagram(m_receiveBuffer.data(), static_cast<size_t>(count)) == rcAccepted) {
        anyValid = true;
      }
    }
    // Keep-alives went out and nothing valid came back for three intervals.
    const int64_t now = m_clock.nowMs();
    // Until something is heard m_lastReceivedMs is 0, so the silence is counted from the start of
    // the connection.
    const int64_t heard = std::max(m_lastReceivedMs.load(), began);
    if (m_lastKeepAliveMs.load() > 0 && now - heard >= silenceMs) {
      g_logger->w(tag, "{%p} nothing heard for %lld ms - ending the connection", self,
                  static_cast<long long>(now - heard));
      return;
    }
  }
}

// Bit n of m_seen says that m_highest - n has been accepted. With only 100 seen, 103 shifts the
// mask by 3 to binary 1001; 101 is then 2 behind, its bit is clear and it is accepted, while a
// second 100 is 3 behind, finds its bit set and is refused.
bool SharedKeyUdpStreamer::acceptSequence(uint32_t sequence) {
  MutexLock lock(m_windowLock);
  if (m_highest == 0) {
    m_highest = sequence;
    m_seen = 1;
    return true;
  }
  // Unsigned subtraction carries the order across the wrap: 1 after 0xFFFFFFFF is 2 ahead.
  // Differences of 0x80000000 and more count as behind.
  const uint32_t ahead = sequence - m_highest;
  if (ahead != 0 && ahead < 0x80000000u) {
    // A shift by 64 or more is undefined for a 64-bit mask, and no earlier number would remain in
    // the window anyway.
    m_seen = ahead >= kWindowBits ? 1 : (m_seen << ahead) | 1;
    m_highest = sequence;
    return true;
  }
  const uint32_t behind = m_highest - sequence;
  // With 100 as the highest, 37 is 63 behind and can still be taken, while 36 is too old to tell
  // and is refused. The highest itself is 0 behind and always finds its bit set.
  if (behind >= kWindowBits || (m_seen & (uint64_t{1} << behind)) != 0) {
    return false;
  }
  m_seen |= uint64_t{1} << behind;
  return true;
}

bool SharedKeyUdpStreamer::receiveDatagramForTesting(uint8_t* data, size_t length) {
  if (!m_settings.streamingPassword.empty() && m_decryptor == nullptr) {
    std::string failure;
    if (!setUpSealing(failure)) {
      return false;
    }
  }
  return handleDatagram(data, length) == rcAccepted;
}

// Opens and checks one datagram, then hands a frame to the receiver or logs a keep-alive's round
// trip. The sequence is tested last, so a datagram that fails to open, or has the wrong version or
// session, cannot move the replay window.
SharedKeyUdpStreamer::Receipt_t SharedKeyUdpStreamer::handleDatagram(uint8_t* data, size_t length) {
  const char* tag = m_name.c_str();
  const bool sealed = m_decryptor != nullptr;
  size_t headerLength = kClearHeader;
  if (!sealed) {
    if (length < kClearHeader) {
      g_logger->e(tag, "bytesRead=%zd but not sufficient", static_cast<ssize_t>(length));
      return rcDropped;
    }
  } else {
    if (length <= 16) {
      g_logger->e(tag, "bytesRead=%zd but not sufficient", static_cast<ssize_t>(length));
      return rcDropped;
    }
    m_openScratch.resize(length + Crypto::Transformer::kMaxExpansion);
    const size_t clear = m_decryptor->transform(data, length, 0, m_openScratch.data());
    if (clear == 0) {
      g_logger->e(tag, "decryption failure");
      return rcDropped;
    }
    if (clear < kSealedHeader) {
      g_logger->e(tag, "bytesRead=%zd but not sufficient", static_cast<ssize_t>(clear));
      return rcDropped;
    }
    // From here the header is read from the opened copy, which the next sealed datagram
    // overwrites.
    data = m_openScratch.data();
    length = clear;
    headerLength = kSealedHeader;
  }
  if (data[0] != 1) {
    g_logger->e(tag, "bytesRead=%zd but unsupported version %d", static_cast<ssize_t>(length), data[0]);
    return rcDropped;
  }
  const uint64_t session = BigEndian::getU64(data + 3);
  if (session != m_settings.sessionId) {
    g_logger->e(tag, "received session %llu does not match active session %llu",
                static_cast<unsigned long long>(session), static_cast<unsigned long long>(m_settings.sessionId));
    return rcDropped;
  }
  if (sealed && !acceptSequence(BigEndian::getU32(data + 11))) {
    g_logger->e(tag, "bytesRead=%zd but duplicate/replayed packet", static_cast<ssize_t>(length));
    return rcDropped;
  }
  const int64_t now = m_clock.nowMs();
  if (m_lastReceivedMs.load() == 0 && m_receiver != nullptr) {
    m_receiver->onPacketReceiverConnected(m_context);
  }
  // Zero is kept for nothing heard yet, so a clock reading of 0 is stored as 1; otherwise the
  // connection would be reported again.
  m_lastReceivedMs.store(now > 0 ? now : 1);
  const uint8_t op = data[2];
  const uint8_t* payload = data + headerLength;
  const size_t payloadLength = length - headerLength;
  if (op == 0) {
    if (m_receiver != nullptr) {
      // The receiver supplies the buffer and may return null, which drops the frame although the
      // datagram still counts as accepted.
      ReferencedBuffer* buffer = m_receiver->onPacketReceiverAllocateReferencedBuffer(m_context, payload, payloadLength);
      if (buffer != nullptr) {
        m_receiver->onPacketReceived(m_context, buffer);
      }
    }
  } else if (op == 2) {
    if (payloadLength == 8) {
      int64_t sentAt;
      std::memcpy(&sentAt, payload, sizeof(sentAt));
      // The echoed stamp comes from the wire: subtract unsigned so a forged one cannot overflow.
      const auto roundTrip = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(sentAt));
      g_logger->d(tag, "udp keepalive roundtrip = %lld milliseconds", static_cast<long long>(roundTrip));
    }
  } else {
    g_logger->e(tag, "invalid op %d from session=%llu", op, static_cast<unsigned long long>(session));
  }
  // A datagram with an unknown op also counts: it passed the checks, so it ends the silence and
  // sets anyValid in readLoop.
  return rcAccepted;
}
