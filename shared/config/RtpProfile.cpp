/*
 * Converts the jitter-buffer and RTP timing settings to and from JSON. The reader clears the
 * profile and then takes each member from the document or from a default. Most defaults come from
 * a constructed profile, one is a constant of the reader, and the last is computed from a member
 * read earlier, which fixes part of the order.
 */
#include "shared/config/RtpProfile.h"

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

void RtpProfile::clear() { resetToDefaults(*this); }

void to_json(json& j, const RtpProfile& p) {
  // All members are written, even those at their defaults. A constructed profile has a jitterMinMs
  // of 100; were it left out here, the next read would turn it into 20.
  j = json{{"mode", enumToJson(p.mode)},
           {"jitterMaxMs", p.jitterMaxMs},
           {"jitterMinMs", p.jitterMinMs},
           {"jitterMaxFactor", p.jitterMaxFactor},
           {"latePacketSequenceRange", p.latePacketSequenceRange},
           {"latePacketTimestampRangeMs", p.latePacketTimestampRangeMs},
           {"jitterTrimPercentage", p.jitterTrimPercentage},
           {"jitterUnderrunReductionThresholdMs", p.jitterUnderrunReductionThresholdMs},
           {"jitterUnderrunReductionAger", p.jitterUnderrunReductionAger},
           {"jitterForceTrimAtMs", p.jitterForceTrimAtMs},
           {"jitterMaxTrimMs", p.jitterMaxTrimMs},
           {"jitterMaxExceededClipPerc", p.jitterMaxExceededClipPerc},
           {"jitterMaxExceededClipHangMs", p.jitterMaxExceededClipHangMs},
           {"inboundProcessorInactivityMs", p.inboundProcessorInactivityMs},
           {"rtcpPresenceTimeoutMs", p.rtcpPresenceTimeoutMs},
           {"zombieLifetimeMs", p.zombieLifetimeMs},
           {"signalledInboundProcessorInactivityMs", p.signalledInboundProcessorInactivityMs}};
}

void from_json(const json& j, RtpProfile& p) {
  // Built once, on the first read. Taking defaults from it keeps the reader in step with the
  // initialisers in the class: a value changed there changes here too.
  static const RtpProfile d;
  p.clear();
  getOptional("mode", p.mode, j, RtpProfile::jmStandard);
  getOptional("jitterMaxMs", p.jitterMaxMs, j, d.jitterMaxMs);
  getOptional("jitterMinMs", p.jitterMinMs, j, RtpProfile::READER_JITTER_MIN_MS);
  getOptional("jitterMaxFactor", p.jitterMaxFactor, j, d.jitterMaxFactor);
  getOptional("jitterTrimPercentage", p.jitterTrimPercentage, j, d.jitterTrimPercentage);
  getOptional("jitterUnderrunReductionThresholdMs", p.jitterUnderrunReductionThresholdMs, j,
              d.jitterUnderrunReductionThresholdMs);
  getOptional("jitterUnderrunReductionAger", p.jitterUnderrunReductionAger, j, d.jitterUnderrunReductionAger);
  getOptional("latePacketSequenceRange", p.latePacketSequenceRange, j, d.latePacketSequenceRange);
  getOptional("latePacketTimestampRangeMs", p.latePacketTimestampRangeMs, j, d.latePacketTimestampRangeMs);
  getOptional("inboundProcessorInactivityMs", p.inboundProcessorInactivityMs, j, d.inboundProcessorInactivityMs);
  getOptional("jitterForceTrimAtMs", p.jitterForceTrimAtMs, j, d.jitterForceTrimAtMs);
  getOptional("rtcpPresenceTimeoutMs", p.rtcpPresenceTimeoutMs, j, d.rtcpPresenceTimeoutMs);
  getOptional("jitterMaxExceededClipPerc", p.jitterMaxExceededClipPerc, j, d.jitterMaxExceededClipPerc);
  getOptional("jitterMaxExceededClipHangMs", p.jitterMaxExceededClipHangMs, j, d.jitterMaxExceededClipHangMs);
  getOptional("zombieLifetimeMs", p.zombieLifetimeMs, j, d.zombieLifetimeMs);
  getOptional("jitterMaxTrimMs", p.jitterMaxTrimMs, j, d.jitterMaxTrimMs);
  // Derived from the inactivity just read, so it comes last.
  const int32_t signalledDefault =
      saturatedInt32(int64_t{p.inboundProcessorInactivityMs} * RtpProfile::SIGNALLED_INACTIVITY_FACTOR);
  // Without either key the default is 500 x 4 = 2000; with an inactivity of 1000 it is 4000. The
  // product is formed in 64 bits so that a large inactivity cannot overflow before it is narrowed.
  // A value given in the text is used without the factor.
  getOptional("signalledInboundProcessorInactivityMs", p.signalledInboundProcessorInactivityMs, j, signalledDefault);
}

}  // namespace ConfigurationObjects
