// What the parts of the group service (the re-posting of events, the
// requests, the bridges) need of the service that holds the groups: the
// groups themselves, their queue, the subscriber, and the steps that span
// groups. GroupService implements it. Called on "engineMainQ", except post,
// which is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>

class Group;
class IGroupNotifications;

class IGroupSet {
 public:
  virtual ~IGroupSet() = default;

  // Work for "engineMainQ"; false once the queue is gone, which drops the task.
  virtual bool post(const char* name, std::function<void()> task) = 0;
  // Null when there is no such group; the id is compared exactly.
  virtual Group* getGroup(const std::string& id) const = 0;
  // The group of a request, or null after the warning "<operation>/group
  // '<id>' not found".
  virtual Group* findRequestedGroup(const char* operation, const std::string& id) const = 0;
  // Every group, in id order; each holds the service's reference.
  virtual const std::map<std::string, Group*>& getGroupsById() const = 0;
  // Null while no subscriber is installed.
  virtual IGroupNotifications* getGroupSubscriber() const = 0;

  // The end of a delivered transmission start, delivered now.
  virtual void deliverTxEnded(Group& group) = 0;
  // Every group's state offered to the presence groups that track it.
  virtual void updatePresenceForEveryGroup() = 0;
  // A group made from a discovered asset's document, as createGroup makes one.
  virtual void createGroupFromAsset(const std::string& text) = 0;
  // The group's deletion, posted, when it was made from a discovered asset;
  // false, with nothing done, for a group the application made.
  virtual bool deleteAssetGroup(const std::string& id) = 0;
};
