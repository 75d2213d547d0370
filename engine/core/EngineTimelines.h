// The engine's time-line manager from the start to the stop: made from the
// policy on the engine database's two connections, kept by housekeeping,
// stopped and deleted by the stop. "engineMainQ" only.
#pragma once

#include <memory>

#include "shared/config/EnginePolicy.h"
#include "shared/config/Identity.h"

class IClock;
class IGroupTimelineEventNotifier;
class TimelineManager;
struct sqlite3;

class EngineTimelines final {
 public:
  // The policy and identity are the engine's, read at each start; the
  // groups' time-line events go to the notifier.
  EngineTimelines(const IClock& clock, const ConfigurationObjects::EnginePolicy& policy,
                  const ConfigurationObjects::Identity& identity, IGroupTimelineEventNotifier& notifier);
  ~EngineTimelines();
  EngineTimelines(const EngineTimelines&) = delete;
  EngineTimelines& operator=(const EngineTimelines&) = delete;

  void setClock(const IClock& clock) { m_clock = &clock; }

  // A manager that does not configure says why; the run goes on without
  // time lines (its line logged).
  void start(sqlite3* database, sqlite3* queries, bool maintenanceRequired);
  void stop();
  // False while there is no manager.
  bool housekeep();
  // Null while time lines are off for this run.
  TimelineManager* manager() const { return m_manager.get(); }

 private:
  const IClock* m_clock;
  const ConfigurationObjects::EnginePolicy& m_policy;
  const ConfigurationObjects::Identity& m_identity;
  IGroupTimelineEventNotifier& m_notifier;
  std::unique_ptr<TimelineManager> m_manager;
};
