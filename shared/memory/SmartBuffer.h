// A growable array of bytes, samples or floats. Users read data and count
// directly. While fixed is set, nothing that would change the buffer does so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T>
class SmartBuffer {
  static_assert(std::is_trivially_copyable<T>::value, "SmartBuffer holds plain values");

 public:
  T* data = nullptr;       // owned; null while capacity is 0
  size_t capacity = 0;     // elements
  size_t count = 0;        // elements in use, never above capacity
  bool fixed = false;
  // How often an array was allocated for this buffer, and the largest count it
  // ever held: what tells a pool user whether buffers have reached their
  // working size.
  uint64_t allocations = 0;
  size_t highWaterCount = 0;

  SmartBuffer() = default;
  SmartBuffer(const SmartBuffer&) = delete;
  SmartBuffer& operator=(const SmartBuffer&) = delete;
  virtual ~SmartBuffer() { delete[] data; }

  // The five cases: fixed, data with n 0, free, reserve, copy with growth.
  void append(const T* items, size_t n) {
    if (fixed || (items != nullptr && n == 0)) {
      return;
    }
    if (items == nullptr) {
      if (n == 0) {
        releaseArray();
      } else if (capacity < n) {
        // A reserve discards the contents: callers fill the array afresh.
        releaseArray();
        allocateArray(n + 1);
      }
      return;
    }
    if (capacity == 0) {
      allocateArray(n + 1);
    } else if (capacity < count + n) {
      grow(static_cast<size_t>(static_cast<double>(count + n) * 2.5 + 1));
    }
    std::memcpy(data + count, items, n * sizeof(T));
    count += n;
    if (count > highWaterCount) {
      highWaterCount = count;
    }
  }

  // New contents in place of the old, keeping the array when it is big enough.
  void replace(const T* items, size_t n) {
    if (fixed) {
      return;
    }
    count = 0;
    append(items, n);
  }

  // At least n elements fit afterwards (unless fixed); contents are kept only
  // when no reallocation was needed.
  void reserve(size_t n) {
    if (n > 0) {
      append(nullptr, n);
    }
  }

  // Releases the array unless fixed.
  void free() { append(nullptr, 0); }

  // Empty and not fixed, as a fresh buffer, but the array stays for the next
  // contents: a pooled buffer's next holder fills it without allocating.
  void clear() {
    fixed = false;
    count = 0;
  }

  // Releases the array and clears fixed: back to a fresh buffer.
  void reset() {
    fixed = false;
    releaseArray();
  }

 private:
  void releaseArray() {
    delete[] data;
    data = nullptr;
    capacity = 0;
    count = 0;
  }

  void allocateArray(size_t elements) {
    data = new T[elements];
    capacity = elements;
    ++allocations;
  }

  void grow(size_t elements) {
    T* const larger = new T[elements];
    if (count > 0) {
      std::memcpy(larger, data, count * sizeof(T));
    }
    delete[] data;
    data = larger;
    capacity = elements;
    ++allocations;
  }
};

extern template class SmartBuffer<unsigned char>;
extern template class SmartBuffer<short>;
extern template class SmartBuffer<float>;
