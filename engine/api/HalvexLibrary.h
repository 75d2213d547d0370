// The library's set-up at load and its tear-down at unload.
#pragma once

// Idempotent: creates the API state, the platform hooks, the console logger
// (with HALVEX_LOG_LEVEL and HALVEX_LOG_SYSLOG), reads HALVEX_LOG_ARGS_CLASSES,
// starts the cryptographic module and builds the G.711 tables. False only
// when the platform cannot be initialised.
bool LibraryInit();
// Stops and shuts the engine down if the host did not, then releases what
// LibraryInit set up. Nothing unless LibraryInit ran.
void OnUnload();

namespace HalvexApi {
// The lifecycle half of unload: stop (waiting) and shut down. Defined with
// the lifecycle calls.
void stopAndShutdownForUnload();
}  // namespace HalvexApi
