// The application's registrant on the engine's core timer. The timer exports
// (any application thread) fill and empty its slot; its ticks arrive on
// "engineMainQ".
#pragma once

#include <cstdint>

#include "shared/memory/ReferenceCountedObject.h"
#include "shared/runtime/HighResTimer.h"

// The application's registrant: maps pre-tick, tick and post-tick to phases
// 1, 2 and 3 of its tick function. Reference counted; the last release
// deletes it, so it is always created with new.
class ApplicationHighResTimerNotification : public IHighResTimerNotification, private ReferenceCountedObject {
 public:
  using TickFunction = void (*)(uint32_t phase, uint64_t intervalNs, uint64_t tickCount);

  ApplicationHighResTimerNotification() = default;

  void onHighResTimerPreTick(uint64_t intervalNs, uint64_t tickCount) override;
  void onHighResTimerTick(uint64_t intervalNs, uint64_t tickCount) override;
  void onHighResTimerPostTick(uint64_t intervalNs, uint64_t tickCount) override;
  void onAddHighResTimerReference() override;
  void onReleaseHighResTimerReference() override;

  uint64_t intervalNs = 0;
  TickFunction tickFunction = nullptr;
  void* applicationFunction = nullptr;  // kept for the tick function

 protected:
  ~ApplicationHighResTimerNotification() override = default;

 private:
  void deliver(uint32_t phase, uint64_t intervalNs, uint64_t tickCount);
};
