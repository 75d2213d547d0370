// The lifecycle calls. Until the engine can be created nothing can have been
// initialised, so the unload has nothing to stop.
#include "engine/HalvexLibrary.h"

namespace HalvexApi {
void stopAndShutdownForUnload() {}
}  // namespace HalvexApi
