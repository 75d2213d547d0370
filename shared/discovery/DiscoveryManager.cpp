/*
 * Runs the discovery life cycle and keeps what was heard. configure stores the settings, start
 * opens a socket per enabled method, and each datagram is copied on a reader thread, posted to the
 * executor and handed by its context to one protocol handler. The track functions store results in
 * maps keyed by id, and performHousekeeping expires them by time. The maps are shared under the
 * discovery lock, which is recursive so that public operations can nest. stop undoes it all:
 * sockets, browsing and fetches end before the maps are emptied.
 */
#include "shared/discovery/DiscoveryManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shared/discovery/DiscoveryIds.h"
#include "shared/discovery/UrlRetriever.h"
#include "shared/log/Logger.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/memory/ReferencedBuffer.h"
#include "shared/net/UdpSocketConnection.h"
#include "shared/runtime/TaskExecutor.h"

namespace {

constexpr const char* kTag = DiscoveryManager::kLogTag;

// Sizes are compared first, so a prefix does not match: "abc" against "ABCD" is false, "abc"
// against "ABC" is true.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

const char* methodName(DiscoveryManager::AssetMethod_t method) {
  switch (method) {
    case DiscoveryManager::amCorsano:
      return "corsano";
    case DiscoveryManager::amTrellisware:
      return "trellisware";
    default:
      return "cistech";
  }
}

}  // namespace

DiscoveryManager::DiscoveryManager(DiscoveryState& state, const IClock& clock) : m_state(state), m_clock(clock) {}

// This stop still reports whatever is tracked, so a listener that is set must outlive the manager.
DiscoveryManager::~DiscoveryManager() { stop(); }

void DiscoveryManager::setAdvertisedTool(const char* tool) {
  RecursiveMutexLock guard(m_state.lock);
  m_advertisedTool = tool != nullptr ? tool : "";
}

void DiscoveryManager::setAdvertisedNodeId(const char* nodeId) {
  RecursiveMutexLock guard(m_state.lock);
  m_advertisedNodeId = nodeId != nullptr ? nodeId : "";
}

bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration) {
  if (configuration == nullptr) {
    g_logger->w(kTag, "no configuration provided");
    return false;
  }
  m_configuration = *configuration;
  const ConfigurationObjects::DiscoveryConfiguration& c = m_configuration;
  // Only enabled methods are tested, and the order of the chain decides which gap is logged when
  // there are several: a missing corsano certificate hides a missing ssdp interface name.
  const char* failure = nullptr;
  if (c.corsano.enabled && c.corsano.security.certificate.empty()) {
    failure = "no X.509 certificate provided for corsano";
  } else if (c.corsano.enabled && c.corsano.security.key.empty()) {
    failure = "no X.509 private key provided for corsano";
  } else if (c.ssdp.enabled && c.ssdp.interfaceName.empty()) {
    failure = "no interfaceName provided for ssdp";
  } else if (c.sap.enabled && c.sap.interfaceName.empty()) {
    failure = "no interfaceName provided for sap";
  } else if (c.cistech.enabled && c.cistech.interfaceName.empty()) {
    failure = "no interfaceName provided for cistech";
  } else if (c.trellisware.enabled && c.trellisware.security.certificate.empty()) {
    failure = "no X.509 certificate provided for trellisware";
  }
  if (failure != nullptr) {
    g_logger->e(kTag, "%s", failure);
    return false;
  }
  return true;
}

std::unique_ptr<IDatagramSocketConnection> DiscoveryManager::createConnection(const char* name, uint64_t ctx) {
  return std::make_unique<UdpSocketConnection>(name, IDatagramSocketConnection::kPooledPackets, this, ctx);
}

