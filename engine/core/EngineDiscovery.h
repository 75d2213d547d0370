// The engine's discovery: its manager made at initialisation, configured and
// started from the policy at start, kept by housekeeping, stopped at stop and
// released at de-initialisation; the advert, platform-service and fetched
// configuration tasks that reach it; and the listener of its reports.
//
// "engineMainQ" only, except setState and setServiceBrowser (before
// initialisation, from the API layer) and the post* operations (any thread),
// which copy their texts and post a task of their name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/EngineDiscoveryListener.h"
#include "shared/config/EnginePolicy.h"
#include "shared/config/Identity.h"
#include "shared/memory/IPooledPacket.h"

class DiscoveryManager;
class DiscoveryState;
class IClock;
class IEngineQueue;
class IPlatformServiceBrowser;
class TaskExecutor;

class EngineDiscovery final {
 public:
  // The policy is the engine's: the start completes its discovery section
  // (interface names, the corsano certificate). Assets go to the group
  // events; the manager runs its work on executor and allocates from pool.
  EngineDiscovery(IEngineQueue& queue, TaskExecutor* const& executor, const IClock& clock,
                  ConfigurationObjects::EnginePolicy& policy, const ConfigurationObjects::Identity& identity,
                  IPooledPacket::IAllocator& pool, EngineDiscoveryListener::GroupEvents groupEvents);
  ~EngineDiscovery();
  EngineDiscovery(const EngineDiscovery&) = delete;
  EngineDiscovery& operator=(const EngineDiscovery&) = delete;

  void setClock(const IClock& clock) { m_clock = &clock; }
  // The process-wide discovery state (without one the engine keeps its own)
  // and the platform's service browsing (none: nothing is browsed).
  void setState(DiscoveryState* state) { m_state = state; }
  void setServiceBrowser(IPlatformServiceBrowser* browser) { m_serviceBrowser = browser; }

  // The lifecycle's steps.
  void createManager();
  void advertiseNodeId();
  void setupAndStart();
  void stop();
  void releaseManager();
  // False while there is no manager.
  bool housekeep();

  void advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                      const std::string& txAddress, int txPort);
  void unadvertiseGroup(const std::string& id);

  void postPlatformServiceDiscovered(const char* id, const char* json);
  void postPlatformServiceRediscovered(const char* id, const char* json);
  void postPlatformServiceUndiscovered(const char* id);
  void postCorsanoConfiguration(const char* json);
  void postTrelliswareConfiguration(const char* radioJson, const char* gatewayJson);

  // Null outside createManager .. releaseManager.
  DiscoveryManager* manager() const { return m_manager; }

 private:
  IEngineQueue& m_queue;
  TaskExecutor* const& m_executor;
  const IClock* m_clock;
  ConfigurationObjects::EnginePolicy& m_policy;
  const ConfigurationObjects::Identity& m_identity;
  IPooledPacket::IAllocator& m_pool;

  DiscoveryManager* m_manager = nullptr;  // reference held
  // The state outlives the manager.
  DiscoveryState* m_state = nullptr;
  std::unique_ptr<DiscoveryState> m_ownState;
  IPlatformServiceBrowser* m_serviceBrowser = nullptr;
  EngineDiscoveryListener m_listener;
};
