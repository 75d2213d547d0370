// Process-wide platform hooks. Plain C names so that a port can replace them
// without touching their callers.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Seeds rand(), reads HALVEX_PLATFORM_DEBUG_ON_ABORT, counts the call and, on
// the first call only, ignores SIGPIPE for the whole process.
bool PlatformInit();
void PlatformDeinit();
// Breakpoint trap (returning if resumed) when debug-on-abort is on; abort() otherwise.
void PlatformAbort();

void PlatformOnProcessStarted();
void PlatformOnProcessEnded();
void PlatformOnThreadStarted();
void PlatformOnThreadEnded();
void PlatformOnPlatformChangeNotification(const char* notice);
void PlatformEnableAec();
void PlatformDisableAec();

// This platform keeps no secrets: every call fails and callers treat that as
// "not available".
bool PlatformStoreSecret(const char* name, const uint8_t* data, size_t size);
bool PlatformDeleteSecret(const char* name);
bool PlatformGetSecret(const char* name, uint8_t* buffer, size_t* size);

// Names the calling thread (null names it ""). The whole name is kept for the
// logger; the kernel gets as much of it as it can hold.
void PlatformSetThreadName(const char* name);
// Zero-fills the buffer and copies the calling thread's name into it.
int PlatformGetThreadName(char* buffer, size_t size);
// True on a thread the library named, which is one of its own: the host runs
// there only inside a callback.
bool PlatformIsLibraryThread(void);
}

namespace PlatformState {
// How many PlatformInit calls are not yet matched by PlatformDeinit.
int initCount();
}
