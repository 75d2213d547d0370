// The device side of the discovery manager: services reported by the
// platform or heard by SSDP, their interrogation over HTTP(S), the fetched
// configurations, and Cistech announcements.
#include <strings.h>

#include <vector>

#include "shared/discovery/CistechAnnouncement.h"
#include "shared/discovery/CorsanoParser.h"
#include "shared/discovery/DiscoveryManager.h"
#include "shared/discovery/SsdpNotify.h"
#include "shared/discovery/TrelliswareParser.h"
#include "shared/discovery/UrlRetriever.h"
#include "shared/discovery/Yuarel.h"
#include "shared/log/Logger.h"

namespace {

constexpr const char* kTag = DiscoveryManager::kLogTag;
constexpr const char* kTrelliswareType = ConfigurationObjects::DiscoveryTrellisware::DNS_SD_SERVICE_TYPE;
constexpr int kTrelliswarePort = 443;
// Both paths are fetched for one Trellisware device, and completeFetch forwards the two bodies
// only as a pair.
constexpr char kRadioPath[] = "/raw/tww/configuration";
constexpr char kGatewayPath[] = "/raw/voice_gateway/configuration";

bool startsWithIgnoringCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool isAbsoluteUrl(const std::string& url) { return url.find("://") != std::string::npos; }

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
  // Relays can be listed directly in the group or inside its cluster, so both lists have to be
  // searched; one reference in either is enough.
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

// Accepts http and https URLs with a host. The host is compared as text without regard to case and
// is not resolved, so a name never equals the address it stands for. An empty requiredHost accepts
// any host, so a caller that must pin the host has to rule out an empty one first, as
// processSsdpNotification does.
bool DiscoveryManager::isFetchableUrl(const std::string& url, const std::string& requiredHost) {
  // yuarel splits the text in place by writing nulls into it, and its parts point into that
  // buffer. It therefore needs a writable, null-terminated copy that lives until the last
  // comparison.
  std::vector<char> text(url.begin(), url.end());
  text.push_back('\0');
  yuarel parts{};
  if (yuarel_parse(&parts, text.data()) != 0 || parts.scheme == nullptr || parts.host == nullptr ||
      *parts.host == '\0') {
    return false;
  }
  if (strcasecmp(parts.scheme, "http") != 0 && strcasecmp(parts.scheme, "https") != 0) {
    return false;
  }
  return requiredHost.empty() || strcasecmp(parts.host, requiredHost.c_str()) == 0;
}

// Network time is real time, whatever clock the trackers follow.
UrlRetriever* DiscoveryManager::createFetcher() { return new UrlRetriever(SystemClock::instance()); }

// A first report and a repeated one take the same path, so each accepted report leads to a new
// interrogation.
void DiscoveryManager::platformServiceDiscovered(const char* id, const char* json) {
  if (!m_running) {
    return;
  }
  g_logger->d(kTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), id != nullptr ? id : "",
              json != nullptr ? json : "");
  platformServiceRediscovered(id, json);
}

void DiscoveryManager::platformServiceRediscovered(const char* id, const char* json) {
  if (!m_running) {
    return;
  }
  g_logger->d(kTag, "{%p} platformServiceRediscovered %s, %s", static_cast<void*>(this), id != nullptr ? id : "",
              json != nullptr ? json : "");
  ConfigurationObjects::PlatformDiscoveredService service;
  // The null test must stay first, as it keeps a null json away from deserialize.
  if (json == nullptr || !service.deserialize(json)) {
    g_logger->e(kTag, "{%p} platformServiceRediscovered failed to parse notification information",
                static_cast<void*>(this));
    return;
  }
  if (service.type != kCorsanoServiceType && service.type != kTrelliswareType) {
    g_logger->w(kTag, "{%p} platformServiceRediscovered does not support '%s'", static_cast<void*>(this),
                service.type.c_str());
    return;
  }
  // The application's report names one host: its address, or its URL's.
  const bool addressGiven = !service.address.address.empty();
  bool usable = true;
  if (service.type == kTrelliswareType) {
    usable = addressGiven;
  } else if (isAbsoluteUrl(service.uri)) {
    usable = isFetchableUrl(service.uri, service.address.address);
  } else {
    usable = addressGiven && service.address.port >= 1;
  }
  if (!usable) {
    g_logger->w(kTag, "{%p} platformServiceRediscovered: service %s names no single http(s) host - not fetched",
                static_cast<void*>(this), service.id.c_str());
    return;
  }
  interrogate(service);
}

