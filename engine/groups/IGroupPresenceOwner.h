// What a group's presence needs of its group: what every sending part needs
// (IGroupSendingPartOwner), and whether the group is leaving and connected
// and the engine's clock for the announcement ticks. Group implements it;
// presence tests use a double.
//
// Called on "engineMainQ" only.
#pragma once

#include <cstdint>

#include "engine/groups/IGroupSendingPartOwner.h"

class IGroupPresenceOwner : public IGroupSendingPartOwner {
 public:
  virtual bool isLeaving() const = 0;
  // The active path is connected.
  virtual bool isConnected() const = 0;
  virtual uint64_t nowMs() const = 0;
};
