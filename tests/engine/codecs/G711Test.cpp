#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/codecs/G711.h"

namespace {

TEST(G711, KnownCodesAndRoundTrips) {
  G711::initializeTables();
  G711::initializeTables();  // a second call changes nothing
  // Silence and the extremes of both laws.
  EXPECT_EQ(G711::linearToUlaw(0), 0xFF);
  EXPECT_EQ(G711::ulawToLinear(0xFF), 0);
  EXPECT_EQ(G711::ulawToLinear(0x00), -32124);
  EXPECT_EQ(G711::ulawToLinear(0x80), 32124);
  EXPECT_EQ(G711::linearToAlaw(0), 0xD5);
  EXPECT_EQ(G711::alawToLinear(0xD5), 8);
  EXPECT_EQ(G711::alawToLinear(0x2A), -32256);
  EXPECT_EQ(G711::alawToLinear(0xAA), 32256);
  EXPECT_EQ(G711::linearToUlaw(32767), 0x80);
  EXPECT_EQ(G711::linearToAlaw(-32768), 0x2A);

  // Every code decodes to a value that encodes back to the same code, and
  // every sample comes back within the law's step for its magnitude.
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(G711::linearToAlaw(G711::alawToLinear(static_cast<uint8_t>(code))), code);
    const int16_t linear = G711::ulawToLinear(static_cast<uint8_t>(code));
    if (code != 0x7F) {  // µ-law has two codes for zero; 0xFF is the one written
      EXPECT_EQ(G711::linearToUlaw(linear), code);
    }
  }
  for (int sample = -32768; sample < 32768; sample += 7) {
    const int16_t value = static_cast<int16_t>(sample);
    const int allowed = std::abs(sample) / 16 + 16;
    EXPECT_LE(std::abs(G711::alawToLinear(G711::linearToAlaw(value)) - sample), allowed) << sample;
    EXPECT_LE(std::abs(G711::ulawToLinear(G711::linearToUlaw(value)) - sample), allowed) << sample;
  }
}

}  // namespace
