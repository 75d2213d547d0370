#include "shared/memory/BufferPool.h"

#include <new>

#include "shared/log/Logger.h"

BufferPool::~BufferPool() {
  std::lock_guard<std::mutex> guard(m_lock);
  while (m_free != nullptr) {
    ReferencedBuffer* const next = m_free->m_nextFree;
    delete m_free;
    m_free = next;
  }
}

ReferencedBuffer* BufferPool::allocate(const unsigned char* bytes, size_t len) {
  ReferencedBuffer* buffer = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_free != nullptr) {
      buffer = m_free;
      m_free = buffer->m_nextFree;
      buffer->m_nextFree = nullptr;
    }
  }
  return prepare(buffer, bytes, len);
}

void BufferPool::allocate(const unsigned char* const* bytes, const size_t* lengths, size_t count,
                          ReferencedBuffer** out) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < count; ++i) {
      out[i] = m_free;
      if (m_free != nullptr) {
        m_free = m_free->m_nextFree;
        out[i]->m_nextFree = nullptr;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    out[i] = prepare(out[i], bytes[i], lengths[i]);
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

void BufferPool::release(ReferencedBuffer* buffer) {
  std::lock_guard<std::mutex> guard(m_lock);
  buffer->m_nextFree = m_free;
  m_free = buffer;
}