bool DiscoveryManager::startSocket(Socket_t socket, const char* name, uint64_t ctx, const std::string& interfaceName,
                                   const std::string& address, int port, bool sends, bool ownRejoin,
                                   const char* failure) {
  std::unique_ptr<IDatagramSocketConnection> connection = createConnection(name, ctx);
  // With ownRejoin the connection keeps the rejoin setting it was created with; start asks for
  // that on the corsano broadcast socket, where the manager's multicast setting is not applied.
  if (!ownRejoin) {
    connection->setMulticastRejoinSecs(m_multicastRejoinSecs);
  }
  connection->setInterfaceName(interfaceName.c_str());
  connection->setRxAddress(address.c_str());
  connection->setRxPort(port);
  // A sending socket transmits to the same address and port it listens on; start asks for this on
  // the SAP socket alone.
  if (sends) {
    connection->setTxAddress(address.c_str());
    connection->setTxPort(port);
  }
  // Kept before it starts, so that a failure's stop closes it with the rest.
  m_sockets[socket] = std::move(connection);
  if (!m_sockets[socket]->start()) {
    g_logger->e(kTag, "%s", failure);
    return false;
  }
  return true;
}

bool DiscoveryManager::start() {
  if (m_running) {
    return true;
  }
  m_running = true;
  const ConfigurationObjects::DiscoveryConfiguration& c = m_configuration;
  bool ok = true;
  if (c.corsano.enabled) {
    g_logger->i(kTag, "discovering via corsano");
    using Corsano = ConfigurationObjects::DiscoveryCorsano;
    // The && leaves the broadcast socket unopened when the multicast one fails. Both use the SSDP
    // context, so their datagrams reach the same handler as those of the SSDP socket.
    ok = startSocket(sockCorsanoMc, "CorsanoMC", ctxSsdp, c.corsano.interfaceName, Corsano::MULTICAST_ADDRESS,
                     Corsano::PORT, false, false, "failed to start udp socket connection for corsano multicast") &&
         startSocket(sockCorsanoBc, "CorsanoBC", ctxSsdp, c.corsano.interfaceName, Corsano::BROADCAST_ADDRESS,
                     Corsano::PORT, false, true, "failed to start udp socket connection for corsano broadcast");
  } else {
    g_logger->i(kTag, "corsano discovery has been disabled");
  }
  // From here on each step also requires ok: after one failure no later socket is opened, and no
  // later method is logged as disabled when it was merely not reached.
  if (ok && c.ssdp.enabled) {
    g_logger->i(kTag, "discovering on ssdp");
    ok = startSocket(sockSsdp, "SSDP", ctxSsdp, c.ssdp.interfaceName, c.ssdp.address.address, c.ssdp.address.port,
                     false, false, "failed to start udp socket connection for ssdp");
  } else if (ok) {
    g_logger->i(kTag, "ssdp discovery has been disabled");
  }
  if (ok && c.sap.enabled) {
    g_logger->i(kTag, "discovering on sap");
    ok = startSocket(sockSap, "SAP/SDP", ctxSap, c.sap.interfaceName, c.sap.address.address, c.sap.address.port,
                     true, false, "failed to start udp socket connection for sap");
  } else if (ok) {
    g_logger->i(kTag, "sap discovery has been disabled");
  }
  if (ok && c.cistech.enabled) {
    g_logger->i(kTag, "discovering for cistech gv1");
    ok = startSocket(sockCistech, "CISTECH", ctxCistech, c.cistech.interfaceName, c.cistech.address.address,
                     c.cistech.address.port, false, false, "failed to start udp socket connection for cistech");
  } else if (ok) {
    g_logger->i(kTag, "cistech gv1 discovery has been disabled");
  }
  // stop closes the sockets opened so far and clears m_running; otherwise the next start would
  // return true at once with nothing open.
  if (!ok) {
    stop();
    return false;
  }
  // Browsing begins after the sockets, so a start that fails on a socket never asks the browser to
  // begin. Without a browser the method is enabled but idle, and start still succeeds.
  if (c.trellisware.enabled) {
    g_logger->i(kTag, "discovering for trellisware");
    if (m_browser != nullptr) {
      m_browser->beginServiceDiscovery(ConfigurationObjects::DiscoveryTrellisware::DNS_SD_SERVICE_TYPE, 0);
    }
  } else {
    g_logger->i(kTag, "trellisware discovery has been disabled");
  }
  return true;
}

