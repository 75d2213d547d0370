// Log forwarding to the application, diagnostic argument logging and the
// platform hooks that have no implementation on this platform.
#pragma once

#include <cstdint>
#include <string>

class TaskExecutor;

// Written in place of a document, or of a member, that may hold a secret.
extern const char* const kMaskedConfiguration;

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

// The selection (HALVEX_LOG_ARGS_CLASSES, upper-cased) is "[*]" or holds
// "[<CLASS>]".
bool shouldLogArgumentsForClass(const char* className);
// Debug line "func[%s], cls[%s], cfg[%s]" (tag "LogArg") for a selected
// class; every member whose name holds "password", "passphrase", "key" or
// "secret" shows "-cfg-", and a text that does not parse shows "-cfg-" whole.
void logArguments(const char* functionName, const char* className, const char* configuration);
// The document as compact JSON with its secret members masked, or "-cfg-".
std::string maskConfigurationSecrets(const char* configuration);

extern "C" {
// Platform service discovery has no implementation here: a fatal line.
void PlatformRequestBeginServiceDiscovery(const char* serviceType, int32_t flags);
void PlatformRequestEndServiceDiscovery(const char* serviceType, int32_t flags);
// Nothing calls it; "".
const char* PlatformGetAudioDeviceList(bool inputs);
}
