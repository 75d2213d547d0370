// The receive levels of a group's talkers: the rules by alias and by node id
// that setRules gives, and who each talker is (its alias and node id as the
// group last read them from its talker header), so that a processor's level
// is found without asking the processor.
//
// Threads: "engineMainQ" only (the output's mix calls getRxVolumePerc there).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "shared/utils/Text.h"

class InboundRtpProcessor;

class RxLevels {
 public:
  // Threads: "engineMainQ" only (the output's mix asks there too).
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

  // Rules.
  void clearRules() {
    m_byAlias.clear();
    m_byNodeId.clear();
  }
  void setAliasLevel(const _HalvexAlias_t& alias, int level) { m_byAlias[alias] = level; }
  void setNodeIdLevel(const _HalvexNodeId_t& nodeId, int level) { m_byNodeId[nodeId] = level; }
  const AliasLevels& byAlias() const { return m_byAlias; }
  const NodeIdLevels& byNodeId() const { return m_byNodeId; }
  // By alias first, then by node id, else 100.
  int levelFor(const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) const;

  // Talkers.
  void rememberIdentity(uint32_t ssrc, const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId);
  void forgetIdentity(uint32_t ssrc) { m_identities.erase(ssrc); }
  void forgetIdentities() { m_identities.clear(); }
  // The processor's talker's level; 100 without rules or identity.
  int getRxVolumePerc(const InboundRtpProcessor* processor) const;

 private:
  struct TalkerIdentity_t {
    _HalvexAlias_t alias{};
    _HalvexNodeId_t nodeId{};
  };

  AliasLevels m_byAlias;
  NodeIdLevels m_byNodeId;
  std::map<uint32_t, TalkerIdentity_t> m_identities;
};
