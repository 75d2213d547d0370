// The engine's groups by id and by sequence number, each held by the one
// reference the group service takes at creation and gives back at deletion,
// which of them were made from discovered assets, and the walks over every
// group that change none of it.
//
// Threads: "engineMainQ" only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class Group;

class GroupRegistry {
 public:
  // By its id and number; a group from an asset goes when its asset does.
  void add(Group* group, bool fromAsset);
  // The group of that id and number leaves every index; its reference goes
  // to the caller.
  void remove(const std::string& id, uint64_t sequence);
  // Every index emptied, the references with the caller.
  void clear();

  // Null when there is no such group; the id is compared exactly.
  Group* find(const std::string& id) const;
  Group* find(uint64_t sequence) const;
  size_t count() const { return m_byId.size(); }
  const std::map<std::string, Group*>& byId() const { return m_byId; }
  bool isFromAsset(const std::string& id) const { return m_assetIds.count(id) != 0; }
  // A copy, in id order, for walks that leave or delete groups.
  std::vector<std::string> ids() const;

  // Each group's periodic housekeeping, in id order.
  void housekeepEveryGroup() const;
  // No group feeds another any more.
  void unwireEveryGroup() const;

 private:
  std::map<std::string, Group*> m_byId;
  std::map<uint64_t, Group*> m_bySequence;
  std::set<std::string> m_assetIds;
};