void DiscoveryManager::platformServiceUndiscovered(const char* id) {
  if (!m_running || id == nullptr) {
    return;
  }
  g_logger->e(kTag, "{%p} platformServiceUndiscovered %s", static_cast<void*>(this), id);
  removeAssetsForService(id);
}

// Starts one fetch for a Corsano service and two for a Trellisware one, all reporting into a
// single record. The record belongs to the fetches: completeFetch deletes it when the last
// expected one has ended, so it must not be touched after the final beginFetch call.
void DiscoveryManager::interrogate(const ConfigurationObjects::PlatformDiscoveredService& service) {
  auto* record = new Interrogation_t();
  // The listener is kept in the record because completion works without a pointer to the manager.
  record->listener = m_listener;
  if (service.type == kTrelliswareType) {
    ConfigurationObjects::Tls verification;
    verification.caCertificates = m_caCertificates;
    const ConfigurationObjects::SecurityCertificate& certificate = m_configuration.trellisware.security;
    // The radio fetch may already have ended, or failed, when this call returns. The record still
    // exists then, since its mask lacks tagGateway until the second fetch ends.
    beginFetch(record, tagRadio, service.address.address, kTrelliswarePort, kRadioPath, true, certificate,
               verification);
    beginFetch(record, tagGateway, service.address.address, kTrelliswarePort, kGatewayPath, true, certificate,
               verification);
    return;
  }
  // This is a copy, so adding the shared CA certificates below does not make the configured list
  // grow with each interrogation.
  ConfigurationObjects::Tls verification = m_configuration.corsano.tls;
  verification.caCertificates.insert(verification.caCertificates.end(), m_caCertificates.begin(),
                                     m_caCertificates.end());
  beginFetch(record, tagCorsano, service.address.address, service.address.port, service.uri,
             startsWithIgnoringCase(service.uri, "https://"), m_configuration.corsano.security, verification);
}

// Each call leads to one completeFetch for its tag, whether the limit is reached, the start fails
// or the fetch runs to its end. A path without it would leave the record waiting forever and leak
// it.
void DiscoveryManager::beginFetch(Interrogation_t* record, FetchTag_t tag, const std::string& host, int port,
                                  const std::string& uri, bool tls,
                                  const ConfigurationObjects::SecurityCertificate& certificate,
                                  const ConfigurationObjects::Tls& verification) {
  UrlRetriever* fetcher = nullptr;
  {
    RecursiveMutexLock guard(m_state.lock);
    // A fetch over the limit is reported as failed instead of being skipped silently, so the
    // record's mask still fills up and the record is freed.
    if (m_state.activeFetchers.size() >= kMaxActiveFetches) {
      g_logger->w(kTag, "{%p} %zu fetches run already - %s not fetched", static_cast<void*>(this),
                  kMaxActiveFetches, uri.c_str());
      completeFetch(m_state, record, tag, nullptr);
      return;
    }
    fetcher = createFetcher();
    fetcher->setHost(host.c_str());
    fetcher->setPort(port);
    fetcher->setUri(uri.c_str());
    fetcher->setUseTls(tls);
    if (tls) {
      fetcher->setTlsCertificateAndKeyPem(certificate.certificate.c_str(), certificate.key.c_str());
      fetcher->setTlsConfiguration(&verification);
    }
    fetcher->setApplicationCtx(record);
    DiscoveryState* state = &m_state;
    // The callback captures the state and the tag but not the manager, so it can still run when
    // the manager's tasks have ended.
    fetcher->setCompletionCb([state, tag](UrlRetriever* done) { handleUrlRetrievalCompletion(state, done, tag); });
    // Registered first: the completion may run before beginFetch returns.
    m_state.activeFetchers.insert(fetcher);
  }
  // After a successful start the fetcher must not be used here any more: its completion may
  // already have moved it to the finished list, where it waits to be deleted.
  if (!fetcher->beginFetch()) {
    // No thread and no completion: the fetch fails here, once.
    RecursiveMutexLock guard(m_state.lock);
    // The pointer leaves the set before the delete, so no other holder of the lock can find a
    // deleted fetcher among the active ones.
    m_state.activeFetchers.erase(fetcher);
    delete fetcher;
    completeFetch(m_state, record, tag, nullptr);
  }
}

