// The re-posting of group, time-line and report events. A report may come
// from any thread, often from inside a group's own task: each operation
// copies its arguments and posts a task named after the event to the group
// engine's queue ("engineMainQ"), so every event reaches the subscriber
// there, in the order reported, after the operation that caused it has
// finished. The task decides by the event's rule in HALVEX_GROUP_EVENTS
// whether the subscriber gets it; the joined and transmitting pairs are kept
// strictly alternating.
//
// The operations are safe from any thread; the tasks run on "engineMainQ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/IGroupSet.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/IGroupEngine.h"

class GroupEventReposter : public IGroupNotifications {
 public:
  // The tag of the lines, the engine's.
  static constexpr const char* kLogTag = "Engine";

  // When a re-posted task hands its event on.
  enum Rule_t { whileGroup, whileGroupSignposted, whileGroupLogged, payload, always };

  // The groups and their queue come from the service holding them, this
  // node's id from the group engine; both outlive the reposter.
  GroupEventReposter(IGroupEngine& engine, IGroupSet& groups) : m_engine(engine), m_groups(groups) {}
  GroupEventReposter(const GroupEventReposter&) = delete;
  GroupEventReposter& operator=(const GroupEventReposter&) = delete;

  HALVEX_GROUP_EVENTS(HALVEX_GROUP_EVENT_OVERRIDE)

  // What a task keeps of a report: its texts, scalars and payload bytes.
  struct Copy_t {
    std::string id;
    std::string text;
    std::string detail;
    size_t count = 0;
    int32_t left = 0;
    int32_t right = 0;
    std::vector<uint8_t> data;
  };

 private:
  // False, with an error line, for a report without a group id.
  static bool acceptReport(const char* event, const char* id);
  // A generated event's task, delivering through deliverTo by the rule.
  template <class Event>
  void repost(Rule_t rule, const char* event, Event deliverTo, Copy_t&& copy);
  // In the task: the group the rule asks for was found (or none is asked for).
  bool admit(Rule_t rule, const char* event, const std::string& id);
  // The joined and transmitting pairs: delivered only when the change (a
  // mark or clear of the group's pair) changed it.
  using PlainEvent_t = void (IGroupNotifications::*)(const char*, const char*);
  using PairChange_t = bool (Group::*)();
  void repostPaired(const char* event, const char* id, const char* detailJson, PlainEvent_t deliverTo,
                    PairChange_t change, bool signpost);
  void _internal_onGroupBlobReceived(const Copy_t& copy);

  IGroupEngine& m_engine;
  IGroupSet& m_groups;
};