void DiscoveryManager::stopSockets() {
  for (std::unique_ptr<IDatagramSocketConnection>& socket : m_sockets) {
    // Slots of disabled methods are null, and stopped ones become null, so a repeated call does
    // nothing.
    if (socket) {
      socket->stop();
      socket.reset();
    }
  }
}

void DiscoveryManager::cancelFetchers() {
  // Completions take the lock: cancel (which waits for them) outside it.
  std::vector<UrlRetriever*> active;
  {
    RecursiveMutexLock guard(m_state.lock);
    active.assign(m_state.activeFetchers.begin(), m_state.activeFetchers.end());
  }
  for (UrlRetriever* fetcher : active) {
    fetcher->cancel();
  }
}

bool DiscoveryManager::stop() {
  // Remembered because only the browser call depends on it: a second stop must not end the
  // browsing twice. The remaining steps run in either case, since trackers can be filled without a
  // start.
  const bool wasRunning = m_running;
  m_running = false;
  stopSockets();
  if (wasRunning && m_configuration.trellisware.enabled && m_browser != nullptr) {
    m_browser->endServiceDiscovery(ConfigurationObjects::DiscoveryTrellisware::DNS_SD_SERVICE_TYPE, 0);
  }
  cancelFetchers();
  RecursiveMutexLock guard(m_state.lock);
  // Every cancelled fetch has finished and its thread is joined: its
  // descriptors go now, not at a housekeeping of some later start.
  for (UrlRetriever* fetcher : m_state.finishedFetchers) {
    delete fetcher;
  }
  m_state.finishedFetchers.clear();
  // The map is swapped out before anything is reported, so a listener that calls back into the
  // manager finds it empty and cannot disturb this loop. The groups below are handled the same
  // way.
  TrackerMap<TgAssetTracker> assets;
  assets.swap(m_assets);
  for (const auto& entry : assets) {
    reportAssetGone(*entry.second);
  }
  // Advertised groups are the engine's own and were not discovered, so they are dropped with no
  // report; the services below are silent too.
  m_advertisedGroups.clear();
  TrackerMap<GroupAssetTracker> groups;
  groups.swap(m_discoveredGroups);
  for (const auto& entry : groups) {
    if (m_listener != nullptr) {
      m_listener->onGroupUndiscovered(entry.first.c_str(), entry.second->json.c_str());
    }
  }
  m_services.clear();
  return true;
}

uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs, uint64_t r) {
  // For 5000 ms and r = 12345, half is 2500 and 12345 mod 2500 is 2345, giving 4845. An interval
  // of 0 or 1 has a half of 0, where the modulo would divide by zero, so r is returned as it is.
  const uint64_t half = intervalMs / 2;
  const uint64_t result = half == 0 ? r : half + (r % half);
  g_logger->d(kTag, "randomizedAdvertisingInterval %llu results in %llu", static_cast<unsigned long long>(intervalMs),
              static_cast<unsigned long long>(result));
  return result;
}

uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs) {
  return randomizedAdvertisingInterval(intervalMs, static_cast<uint64_t>(std::rand()));
}

// ---- housekeeping ----

void DiscoveryManager::performHousekeeping() {
  // Read once, so that each step below judges expiry against the same instant.
  const uint64_t now = nowMs();
  std::vector<std::string> sapLines;
  {
    RecursiveMutexLock guard(m_state.lock);
    for (UrlRetriever* fetcher : m_state.finishedFetchers) {
      delete fetcher;
    }
    m_state.finishedFetchers.clear();
    // Clearing the flags here limits the warnings to one per kind between two runs, however many
    // trackers are dropped.
    m_assetBoundWarned = false;
    m_groupBoundWarned = false;
    m_serviceBoundWarned = false;
    // Services go first: an expiring service takes its hosted assets with it, so expireAssets no
    // longer finds them and each is reported once.
    expireServices(now);
    expireAssets(now);
    expireDiscoveredGroups(now);
    scheduleAdverts(now, &sapLines);
  }
  // The lines were only collected under the lock; sending waits until it is released, as
  // sendSapAdverts requires.
  if (!sapLines.empty()) {
    sendSapAdverts(sapLines);
  }
}

