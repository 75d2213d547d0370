#include "shared/tls/TcpSslSocketWriter.h"

#include <openssl/err.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "shared/memory/ReferencedBuffer.h"

namespace {
// The relay frame header; its op, transaction id and length are turned.
constexpr size_t kFrameHeaderSize = 10;

void turnHeader(unsigned char* frame) {
  std::swap(frame[2], frame[3]);
  std::swap(frame[4], frame[7]);
  std::swap(frame[5], frame[6]);
  std::swap(frame[8], frame[9]);
}

bool hostIsLittleEndian() {
  const uint16_t probe = 1;
  return *reinterpret_cast<const unsigned char*>(&probe) == 1;
}
}  // namespace

TcpSslSocketWriter::TcpSslSocketWriter() : m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpSslSocketWriter::~TcpSslSocketWriter() {
  stop();
  if (m_wake >= 0) {
    ::close(m_wake);
  }
}

void TcpSslSocketWriter::start(SSL* session) {
  if (isRunning() || m_wake < 0 || session == nullptr) {
    return;
  }
  m_session = session;
  m_written = 0;
  {
    MutexLock lock(m_queueLock);
    m_accepting = true;
  }
  m_running.store(true, std::memory_order_release);
}

void TcpSslSocketWriter::stop() {
  {
    MutexLock lock(m_queueLock);
    m_accepting = false;
  }
  m_running.store(false, std::memory_order_release);
  m_session = nullptr;
  releaseAll();
}

void TcpSslSocketWriter::clear() { releaseAll(); }

bool TcpSslSocketWriter::enqueue(ReferencedBuffer* frame) {
  if (frame == nullptr) {
    return false;
  }
  bool wasEmpty = false;
  {
    MutexLock lock(m_queueLock);
    if (!m_accepting) {
      return false;
    }
    if (m_count == m_ring.size()) {
      // Unroll into a ring twice the size, oldest first.
      std::vector<ReferencedBuffer*> grown(m_ring.empty() ? 64 : m_ring.size() * 2, nullptr);
      for (size_t i = 0; i < m_count; ++i) {
        grown[i] = m_ring[(m_head + i) % m_ring.size()];
      }
      m_ring.swap(grown);
      m_head = 0;
    }
    frame->__add_a_reference();
    m_ring[(m_head + m_count) % m_ring.size()] = frame;
    wasEmpty = m_count++ == 0;
  }
  // Only the first frame of a burst wakes the owner: a queue that was not
  // empty is being written already (writePending writes until it is empty,
  // or the owner calls again when the socket is ready).
  if (wasEmpty) {
    const uint64_t one = 1;
    // A full counter is still readable, so a failed write loses no wake-up.
    (void)!::write(m_wake, &one, sizeof(one));
  }
  return true;
}

bool TcpSslSocketWriter::isQueueEmpty() {
  MutexLock lock(m_queueLock);
  return !m_accepting || m_count == 0;
}

ReferencedBuffer* TcpSslSocketWriter::peekFirst() {
  MutexLock lock(m_queueLock);
  return m_count == 0 ? nullptr : m_ring[m_head];
}

void TcpSslSocketWriter::dropFirst() {
  ReferencedBuffer* frame = nullptr;
  {
    MutexLock lock(m_queueLock);
    if (m_count == 0) {
      return;
    }
    frame = m_ring[m_head];
    m_ring[m_head] = nullptr;
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
  }
  m_written = 0;
  frame->__release_a_reference();
}

void TcpSslSocketWriter::releaseAll() {
  std::vector<ReferencedBuffer*> released;
  {
    MutexLock lock(m_queueLock);
    released.reserve(m_count);
    for (size_t i = 0; i < m_count; ++i) {
      const size_t slot = (m_head + i) % m_ring.size();
      released.push_back(m_ring[slot]);
      m_ring[slot] = nullptr;
    }
    m_head = 0;
    m_count = 0;
  }
  m_written = 0;
  // Outside the lock: a last release runs the pool's code.
  for (ReferencedBuffer* frame : released) {
    frame->__release_a_reference();
  }
}

void TcpSslSocketWriter::consumeWake() {
  uint64_t count = 0;
  (void)!::read(m_wake, &count, sizeof(count));
}

TcpSslSocketWriter::WriteStatus_t TcpSslSocketWriter::writePending() {
  if (!isRunning()) {
    return wsIdle;
  }
  // Consumed before the queue is looked at, so a frame queued from now on
  // signals again.
  consumeWake();
  if (!SSL_is_init_finished(m_session)) {
    return wsIdle;
  }
  while (ReferencedBuffer* frame = peekFirst()) {
    unsigned char* bytes = frame->data.data;
    const size_t size = frame->data.count;
    if (size < kFrameHeaderSize) {
      // Not a frame: writing it would break the stream's framing.
      dropFirst();
      continue;
    }
    if ((frame->flags & ReferencedBuffer::kFlagFrameHeaderInNetworkOrder) == 0) {
      if (hostIsLittleEndian()) {
        turnHeader(bytes);
      }
      frame->flags |= ReferencedBuffer::kFlagFrameHeaderInNetworkOrder;
    }
    while (m_written < size) {
      ERR_clear_error();
      // A retry after WANT_* passes the same bytes, as the library requires.
      const int written = SSL_write(m_session, bytes + m_written, static_cast<int>(size - m_written));
      if (written > 0) {
        m_written += static_cast<size_t>(written);
        continue;
      }
      switch (SSL_get_error(m_session, written)) {
        case SSL_ERROR_WANT_WRITE:
          return wsWantWrite;
        case SSL_ERROR_WANT_READ:
          return wsWantRead;
        default:
          return wsFailed;
      }
    }
    dropFirst();
  }
  return wsIdle;
}
