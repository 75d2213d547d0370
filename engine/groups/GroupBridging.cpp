// Where a bridged group's traffic goes.
#include <algorithm>

#include "engine/groups/Group.h"

void Group::addBridgingTarget(Group* target) {
  if (target == nullptr || target == this ||
      std::find(m_bridgingTargets.begin(), m_bridgingTargets.end(), target) != m_bridgingTargets.end()) {
    return;
  }
  m_bridgingTargets.push_back(target);
}

// The bridging encoder belongs to the wiring that goes with it.
void Group::clearBridgingTargets() {
  m_bridgingTargets.clear();
  deleteBridgingEncoder();
}