void DiscoveryManager::expireServices(uint64_t now) {
  for (auto it = m_services.begin(); it != m_services.end();) {
    // A tracker lives while its expiry is strictly later than now: with expiry 5000 it survives at
    // 4999 and goes at 5000.
    if (it->second->expiryMs > now) {
      ++it;
      continue;
    }
    // Copied because the erase below destroys the key, while the id is still needed to find the
    // hosted assets.
    const std::string id = it->first;
    // The unsigned difference wraps below zero and the cast turns it back: expiry 1000 at time
    // 1500 logs diff=-500.
    g_logger->w(kTag, "service '%s' has disappeared (diff=%lld)", id.c_str(),
                static_cast<long long>(it->second->expiryMs - now));
    it = m_services.erase(it);
    removeAssetsForServiceLocked(id);
  }
}

void DiscoveryManager::expireAssets(uint64_t now) {
  // Keys are collected first and erased after the loop, because erasing inside a range-for would
  // invalidate its iterator. The tracker is therefore still in the map while the listener hears of
  // it.
  std::vector<std::string> gone;
  for (const auto& entry : m_assets) {
    if (entry.second->expiryMs <= now) {
      g_logger->w(kTag, "asset '%s' has disappeared (diff=%lld)", entry.first.c_str(),
                  static_cast<long long>(entry.second->expiryMs - now));
      reportAssetGone(*entry.second);
      gone.push_back(entry.first);
    }
  }
  for (const std::string& key : gone) {
    m_assets.erase(key);
  }
}

void DiscoveryManager::expireDiscoveredGroups(uint64_t now) {
  std::vector<std::string> gone;
  for (const auto& entry : m_discoveredGroups) {
    if (entry.second->expiryMs <= now) {
      g_logger->w(kTag, "group '%s' has disappeared (diff=%lld)", entry.first.c_str(),
                  static_cast<long long>(entry.second->expiryMs - now));
      if (m_listener != nullptr) {
        // Reports the json kept in the tracker, so the listener gets a text even though the group
        // is no longer heard.
        m_listener->onGroupUndiscovered(entry.first.c_str(), entry.second->json.c_str());
      }
      gone.push_back(entry.first);
    }
  }
  for (const std::string& key : gone) {
    m_discoveredGroups.erase(key);
  }
}

void DiscoveryManager::reportAssetGone(const TgAssetTracker& tracker) {
  if (m_listener != nullptr) {
    // The listener knows assets by group id. That equals the map key for Corsano only; the other
    // methods are keyed by asset id.
    m_listener->onAssetUndiscovered(tracker.asset.group.id.c_str(), tracker.groupJson.c_str());
  }
}

// ---- intake ----

ReferencedBuffer* DiscoveryManager::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* data,
                                                                             size_t length) {
  return m_bufferPool.allocate(data, length);
}

bool DiscoveryManager::onPacketReceived(uint64_t ctx, ReferencedBuffer* received) {
  // The handle takes over the reference that came with the pointer, so the early returns below
  // release the buffer without further code.
  ReferenceHandle<ReferencedBuffer> buffer = ReferenceHandle<ReferencedBuffer>::adopt(received);
  if (!buffer || buffer->data.count == 0) {
    g_logger->w(kTag, "{%p} no data in inbound packet", static_cast<void*>(this));
    return true;
  }
  if (m_executor == nullptr) {
    return true;
  }
  // Keeps the manager alive until the task has run, even if its owner lets go of it meanwhile.
  ReferenceHandle<DiscoveryManager> self(this);
  // The closure holds both references: a refused or dropped task releases them.
  m_executor->submit("onPacketReceived", [self, buffer, ctx]() { self->processPacket(ctx, buffer.get()); });
  return true;
}

