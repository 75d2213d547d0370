/*
 * Stores a bridge's configuration and answers membership by a linear search that stops at the
 * first match; no groups means false.
 */
#include "engine/bridges/Bridge.h"

#include <strings.h>

bool Bridge::configure(const ConfigurationObjects::Bridge& document) {
  m_configuration = document;
  m_status = 0;
  return true;
}

bool Bridge::needsGroup(const std::string& groupId) const {
  for (const std::string& member : m_configuration.groups) {
    if (strcasecmp(member.c_str(), groupId.c_str()) == 0) {
      return true;
    }
  }
  return false;
}
