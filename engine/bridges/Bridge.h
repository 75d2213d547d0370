// A bridge: groups whose traffic is passed on to each other. The engine
// keeps one per bridge id. The checks on its groups ignore case; the wiring
// to groups compares ids exactly ("g1" does not wire "G1"). `enabled` is
// kept and not consulted; the groups need not exist.
// Threads: "engineMainQ".
#pragma once

#include <string>
#include <vector>

#include "shared/config/Bridge.h"

class Bridge {
 public:
  // Takes the document as it is; always succeeds.
  bool configure(const ConfigurationObjects::Bridge& document);
  const ConfigurationObjects::Bridge& getConfiguration() const { return m_configuration; }
  const std::string& getId() const { return m_configuration.id; }
  const std::vector<std::string>& getGroups() const { return m_configuration.groups; }
  // Whether a member group has this id, without regard to case.
  bool needsGroup(const std::string& groupId) const;
  int getStatus() const { return m_status; }

 private:
  ConfigurationObjects::Bridge m_configuration;
  int m_status = 0;
};