void DiscoveryManager::processPacket(uint64_t ctx, ReferencedBuffer* buffer) {
  const uint8_t* data = buffer->data.data;
  const size_t length = buffer->data.count;
  // The connection leaves the sender's address in the scratch space.
  bool senderKnown = false;
  std::string sender;
  // An address is taken only when the scratch space holds exactly one sockaddr_storage; with any
  // other size the sender stays unknown and empty.
  if (buffer->scratch.count == sizeof(sockaddr_storage)) {
    // Copied into a local so that the address is read from properly aligned storage, which a byte
    // buffer does not promise.
    sockaddr_storage source{};
    std::memcpy(&source, buffer->scratch.data, sizeof(source));
    // Known is wider than having a text: an IPv6 source sets senderKnown but leaves sender empty,
    // since only IPv4 is written out below.
    senderKnown = source.ss_family == AF_INET || source.ss_family == AF_INET6;
    char text[INET_ADDRSTRLEN] = {};
    if (source.ss_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(source).sin_addr, text, sizeof(text)) != nullptr) {
      sender = text;
    }
  }
  switch (ctx) {
    case ctxSsdp:
      processSsdpNotification(data, length, sender);
      break;
    case ctxSap:
      processSapAdvert(data, length);
      break;
    case ctxCistech:
      processCistechAnnouncement(data, length, sender, senderKnown);
      break;
    default:
      g_logger->e(kTag, "{%p} packet receiver received a packet for an unknown context", static_cast<void*>(this));
      break;
  }
}

void DiscoveryManager::postConnectionEvent(const char* name, void (*report)(DiscoveryManager*)) {
  if (m_executor == nullptr) {
    return;
  }
  ReferenceHandle<DiscoveryManager> self(this);
  // Moves the report from the reader thread to the executor. report is a plain function pointer,
  // so callers can pass only lambdas without captures, and the manager reaches them as the
  // argument.
  m_executor->submit(name, [self, report]() { report(self.get()); });
}

bool DiscoveryManager::onPacketReceiverConnected(uint64_t) {
  postConnectionEvent("onPacketReceiverConnected", [](DiscoveryManager* m) {
    g_logger->d(kTag, "{%p} packet receiver is connected", static_cast<void*>(m));
  });
  return true;
}

bool DiscoveryManager::onPacketReceiverConnectFailed(uint64_t) {
  postConnectionEvent("onPacketReceiverConnectFailed", [](DiscoveryManager* m) {
    g_logger->w(kTag, "{%p} packet receiver connection failed", static_cast<void*>(m));
  });
  return true;
}

bool DiscoveryManager::onPacketReceiverDisconnected(uint64_t) {
  postConnectionEvent("onPacketReceiverDisconnected", [](DiscoveryManager* m) {
    g_logger->d(kTag, "{%p} packet receiver disconnected", static_cast<void*>(m));
  });
  return true;
}

// ---- trackers ----

