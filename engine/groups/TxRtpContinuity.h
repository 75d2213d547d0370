// Whether a new transmission continues the group's RTP stream or starts a
// fresh one, and where a continued stream's sequence number and timestamp
// move so that receivers neither take it for late packets nor for a reorder.
// Called on "engineMainQ" only.
#pragma once

#include <cstdint>

struct TxRtpContinuityInput_t {
  bool resetRtpOnTx = true;
  bool resetRequired = false;  // set by the receive path
  int64_t nowMs = 0;
  int64_t lastTxEndMs = 0;  // 0: nothing has ended since the join
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint16_t multiplier = 0;  // RTP ticks per millisecond
  uint32_t latePacketSequenceRange = 0;
  uint32_t latePacketTimestampRangeMs = 0;
};

struct TxRtpContinuity_t {
  bool reset = false;  // start a new stream (new SSRC); the fields below unused
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  bool marker = false;

  static constexpr int64_t kIdleResetMs = 30000;

  static TxRtpContinuity_t plan(const TxRtpContinuityInput_t& in);
};