void DiscoveryManager::handleUrlRetrievalCompletion(DiscoveryState* state, UrlRetriever* fetcher, FetchTag_t tag) {
  RecursiveMutexLock guard(state->lock);
  auto* record = static_cast<Interrogation_t*>(fetcher->getApplicationCtx());
  // The fetcher is still running its own callback and cannot be deleted here, so it is parked on
  // the finished list. One that is no longer active is not added, which keeps it from being queued
  // twice.
  if (state->activeFetchers.erase(fetcher) != 0) {
    state->finishedFetchers.push_back(fetcher);
  }
  completeFetch(*state, record, tag, fetcher);
}

// Marks one fetch as ended and acts when the mask shows that all expected ones have. The caller
// must hold the state's lock, because the radio and gateway fetches can end on different threads
// and in either order. A null fetcher stands for a fetch that never ran.
void DiscoveryManager::completeFetch(DiscoveryState&, Interrogation_t* record, FetchTag_t tag,
                                     const UrlRetriever* fetcher) {
  record->doneMask |= tag;
  // Only status 200 with a body counts as success; a redirect or an empty answer fails the whole
  // interrogation.
  if (fetcher != nullptr && fetcher->getHttpStatus() == 200 && fetcher->getBodySize() > 0) {
    std::string body(reinterpret_cast<const char*>(fetcher->getBody()), fetcher->getBodySize());
    (tag == tagGateway ? record->secondBody : record->firstBody) = std::move(body);
  } else {
    record->failed = true;
  }
  if (record->doneMask == tagCorsano) {
    if (record->failed) {
      g_logger->e(kTag, "corsano interrogation failed");
    } else {
      g_logger->d(kTag, "corsano interrogation succeeded");
      if (record->listener != nullptr) {
        // The listener receives a pointer into the record, which is deleted right after, so the
        // text is valid only during the call.
        record->listener->onForwardCorsanoQueryToActiveDiscoveryManager(record->firstBody.c_str());
      }
    }
    delete record;
  } else if (record->doneMask == (tagRadio | tagGateway)) {
    // One failure spoils the pair: if the radio fetch gives 200 and the gateway fetch 404, neither
    // body is forwarded.
    if (record->failed) {
      g_logger->e(kTag, "trellisware interrogation failed");
    } else {
      g_logger->d(kTag, "trellisware interrogation succeeded");
      if (record->listener != nullptr) {
        record->listener->onForwardTrelliswareQueryToActiveDiscoveryManager(record->firstBody.c_str(),
                                                                            record->secondBody.c_str());
      }
    }
    delete record;
  }
}