bool DiscoveryManager::trackAsset(AssetMethod_t method, const ConfigurationObjects::TalkgroupAsset& asset,
                                  const std::string& hostingServiceId, uint64_t expiryMs) {
  // Corsano assets from one document all carry the same device id in asset.id, so keyed by it they
  // would overwrite each other; the group id tells them apart.
  const std::string& key = method == amCorsano ? asset.group.id : asset.id;
  // The group id is checked even when the asset id is the key, since the listener receives it; the
  // key itself need only be non-empty.
  if (!DiscoveryIds::isAcceptableGroupId(asset.group.id) || key.empty()) {
    g_logger->w(kTag, "{%p} %s asset names an unacceptable group id - ignored", static_cast<void*>(this),
                methodName(method));
    return false;
  }
  RecursiveMutexLock guard(m_state.lock);
  auto it = m_assets.find(key);
  const bool isNew = it == m_assets.end();
  if (isNew) {
    // Only the same method's assets are counted, so a flood from one source cannot push out those
    // of another.
    const size_t count = static_cast<size_t>(std::count_if(
        m_assets.begin(), m_assets.end(), [method](const auto& entry) { return entry.second->method == method; }));
    // The drop comes before the insert: with 1024 tracked, one goes and the new one makes 1024
    // again. A rediscovered asset skips this, as it adds no entry.
    if (count >= kMaxAssetsPerMethod) {
      warnBoundOnce(&m_assetBoundWarned, methodName(method), kMaxAssetsPerMethod);
      dropOldestAsset(method);
    }
    it = m_assets.emplace(key, std::make_unique<TgAssetTracker>()).first;
  }
  TgAssetTracker& tracker = *it->second;
  // A rediscovery overwrites every field, so a new expiry or hosting service replaces the old one.
  // The serialized group is kept for the report when the asset goes.
  tracker.method = method;
  tracker.expiryMs = expiryMs;
  tracker.lastHeardMs = nowMs();
  tracker.asset = asset;
  tracker.groupJson = asset.group.serialize();
  tracker.hostingServiceId = hostingServiceId;
  g_logger->d(kTag, isNew ? "{%p} discovered asset [%s]" : "{%p} rediscovered asset [%s]", static_cast<void*>(this),
              key.c_str());
  // The listener is called with the discovery lock held, so a slow one delays fetch completions,
  // which need the same lock.
  if (m_listener != nullptr) {
    if (isNew) {
      m_listener->onAssetDiscovered(asset.group.id.c_str(), tracker.groupJson.c_str());
    } else {
      m_listener->onAssetRediscovered(asset.group.id.c_str(), tracker.groupJson.c_str());
    }
  }
  return true;
}

bool DiscoveryManager::removeAsset(const std::string& key) {
  RecursiveMutexLock guard(m_state.lock);
  auto it = m_assets.find(key);
  if (it == m_assets.end()) {
    return false;
  }
  // Moved out before the erase, so the tracker outlives its map entry and the listener is told
  // once the asset is already forgotten.
  std::unique_ptr<TgAssetTracker> tracker = std::move(it->second);
  m_assets.erase(it);
  reportAssetGone(*tracker);
  return true;
}

void DiscoveryManager::removeAssetsForService(const std::string& serviceId) {
  RecursiveMutexLock guard(m_state.lock);
  removeAssetsForServiceLocked(serviceId);
}

void DiscoveryManager::removeAssetsForServiceLocked(const std::string& serviceId) {
  // An empty id would match every asset tracked without a hosting service and remove them all.
  if (serviceId.empty()) {
    return;
  }
  for (auto it = m_assets.begin(); it != m_assets.end();) {
    // Host ids are compared in any case here, whereas m_services looks its keys up exactly. The
    // map is ordered by asset key, so each removal scans it whole.
    if (equalsIgnoringCase(it->second->hostingServiceId, serviceId)) {
      std::unique_ptr<TgAssetTracker> tracker = std::move(it->second);
      g_logger->w(kTag, "asset '%s' has removed due to it's hosting service being removed", it->first.c_str());
      it = m_assets.erase(it);
      reportAssetGone(*tracker);
    } else {
      ++it;
    }
  }
}

bool DiscoveryManager::trackService(const ConfigurationObjects::PlatformDiscoveredService& service,
                                    uint64_t expiryMs) {
  RecursiveMutexLock guard(m_state.lock);
  auto it = m_services.find(service.id);
  const bool isNew = it == m_services.end();
  if (isNew) {
    if (m_services.size() >= kMaxServices) {
      warnBoundOnce(&m_serviceBoundWarned, "service", kMaxServices);
      // Making room for a service can also report assets as gone, because the dropped one takes
      // its hosted assets along.
      dropOldestService();
    }
    it = m_services.emplace(service.id, std::make_unique<DiscoveredServiceTracker>()).first;
  }
  it->second->service = service;
  it->second->expiryMs = expiryMs;
  it->second->lastHeardMs = nowMs();
  return isNew;
}

