// The talkers an audio group hears, as their talker headers describe them.
// Only written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class TalkerInformation : public ConfigurationObjectBase {
 public:
  std::string alias;
  std::string nodeId;  // GUID text; empty when the header carries none
  uint16_t rxFlags = 0;
  int32_t txPriority = 0;
  uint32_t txId = 0;
  int32_t duplicateCount = 0;  // further talkers folded into this entry
  uint16_t aliasSpecializer = 0;
  bool rxMuted = false;

  // Equal on every field but duplicateCount (strings byte for byte).
  bool sameTalkerAs(const TalkerInformation& other) const;
};

void to_json(nlohmann::json& j, const TalkerInformation& p);

class GroupTalkers : public ConfigurationObjectBase {
 public:
  std::vector<TalkerInformation> list;  // ascending SSRC

  // Adds a talker as the group lists them: its alias trimmed of white space
  // at both ends, folded into an equal entry (counting it) or appended with a
  // count of 0.
  void add(TalkerInformation talker);
  // {"list":[...]}, no envelope.
  std::string serialize(int indent = -1) const;
};

void to_json(nlohmann::json& j, const GroupTalkers& p);

}  // namespace ConfigurationObjects
