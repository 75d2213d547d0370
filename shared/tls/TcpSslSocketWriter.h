// The outbound frame queue of one TLS session of a relay link.
//
// A session is driven by one thread, its owner, which alone calls into the
// TLS library for it: reads and writes never meet inside the library, and a
// silent peer never holds up a write. The writer therefore has no thread.
// enqueue (any thread) appends a frame under the queue lock and signals an
// eventfd that the owner polls beside the socket; the owner then calls
// writePending, which writes without blocking and says what it waits for.
//
// Threads: enqueue and isQueueEmpty from any thread; start, stop, clear and
// writePending from the session's owner only.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "shared/runtime/ThreadAnnotations.h"
#include "shared/tls/IReferencedBufferQueue.h"

class ReferencedBuffer;

class TcpSslSocketWriter : public IReferencedBufferQueue {
 public:
  enum WriteStatus_t {
    wsIdle,       // nothing left to write (or not started, or the handshake is not done)
    wsWantRead,   // call again once the socket is readable
    wsWantWrite,  // call again once the socket is writable
    wsFailed,     // the session cannot be written: end the connection
  };

  TcpSslSocketWriter();
  ~TcpSslSocketWriter() override;
  TcpSslSocketWriter(const TcpSslSocketWriter&) = delete;
  TcpSslSocketWriter& operator=(const TcpSslSocketWriter&) = delete;

  // Readable while frames may be waiting; the owner polls it. -1 when the
  // eventfd could not be made (then the writer never runs).
  int wakeDescriptor() const { return m_wake; }

  // Writes go to this session (not owned) from now on; nothing when running.
  // Frames queued before the handshake ends wait for it.
  void start(SSL* session);
  // Takes no more frames and releases every queued one, also when already
  // stopped.
  void stop();
  // Releases every queued frame.
  void clear();

  // Not taken while stopped. Takes a reference and wakes the owner.
  bool enqueue(ReferencedBuffer* frame) override;
  bool isQueueEmpty() override;

  // Writes queued frames in order until the queue is empty or the session
  // cannot take more now. The owner calls it when the wake descriptor is
  // readable, when the socket is ready after wsWantRead or wsWantWrite, and
  // once the handshake has ended. Each header is turned to network order once (and
  // marked so); a frame already marked goes out as it is; a frame cut short
  // by the socket resumes with the same bytes at the next call.
  WriteStatus_t writePending();

  bool isRunning() const { return m_running.load(std::memory_order_acquire); }

 private:
  ReferencedBuffer* peekFirst();
  void dropFirst();
  void releaseAll();
  void consumeWake();

  int m_wake = -1;
  SSL* m_session = nullptr;  // the owner's
  std::atomic<bool> m_running{false};

  // The owner's: how much of the first queued frame is written. A frame
  // stays queued until all of it is.
  size_t m_written = 0;

  Mutex m_queueLock;
  // A ring of queued frames (first in, first out), each holding one
  // reference; it grows by doubling and never shrinks, so a warm writer
  // allocates nothing per frame.
  std::vector<ReferencedBuffer*> m_ring HALVEX_GUARDED_BY(m_queueLock);
  size_t m_head HALVEX_GUARDED_BY(m_queueLock) = 0;
  size_t m_count HALVEX_GUARDED_BY(m_queueLock) = 0;
  bool m_accepting HALVEX_GUARDED_BY(m_queueLock) = false;
};
