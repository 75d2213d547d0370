// The time-line requests: each copies its arguments and posts a task named
// after itself, which hands them to the group.
#include <memory>
#include <string>
#include <utility>

#include "engine/core/Engine.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "shared/log/Logger.h"

namespace {

// Building a std::string from null is undefined, so null becomes an empty text. The copy lets the
// posted task outlive the caller's buffer.
std::string copyText(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// ---- requests ----------------------------------------------------------------

void Engine::requestGroupTimelineReport(const char* id, const char* queryJson) {
  // Copied before the log line, which then never prints a null, and moved into the task only after
  // it.
  std::string idCopy = copyText(id);
  g_logger->d(kLogTag, "{%p} requestGroupTimelineReport %s", static_cast<void*>(this), idCopy.c_str());
  post("requestGroupTimelineReport", [this, id = std::move(idCopy), query = copyText(queryJson)] {
    if (Group* const group = findRequestedGroup("requestGroupTimelineReport", id)) {
      group->generateTimelineReport(query.c_str());
      return;
    }
    // Reached only when no group was found: the requester learns of it through this event, with
    // the id it asked for and no further detail.
    if (IGroupNotifications* const subscriber = getGroupSubscriber()) {
      subscriber->onGroupTimelineReportFailed(id.c_str(), nullptr);
    }
  });
}

// Takes ownership of the bytes. An unknown id drops the event, and no failure event is sent from
// here, unlike for a report.
void Engine::addGroupTimelineEvent(const char* id, const char* eventJson, std::unique_ptr<uint8_t[]> data,
                                   size_t size) {
  std::string idCopy = copyText(id);
  g_logger->d(kLogTag, "{%p} addGroupTimelineEvent %s", static_cast<void*>(this), idCopy.c_str());
  // Shared so that the task stays copyable; freed with its last copy, run or
  // dropped. A size without bytes is no size.
  std::shared_ptr<uint8_t[]> bytes(data.release());
  // A size of 64 with null data gives length 0, so the group is never told of bytes that are not
  // there.
  const size_t length = bytes ? size : 0;
  post("addGroupTimelineEvent", [this, id = std::move(idCopy), json = copyText(eventJson), bytes, length] {
    if (Group* const group = findRequestedGroup("addGroupTimelineEvent", id)) {
      // The bytes are lent for this call; the task still owns them.
      group->addTimelineEvent(json.c_str(), bytes.get(), length);
    }
  });
}

void Engine::updateGroupTimelineEvent(const char* id, const char* eventJson, std::unique_ptr<uint8_t[]> data,
                                      size_t size) {
  std::string idCopy = copyText(id);
  g_logger->d(kLogTag, "{%p} updateGroupTimelineEvent %s", static_cast<void*>(this), idCopy.c_str());
  // Same hand-over as in addGroupTimelineEvent: the task shares ownership, and the last copy frees
  // the bytes.
  std::shared_ptr<uint8_t[]> bytes(data.release());
  const size_t length = bytes ? size : 0;
  post("updateGroupTimelineEvent", [this, id = std::move(idCopy), json = copyText(eventJson), bytes, length] {
    if (Group* const group = findRequestedGroup("updateGroupTimelineEvent", id)) {
      group->updateTimelineEvent(json.c_str(), bytes.get(), length);
    }
  });
}

// Posted like the add and the update, so requests made in order from one thread are queued in that
// order.
void Engine::deleteGroupTimelineEvent(const char* id, const char* eventId) {
  std::string idCopy = copyText(id);
  g_logger->d(kLogTag, "{%p} deleteGroupTimelineEvent %s", static_cast<void*>(this), idCopy.c_str());
  post("deleteGroupTimelineEvent", [this, id = std::move(idCopy), event = copyText(eventId)] {
    if (Group* const group = findRequestedGroup("deleteGroupTimelineEvent", id)) {
      group->deleteTimelineEvent(event.c_str());
    }
  });
}
