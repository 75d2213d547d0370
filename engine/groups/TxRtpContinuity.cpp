/*
 * Chooses between a fresh RTP stream and a continued one, and for the latter computes the sequence
 * number and timestamp to resume from.
 */
#include "engine/groups/TxRtpContinuity.h"

namespace {

// A continued stream never lands on 0: values of 1 or less become 1.
uint32_t atLeastOne32(int64_t v) {
  if (v <= 1) {
    return 1;
  }
  const uint32_t wrapped = static_cast<uint32_t>(v & 0xFFFFFFFFLL);
  return wrapped <= 1 ? 1 : wrapped;
}

}  // namespace

TxRtpContinuity_t TxRtpContinuity_t::plan(const TxRtpContinuityInput_t& in) {
  TxRtpContinuity_t out;
  // A gap of exactly 30000 ms already counts as idle.
  const bool idle = in.lastTxEndMs != 0 && in.nowMs - in.lastTxEndMs >= kIdleResetMs;
  if (in.resetRtpOnTx || idle || in.resetRequired) {
    out.reset = true;
    return out;
  }
  out.marker = true;
  // Wraps in 16 bits: 65530 with a range of 10 gives 65541, masked to 5. A result of 0 becomes 1.
  const uint32_t seq = (static_cast<uint32_t>(in.sequence) + in.latePacketSequenceRange + 1) & 0xFFFFu;
  out.sequence = static_cast<uint16_t>(seq <= 1 ? 1 : seq);
  if (in.lastTxEndMs != 0) {
    const int64_t gapMs = in.nowMs > in.lastTxEndMs ? in.nowMs - in.lastTxEndMs : 0;
    // Timestamp 1000 after 2000 ms at 8 ticks per millisecond becomes 17000.
    out.timestamp = atLeastOne32(static_cast<int64_t>(in.timestamp) + gapMs * in.multiplier);
  } else {
    out.timestamp = atLeastOne32(static_cast<int64_t>(in.timestamp) -
                                 (8 * static_cast<int64_t>(in.latePacketTimestampRangeMs) + 1));
  }
  return out;
}
