// The engine's discovery manager: made at initialisation, configured and
// started from the policy at start, kept by housekeeping, stopped at stop and
// released at de-initialisation; the advert, platform-service and forwarded
// configuration tasks that reach it on "engineMainQ".
#include "engine/core/EngineDiscovery.h"

#include <string>
#include <utility>

#include "engine/core/IEngineQueue.h"
#include "engine/groups/GroupNotifications.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/DiscoveryState.h"
#include "shared/log/Logger.h"

#ifndef HALVEX_VERSION_TEXT
#error "the build defines HALVEX_VERSION_TEXT"
#endif

namespace {

// The lines are the engine's.
constexpr const char* kTag = "Engine";

// A null text becomes an empty string, because building a std::string from a null pointer is
// undefined. The post operations call this in the lambda capture, so the copy is made on the
// calling thread and the caller's buffer may go away before the task runs.
std::string copyOf(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// The executor is kept as a reference to the caller's pointer, so createManager reads what that
// pointer holds then, not what it held here. The listener receives *this before construction is
// complete, which works because its constructor only stores the reference.
EngineDiscovery::EngineDiscovery(IEngineQueue& queue, TaskExecutor* const& executor, const IClock& clock,
                                 ConfigurationObjects::EnginePolicy& policy,
                                 const ConfigurationObjects::Identity& identity, IPooledPacket::IAllocator& pool,
                                 EngineDiscoveryListener::GroupEvents groupEvents)
    : m_queue(queue),
      m_executor(executor),
      m_clock(&clock),
      m_policy(policy),
      m_identity(identity),
      m_pool(pool),
      m_listener(std::move(groupEvents), *this) {}

// Defined here because destroying the unique_ptr needs the complete DiscoveryState, which the
// header only declares. The manager's reference is not dropped here: releaseManager has to run
// first.
EngineDiscovery::~EngineDiscovery() = default;

// Expects that no manager is held, since m_manager is overwritten. After releaseManager it may be
// called again.
void EngineDiscovery::createManager() {
  if (m_state == nullptr) {
    // No process-wide state given (an engine without the API layer): one of
    // the engine's own, which outlives every manager it makes.
    if (!m_ownState) {
      m_ownState = std::make_unique<DiscoveryState>();
    }
    // From now on m_state is set, so a manager made later skips this branch and shares the same
    // state.
    m_state = m_ownState.get();
  }
  // The clock is taken as it stands now; a later setClock only affects the next manager made.
  DiscoveryManager* manager = new DiscoveryManager(*m_state, *m_clock);
  // This is the engine's own reference, given back in releaseManager.
  manager->__add_a_reference();
  manager->setTaskExecutor(m_executor);
  manager->setPooledPacketAllocator(&m_pool);
  manager->setDiscoveryListener(&m_listener);
  manager->setPlatformServiceBrowser(m_serviceBrowser);
  manager->setMulticastRejoinSecs(m_policy.networking.multicastRejoinSecs);
  manager->setAdvertisedNodeId(m_identity.nodeId.c_str());
  manager->setAdvertisedTool((std::string("Halvex Engine ") + HALVEX_VERSION_TEXT).c_str());
  // Assigned last, so whoever finds m_manager set finds it with its executor, allocator and
  // listener in place.
  m_manager = manager;
}

// Passes on a node id that changed after createManager. Without a manager nothing is lost, as
// createManager reads the identity itself.
void EngineDiscovery::advertiseNodeId() {
  if (m_manager != nullptr) {
    m_manager->setAdvertisedNodeId(m_identity.nodeId.c_str());
  }
}

// The defaults must be written into the policy before configure reads it, and configure must
// succeed before start. What is filled in stays in the policy, so a later start on the same values
// keeps it.
void EngineDiscovery::setupAndStart() {
  if (m_manager == nullptr) {
    return;
  }
  ConfigurationObjects::DiscoveryConfiguration& discovery = m_policy.discovery;
  if (!discovery.corsano.enabled && !discovery.ssdp.enabled && !discovery.sap.enabled && !discovery.cistech.enabled &&
      !discovery.trellisware.enabled) {
    g_logger->i(kTag, "discovery has been disabled");
    return;
  }
  const std::string& defaultNic = m_policy.networking.defaultNic;
  // Pointers are used so that the assignment reaches the policy itself. With a default of "eth0",
  // an empty name becomes "eth0" and a name of "wlan0" stays. The trellisware section takes no
  // default here.
  for (std::string* name : {&discovery.corsano.interfaceName, &discovery.ssdp.interfaceName,
                            &discovery.sap.interfaceName, &discovery.cistech.interfaceName}) {
    if (name->empty()) {
      *name = defaultNic;
    }
  }
  ConfigurationObjects::SecurityCertificate& corsano = discovery.corsano.security;
  // Certificate and key are replaced together even if just one is empty, because a key only works
  // with its own certificate.
  if (discovery.corsano.enabled && (corsano.certificate.empty() || corsano.key.empty())) {
    corsano = m_policy.security.certificate;
    g_logger->i(kTag, "assigned engine default certificate and key for corsano discovery");
  }
  // The policy is read by now: its rejoin interval, not the one of initialisation.
  m_manager->setMulticastRejoinSecs(m_policy.networking.multicastRejoinSecs);
  // Fetched device configurations are trusted only through these.
  m_manager->setCaCertificates(m_policy.security.caCertificates);
  // On failure the manager is kept but not started, and housekeep goes on calling it.
  if (!m_manager->configure(&discovery)) {
    return;
  }
  m_manager->start();
}

void EngineDiscovery::stop() {
  if (m_manager != nullptr) {
    m_manager->stop();
  }
}

// m_manager is cleared before the stop, so tasks already queued find null when they run and do
// nothing.
void EngineDiscovery::releaseManager() {
  DiscoveryManager* manager = m_manager;
  m_manager = nullptr;
  if (manager != nullptr) {
    manager->stop();
    manager->__release_a_reference();
  }
}

bool EngineDiscovery::housekeep() {
  if (m_manager == nullptr) {
    return false;
  }
  m_manager->performHousekeeping();
  return true;
}

// An advert made while there is no manager is dropped, not kept for the next one.
void EngineDiscovery::advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                                     const std::string& txAddress, int txPort) {
  if (m_manager == nullptr) {
    return;
  }
  m_manager->advertiseGroup(id.c_str(), static_cast<int>(type), rxAddress.c_str(), rxPort,
                                     txAddress.c_str(), txPort);
}

void EngineDiscovery::unadvertiseGroup(const std::string& id) {
  if (m_manager != nullptr) {
    m_manager->unadvertiseGroup(id.c_str());
  }
}

void EngineDiscovery::postPlatformServiceDiscovered(const char* id, const char* json) {
  // m_manager is tested inside the task, not before posting: it belongs to the queue, and it may
  // be released between the post and the run. The task holds this, so the object must outlive its
  // queued tasks.
  m_queue.post("platformServiceDiscovered", [this, id = copyOf(id), json = copyOf(json)] {
    if (m_manager != nullptr) {
      m_manager->platformServiceDiscovered(id.c_str(), json.c_str());
    }
  });
}

void EngineDiscovery::postPlatformServiceRediscovered(const char* id, const char* json) {
  m_queue.post("platformServiceRediscovered", [this, id = copyOf(id), json = copyOf(json)] {
    if (m_manager != nullptr) {
      m_manager->platformServiceRediscovered(id.c_str(), json.c_str());
    }
  });
}

void EngineDiscovery::postPlatformServiceUndiscovered(const char* id) {
  m_queue.post("platformServiceUndiscovered", [this, id = copyOf(id)] {
    if (m_manager != nullptr) {
      m_manager->platformServiceUndiscovered(id.c_str());
    }
  });
}

void EngineDiscovery::postCorsanoConfiguration(const char* json) {
  m_queue.post("onForwardCorsanoQueryToActiveDiscoveryManager", [this, json = copyOf(json)] {
    if (m_manager != nullptr) {
      m_manager->processCorsanoConfiguration(json.c_str());
    }
  });
}

void EngineDiscovery::postTrelliswareConfiguration(const char* radioJson, const char* gatewayJson) {
  // Both texts travel in one task, so the manager gets the radio and gateway parts of the same
  // report together.
  m_queue.post("onForwardTrelliswareQueryToActiveDiscoveryManager",
       [this, radio = copyOf(radioJson), gateway = copyOf(gatewayJson)] {
         if (m_manager != nullptr) {
           m_manager->processTrelliswareConfiguration(radio.c_str(), gateway.c_str());
         }
       });
}

// ---- the listener ----

void EngineDiscoveryListener::onAssetDiscovered(const char* id, const char* groupJson) {
  // The function's result is used without a test, so it must return a receiver whenever discovery
  // can report. Discovery has no detail text, hence the null.
  m_groupEvents()->onGroupAssetDiscovered(id, groupJson, nullptr);
}

void EngineDiscoveryListener::onAssetRediscovered(const char* id, const char* groupJson) {
  m_groupEvents()->onGroupAssetRediscovered(id, groupJson, nullptr);
}

void EngineDiscoveryListener::onAssetUndiscovered(const char* id, const char* groupJson) {
  m_groupEvents()->onGroupAssetUndiscovered(id, groupJson, nullptr);
}

void EngineDiscoveryListener::onGroupDiscovered(const char* id, const char* discoveredJson) {
  g_logger->d(kTag, "onGroupDiscovered %s = [%s]", id, discoveredJson);
}

void EngineDiscoveryListener::onGroupRediscovered(const char* id, const char* discoveredJson) {
  g_logger->d(kTag, "onGroupRediscovered %s = [%s]", id, discoveredJson);
}

void EngineDiscoveryListener::onGroupUndiscovered(const char* id, const char* discoveredJson) {
  g_logger->d(kTag, "onGroupUndiscovered %s = [%s]", id, discoveredJson);
}

void EngineDiscoveryListener::onForwardCorsanoQueryToActiveDiscoveryManager(const char* configurationJson) {
  m_discovery.postCorsanoConfiguration(configurationJson);
}

void EngineDiscoveryListener::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson,
                                                                                const char* gatewayJson) {
  m_discovery.postTrelliswareConfiguration(radioJson, gatewayJson);
}
