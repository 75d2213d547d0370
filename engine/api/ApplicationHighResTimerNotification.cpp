/*
 * Funnels the three callbacks of a high-resolution timer tick into one function, telling them
 * apart by a phase number: 1 before the tick, 2 for the tick, 3 after it.
 */
#include "engine/api/ApplicationHighResTimerNotification.h"

void ApplicationHighResTimerNotification::deliver(uint32_t phase, uint64_t interval, uint64_t tickCount) {
  // With no tickFunction set, all three phases are silently dropped.
  if (tickFunction) {
    tickFunction(phase, interval, tickCount);
  }
}

void ApplicationHighResTimerNotification::onHighResTimerPreTick(uint64_t interval, uint64_t tickCount) {
  deliver(1, interval, tickCount);
}

void ApplicationHighResTimerNotification::onHighResTimerTick(uint64_t interval, uint64_t tickCount) {
  deliver(2, interval, tickCount);
}

void ApplicationHighResTimerNotification::onHighResTimerPostTick(uint64_t interval, uint64_t tickCount) {
  deliver(3, interval, tickCount);
}

void ApplicationHighResTimerNotification::onAddHighResTimerReference() {
  __add_a_reference();
}

void ApplicationHighResTimerNotification::onReleaseHighResTimerReference() {
  __release_a_reference();
}
