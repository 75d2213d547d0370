// The platform's service browsing as the discovery manager asks for it: the
// platform hooks, which have no implementation on this platform and only say
// so. One per loaded library, handed to the engine before it initialises.
#pragma once

#include <cstdint>

#include "shared/discovery/IPlatformServiceBrowser.h"

class PlatformHookServiceBrowser : public IPlatformServiceBrowser {
 public:
  void beginServiceDiscovery(const char* serviceType, int32_t flags) override;
  void endServiceDiscovery(const char* serviceType, int32_t flags) override;
};

// The library's instance.
PlatformHookServiceBrowser& platformServiceBrowser();
