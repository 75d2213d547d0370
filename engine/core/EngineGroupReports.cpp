// The health and statistics report requests: the group answers through its
// own report, which the engine re-posts; a missing group is answered here.
#include <string>

#include "engine/core/Engine.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/Group.h"
#include "shared/log/Logger.h"

// Both requests copy the id, post a task and look the group up only when that task runs, so the
// answer reflects the groups existing then. A group that is found generates its own report;
// otherwise the miss is logged and the subscriber, if set, receives the failure event with the id
// and a null second argument.
void Engine::requestGroupHealthReport(const char* id) {
  // Constructing a std::string from null is undefined, so null becomes an empty id.
  std::string copy = id != nullptr ? id : "";
  g_logger->d(kLogTag, "{%p} requestGroupHealthReport %s", static_cast<void*>(this), copy.c_str());
  post("requestGroupHealthReport", [this, copy = std::move(copy)] {
    if (Group* group = getGroup(copy)) {
      group->generateHealthReport();
      return;
    }
    g_logger->w(kLogTag, "requestGroupHealthReport/group '%s' not found", copy.c_str());
    if (m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupHealthReportFailed(copy.c_str(), nullptr);
    }
  });
}

void Engine::requestGroupStatsReport(const char* id) {
  std::string copy = id != nullptr ? id : "";
  g_logger->d(kLogTag, "{%p} requestGroupStatsReport %s", static_cast<void*>(this), copy.c_str());
  // The task owns the string, so the caller's buffer may go once the call returns.
  post("requestGroupStatsReport", [this, copy = std::move(copy)] {
    if (Group* group = getGroup(copy)) {
      group->generateStatsReport();
      return;
    }
    g_logger->w(kLogTag, "requestGroupStatsReport/group '%s' not found", copy.c_str());
    if (m_groupSubscriber != nullptr) {
      m_groupSubscriber->onGroupStatsReportFailed(copy.c_str(), nullptr);
    }
  });
}