void DiscoveryManager::removeService(const std::string& serviceId) {
  RecursiveMutexLock guard(m_state.lock);
  // The result is ignored on purpose of the next step: hosted assets are removed even when the
  // service itself is not tracked.
  m_services.erase(serviceId);
  removeAssetsForServiceLocked(serviceId);
}

void DiscoveryManager::warnBoundOnce(bool* warned, const char* kind, size_t bound) {
  if (!*warned) {
    *warned = true;
    g_logger->w(kTag, "{%p} more than %zu %s trackers - dropping the least recently heard",
                static_cast<void*>(this), bound, kind);
  }
}

void DiscoveryManager::dropOldestAsset(AssetMethod_t method) {
  auto oldest = m_assets.end();
  for (auto it = m_assets.begin(); it != m_assets.end(); ++it) {
    if (it->second->method == method &&
        (oldest == m_assets.end() || it->second->lastHeardMs < oldest->second->lastHeardMs)) {
      oldest = it;
    }
  }
  if (oldest != m_assets.end()) {
    std::unique_ptr<TgAssetTracker> tracker = std::move(oldest->second);
    const std::string key = oldest->first;
    m_assets.erase(oldest);
    reportAssetGone(*tracker);
  }
}

void DiscoveryManager::dropOldestDiscoveredGroup() {
  auto oldest = std::min_element(m_discoveredGroups.begin(), m_discoveredGroups.end(), [](const auto& a, const auto& b) {
    return a.second->lastHeardMs < b.second->lastHeardMs;
  });
  // min_element returns end for an empty map, which must not be dereferenced. Among equal times it
  // picks the lowest key.
  if (oldest != m_discoveredGroups.end()) {
    std::unique_ptr<GroupAssetTracker> tracker = std::move(oldest->second);
    // Copied because the erase destroys the key before the listener is given it.
    const std::string key = oldest->first;
    m_discoveredGroups.erase(oldest);
    if (m_listener != nullptr) {
      m_listener->onGroupUndiscovered(key.c_str(), tracker->json.c_str());
    }
  }
}

void DiscoveryManager::dropOldestService() {
  auto oldest = std::min_element(m_services.begin(), m_services.end(), [](const auto& a, const auto& b) {
    return a.second->lastHeardMs < b.second->lastHeardMs;
  });
  if (oldest != m_services.end()) {
    // The id must survive the erase to find the hosted assets.
    const std::string id = oldest->first;
    m_services.erase(oldest);
    removeAssetsForServiceLocked(id);
  }
}

size_t DiscoveryManager::assetCount() {
  RecursiveMutexLock guard(m_state.lock);
  return m_assets.size();
}

size_t DiscoveryManager::discoveredGroupCount() {
  RecursiveMutexLock guard(m_state.lock);
  return m_discoveredGroups.size();
}

size_t DiscoveryManager::activeFetchCount() {
  RecursiveMutexLock guard(m_state.lock);
  return m_state.activeFetchers.size();
}

size_t DiscoveryManager::serviceCount() {
  RecursiveMutexLock guard(m_state.lock);
  return m_services.size();
}

uint64_t DiscoveryManager::nextSapAdvertMs(const std::string& id) {
  RecursiveMutexLock guard(m_state.lock);
  const auto it = m_advertisedGroups.find(id);
  // Zero covers two cases: an unknown group, and one tracked with no SAP interval. The end test
  // must come first, as the interval is read through the iterator.
  return it == m_advertisedGroups.end() || it->second->sapIntervalMs == 0 ? 0 : it->second->nextSapAdvertMs;
}
