// What the group service needs of the rest of the engine beyond the group
// engine's services (IGroupEngine): the relay links a group uses and the
// time line it leaves behind. Engine implements it; the service's tests use
// a double. Called on "engineMainQ".
#pragma once

#include <string>

class Group;
namespace ConfigurationObjects {
class Group;
}

class IGroupServiceOwner {
 public:
  virtual ~IGroupServiceOwner() = default;

  // The relay links of a new group whose document lists relays (shared or
  // made), and their release when it is deleted.
  virtual void attachRelayLinks(Group& group, const ConfigurationObjects::Group& document) = 0;
  virtual void releaseRelayLinks(Group& group) = 0;
  // The group's time line goes with the group.
  virtual void unloadGroupTimeline(const std::string& groupId) = 0;
};
