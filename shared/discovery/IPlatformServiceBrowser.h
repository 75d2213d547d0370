// How the discovery manager asks the host platform to browse for a DNS-SD
// service type; what the platform finds comes back through the manager's
// platform-service operations. The API layer implements it.
//
// Threads: called on the manager's queue.
#pragma once

#include <cstdint>

class IPlatformServiceBrowser {
 public:
  virtual ~IPlatformServiceBrowser() = default;
  virtual void beginServiceDiscovery(const char* serviceType, int32_t flags) = 0;
  virtual void endServiceDiscovery(const char* serviceType, int32_t flags) = 0;
};
