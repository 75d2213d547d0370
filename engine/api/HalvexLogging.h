// Log forwarding to the application and the platform hooks that have no
// implementation on this platform.
#pragma once

#include <cstdint>
#include <string>

class TaskExecutor;

namespace HalvexApi {
// From now on the application's log lines are posted to `queue`; the lines
// kept meanwhile go first, in order.
void attachLogForwarding(TaskExecutor* queue);
// Lines are kept (bounded) again instead of posted. Called before the queue
// is stopped, so no logging thread can post to a deleted queue.
void detachLogForwarding();
// Drops the kept lines (at unload).
void discardQueuedLogMessages();
}  // namespace HalvexApi

extern "C" {
// Platform service discovery has no implementation here: a fatal line.
void PlatformRequestBeginServiceDiscovery(const char* serviceType, int32_t flags);
void PlatformRequestEndServiceDiscovery(const char* serviceType, int32_t flags);
// Nothing calls it; "".
const char* PlatformGetAudioDeviceList(bool inputs);
}
