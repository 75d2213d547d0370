// The engine's time-line manager across start and stop.
#include "engine/core/EngineTimelines.h"

#include "shared/log/Logger.h"
#include "shared/timeline/TimelineManager.h"

namespace {

// The lines are the engine's.
constexpr const char* kLogTag = "Engine";

}  // namespace

// Keeps references to the policy, identity and notifier, so all three must outlive this object.
EngineTimelines::EngineTimelines(const IClock& clock, const ConfigurationObjects::EnginePolicy& policy,
                                 const ConfigurationObjects::Identity& identity,
                                 IGroupTimelineEventNotifier& notifier)
    : m_clock(&clock), m_policy(policy), m_identity(identity), m_notifier(notifier) {}

// Defined here because deleting the manager needs the complete TimelineManager, which the header
// only declares.
EngineTimelines::~EngineTimelines() = default;

void EngineTimelines::start(sqlite3* database, sqlite3* queries, bool maintenanceRequired) {
  auto manager = std::make_unique<TimelineManager>(*m_clock);
  manager->setThisNodeId(m_identity.nodeId);
  manager->setGroupTimelineEventNotifier(&m_notifier);
  manager->setEngineDataDirectory(m_policy.dataDirectory);
  manager->setQueryDatabase(queries);
  manager->setTrustedCertificates(m_policy.security.caCertificates);
  // The setters above come first so that configure finds their values in place. On failure the
  // local manager is deleted here and m_manager is left as it was.
  if (!manager->configure(&m_policy.timelines, database, maintenanceRequired)) {
    // The manager said why; the engine runs on without time lines.
    g_logger->e(kLogTag, "timelines are not available for this run");
    return;
  }
  manager->start();
  // Kept only once started, so manager() never gives out one that failed to configure.
  m_manager = std::move(manager);
}

void EngineTimelines::stop() {
  if (!m_manager) {
    return;
  }
  // Stopped before it is deleted; a second stop finds no manager and returns.
  m_manager->stop();
  m_manager.reset();
}

bool EngineTimelines::housekeep() {
  if (!m_manager) {
    return false;
  }
  m_manager->performHousekeeping();
  return true;
}
