/*
 * Collects a group's talkers, merging equal ones into a single entry with a count, and writes the
 * list as JSON.
 */
#include "shared/config/GroupTalkers.h"

#include "shared/config/DocumentJson.h"
#include "shared/utils/Text.h"

namespace ConfigurationObjects {

using nlohmann::json;

bool TalkerInformation::sameTalkerAs(const TalkerInformation& other) const {
  // duplicateCount is left out on purpose: once an entry had counted a repeat, it would no longer
  // match the next one.
  return alias == other.alias && nodeId == other.nodeId && rxFlags == other.rxFlags &&
         txPriority == other.txPriority && txId == other.txId && aliasSpecializer == other.aliasSpecializer &&
         rxMuted == other.rxMuted;
}

void to_json(json& j, const TalkerInformation& p) {
  j = json{{"alias", p.alias},
           {"nodeId", p.nodeId},
           {"rxFlags", p.rxFlags},
           {"txPriority", p.txPriority},
           {"txId", p.txId},
           {"duplicateCount", p.duplicateCount},
           {"aliasSpecializer", p.aliasSpecializer},
           {"rxMuted", p.rxMuted}};
}

void GroupTalkers::add(TalkerInformation talker) {
  // Must precede the search, since stored aliases are already trimmed; " Bob " then matches "Bob".
  Utils::trim(talker.alias, " \t\n\r\f\v");
  for (auto& entry : list) {
    if (entry.sameTalkerAs(talker)) {
      ++entry.duplicateCount;
      return;
    }
  }
  // Counts repeats, not arrivals: the same talker added three times gives one entry with 2.
  talker.duplicateCount = 0;
  list.push_back(std::move(talker));
}

std::string GroupTalkers::serialize(int indent) const { return serializeDocument(*this, indent); }

void to_json(json& j, const GroupTalkers& p) { writeListDocument(j, p.list); }

}  // namespace ConfigurationObjects
