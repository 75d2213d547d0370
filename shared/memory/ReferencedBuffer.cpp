/*
 * Fills a pooled buffer's payload and routes its last release to the pool.
 */
#include "shared/memory/ReferencedBuffer.h"

#include "shared/memory/BufferPool.h"

template class SmartBuffer<unsigned char>;
template class SmartBuffer<short>;
template class SmartBuffer<float>;

unsigned char* ReferencedBuffer::allocate(const unsigned char* bytes, size_t len) {
  flags = 0;
  if (!data.fixed) {
    if (bytes != nullptr) {
      data.replace(bytes, len);
    } else {
      // May leave the old count in place when the array is already big enough, so the count is set
      // below.
      data.reserve(len);
      // A count beyond the array would send readers past its end.
      if (data.capacity >= len) {
        data.count = len;
      }
    }
  }
  return data.data;
}

void ReferencedBuffer::deleteThis() { pool->release(this); }
