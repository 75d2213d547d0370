// Big-endian (network order) fields in byte buffers: the field functions for
// a field at an offset the caller has checked, and a bounded reader and
// writer that walk a buffer field by field and refuse to pass its end. All
// inline, none allocates, so the receive and send paths use them freely.
//
// Threads: free functions on the caller's bytes; a reader or writer belongs
// to the one caller that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace BigEndian {

inline uint16_t getU16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

inline uint32_t getU32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

inline uint64_t getU64(const uint8_t* in) { return (static_cast<uint64_t>(getU32(in)) << 32) | getU32(in + 4); }

inline void putU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

inline void putU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

inline void putU64(uint8_t* out, uint64_t value) {
  putU32(out, static_cast<uint32_t>(value >> 32));
  putU32(out + 4, static_cast<uint32_t>(value));
}

// Reads fields in order from length bytes. A read that would pass the end
// reads nothing, gives 0 and fails the reader; every later read fails too,
// so a parser can read all its fields and look at ok() once.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : m_data(data), m_length(data != nullptr ? length : 0) {}

  bool ok() const { return m_ok; }
  size_t position() const { return m_at; }
  size_t remaining() const { return m_length - m_at; }

  uint8_t u8() {
    const uint8_t* const at = claim(1);
    return at != nullptr ? *at : 0;
  }
  uint16_t u16() {
    const uint8_t* const at = claim(2);
    return at != nullptr ? getU16(at) : 0;
  }
  uint32_t u32() {
    const uint8_t* const at = claim(4);
    return at != nullptr ? getU32(at) : 0;
  }
  uint64_t u64() {
    const uint8_t* const at = claim(8);
    return at != nullptr ? getU64(at) : 0;
  }
  bool bytes(uint8_t* out, size_t count) {
    if (count == 0) {
      return m_ok;
    }
    const uint8_t* const at = claim(count);
    if (at != nullptr) {
      std::memcpy(out, at, count);
    }
    return at != nullptr;
  }
  bool skip(size_t count) { return count == 0 ? m_ok : claim(count) != nullptr; }

 private:
  // The next count (at least 1) bytes, or null (and failed) when fewer are left.
  const uint8_t* claim(size_t count) {
    if (!m_ok || count > m_length - m_at) {
      m_ok = false;
      return nullptr;
    }
    const uint8_t* const at = m_data + m_at;
    m_at += count;
    return at;
  }

  const uint8_t* m_data;
  size_t m_length;
  size_t m_at = 0;
  bool m_ok = true;
};

// Writes fields in order into capacity bytes. A write that would pass the
// end writes nothing and fails the writer; every later write fails too, so
// size() never counts more than fits.
class Writer {
 public:
  Writer(uint8_t* data, size_t capacity) : m_data(data), m_capacity(data != nullptr ? capacity : 0) {}

  bool ok() const { return m_ok; }
  // Bytes written so far.
  size_t size() const { return m_at; }
  size_t remaining() const { return m_capacity - m_at; }

  bool u8(uint8_t value) {
    uint8_t* const at = claim(1);
    if (at != nullptr) {
      *at = value;
    }
    return at != nullptr;
  }
  bool u16(uint16_t value) {
    uint8_t* const at = claim(2);
    if (at != nullptr) {
      putU16(at, value);
    }
    return at != nullptr;
  }
  bool u32(uint32_t value) {
    uint8_t* const at = claim(4);
    if (at != nullptr) {
      putU32(at, value);
    }
    return at != nullptr;
  }
  bool u64(uint64_t value) {
    uint8_t* const at = claim(8);
    if (at != nullptr) {
      putU64(at, value);
    }
    return at != nullptr;
  }
  bool bytes(const uint8_t* in, size_t count) {
    if (count == 0) {
      return m_ok;
    }
    uint8_t* const at = claim(count);
    if (at != nullptr) {
      std::memcpy(at, in, count);
    }
    return at != nullptr;
  }

 private:
  // The next count (at least 1) bytes, or null (and failed) when fewer are left.
  uint8_t* claim(size_t count) {
    if (!m_ok || count > m_capacity - m_at) {
      m_ok = false;
      return nullptr;
    }
    uint8_t* const at = m_data + m_at;
    m_at += count;
    return at;
  }

  uint8_t* m_data;
  size_t m_capacity;
  size_t m_at = 0;
  bool m_ok = true;
};

}  // namespace BigEndian
