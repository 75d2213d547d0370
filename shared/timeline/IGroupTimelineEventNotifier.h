// What a group's time line reports: events started, updated and ended (the
// event's compact JSON text) and events groomed away ({"events":[ids]}).
// Calls are synchronous, on the thread that caused them, with a null detail;
// the receiver copies what it keeps and must not call back into the time
// line or its manager from inside the call.
#pragma once

class IGroupTimelineEventNotifier {
 public:
  virtual ~IGroupTimelineEventNotifier() = default;
  virtual void onGroupTimelineEventStarted(const char* groupId, const char* eventJson, const char* detailJson) = 0;
  virtual void onGroupTimelineEventUpdated(const char* groupId, const char* eventJson, const char* detailJson) = 0;
  virtual void onGroupTimelineEventEnded(const char* groupId, const char* eventJson, const char* detailJson) = 0;
  virtual void onGroupTimelineGroomed(const char* groupId, const char* eventListJson, const char* detailJson) = 0;
};
