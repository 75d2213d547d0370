// An owned byte buffer: PKCS#12 data, HTTP response bodies.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteArray {
 public:
  uint8_t* data = nullptr;  // array new; freed with the object
  size_t capacity = 0;      // bytes allocated
  size_t size = 0;          // bytes in use

  ByteArray() = default;
  ByteArray(const ByteArray&) = delete;
  ByteArray& operator=(const ByteArray&) = delete;
  virtual ~ByteArray() { delete[] data; }
};
