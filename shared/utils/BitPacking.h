// Runs of bits written and read most significant bit first, so codec
// parameters whose widths are not whole bytes travel in compact frames.
//
// appendBits and pullBits do not check the buffer's end (debug builds
// assert): pack no more bits than were allocated, and unpack frames from
// outside through pullBlock or after checking their length.
#pragma once

#include <cstddef>
#include <cstdint>

class WirelineBuffer {
 public:
  WirelineBuffer() = default;
  WirelineBuffer(const WirelineBuffer&) = delete;
  WirelineBuffer& operator=(const WirelineBuffer&) = delete;
  virtual ~WirelineBuffer() { delete[] data; }

  // Releases the bytes.
  virtual void clear();

  uint64_t size = 0;             // bytes
  unsigned char* data = nullptr; // owned
};

class WirelineBitPacker : public WirelineBuffer {
 public:
  // A zeroed buffer of ceil(bits / 8) bytes, positioned at its first bit.
  void allocate(size_t bits);
  // Zeroes the buffer and goes back to its first bit.
  void reset();
  void clear() override;

  // The top n (at most 8) bits of value.
  void appendBits(unsigned char value, unsigned char n);
  // Whole bytes, then the top (bits mod 8) bits of the byte after them.
  void appendBlock(const unsigned char* bytes, size_t bits);

 private:
  unsigned char m_freeBits = 0;        // in the current byte; 8 for a fresh one
  unsigned char* m_cursor = nullptr;
};

class WirelineBitUnpacker : public WirelineBuffer {
 public:
  // Reads a copy of the bytes (which reading alters), from its first bit.
  void assign(const unsigned char* bytes, size_t length);
  // The next n (at most 8) bits, in the top n bits of the result.
  unsigned char pullBits(unsigned char n);
  // False, reading nothing, when fewer than bits remain; whole bytes, then a
  // final partial byte in its top bits.
  bool pullBlock(unsigned char* out, size_t bits);
  void clear() override;

  uint64_t consumedBits() const { return m_consumed; }

 private:
  unsigned char* m_cursor = nullptr;
  unsigned char m_unreadBits = 0;      // in the current byte, kept at its top
  uint64_t m_consumed = 0;
};
