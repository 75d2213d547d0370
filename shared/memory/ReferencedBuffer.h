// A pooled, reference-counted byte buffer: received datagrams, relay frames
// and captured audio blocks travel between threads in these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/SmartBuffer.h"

class BufferPool;

class ReferencedBuffer : public ReferenceCountedObject {
 public:
  // Set by a producer that already put the relay frame header in network
  // byte order, so the stream writers do not convert it again.
  static constexpr uint32_t kFlagFrameHeaderInNetworkOrder = 0x00000001;

  explicit ReferencedBuffer(BufferPool* pool) : pool(pool) {}

  // New contents: a copy of len bytes, or with null data room for len bytes
  // (contents undefined) and a count of len. Clears the flags. Returns the
  // data array.
  unsigned char* allocate(const unsigned char* bytes, size_t len);

  // The last release hands the buffer back to its pool.
  void deleteThis() override;

  BufferPool* const pool;             // never null
  SmartBuffer<unsigned char> data;    // the payload; its count is the length
  uint32_t flags = 0;
  SmartBuffer<unsigned char> scratch; // the holder's working space; empty when handed out
};
