// Recycles ReferencedBuffers so the receive and capture paths construct none
// once warm: a released buffer keeps its array for the next payload.
#pragma once

#include <cstddef>
#include <mutex>

#include "shared/memory/ReferencedBuffer.h"

class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Deletes the free buffers only: the pool must outlive every buffer it
  // handed out.
  virtual ~BufferPool();

  // The most recently released buffer (or a new one) holding a copy of the
  // bytes, or with null data room for len bytes; flags cleared, scratch empty
  // (its array kept), one reference for the caller. Null when memory cannot be had. Thread-safe.
  ReferencedBuffer* allocate(const unsigned char* bytes, size_t len);
  // The same for count payloads into out[0..count), taking the free buffers
  // under one lock: for datagrams read in a batch.
  void allocate(const unsigned char* const* bytes, const size_t* lengths, size_t count, ReferencedBuffer** out);

 protected:
  friend class ReferencedBuffer;
  // Puts a buffer whose last reference went back on the free list.
  virtual void release(ReferencedBuffer* buffer);

 private:
  // Fills a buffer taken from the free list (or null: a new one); null when
  // memory cannot be had.
  ReferencedBuffer* prepare(ReferencedBuffer* buffer, const unsigned char* bytes, size_t len);

  std::mutex m_lock;
  ReferencedBuffer* m_free = nullptr;  // last in, first out
};