void DiscoveryManager::processCorsanoConfiguration(const char* json) {
  std::vector<ConfigurationObjects::TalkgroupAsset> assets;
  if (!CorsanoParser::parseToAssets(&assets, json)) {
    g_logger->e(kTag, "failed to parse corsano configuration");
    return;
  }
  RecursiveMutexLock guard(m_state.lock);
  for (const ConfigurationObjects::TalkgroupAsset& asset : assets) {
    // Only the offending talk group is passed over; the others in the same configuration are still
    // tracked.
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
  // The two texts are parsed together and before the lock is taken, so a failure leaves the
  // tracked assets as they were.
  if (!TrelliswareParser::parseToAssets(&assets, radioJson, gatewayJson)) {
    g_logger->e(kTag, "failed to parse trellisware configuration");
    return;
  }
  RecursiveMutexLock guard(m_state.lock);
  for (const ConfigurationObjects::TalkgroupAsset& asset : assets) {
    trackAsset(amTrellisware, asset, std::string(), kNever);
  }
}

// Tracks the device that sent the notification and fetches its configuration only when the device
// is new or reports a higher version. The sender must be known, since an empty one would make
// isFetchableUrl accept any host.
void DiscoveryManager::processSsdpNotification(const uint8_t* data, size_t length, const std::string& sender) {
  SsdpNotify::Notify_t notify;
  if (!SsdpNotify::parse(data, length, &notify)) {
    return;
  }
  // A device names its own configuration: the URL must name the address the
  // notification came from, as an IP literal.
  if (sender.empty() || !isFetchableUrl(notify.location, sender)) {
    g_logger->w(kTag, "{%p} ssdp corsano device %s names a location that is not its own http(s) address - ignored",
                static_cast<void*>(this), notify.id.c_str());
    return;
  }
  const uint64_t now = nowMs();
  // The cast comes before the multiplication so that it is done in 64 bits. An age of 1800 seconds
  // heard at 5000 expires at 1805000.
  const uint64_t expiry = now + static_cast<uint64_t>(notify.validAgeSecs) * 1000;
  ConfigurationObjects::PlatformDiscoveredService service;
  {
    RecursiveMutexLock guard(m_state.lock);
    const auto known = m_services.find(notify.id);
    if (known != m_services.end()) {
      // With version 7 known, hearing 7 or 6 only extends the expiry, while 8 drops the service
      // and its assets so that they are built again from a new fetch.
      if (known->second->service.configurationVersion >= static_cast<uint32_t>(notify.version)) {
        known->second->expiryMs = expiry;
        known->second->lastHeardMs = now;
        return;
      }
      m_services.erase(known);
      removeAssetsForServiceLocked(notify.id);
    }
    g_logger->d(kTag, "{%p} ssdp corsano device %s, cv=%ld, location=%s, validAgeSecs=%ld", static_cast<void*>(this),
                notify.id.c_str(), notify.version, notify.location.c_str(), notify.validAgeSecs);
    service.id = notify.id;
    service.type = kCorsanoServiceType;
    service.name = "SSDP Device";
    service.uri = notify.location;
    service.configurationVersion = static_cast<uint32_t>(notify.version);
    trackService(service, expiry);
  }
  // The lock is already free here, so starting the fetch does not hold it. While the manager is
  // not running, the service is tracked but not fetched.
  if (m_running) {
    const std::string json = service.serialize();
    g_logger->d(kTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), service.id.c_str(),
                json.c_str());
    interrogate(service);
  }
}

// The parse result is judged before the sender, so unrelated packets are dropped with a debug line
// and never reach the errors about a missing address. The sender is required because it goes into
// the asset's id.
void DiscoveryManager::processCistechAnnouncement(const uint8_t* data, size_t length, const std::string& sender,
                                                  bool senderKnown) {
  g_logger->d(kTag, "{%p} packet receiver processing cistech packet", static_cast<void*>(this));
  CistechAnnouncement::Announcement_t announcement;
  switch (CistechAnnouncement::parse(data, length, &announcement)) {
    case CistechAnnouncement::kNoSignature:
      g_logger->d(kTag, "{%p} packet does not contain cistech gv1 signature", static_cast<void*>(this));
      return;
    case CistechAnnouncement::kBadToken:
      g_logger->w(kTag, "{%p} cistech announcement with a token too long or not ended - ignored",
                  static_cast<void*>(this));
      return;
    case CistechAnnouncement::kRead:
      break;
  }
  if (!senderKnown) {
    g_logger->e(kTag, "{%p} no source ip address information", static_cast<void*>(this));
    return;
  }
  if (sender.empty()) {
    g_logger->e(kTag, "{%p} source ip address could not be determined", static_cast<void*>(this));
    return;
  }
  const std::string id = CistechAnnouncement::assetId(announcement, sender);
  // A negative age counts as 0, which makes the asset expire at the current time instead of far in
  // the future.
  const uint64_t ageMs = static_cast<uint64_t>(std::max<int32_t>(m_configuration.cistech.ageTimeoutMs, 0));
  trackAsset(amCistech, CistechAnnouncement::makeAsset(announcement, id), std::string(), nowMs() + ageMs);
}
