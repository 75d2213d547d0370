// What the re-posting of group events needs of the groups' owner: the groups
// by id, the subscriber, and the steps that some events take beyond their
// delivery. Called on "engineMainQ", from the re-posted tasks.
#pragma once

#include <string>

class Group;
class IGroupNotifications;

class IGroupEventReposterOwner {
 public:
  virtual ~IGroupEventReposterOwner() = default;

  // Null when there is no such group; the id is compared exactly.
  virtual Group* getGroup(const std::string& id) const = 0;
  // Null while no subscriber is installed.
  virtual IGroupNotifications* getGroupSubscriber() const = 0;
  // Every group's state offered to the presence groups that track it.
  virtual void updatePresenceForEveryGroup() = 0;
  // A group made from a discovered asset's document, as createGroup makes one.
  virtual void createGroupFromAsset(const std::string& text) = 0;
  // The group's deletion, posted, when it was made from a discovered asset;
  // false, with nothing done, for a group the application made.
  virtual bool deleteAssetGroup(const std::string& id) = 0;
};
