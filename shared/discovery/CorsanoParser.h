// Turns a Corsano device's configuration document into talk-group assets:
// each element of its "talkGroups" is a group document, used whole.
//
// Threads: any; it keeps no state.
#pragma once

#include <vector>

#include "shared/config/Group.h"

class CorsanoParser {
 public:
  // Appends one asset per readable element, named by the device id of
  // "thingInfo"; true also when every element was skipped. On false the list
  // is emptied. Never throws.
  static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>* assets, const char* json);
};
