/*
 * Checks big-endian loads and stores, first as plain functions on a pointer and then through a
 * bounded reader and writer. Two tables drive most of it: one pairs values with their wire bytes,
 * the other describes walks over a short buffer, and the same walks serve reader and writer. Four
 * small helpers pick the call for a width, so that a table row can name it. Once a reader or
 * writer has failed, it stays failed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "shared/utils/BigEndian.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The helpers' switches have no case for w8: it takes the default branch, which handles a single
// byte.
enum Width_t { w8 = 1, w16 = 2, w32 = 4, w64 = 8 };

// High bits set in every width: a sign extension or a lost carry shows.
struct FieldCase {
  Width_t width;
  uint64_t value;
  Bytes wire;
};

const FieldCase kFields[] = {
    {w16, 0x0102, {0x01, 0x02}},
    {w16, 0xFF80, {0xFF, 0x80}},
    {w32, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
    {w32, 0xFF7F8001, {0xFF, 0x7F, 0x80, 0x01}},
    {w64, 0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {w64, 0xFFEE80000000007F, {0xFF, 0xEE, 0x80, 0x00, 0x00, 0x00, 0x00, 0x7F}},
};

// Widening to 64 bits makes sign errors visible: 0xFF80 must come back as 0xFF80, while a signed
// load would give 0xFFFFFFFFFFFFFF80.
uint64_t get(Width_t width, const uint8_t* in) {
  switch (width) {
    case w16:
      return BigEndian::getU16(in);
    case w32:
      return BigEndian::getU32(in);
    case w64:
      return BigEndian::getU64(in);
    default:
      return *in;
  }
}

void put(Width_t width, uint8_t* out, uint64_t value) {
  switch (width) {
    case w16:
      BigEndian::putU16(out, static_cast<uint16_t>(value));
      break;
    case w32:
      BigEndian::putU32(out, static_cast<uint32_t>(value));
      break;
    case w64:
      BigEndian::putU64(out, value);
      break;
    default:
      *out = static_cast<uint8_t>(value);
      break;
  }
}

uint64_t read(BigEndian::Reader& reader, Width_t width) {
  switch (width) {
    case w16:
      return reader.u16();
    case w32:
      return reader.u32();
    case w64:
      return reader.u64();
    default:
      return reader.u8();
  }
}

bool write(BigEndian::Writer& writer, Width_t width, uint64_t value) {
  switch (width) {
    case w16:
      return writer.u16(static_cast<uint16_t>(value));
    case w32:
      return writer.u32(static_cast<uint32_t>(value));
    case w64:
      return writer.u64(value);
    default:
      return writer.u8(static_cast<uint8_t>(value));
  }
}

TEST(BigEndian, FieldsGoOnTheWireMostSignificantByteFirst) {
  for (const FieldCase& c : kFields) {
    // A guard byte stands on either side of the field, so 0x0102 must leave AA 01 02 AA. A store
    // that is too wide or misplaced changes a guard.
    Bytes written(c.wire.size() + 2, 0xAA);
    put(c.width, written.data() + 1, c.value);
    Bytes expected(1, 0xAA);
    expected.insert(expected.end(), c.wire.begin(), c.wire.end());
    expected.push_back(0xAA);
    EXPECT_EQ(written, expected) << std::hex << c.value;  // and nothing beside the field
    EXPECT_EQ(get(c.width, c.wire.data()), c.value) << std::hex << c.value;
  }
}

// One step of a walk over a buffer: the width read or written, the value,
// and whether it still fits.
struct Step {
  Width_t width;
  // For a step that does not fit this is 0, the value a failed read returns. The writer test puts
  // a filler in its place.
  uint64_t value;
  bool fits;
};

struct WalkCase {
  const char* name;
  size_t length;
  std::vector<Step> steps;
  // A failed step does not move the position: with 3 bytes, one w16 leads to 2, and a second w16,
  // which needs 2 bytes where 1 is left, leaves it at 2.
  size_t position;  // after the walk
};

// The buffer for the reader cases holds 01 02 ... in order.
const WalkCase kWalks[] = {
    {"every width in order",
     15,
     {{w8, 0x01, true}, {w16, 0x0203, true}, {w32, 0x04050607, true}, {w64, 0x08090A0B0C0D0E0F, true}},
     15},
    {"exactly to the end", 4, {{w16, 0x0102, true}, {w16, 0x0304, true}}, 4},
    {"a field one byte past the end", 3, {{w16, 0x0102, true}, {w16, 0, false}}, 2},
    {"a failure sticks though a smaller field would fit", 3, {{w16, 0x0102, true}, {w32, 0, false}, {w8, 0, false}}, 2},
    {"nothing to read", 0, {{w8, 0, false}}, 0},
    {"a wide field in a short buffer", 7, {{w64, 0, false}}, 0},
};

TEST(BigEndian, ReaderStopsAtTheEndOfItsBytes) {
  // Longer than the longest walk, 15 bytes, so there are non-zero bytes behind the limit. A reader
  // that ignored its length would return 0x0304 for the second field of the 3 byte walk, where 0
  // is expected.
  Bytes data(16);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i + 1);
  }
  for (const WalkCase& c : kWalks) {
    BigEndian::Reader reader(data.data(), c.length);
    bool allFit = true;
    for (const Step& step : c.steps) {
      const uint64_t value = read(reader, step.width);
      EXPECT_EQ(value, step.value) << c.name;
      EXPECT_EQ(reader.ok(), allFit && step.fits) << c.name;
      // Once false it stays false, so a w8 after a failed w32 must fail although one byte is left.
      allFit = allFit && step.fits;
    }
    EXPECT_EQ(reader.position(), c.position) << c.name;
    EXPECT_EQ(reader.remaining(), c.length - c.position) << c.name;
  }
}

TEST(BigEndian, WriterWritesNothingPastItsCapacity) {
  for (const WalkCase& c : kWalks) {
    // The 8 spare bytes are as wide as the largest field, so a field that starts within the
    // capacity and runs past it lands in memory the comparison covers.
    Bytes buffer(c.length + 8, 0xAA);
    BigEndian::Writer writer(buffer.data(), c.length);
    bool allFit = true;
    for (const Step& step : c.steps) {
      // 0x55 differs from the 0xAA background and from the expected bytes 01 to 0F, so even a
      // partly written field would show.
      const uint64_t value = step.fits ? step.value : 0x5555555555555555;
      allFit = allFit && step.fits;
      EXPECT_EQ(write(writer, step.width, value), allFit) << c.name;
    }
    EXPECT_EQ(writer.ok(), allFit) << c.name;
    EXPECT_EQ(writer.size(), c.position) << c.name;
    // The values the reader case reads back from 01 02 ..., and nothing after them.
    Bytes expected(buffer.size(), 0xAA);
    for (size_t i = 0; i < c.position; ++i) {
      expected[i] = static_cast<uint8_t>(i + 1);
    }
    EXPECT_EQ(buffer, expected) << c.name;
  }
}

TEST(BigEndian, RunsOfBytesAreBoundedLikeFields) {
  const uint8_t source[4] = {9, 8, 7, 6};
  uint8_t copied[4] = {};
  BigEndian::Reader reader(source, sizeof(source));
  EXPECT_TRUE(reader.skip(1));
  EXPECT_TRUE(reader.bytes(copied, 2));
  EXPECT_EQ(copied[0], 8);
  EXPECT_EQ(copied[1], 7);
  EXPECT_FALSE(reader.bytes(copied, 2));  // one byte left
  EXPECT_EQ(copied[0], 8);                // untouched
  EXPECT_FALSE(reader.skip(0));           // failed for good

  uint8_t target[3] = {0xAA, 0xAA, 0xAA};
  BigEndian::Writer writer(target, 2);
  EXPECT_TRUE(writer.bytes(source, 0));
  // Three bytes do not fit into two, and nothing is copied in part: the first byte stays 0xAA and
  // the size 0.
  EXPECT_FALSE(writer.bytes(source, 3));
  EXPECT_EQ(target[0], 0xAA);
  EXPECT_EQ(writer.size(), 0u);

  // No buffer at all is a buffer of no bytes.
  BigEndian::Reader none(nullptr, 8);
  // The stated length of 8 is ignored for a null pointer, so the first read fails and returns 0.
  EXPECT_EQ(none.remaining(), 0u);
  EXPECT_EQ(none.u8(), 0);
  EXPECT_FALSE(none.ok());
  BigEndian::Writer nowhere(nullptr, 8);
  EXPECT_FALSE(nowhere.u16(1));
}

}  // namespace
