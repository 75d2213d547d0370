/*
 * Keeps two maps of the same plain pointers and a set of asset ids in step, without taking or
 * releasing a reference itself.
 */
#include "engine/core/GroupRegistry.h"

#include "engine/groups/Group.h"

void GroupRegistry::add(Group* group, bool fromAsset) {
  // Id and number must both be free: assigning over an entry replaces the pointer without
  // releasing it.
  m_byId[group->getId()] = group;
  m_bySequence[group->getSequenceNumber()] = group;
  if (fromAsset) {
    m_assetIds.insert(group->getId());
  }
}

void GroupRegistry::remove(const std::string& id, uint64_t sequence) {
  // Erasing a missing key does nothing, so this also serves groups not made from assets.
  m_bySequence.erase(sequence);
  m_byId.erase(id);
  m_assetIds.erase(id);
}

void GroupRegistry::clear() {
  m_byId.clear();
  m_bySequence.clear();
  m_assetIds.clear();
}

Group* GroupRegistry::find(const std::string& id) const {
  const auto found = m_byId.find(id);
  return found != m_byId.end() ? found->second : nullptr;
}

Group* GroupRegistry::find(uint64_t sequence) const {
  const auto found = m_bySequence.find(sequence);
  return found != m_bySequence.end() ? found->second : nullptr;
}

std::vector<std::string> GroupRegistry::ids() const {
  std::vector<std::string> ids;
  for (const auto& entry : m_byId) {
    ids.push_back(entry.first);
  }
  return ids;
}

void GroupRegistry::housekeepEveryGroup() const {
  // performHousekeeping must not add or remove groups, as the walk is over the live map; ids()
  // gives a copy for that.
  for (const auto& entry : m_byId) {
    entry.second->performHousekeeping();
  }
}

void GroupRegistry::unwireEveryGroup() const {
  for (const auto& entry : m_byId) {
    entry.second->clearBridgingTargets();
  }
}
