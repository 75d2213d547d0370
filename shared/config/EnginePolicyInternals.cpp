/*
 * Converts the internals section of the engine policy to and from JSON and turns its watchdog part
 * into the plain settings that a work queue takes. The section's reader resets everything first,
 * then reads the watchdog through a local helper and the remaining keys one by one. The only value
 * adjusted on the way in is the watchdog's hang detection time, which has an upper limit.
 */
#include "shared/config/EnginePolicyInternals.h"

#include <algorithm>

#include "shared/config/DocumentJson.h"

namespace ConfigurationObjects {

using nlohmann::json;

// Assigns the five settings one by one, so state kept in the base class is left alone. A new
// setting has to be added here, in toRuntime, in to_json and in readWatchdog, or it is lost on one
// of those paths.
void WatchdogSettings::clear() {
  enabled = DEFAULT_ENABLED;
  intervalMs = DEFAULT_INTERVAL_MS;
  hangDetectionMs = DEFAULT_HANG_DETECTION_MS;
  abortOnHang = DEFAULT_ABORT_ON_HANG;
  slowExecutionThresholdMs = DEFAULT_SLOW_EXECUTION_THRESHOLD_MS;
}

void WatchdogSettings::initForDocumenting() { clear(); }

// The result is a separate value: later changes to this object do not reach it. The numbers are
// handed over as they stand, so the limit on the detection time holds only if it was applied when
// they were read.
WatchdogSettings_t WatchdogSettings::toRuntime() const {
  WatchdogSettings_t settings;
  settings.enabled = enabled;
  settings.intervalMs = intervalMs;
  settings.hangDetectionMs = hangDetectionMs;
  settings.abortOnHang = abortOnHang;
  settings.slowExecutionThresholdMs = slowExecutionThresholdMs;
  return settings;
}

void to_json(json& j, const WatchdogSettings& p) {
  j = json{{"enabled", p.enabled},
           {"intervalMs", p.intervalMs},
           {"hangDetectionMs", p.hangDetectionMs},
           {"abortOnHang", p.abortOnHang},
           {"slowExecutionThresholdMs", p.slowExecutionThresholdMs}};
}

// The watchdog is read only as part of the internals, in place.
static void readWatchdog(const json& j, WatchdogSettings& p) {
  p.clear();
  getOptional("enabled", p.enabled, j, WatchdogSettings::DEFAULT_ENABLED);
  getOptional("intervalMs", p.intervalMs, j, WatchdogSettings::DEFAULT_INTERVAL_MS);
  getOptional("hangDetectionMs", p.hangDetectionMs, j, WatchdogSettings::DEFAULT_HANG_DETECTION_MS);
  // Limits the value after it is read, so that doubling it cannot overflow: 2000000000 becomes
  // 1073741823, and twice that is 2147483646, which still fits an int32_t. There is no lower
  // limit, so zero and negative values pass through.
  p.hangDetectionMs = std::min(p.hangDetectionMs, WatchdogSettings::MAX_HANG_DETECTION_MS);
  getOptional("abortOnHang", p.abortOnHang, j, WatchdogSettings::DEFAULT_ABORT_ON_HANG);
  getOptional("slowExecutionThresholdMs", p.slowExecutionThresholdMs, j,
              WatchdogSettings::DEFAULT_SLOW_EXECUTION_THRESHOLD_MS);
}

void EnginePolicyInternals::clear() { resetToDefaults(*this); }

void to_json(json& j, const EnginePolicyInternals& p) {
  // The order of this list does not fix the order in the text, because nlohmann::json keeps object
  // keys sorted by name.
  j = json{{"watchdog", documentToJson(p.watchdog)},
           {"housekeeperIntervalMs", p.housekeeperIntervalMs},
           {"maxTxSecs", p.maxTxSecs},
           {"maxRxSecs", p.maxRxSecs},
           {"logTaskQueueStatsIntervalMs", p.logTaskQueueStatsIntervalMs},
           {"enableLazySpeakerClosure", p.enableLazySpeakerClosure},
           {"uriStreamingIntervalMs", p.uriStreamingIntervalMs},
           {"npClusterStrategy", enumToJson(p.npClusterStrategy)},
           {"npClusterRolloverSecs", p.npClusterRolloverSecs},
           {"rtpExpirationCheckIntervalMs", p.rtpExpirationCheckIntervalMs},
           {"npConnectionTimeoutSecs", p.npConnectionTimeoutSecs},
           {"stickyTidHangSecs", p.stickyTidHangSecs},
           {"delayedMicrophoneClosureSecs", p.delayedMicrophoneClosureSecs}};
}

void from_json(const json& j, EnginePolicyInternals& p) {
  // Built on the first call and shared by later ones; being const, it stays at the member
  // initialisers' values.
  static const EnginePolicyInternals d;
  p.clear();
  // The header declares no from_json for the watchdog, hence the lookup by hand. Without the key
  // the helper is not run, and the watchdog keeps the defaults set by the clear above.
  if (const json* watchdog = findKey("watchdog", j)) readWatchdog(*watchdog, p.watchdog);
  getOptional("housekeeperIntervalMs", p.housekeeperIntervalMs, j, d.housekeeperIntervalMs);
  getOptional("logTaskQueueStatsIntervalMs", p.logTaskQueueStatsIntervalMs, j, d.logTaskQueueStatsIntervalMs);
  getOptional("maxTxSecs", p.maxTxSecs, j, d.maxTxSecs);
  getOptional("maxRxSecs", p.maxRxSecs, j, d.maxRxSecs);
  getOptional("enableLazySpeakerClosure", p.enableLazySpeakerClosure, j, d.enableLazySpeakerClosure);
  getOptional("npClusterStrategy", p.npClusterStrategy, j, d.npClusterStrategy);
  getOptional("npClusterRolloverSecs", p.npClusterRolloverSecs, j, d.npClusterRolloverSecs);
  getOptional("rtpExpirationCheckIntervalMs", p.rtpExpirationCheckIntervalMs, j, d.rtpExpirationCheckIntervalMs);
  getOptional("npConnectionTimeoutSecs", p.npConnectionTimeoutSecs, j, d.npConnectionTimeoutSecs);
  getOptional("stickyTidHangSecs", p.stickyTidHangSecs, j, d.stickyTidHangSecs);
  getOptional("uriStreamingIntervalMs", p.uriStreamingIntervalMs, j, d.uriStreamingIntervalMs);
  getOptional("delayedMicrophoneClosureSecs", p.delayedMicrophoneClosureSecs, j, d.delayedMicrophoneClosureSecs);
}

}  // namespace ConfigurationObjects
