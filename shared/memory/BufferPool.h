// Recycles ReferencedBuffers so the receive and capture paths construct none
// once warm: a released buffer keeps its array for the next payload. Idle
// buffers wait in a free list with a cache per thread, so that threads which
// allocate and release at once do not meet at one lock. Any thread allocates
// and releases.
#pragma once

#include <cstddef>

#include "shared/memory/ReferencedBuffer.h"
#include "shared/memory/ThreadCachedFreeList.h"

class BufferPool {
 public:
  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Deletes the free buffers only: the pool must outlive every buffer it
  // handed out.
  virtual ~BufferPool() = default;

  // Idle buffers, those that threads keep at hand included.
  size_t idleCount() { return m_free.idleCount(); }

  // The buffer this thread released last (or a new one) holding a copy of the
  // bytes, or with null data room for len bytes; flags cleared, scratch empty
  // (its array kept), one reference for the caller. Null when memory cannot be had. Thread-safe.
  ReferencedBuffer* allocate(const unsigned char* bytes, size_t len);
  // The same for count payloads into out[0..count): for datagrams read in a
  // batch.
  void allocate(const unsigned char* const* bytes, const size_t* lengths, size_t count, ReferencedBuffer** out);

 protected:
  friend class ReferencedBuffer;
  // Puts a buffer whose last reference went back on the free list; any thread.
  virtual void release(ReferencedBuffer* buffer);

 private:
  // Fills a buffer taken from the free list (or null: a new one); null when
  // memory cannot be had.
  ReferencedBuffer* prepare(ReferencedBuffer* buffer, const unsigned char* bytes, size_t len);

  ThreadCachedFreeList m_free;
};
