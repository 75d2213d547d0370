// The transmit-begin notification payload, byte for byte, and a buffer too
// small for it.
#include <gtest/gtest.h>

#include <vector>

#include "engine/groups/TxBeginNotification.h"

namespace {

TEST(TxBeginNotificationTest, LayoutAndShortBuffer) {
  const uint8_t header[] = {0x00, 0x41, 0x05, 0x01, 0xAA, 0xBB};
  std::vector<uint8_t> out(32, 0xEE);
  const size_t n = TxBeginNotification::build(header, sizeof(header), 0x12345678u, 0x0160, out.data(), out.size());
  ASSERT_EQ(n, sizeof(header) + 10);
  const std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x0C, 0x12, 0x34, 0x56, 0x78,
                                         0x01, 0x60, 0x00, 0x41, 0x05, 0x01, 0xAA, 0xBB};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), expected);
  EXPECT_EQ(out[n], 0xEE);  // nothing written past the payload

  std::vector<uint8_t> small(n - 1, 0xEE);
  EXPECT_EQ(TxBeginNotification::build(header, sizeof(header), 1, 2, small.data(), small.size()), 0u);
  EXPECT_EQ(small[0], 0xEE);
}

}  // namespace
