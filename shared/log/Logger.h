// Where components include the logging interface from. It is declared in
// shared/runtime/Logger.h, below this area, because the work queues and
// timers of the runtime write through it too.
#pragma once

#include "shared/runtime/Logger.h"
