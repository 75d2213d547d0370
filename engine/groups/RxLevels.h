// The receive levels of a group's talkers: the rules by alias and by node id
// that setRules gives, who each talker is (its alias and node id as the
// group last read them from its talker header), so that a processor's level
// is found without asking the processor, and the group's playback settings
// as the output's mix reads them.
//
// Threads: changed on "engineMainQ"; read there and by the output's mix on a
// speaker's device thread, all under one short lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "engine/rtp/IInboundRtpProcessorOwner.h"
#include "shared/runtime/ThreadAnnotations.h"
#include "shared/utils/Text.h"

class InboundRtpProcessor;

class RxLevels {
 public:
  // Threads: changed on "engineMainQ"; any thread reads, under the lock.
  // Orders 16-byte aliases and node ids by their bytes.
  struct cmpByHalvexAlias {
    bool operator()(const _HalvexAlias_t& a, const _HalvexAlias_t& b) const {
      return std::memcmp(a.text, b.text, sizeof(a.text)) < 0;
    }
  };
  struct cmpByHalvexNodeId {
    bool operator()(const _HalvexNodeId_t& a, const _HalvexNodeId_t& b) const {
      return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) < 0;
    }
  };
  using AliasLevels = std::map<_HalvexAlias_t, int, cmpByHalvexAlias>;
  using NodeIdLevels = std::map<_HalvexNodeId_t, int, cmpByHalvexNodeId>;

  // The 16-byte form of an alias: its first 16 characters, space padded.
  static _HalvexAlias_t aliasFromString(const std::string& alias);

  using PlaybackSettings_t = IInboundRtpProcessorOwner::PlaybackSettings_t;

  // Rules.
  void clearRules() HALVEX_EXCLUDES(m_lock);
  void setAliasLevel(const _HalvexAlias_t& alias, int level) HALVEX_EXCLUDES(m_lock);
  void setNodeIdLevel(const _HalvexNodeId_t& nodeId, int level) HALVEX_EXCLUDES(m_lock);
  AliasLevels byAlias() const HALVEX_EXCLUDES(m_lock);
  NodeIdLevels byNodeId() const HALVEX_EXCLUDES(m_lock);
  // By alias first, then by node id, else 100.
  int levelFor(const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) const HALVEX_EXCLUDES(m_lock);

  // Talkers.
  void rememberIdentity(uint32_t ssrc, const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId)
      HALVEX_EXCLUDES(m_lock);
  void forgetIdentity(uint32_t ssrc) HALVEX_EXCLUDES(m_lock);
  void forgetIdentities() HALVEX_EXCLUDES(m_lock);
  // The processor's talker's level; 100 without rules or identity.
  int getRxVolumePerc(const InboundRtpProcessor* processor) const HALVEX_EXCLUDES(m_lock);

  // The group's playback settings, set whenever one of them changes.
  void setPlaybackSettings(const PlaybackSettings_t& settings) HALVEX_EXCLUDES(m_lock);
  PlaybackSettings_t playbackSettings() const HALVEX_EXCLUDES(m_lock);

 private:
  struct TalkerIdentity_t {
    _HalvexAlias_t alias{};
    _HalvexNodeId_t nodeId{};
  };

  int levelForLocked(const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) const HALVEX_REQUIRES(m_lock);

  mutable Mutex m_lock;
  AliasLevels m_byAlias HALVEX_GUARDED_BY(m_lock);
  NodeIdLevels m_byNodeId HALVEX_GUARDED_BY(m_lock);
  std::map<uint32_t, TalkerIdentity_t> m_identities HALVEX_GUARDED_BY(m_lock);
  PlaybackSettings_t m_playback HALVEX_GUARDED_BY(m_lock);
};
