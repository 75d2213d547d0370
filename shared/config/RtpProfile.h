// Jitter-buffer and RTP timing settings of audio reception.
#pragma once

#include <cstdint>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// The reader's defaults differ from the constructor's for "jitterMinMs" (20
// against 100) and "signalledInboundProcessorInactivityMs" (4 x the
// inactivity just read, against 2000): a profile that was never read keeps
// the constructor's values.
class RtpProfile : public ConfigurationObjectBase {
 public:
  enum JitterMode_t : uint32_t { jmStandard = 0, jmTrimToTarget = 1, jmReleaseOnTxEnd = 2 };

  static constexpr int32_t READER_JITTER_MIN_MS = 20;
  static constexpr int32_t SIGNALLED_INACTIVITY_FACTOR = 4;

  JitterMode_t mode = jmStandard;
  int32_t jitterMaxMs = 10000;
  int32_t jitterMinMs = 100;
  int32_t jitterMaxFactor = 8;
  int32_t latePacketSequenceRange = 5;
  int32_t latePacketTimestampRangeMs = 2000;
  int32_t jitterTrimPercentage = 10;
  int32_t jitterUnderrunReductionThresholdMs = 1500;
  int32_t jitterUnderrunReductionAger = 100;
  int32_t jitterForceTrimAtMs = 0;
  int32_t jitterMaxTrimMs = 250;
  int32_t jitterMaxExceededClipPerc = 10;
  int32_t jitterMaxExceededClipHangMs = 1500;
  int32_t inboundProcessorInactivityMs = 500;
  int32_t rtcpPresenceTimeoutMs = 45000;
  int32_t zombieLifetimeMs = 15000;
  int32_t signalledInboundProcessorInactivityMs = 2000;

  void clear();
};

void to_json(nlohmann::json& j, const RtpProfile& p);
void from_json(const nlohmann::json& j, RtpProfile& p);

}  // namespace ConfigurationObjects
