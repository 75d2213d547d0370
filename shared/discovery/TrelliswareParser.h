// Turns the radio and voice-gateway documents of a TrellisWare radio into
// one audio group per usable voice channel. A channel's comsec key only
// enters its id digest; it is never logged.
//
// Threads: any; it keeps no state.
#pragma once

#include <vector>

#include "shared/config/Group.h"

class TrelliswareParser {
 public:
  // Appends an asset per valid channel; true also when none was valid. On
  // false the list is emptied. Never throws.
  static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>* assets, const char* radioJson,
                            const char* gatewayJson);
};
