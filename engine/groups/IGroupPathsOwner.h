// What a group's path states need of their group: the document that says
// whether and after how long a lost relay fails over to multicast, and the
// engine's clock for the deadline. Group implements it (through
// IGroupConnectionsOwner); the path tests use a double.
//
// Called on "engineMainQ" only.
#pragma once

#include <cstdint>

#include "shared/config/Group.h"

class IGroupPathsOwner {
 public:
  virtual ~IGroupPathsOwner() = default;

  virtual const ConfigurationObjects::Group& getConfiguration() const = 0;
  virtual uint64_t nowMs() const = 0;
};
