// The Utils namespace: free functions with no state, used by every subsystem.
#pragma once

#include "shared/runtime/Clocks.h"
#include "shared/runtime/Environment.h"
#include "shared/utils/Files.h"
#include "shared/utils/Text.h"
#include "shared/utils/Network.h"
#include "shared/utils/SocketOptions.h"
