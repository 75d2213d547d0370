// Where each group's traffic goes through the bridges: a pure function of the
// bridges (in bridge-id order) and the ids of the groups that exist. A group
// gets its direct peers first (members of a bridge it is in, in the order
// the bridges list them), then the groups reached through them, nearest
// first; each once, never itself. Ids compare exactly.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace BridgingTargets {

using MemberLists = std::vector<std::vector<std::string>>;  // each bridge's groups, bridges in id order

std::map<std::string, std::vector<std::string>> compute(const MemberLists& bridges,
                                                        const std::set<std::string>& groupIds);

// The loop test of a new or replacing bridge: the member lists of every other
// bridge, then the new one, over upper-cased ids, edges from each list's
// first entry to each other entry.
bool wouldLoop(const MemberLists& others, const std::vector<std::string>& candidate);

}  // namespace BridgingTargets
