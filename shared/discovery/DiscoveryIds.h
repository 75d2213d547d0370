// The one check of an id that discovery takes from outside (an advert, a
// device's configuration) before it names a group: group ids end up in file
// and directory names, so only GUID text or plain safe characters pass.
#pragma once

#include <string>

namespace DiscoveryIds {

// GUID text (with or without braces), or 1 to 64 of [A-Za-z0-9._-] that is
// not "." or "..".
bool isAcceptableGroupId(const std::string& id);

}  // namespace DiscoveryIds
