#include "engine/groups/RxLevels.h"

#include <algorithm>

#include "engine/rtp/InboundRtpProcessor.h"

_HalvexAlias_t RxLevels::aliasFromString(const std::string& alias) {
  _HalvexAlias_t result;
  std::memset(result.text, ' ', sizeof(result.text));
  std::memcpy(result.text, alias.data(), std::min(alias.size(), sizeof(result.text)));
  return result;
}

int RxLevels::levelFor(const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) const {
  const auto byAlias = m_byAlias.find(alias);
  if (byAlias != m_byAlias.end()) {
    return byAlias->second;
  }
  const auto byNode = m_byNodeId.find(nodeId);
  return byNode != m_byNodeId.end() ? byNode->second : 100;
}

void RxLevels::rememberIdentity(uint32_t ssrc, const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) {
  TalkerIdentity_t& identity = m_identities[ssrc];
  identity.alias = alias;
  identity.nodeId = nodeId;
}

// Called from the processor's playback under its lock: the talker's alias
// and node id come from the group's copy, not from the processor.
int RxLevels::getRxVolumePerc(const InboundRtpProcessor* processor) const {
  if (processor == nullptr || (m_byAlias.empty() && m_byNodeId.empty())) {
    return 100;
  }
  const auto found = m_identities.find(processor->getSsrc());
  if (found == m_identities.end()) {
    return 100;
  }
  return levelFor(found->second.alias, found->second.nodeId);
}
