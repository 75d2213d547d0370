// The "internals" section of the engine policy and the work-queue watchdog
// settings it holds.
#pragma once

#include <cstdint>

#include "shared/config/ConfigurationObjectBase.h"
#include "shared/config/Nexpost.h"
#include "shared/runtime/WatchdogSettings.h"

namespace ConfigurationObjects {

// The hang watchdog of a work queue and its slow-task threshold.
class WatchdogSettings : public ConfigurationObjectBase {
 public:
  static constexpr bool DEFAULT_ENABLED = true;
  static constexpr int32_t DEFAULT_INTERVAL_MS = 5000;
  static constexpr int32_t DEFAULT_HANG_DETECTION_MS = 2000;
  static constexpr bool DEFAULT_ABORT_ON_HANG = true;
  static constexpr int32_t DEFAULT_SLOW_EXECUTION_THRESHOLD_MS = 100;
  // The watchdog's interval must exceed twice the detection time, so a
  // detection time read from a policy is kept where twice it is an int32_t.
  static constexpr int32_t MAX_HANG_DETECTION_MS = INT32_MAX / 2;

  bool enabled = DEFAULT_ENABLED;
  int32_t intervalMs = DEFAULT_INTERVAL_MS;
  int32_t hangDetectionMs = DEFAULT_HANG_DETECTION_MS;
  bool abortOnHang = DEFAULT_ABORT_ON_HANG;
  int32_t slowExecutionThresholdMs = DEFAULT_SLOW_EXECUTION_THRESHOLD_MS;

  void clear();
  // Fills the defaults; the documenting flag stays as it is.
  void initForDocumenting() override;
  // The plain settings a work queue takes.
  WatchdogSettings_t toRuntime() const;
};

void to_json(nlohmann::json& j, const WatchdogSettings& p);

class EnginePolicyInternals : public ConfigurationObjectBase {
 public:
  WatchdogSettings watchdog;
  int32_t housekeeperIntervalMs = 1000;
  int32_t maxTxSecs = 30;
  int32_t maxRxSecs = 0;
  int32_t logTaskQueueStatsIntervalMs = 0;
  bool enableLazySpeakerClosure = false;
  int32_t uriStreamingIntervalMs = 60;
  ConnectionStrategy_t npClusterStrategy = ConnectionStrategy_t::nextEntry;
  int32_t npClusterRolloverSecs = 10;
  int32_t rtpExpirationCheckIntervalMs = 250;
  int32_t npConnectionTimeoutSecs = 5;
  int32_t stickyTidHangSecs = 10;
  int32_t delayedMicrophoneClosureSecs = 15;

  void clear();
};

void to_json(nlohmann::json& j, const EnginePolicyInternals& p);
void from_json(const nlohmann::json& j, EnginePolicyInternals& p);

}  // namespace ConfigurationObjects
