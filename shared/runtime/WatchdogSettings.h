// What a work queue's hang watchdog needs to know, as a plain value: the
// engine policy's document converts to it, so the queue knows nothing of
// documents.
#pragma once

#include <cstdint>

struct WatchdogSettings_t {
  bool enabled = true;  // the live switch of the probing
  int32_t intervalMs = 5000;
  int32_t hangDetectionMs = 2000;
  bool abortOnHang = true;
  // Not used by the watchdog; the owner copies it into the queue's slow-task threshold.
  int32_t slowExecutionThresholdMs = 100;
};
