/*
 * Checks that bit fields written by the packer come out of the unpacker unchanged, and that the
 * bytes between them have the expected layout. A field travels left-aligned in a byte: the packer
 * takes its top bits, and the unpacker returns them in the same position with zeros below. The
 * packer needs an allocation before the first append, and the unpacker reads the packer's own
 * buffer, so the packer must stay alive while it is read.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "shared/utils/BitPacking.h"

namespace {

// The bits count from the top of the value: {0xA0, 3} stands for 101, not for the low three bits.
struct Field {
  unsigned char value;
  unsigned char bits;
};

struct PackCase {
  const char* name;
  size_t allocatedBits;
  std::vector<Field> fields;
  std::vector<unsigned char> expected;
};

// Each case packs its fields, checks the bytes, then unpacks the same widths
// and gets the top bits of each value back.
TEST(BitPacking, FieldsPackMsbFirstAcrossByteBoundariesAndUnpackBack) {
  // In the first case 0xA0 gives 101 and 0x58 gives 01011, which join to 10101011, or 0xAB. In the
  // second, ten bits need two bytes and the unused six bits stay zero.
  const PackCase cases[] = {
      {"3 + 5 bits fill one byte", 8, {{0xA0, 3}, {0x58, 5}}, {0xAB}},
      {"6 + 4 bits straddle a boundary", 10, {{0xFC, 6}, {0xA0, 4}}, {0xFE, 0x80}},
      {"whole byte after a partial one", 16, {{0x80, 1}, {0xFF, 8}, {0x00, 7}}, {0xFF, 0x80}},
      {"low bits of a value are ignored", 8, {{0xFF, 2}, {0x0F, 6}}, {0xC0 | 0x03}},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    WirelineBitPacker packer;
    packer.allocate(c.allocatedBits);
    for (const Field& f : c.fields) packer.appendBits(f.value, f.bits);
    ASSERT_EQ(packer.size, c.expected.size());
    EXPECT_EQ(std::vector<unsigned char>(packer.data, packer.data + packer.size), c.expected);

    WirelineBitUnpacker unpacker;
    unpacker.assign(packer.data, packer.size);
    for (const Field& f : c.fields) {
      // Builds a mask of the top bits: for 3 bits, 0xFF00 >> 3 is 0x1FE0, and the cast keeps 0xE0.
      const unsigned char top = static_cast<unsigned char>(0xFF00u >> f.bits);
      EXPECT_EQ(unpacker.pullBits(f.bits), f.value & top);
    }
  }
}

TEST(BitPacking, PullBlockRefusesMoreBitsThanRemain) {
  const unsigned char frame[] = {0xFE, 0x80};
  WirelineBitUnpacker unpacker;
  unpacker.assign(frame, sizeof(frame));
  EXPECT_EQ(unpacker.pullBits(6), 0xFC);
  EXPECT_EQ(unpacker.pullBits(4), 0xA0);
  unsigned char out[2] = {0x55, 0x55};
  // Ten of the sixteen bits are used, so six remain. A request for seven must fail as a whole,
  // without moving the read position or touching the output.
  EXPECT_FALSE(unpacker.pullBlock(out, 7));
  EXPECT_EQ(out[0], 0x55) << "nothing read";
  EXPECT_EQ(unpacker.consumedBits(), 10u);
  EXPECT_TRUE(unpacker.pullBlock(out, 0));
  EXPECT_TRUE(unpacker.pullBlock(out, 6));
  EXPECT_EQ(out[0], 0x00);
  EXPECT_FALSE(unpacker.pullBlock(out, 1));
}

TEST(BitPacking, BlocksAndAllocationSizes) {
  WirelineBitPacker packer;
  packer.allocate(0);
  EXPECT_EQ(packer.size, 0u);
  EXPECT_EQ(packer.data, nullptr);
  // Nine bits round up to two bytes, which start zeroed.
  packer.allocate(9);
  ASSERT_EQ(packer.size, 2u);
  EXPECT_EQ(packer.data[0] | packer.data[1], 0);

  packer.allocate(16);
  const unsigned char block[] = {0x12, 0xF0};
  // Twelve bits take 0x12 and the upper half of 0xF0. The next four bits, 0101, fill the lower
  // half and make 0xF5.
  packer.appendBlock(block, 12);
  packer.appendBits(0x50, 4);
  EXPECT_EQ(packer.data[0], 0x12);
  EXPECT_EQ(packer.data[1], 0xF5);

  // Reset zeroes the bytes and rewinds the write position but keeps the buffer, so the next append
  // lands in byte 0. Clear gives up the size as well.
  packer.reset();
  EXPECT_EQ(packer.data[0] | packer.data[1], 0);
  packer.appendBits(0xFF, 8);
  EXPECT_EQ(packer.data[0], 0xFF);
  packer.clear();
  EXPECT_EQ(packer.size, 0u);
}

TEST(BitPacking, RandomWidthsRoundTrip) {
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 random(12345);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Field> fields;
    size_t totalBits = 0;
    const int fieldCount = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < fieldCount; ++i) {
      const unsigned char bits = static_cast<unsigned char>(1 + random() % 8);
      const unsigned char top = static_cast<unsigned char>(0xFF00u >> bits);
      // The value is masked here so that it can be compared with the pulled bits directly.
      fields.push_back({static_cast<unsigned char>(random() & top), bits});
      totalBits += bits;
    }
    WirelineBitPacker packer;
    packer.allocate(totalBits);
    for (const Field& f : fields) packer.appendBits(f.value, f.bits);

    WirelineBitUnpacker unpacker;
    unpacker.assign(packer.data, packer.size);
    for (size_t i = 0; i < fields.size(); ++i) {
      ASSERT_EQ(unpacker.pullBits(fields[i].bits), fields[i].value) << "trial " << trial << " field " << i;
    }
    EXPECT_EQ(unpacker.consumedBits(), totalBits);
  }
}

}  // namespace
