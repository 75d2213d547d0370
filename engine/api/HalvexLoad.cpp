// The load and unload routines of libhalvex.so. Kept in a file of its own
// that nothing references, so that programs linking the static libraries (the
// tests) do not run them; the shared library takes every object whole.
#include "engine/api/HalvexLibrary.h"
#include "shared/runtime/Platform.h"

namespace {

__attribute__((constructor)) void OnLoad() {
  if (!LibraryInit()) {
    PlatformAbort();
  }
}

__attribute__((destructor)) void OnLibraryUnload() { OnUnload(); }

}  // namespace
