// The device side of the discovery manager: platform services, fetched
// device configurations, and the SSDP and Cistech datagrams.
#include "shared/discovery/CorsanoParser.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/TrelliswareParser.h"
#include "shared/log/Logger.h"

namespace {

constexpr const char* kTag = DiscoveryManager::kLogTag;

// Outside text is never expanded: a reference would make this node read its
// own files or certificate store for a device.
bool isReference(const std::string& text) { return !text.empty() && text.front() == '@'; }

bool relayHoldsReferences(const ConfigurationObjects::Nexpost& relay) {
  if (isReference(relay.certificate) || isReference(relay.certificateKey)) {
    return true;
  }
  for (const std::string& ca : relay.caCertificates) {
    if (isReference(ca)) {
      return true;
    }
  }
  return false;
}

// Certificate, key or CA texts of the group's relay entries that are references.
bool holdsReferences(const ConfigurationObjects::Group& group) {
  for (const ConfigurationObjects::Nexpost& relay : group.nexposts) {
    if (relayHoldsReferences(relay)) {
      return true;
    }
  }
  for (const ConfigurationObjects::Nexpost& relay : group.nexpostCluster.nexposts) {
    if (relayHoldsReferences(relay)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void DiscoveryManager::platformServiceDiscovered(const char* id, const char* json) {
  platformServiceRediscovered(id, json);
}

void DiscoveryManager::platformServiceRediscovered(const char* id, const char* json) {
  if (!m_running) {
    return;
  }
  g_logger->d(kTag, "{%p} platform service %s reported; its interrogation is not built yet",
              static_cast<void*>(this), id != nullptr ? id : "");
  (void)json;
}

void DiscoveryManager::platformServiceUndiscovered(const char* id) {
  if (!m_running || id == nullptr) {
    return;
  }
  removeService(id);
}

void DiscoveryManager::processCorsanoConfiguration(const char* json) {
  std::vector<ConfigurationObjects::TalkgroupAsset> assets;
  if (!CorsanoParser::parseToAssets(&assets, json)) {
    return;
  }
  for (const ConfigurationObjects::TalkgroupAsset& asset : assets) {
    if (holdsReferences(asset.group)) {
      g_logger->w(kTag, "{%p} corsano talk group %s refers to local certificates - ignored",
                  static_cast<void*>(this), asset.group.id.c_str());
      continue;
    }
    trackAsset(amCorsano, asset, asset.id, kNever);
  }
}

void DiscoveryManager::processTrelliswareConfiguration(const char* radioJson, const char* gatewayJson) {
  std::vector<ConfigurationObjects::TalkgroupAsset> assets;
  if (!TrelliswareParser::parseToAssets(&assets, radioJson, gatewayJson)) {
    return;
  }
  for (const ConfigurationObjects::TalkgroupAsset& asset : assets) {
    trackAsset(amTrellisware, asset, std::string(), kNever);
  }
}

void DiscoveryManager::processSsdpNotification(const uint8_t*, size_t length) {
  g_logger->d(kTag, "{%p} ssdp notification of %zu bytes not handled yet", static_cast<void*>(this), length);
}

void DiscoveryManager::processCistechAnnouncement(const uint8_t*, size_t length) {
  g_logger->d(kTag, "{%p} cistech announcement of %zu bytes not handled yet", static_cast<void*>(this), length);
}
