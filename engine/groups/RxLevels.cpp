/*
 * Resolves a talker's playback level in two steps: SSRC to remembered identity, then identity to
 * rule. Rules and identities are stored apart, so either can change or be cleared without touching
 * the other, and a new rule applies at the next lookup. Each method takes m_lock for its whole
 * body, and the getters return copies that stay usable after it is released.
 */
#include "engine/groups/RxLevels.h"

#include <algorithm>

#include "engine/rtp/InboundRtpProcessor.h"

_HalvexAlias_t RxLevels::aliasFromString(const std::string& alias) {
  _HalvexAlias_t result;
  // Aliases compare over the whole field, so the padding is part of the key: "Bob" is stored as
  // three letters and 13 spaces. A full-length alias has no terminator.
  std::memset(result.text, ' ', sizeof(result.text));
  std::memcpy(result.text, alias.data(), std::min(alias.size(), sizeof(result.text)));
  return result;
}

void RxLevels::clearRules() {
  MutexLock lock(m_lock);
  m_byAlias.clear();
  m_byNodeId.clear();
}

void RxLevels::setAliasLevel(const _HalvexAlias_t& alias, int level) {
  MutexLock lock(m_lock);
  m_byAlias[alias] = level;
}

void RxLevels::setNodeIdLevel(const _HalvexNodeId_t& nodeId, int level) {
  MutexLock lock(m_lock);
  m_byNodeId[nodeId] = level;
}

RxLevels::AliasLevels RxLevels::byAlias() const {
  MutexLock lock(m_lock);
  return m_byAlias;
}

RxLevels::NodeIdLevels RxLevels::byNodeId() const {
  MutexLock lock(m_lock);
  return m_byNodeId;
}

int RxLevels::levelFor(const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) const {
  MutexLock lock(m_lock);
  return levelForLocked(alias, nodeId);
}

// Expects m_lock held, so that getRxVolumePerc finds identity and rule under one hold. With alias
// level 40 and node level 80 the result is 40.
int RxLevels::levelForLocked(const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) const {
  const auto byAlias = m_byAlias.find(alias);
  if (byAlias != m_byAlias.end()) {
    return byAlias->second;
  }
  const auto byNode = m_byNodeId.find(nodeId);
  return byNode != m_byNodeId.end() ? byNode->second : 100;
}

void RxLevels::rememberIdentity(uint32_t ssrc, const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) {
  MutexLock lock(m_lock);
  // Creates the entry or overwrites the old one; both fields change under the lock, so the mix
  // can't see a mismatched pair.
  TalkerIdentity_t& identity = m_identities[ssrc];
  identity.alias = alias;
  identity.nodeId = nodeId;
}

void RxLevels::forgetIdentity(uint32_t ssrc) {
  MutexLock lock(m_lock);
  m_identities.erase(ssrc);
}

void RxLevels::forgetIdentities() {
  MutexLock lock(m_lock);
  m_identities.clear();
}

// Called from the processor's playback under its lock: the talker's alias
// and node id come from the group's copy, not from the processor.
int RxLevels::getRxVolumePerc(const InboundRtpProcessor* processor) const {
  if (processor == nullptr) {
    return 100;
  }
  MutexLock lock(m_lock);
  // Without rules every talker gets 100, so the identity lookup is skipped.
  if (m_byAlias.empty() && m_byNodeId.empty()) {
    return 100;
  }
  const auto found = m_identities.find(processor->getSsrc());
  if (found == m_identities.end()) {
    return 100;
  }
  return levelForLocked(found->second.alias, found->second.nodeId);
}

void RxLevels::setPlaybackSettings(const PlaybackSettings_t& settings) {
  MutexLock lock(m_lock);
  m_playback = settings;
}

RxLevels::PlaybackSettings_t RxLevels::playbackSettings() const {
  MutexLock lock(m_lock);
  return m_playback;
}
