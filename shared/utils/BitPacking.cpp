/*
 * Packs and unpacks runs of up to 8 bits, most significant bit first, through a cursor and a count
 * of bits left in the current byte. The packer ORs into zeroed bytes, so allocate has to come
 * before the first append. The unpacker works on its own copy and shifts each byte left as it
 * goes, which keeps the next unread bit at the top. The block calls are loops over the single-run
 * calls.
 */
#include "shared/utils/BitPacking.h"

#include <cassert>
#include <cstring>

namespace {

// The top n bits of a byte: 0x80, 0xC0, ... 0xFF for n = 1 to 8.
inline unsigned char topMask(unsigned n) { return static_cast<unsigned char>(0xFF00u >> n); }

}  // namespace

void WirelineBuffer::clear() {
  delete[] data;
  data = nullptr;
  size = 0;
}

void WirelineBitPacker::allocate(size_t bits) {
  clear();
  // Rounds up, so 13 bits take 2 bytes and 16 bits also take 2.
  const size_t bytes = (bits + 7) / 8;
  if (bytes > 0) {
    data = new unsigned char[bytes]();
    size = bytes;
  }
  m_cursor = data;
  m_freeBits = 8;
}

void WirelineBitPacker::reset() {
  if (data != nullptr) {
    // Needed before reuse: appendBits ORs into partly filled bytes, and old bits would show
    // through.
    std::memset(data, 0, size);
  }
  m_cursor = data;
  m_freeBits = 8;
}

void WirelineBitPacker::clear() {
  WirelineBuffer::clear();
  m_cursor = nullptr;
  m_freeBits = 0;
}

void WirelineBitPacker::appendBits(unsigned char value, unsigned char n) {
  assert(n <= 8);
  if (n == 0) {
    return;
  }
  assert(m_cursor != nullptr && m_cursor < data + size && "packing past the allocated bits");
  const unsigned freeBits = m_freeBits;
  if (n == 8 && freeBits == 8) {
    *m_cursor++ = value;
  } else if (freeBits >= n) {
    *m_cursor |= static_cast<unsigned char>((value & topMask(n)) >> (8 - freeBits));
    m_freeBits = static_cast<unsigned char>(freeBits - n);
    // Moving on as soon as a byte is full keeps the count between 1 and 8; after the last bit the
    // cursor rests one past the end.
    if (m_freeBits == 0) {
      ++m_cursor;
      m_freeBits = 8;
    }
  } else {
    *m_cursor++ |= static_cast<unsigned char>((value & topMask(freeBits)) >> (8 - freeBits));
    // The run is split over two bytes. With 3 bits free, n = 5 and value 0xB8 (10111000), 101 goes
    // to the low end of the old byte and 11 to the top of this one, leaving 6 free.
    assert(m_cursor < data + size && "packing past the allocated bits");
    *m_cursor = static_cast<unsigned char>((value << freeBits) & topMask(n - freeBits));
    m_freeBits = static_cast<unsigned char>(8 - (n - freeBits));
  }
}

void WirelineBitPacker::appendBlock(const unsigned char* bytes, size_t bits) {
  const size_t whole = bits / 8;
  for (size_t i = 0; i < whole; ++i) {
    appendBits(bytes[i], 8);
  }
  // The byte after the whole ones is read only when bits remain, so 16 bits touch just two input
  // bytes.
  const unsigned rest = bits % 8;
  if (rest > 0) {
    appendBits(bytes[whole], static_cast<unsigned char>(rest));
  }
}

void WirelineBitUnpacker::assign(const unsigned char* bytes, size_t length) {
  // A buffer of the same length is kept and overwritten, which saves an allocation for each frame
  // of a steady size.
  if (length != size) {
    WirelineBuffer::clear();
    if (length > 0) {
      data = new unsigned char[length];
      size = length;
    }
  }
  if (length > 0) {
    std::memcpy(data, bytes, length);
  }
  m_cursor = data;
  m_unreadBits = 8;
  m_consumed = 0;
}

unsigned char WirelineBitUnpacker::pullBits(unsigned char n) {
  assert(n <= 8);
  if (n == 0) {
    return 0;
  }
  assert(m_consumed + n <= size * 8 && "unpacking past the assigned bits");
  const unsigned unread = m_unreadBits;
  unsigned char value;
  if (unread >= n) {
    value = static_cast<unsigned char>(*m_cursor & topMask(n));
    if (unread > n) {
      *m_cursor = static_cast<unsigned char>(*m_cursor << n);
      m_unreadBits = static_cast<unsigned char>(unread - n);
    } else {
      ++m_cursor;
      m_unreadBits = 8;
    }
  } else {
    const unsigned char high = static_cast<unsigned char>(*m_cursor++ & topMask(unread));
    const unsigned lowBits = n - unread;
    // With 3 bits unread and n = 5, high holds the top 3 bits and these 2 land just below them.
    const unsigned char low = static_cast<unsigned char>((*m_cursor & topMask(lowBits)) >> unread);
    *m_cursor = static_cast<unsigned char>(*m_cursor << lowBits);
    m_unreadBits = static_cast<unsigned char>(8 - lowBits);
    value = static_cast<unsigned char>(high | low);
  }
  m_consumed += n;
  return value;
}

bool WirelineBitUnpacker::pullBlock(unsigned char* out, size_t bits) {
  if (bits == 0) {
    return true;
  }
  // Checked for the whole run before the first pull, so a refusal leaves out and the read position
  // as they were.
  if (size * 8 - m_consumed < bits) {
    return false;
  }
  const size_t whole = bits / 8;
  for (size_t i = 0; i < whole; ++i) {
    out[i] = pullBits(8);
  }
  const unsigned rest = bits % 8;
  if (rest > 0) {
    out[whole] = pullBits(static_cast<unsigned char>(rest));
  }
  return true;
}

void WirelineBitUnpacker::clear() {
  WirelineBuffer::clear();
  m_cursor = nullptr;
  m_unreadBits = 0;
  m_consumed = 0;
}
