/*
 * Hands out buffers from a thread-cached free list and constructs new ones when it runs short.
 * Both allocate overloads pass each buffer through prepare, which fills it and adds the caller's
 * reference; the last release of the buffer brings it back through release.
 */
#include "shared/memory/BufferPool.h"

#include <algorithm>
#include <new>

#include "shared/log/Logger.h"

namespace {
// The free list holds untyped pointers; the cast lets delete run the right destructor.
void deleteBuffer(void* buffer) { delete static_cast<ReferencedBuffer*>(buffer); }
}  // namespace

BufferPool::BufferPool() : m_free(&deleteBuffer) {}

ReferencedBuffer* BufferPool::allocate(const unsigned char* bytes, size_t len) {
  return prepare(static_cast<ReferencedBuffer*>(m_free.take()), bytes, len);
}

void BufferPool::allocate(const unsigned char* const* bytes, const size_t* lengths, size_t count,
                          ReferencedBuffer** out) {
  constexpr size_t kChunk = ThreadCachedFreeList::kCacheItems;
  void* idle[kChunk];
  for (size_t done = 0; done < count;) {
    const size_t wanted = std::min(kChunk, count - done);
    const size_t taken = m_free.take(idle, wanted);
    for (size_t i = 0; i < wanted; ++i, ++done) {
      // If 5 are wanted and 3 were idle, the last 2 pass null and prepare constructs them.
      ReferencedBuffer* const buffer = i < taken ? static_cast<ReferencedBuffer*>(idle[i]) : nullptr;
      out[done] = prepare(buffer, bytes[done], lengths[done]);
    }
  }
}

ReferencedBuffer* BufferPool::prepare(ReferencedBuffer* buffer, const unsigned char* bytes, size_t len) {
  try {
    if (buffer == nullptr) {
      buffer = new ReferencedBuffer(this);
    }
    buffer->scratch.clear();  // the array stays: every datagram stores its sender there
    buffer->allocate(bytes, len);
  } catch (const std::bad_alloc&) {
    // Null means the construction itself failed. An existing buffer goes back with its count still
    // 0, as the reference is added only on success.
    if (buffer != nullptr) {
      release(buffer);
    }
    if (g_logger->proceedAtLevel(ILogger::error)) {
      g_logger->e("BufferPool", "{%p} out of memory for a buffer of %zu bytes", static_cast<void*>(this), len);
    }
    return nullptr;
  }
  buffer->__add_a_reference();
  return buffer;
}

void BufferPool::release(ReferencedBuffer* buffer) { m_free.give(buffer); }
