// RTP continuity at the begin of a transmission: when the stream restarts and
// how a continued one jumps.
#include <gtest/gtest.h>

#include "engine/groups/TxRtpContinuity.h"

namespace {

// One row holds a plan's input and its outcome; the expected sequence and timestamp are compared
// only where expectReset is false, so the reset rows carry zeros there.
struct ContinuityCase_t {
  const char* name;
  bool resetRtpOnTx;
  bool resetRequired;
  int64_t gapMs;  // -1: nothing ended since the join
  uint16_t sequence;
  uint32_t timestamp;
  bool expectReset;
  uint16_t expectSequence;
  uint32_t expectTimestamp;
};

// A continued stream jumps past the late range by one packet, 500 + 100 + 1 = 601, and its
// timestamp advances by the gap times the multiplier. When nothing has ended since the join it
// steps back by 4001 instead, and 3000 - 4001 stops at 1. The sequence avoids 0 too: 65435 + 101
// wraps to 0, and 1 is expected.
TEST(TxRtpContinuityTest, PlanTable) {
  // multiplier 48, late ranges 100 packets and 500 ms
  const ContinuityCase_t cases[] = {
      {"reset on tx", true, false, 10000, 500, 90000, true, 0, 0},
      {"10 s later", false, false, 10000, 500, 90000, false, 601, 90000 + 10000 * 48},
      {"29.999 s later", false, false, 29999, 500, 90000, false, 601, 90000 + 29999 * 48},
      {"30 s later", false, false, 30000, 500, 90000, true, 0, 0},
      {"receive path asks", false, true, 10, 500, 90000, true, 0, 0},
      {"none ended since join", false, false, -1, 500, 90000, false, 601, 90000 - 4001},
      {"step back below 2", false, false, -1, 500, 3000, false, 601, 1},
      {"sequence wraps", false, false, 10, 65500, 90000, false, 65, 90000 + 480},
      {"sequence wraps to 0", false, false, 10, 65435, 90000, false, 1, 90000 + 480},
      {"timestamp wraps", false, false, 1000, 1, 0xFFFFFFF0u, false, 102, 0xFFFFFFF0u + 48000u},
  };
  for (const ContinuityCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    TxRtpContinuityInput_t in;
    in.resetRtpOnTx = c.resetRtpOnTx;
    in.resetRequired = c.resetRequired;
    in.nowMs = 100000;
    // 0 stands for no earlier end; other gaps count back from now, so 29999 gives 70001.
    in.lastTxEndMs = c.gapMs < 0 ? 0 : in.nowMs - c.gapMs;
    in.sequence = c.sequence;
    in.timestamp = c.timestamp;
    in.multiplier = 48;
    in.latePacketSequenceRange = 100;
    in.latePacketTimestampRangeMs = 500;
    const TxRtpContinuity_t out = TxRtpContinuity_t::plan(in);
    EXPECT_EQ(out.reset, c.expectReset);
    if (!c.expectReset) {
      EXPECT_TRUE(out.marker);
      EXPECT_EQ(out.sequence, c.expectSequence);
      EXPECT_EQ(out.timestamp, c.expectTimestamp);
    }
  }
}

}  // namespace
