// The engine's discovery manager: made at initialisation, configured and
// started from the policy at start, kept by housekeeping, stopped at stop and
// released at de-initialisation; the advert, platform-service and forwarded
// configuration tasks that reach it on "engineMainQ".
#include <string>

#include "engine/core/Engine.h"
#include "engine/core/EngineDiscoveryListener.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/log/Logger.h"

#ifndef HALVEX_VERSION_TEXT
#error "the build defines HALVEX_VERSION_TEXT"
#endif

namespace {

constexpr const char* kTag = Engine::kLogTag;

std::string copyOf(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void Engine::createDiscoveryManager() {
  if (m_discoveryState == nullptr) {
    // No process-wide state given (an engine without the API layer): one of
    // the engine's own, which outlives every manager it makes.
    if (!m_ownDiscoveryState) {
      m_ownDiscoveryState = std::make_unique<DiscoveryState>();
    }
    m_discoveryState = m_ownDiscoveryState.get();
  }
  DiscoveryManager* manager = new DiscoveryManager(*m_discoveryState, *m_clock);
  manager->__add_a_reference();
  manager->setTaskExecutor(m_queue);
  manager->setPooledPacketAllocator(this);
  manager->setDiscoveryListener(&m_discoveryListener);
  manager->setPlatformServiceBrowser(m_serviceBrowser);
  manager->setMulticastRejoinSecs(m_policy.networking.multicastRejoinSecs);
  manager->setAdvertisedNodeId(m_identity.nodeId.c_str());
  manager->setAdvertisedTool((std::string("Halvex Engine ") + HALVEX_VERSION_TEXT).c_str());
  m_discoveryManager = manager;
}

void Engine::advertiseNodeId() {
  if (m_discoveryManager != nullptr) {
    m_discoveryManager->setAdvertisedNodeId(m_identity.nodeId.c_str());
  }
}

void Engine::setupAndStartDiscovery() {
  if (m_discoveryManager == nullptr) {
    return;
  }
  ConfigurationObjects::DiscoveryConfiguration& discovery = m_policy.discovery;
  if (!discovery.corsano.enabled && !discovery.ssdp.enabled && !discovery.sap.enabled && !discovery.cistech.enabled &&
      !discovery.trellisware.enabled) {
    g_logger->i(kTag, "discovery has been disabled");
    return;
  }
  const std::string& defaultNic = m_policy.networking.defaultNic;
  for (std::string* name : {&discovery.corsano.interfaceName, &discovery.ssdp.interfaceName,
                            &discovery.sap.interfaceName, &discovery.cistech.interfaceName}) {
    if (name->empty()) {
      *name = defaultNic;
    }
  }
  ConfigurationObjects::SecurityCertificate& corsano = discovery.corsano.security;
  if (discovery.corsano.enabled && (corsano.certificate.empty() || corsano.key.empty())) {
    corsano = m_policy.security.certificate;
    g_logger->i(kTag, "assigned engine default certificate and key for corsano discovery");
  }
  // The policy is read by now: its rejoin interval, not the one of initialisation.
  m_discoveryManager->setMulticastRejoinSecs(m_policy.networking.multicastRejoinSecs);
  // Fetched device configurations are trusted only through these.
  m_discoveryManager->setCaCertificates(m_policy.security.caCertificates);
  if (!m_discoveryManager->configure(&discovery)) {
    return;
  }
  m_discoveryManager->start();
}

void Engine::stopDiscovery() {
  if (m_discoveryManager != nullptr) {
    m_discoveryManager->stop();
  }
}

void Engine::releaseDiscoveryManager() {
  DiscoveryManager* manager = m_discoveryManager;
  m_discoveryManager = nullptr;
  if (manager != nullptr) {
    manager->stop();
    manager->__release_a_reference();
  }
}

bool Engine::housekeepDiscovery() {
  if (m_discoveryManager == nullptr) {
    return false;
  }
  m_discoveryManager->performHousekeeping();
  return true;
}

void Engine::_internal_advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                                      const std::string& txAddress, int txPort) {
  g_logger->d(kTag, "{%p} advertiseGroup %s", static_cast<void*>(this), id.c_str());
  if (m_discoveryManager == nullptr || getGroup(id) == nullptr) {
    return;
  }
  m_discoveryManager->advertiseGroup(id.c_str(), static_cast<int>(type), rxAddress.c_str(), rxPort,
                                     txAddress.c_str(), txPort);
}

void Engine::_internal_unadvertiseGroup(const std::string& id) {
  g_logger->d(kTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id.c_str());
  if (m_discoveryManager != nullptr) {
    m_discoveryManager->unadvertiseGroup(id.c_str());
  }
}

void Engine::platformServiceDiscovered(const char* id, const char* json) {
  post("platformServiceDiscovered", [this, id = copyOf(id), json = copyOf(json)] {
    if (m_discoveryManager != nullptr) {
      m_discoveryManager->platformServiceDiscovered(id.c_str(), json.c_str());
    }
  });
}

void Engine::platformServiceRediscovered(const char* id, const char* json) {
  post("platformServiceRediscovered", [this, id = copyOf(id), json = copyOf(json)] {
    if (m_discoveryManager != nullptr) {
      m_discoveryManager->platformServiceRediscovered(id.c_str(), json.c_str());
    }
  });
}

void Engine::platformServiceUndiscovered(const char* id) {
  post("platformServiceUndiscovered", [this, id = copyOf(id)] {
    if (m_discoveryManager != nullptr) {
      m_discoveryManager->platformServiceUndiscovered(id.c_str());
    }
  });
}

void Engine::forwardCorsanoConfiguration(const char* json) {
  post("onForwardCorsanoQueryToActiveDiscoveryManager", [this, json = copyOf(json)] {
    if (m_discoveryManager != nullptr) {
      m_discoveryManager->processCorsanoConfiguration(json.c_str());
    }
  });
}

void Engine::forwardTrelliswareConfiguration(const char* radioJson, const char* gatewayJson) {
  post("onForwardTrelliswareQueryToActiveDiscoveryManager",
       [this, radio = copyOf(radioJson), gateway = copyOf(gatewayJson)] {
         if (m_discoveryManager != nullptr) {
           m_discoveryManager->processTrelliswareConfiguration(radio.c_str(), gateway.c_str());
         }
       });
}

// ---- the listener ----

void EngineDiscoveryListener::onAssetDiscovered(const char* id, const char* groupJson) {
  m_engine.getGroupNotifications()->onGroupAssetDiscovered(id, groupJson, nullptr);
}

void EngineDiscoveryListener::onAssetRediscovered(const char* id, const char* groupJson) {
  m_engine.getGroupNotifications()->onGroupAssetRediscovered(id, groupJson, nullptr);
}

void EngineDiscoveryListener::onAssetUndiscovered(const char* id, const char* groupJson) {
  m_engine.getGroupNotifications()->onGroupAssetUndiscovered(id, groupJson, nullptr);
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
  m_engine.forwardCorsanoConfiguration(configurationJson);
}

void EngineDiscoveryListener::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson,
                                                                                const char* gatewayJson) {
  m_engine.forwardTrelliswareConfiguration(radioJson, gatewayJson);
}
