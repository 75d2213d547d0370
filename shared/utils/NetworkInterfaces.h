// What the platform tells about its network interfaces. Linux has no service
// that gives interfaces display names or types, so the list carries only what
// getifaddrs reports; friendly names come from the prefix table in Utils.
// Declared here, below the platform layer that implements it
// (platform/linux/NetworkInterfaces.cpp). Any thread.
#pragma once

#include <vector>

#include "shared/utils/Network.h"

namespace PlatformNetwork {

// One entry per interface address (and one per link-level entry), in the
// system's order, with name, flags, family and numeric address filled in.
// False when the system's list cannot be read.
bool listInterfaceAddresses(std::vector<Utils::NetworkInterfaceInfo>& out);

}  // namespace PlatformNetwork
