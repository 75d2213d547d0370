// Relay links: a group's links are made or shared when it is created and
// dropped with its last group; the first joined group starts a link, and
// after the last one left it lingers so that a quick rejoin keeps its TLS
// connection, until housekeeping stops it. The engine also carries each
// link's own connection events to the relay-link subscriber.
//
// Everything but the ILeafNotifications calls runs on "engineMainQ".
#include <algorithm>

#include "engine/core/Engine.h"
#include "engine/groups/Group.h"
#include "npleaf/Leaf.h"
#include "shared/log/Logger.h"
#include "shared/utils/SqlUtils.h"
#include "shared/utils/Text.h"

using ConfigurationObjects::Nexpost;
using ConfigurationObjects::NexpostCluster;

namespace {

// A cluster built from a plain relay list always gets this time-out.
constexpr int32_t kBuiltClusterConnectionTimeoutSecs = 5;
constexpr const char* kKvpTable = "engine_kv_pairs";
constexpr const char* kDeviceIdKey = "relay_device_id";

}  // namespace

// ---- the real link ---------------------------------------------------------------

EngineLeafLink::EngineLeafLink(std::unique_ptr<Leaf> leaf) : m_leaf(std::move(leaf)) {}
EngineLeafLink::~EngineLeafLink() = default;

uint16_t EngineLeafLink::registerStream(IStreamNotifications* receiver, const char* missionId, const char* streamId,
                                        const char* multicastReflectRxAddress, int rxPort,
                                        const char* multicastReflectTxAddress, int txPort, bool forwardToUnicastMesh,
                                        uint32_t securityLevel) {
  return m_leaf->registerStream(receiver, missionId, streamId, multicastReflectRxAddress, rxPort,
                                multicastReflectTxAddress, txPort, forwardToUnicastMesh, securityLevel);
}
void EngineLeafLink::unregisterStream(uint16_t clientToken) { m_leaf->unregisterStream(clientToken); }
void EngineLeafLink::sendStreamBlob(uint16_t clientToken, ReferencedBuffer* data, bool allowUdp) {
  m_leaf->sendStreamBlob(clientToken, data, allowUdp);
}
bool EngineLeafLink::isOutboundQueueEmpty() { return m_leaf->isOutboundQueueEmpty(); }
std::string EngineLeafLink::getDescriptor() { return m_leaf->getDescriptor(); }
bool EngineLeafLink::configure(const NexpostCluster& cluster) { return m_leaf->configure(&cluster); }
bool EngineLeafLink::matchesConfiguration(const NexpostCluster& cluster) {
  return m_leaf->matchesConfiguration(&cluster);
}
void EngineLeafLink::start() { m_leaf->start(); }
void EngineLeafLink::stop() { m_leaf->stop(); }
void EngineLeafLink::performHouseKeeping() { m_leaf->performHouseKeeping(); }
void EngineLeafLink::sendRoundtripRequest() { m_leaf->sendRoundtripRequest(); }
int32_t& EngineLeafLink::useCount() { return m_leaf->useCount; }
int32_t& EngineLeafLink::connectCount() { return m_leaf->connectCount; }
uint64_t& EngineLeafLink::lingerDeadlineMs() { return m_leaf->lingerDeadlineMs; }

std::unique_ptr<IEngineRelayLink> Engine::createRelayLink() {
  auto leaf = std::make_unique<Leaf>(this, nullptr, getDeviceIdentifier().c_str(), m_identity.nodeId.c_str(), *m_clock);
  leaf->setAddressResolutionPolicy(static_cast<int>(m_policy.networking.addressResolutionPolicy));
  leaf->setUdpStreamingSettings(m_policy.networking.npUdpStreaming);
  return std::make_unique<EngineLeafLink>(std::move(leaf));
}

// A relay sees one installation across groups, and across runs that keep
// their database file.
const std::string& Engine::getDeviceIdentifier() {
  if (!m_deviceIdentifier.empty()) {
    return m_deviceIdentifier;
  }
  std::string stored;
  if (m_database != nullptr && SqlUtils::getKvpValue(m_database, kKvpTable, kDeviceIdKey, &stored) &&
      !stored.empty()) {
    m_deviceIdentifier = stored;
    return m_deviceIdentifier;
  }
  m_deviceIdentifier = Utils::makeUuidString();
  std::string error;
  if (m_database != nullptr && !SqlUtils::setKvpValue(m_database, kKvpTable, kDeviceIdKey,
                                                      m_deviceIdentifier.c_str(), &error)) {
    g_logger->w(kLogTag, "cannot store the relay device id: %s", error.c_str());
  }
  return m_deviceIdentifier;
}

// ---- creation and deletion ---------------------------------------------------------

NexpostCluster Engine::relayClusterFor(const ConfigurationObjects::Group& document) const {
  NexpostCluster cluster;
  if (!document.nexpostCluster.nexposts.empty()) {
    cluster = document.nexpostCluster;
  } else {
    cluster.connectionStrategy = m_policy.internals.npClusterStrategy;
    cluster.rolloverSecs = m_policy.internals.npClusterRolloverSecs;
    cluster.connectionTimeoutSecs = kBuiltClusterConnectionTimeoutSecs;
    cluster.nexposts = document.nexposts;
  }
  for (Nexpost& relay : cluster.nexposts) {
    if (relay.certificate.empty() || relay.certificateKey.empty()) {
      g_logger->d(kLogTag, "assigning default certificate for %s nexpost connection to '%s:%d'", document.id.c_str(),
                  relay.host.address.c_str(), relay.host.port);
      relay.certificate = m_policy.security.certificate.certificate;
      relay.certificateKey = m_policy.security.certificate.key;
    }
    if (relay.caCertificates.empty()) {
      g_logger->d(kLogTag, "assigning default CA certificates for %s nexpost connection to '%s:%d'",
                  document.id.c_str(), relay.host.address.c_str(), relay.host.port);
      relay.caCertificates = m_policy.security.caCertificates;
    }
  }
  return cluster;
}

void Engine::attachRelayLinks(Group& group, const ConfigurationObjects::Group& document) {
  if (document.nexposts.empty() && document.nexpostCluster.nexposts.empty()) {
    return;
  }
  const NexpostCluster cluster = relayClusterFor(document);
  IEngineRelayLink* link = nullptr;
  for (const std::unique_ptr<IEngineRelayLink>& candidate : m_leaves) {
    if (candidate->matchesConfiguration(cluster)) {
      g_logger->d(kLogTag, "createGroup/incrementing use count for unicast leaf");
      link = candidate.get();
      ++link->useCount();
      break;
    }
  }
  if (link == nullptr) {
    g_logger->d(kLogTag, "createGroup/creating unicast leaf");
    std::unique_ptr<IEngineRelayLink> made = createRelayLink();
    made->configure(cluster);
    made->useCount() = 1;
    link = made.get();
    m_leaves.push_back(std::move(made));
  }
  group.addLeaf(link, m_missionId.c_str());
}

void Engine::releaseRelayLinks(Group& group) {
  std::vector<IRelayStreamLink*> links;
  group.getLeaves(links);
  for (IRelayStreamLink* held : links) {
    const auto found = std::find_if(m_leaves.begin(), m_leaves.end(),
                                    [held](const std::unique_ptr<IEngineRelayLink>& link) { return link.get() == held; });
    if (found == m_leaves.end()) {
      continue;
    }
    IEngineRelayLink& link = **found;
    if (link.useCount()-- <= 1) {
      g_logger->d(kLogTag, "deleteGroup/deleting unicast leaf");
      link.stop();
      m_leaves.erase(found);
    }
  }
}

void Engine::stopAndDeleteEachRelayLink() {
  for (const std::unique_ptr<IEngineRelayLink>& link : m_leaves) {
    link->stop();
  }
  m_leaves.clear();
}

// ---- the uses of a link ------------------------------------------------------------

IEngineRelayLink* Engine::findRelayLink(const Leaf* leaf) const {
  for (const std::unique_ptr<IEngineRelayLink>& link : m_leaves) {
    if (link->getLeaf() == leaf) {
      return link.get();
    }
  }
  return nullptr;
}

void Engine::connectLeaf(Leaf* leaf) {
  IEngineRelayLink* const link = findRelayLink(leaf);
  if (link == nullptr) {
    return;
  }
  if (link->connectCount()++ == 0) {
    // A lingering link is still running: start leaves it as it is.
    link->lingerDeadlineMs() = 0;
    link->start();
  }
}

void Engine::disconnectLeaf(Leaf* leaf) {
  IEngineRelayLink* const link = findRelayLink(leaf);
  if (link == nullptr) {
    return;
  }
  if (link->connectCount()-- <= 1) {
    link->connectCount() = 0;
    link->lingerDeadlineMs() = static_cast<uint64_t>(m_clock->nowMs()) + kLeafLingerMs;
  }
}

// A link without a deadline gets its duties; one whose deadline has come is
// stopped and stays listed for its groups; one still lingering gets nothing.
void Engine::housekeepRelayLinks(uint64_t nowMs, bool roundtripDue) {
  for (const std::unique_ptr<IEngineRelayLink>& link : m_leaves) {
    uint64_t& deadline = link->lingerDeadlineMs();
    if (deadline == 0) {
      link->performHouseKeeping();
      if (roundtripDue) {
        link->sendRoundtripRequest();
      }
    } else if (deadline <= nowMs) {
      g_logger->d(kLogTag, "housekeeper stopping unicast link");
      deadline = 0;
      link->stop();
    }
  }
}

// ---- link events (the link's threads) ----------------------------------------------

std::string Engine::leafEventDetail(Leaf* leaf, uint64_t pauseMs) {
  ConfigurationObjects::NexpostConnectionDetail detail;
  detail.internalId = leaf->getLeafId();
  detail.host = leaf->getHost();
  detail.port = leaf->getPort();
  detail.msToNextConnectionAttempt = pauseMs;
  return detail.serializeWrapped(-1);
}

void Engine::postLeafEvent(const char* name, Leaf* leaf, uint64_t pauseMs, LeafEvent_t event) {
  g_logger->d(kLogTag, "{%p} %s %p", static_cast<void*>(this), name, static_cast<void*>(leaf));
  post(name, [this, event, host = leaf->getHost(), detail = leafEventDetail(leaf, pauseMs)] {
    if (m_nexpostSubscriber != nullptr) {
      (m_nexpostSubscriber->*event)(host.c_str(), detail.c_str());
    }
  });
}

void Engine::onLeafConnecting(Leaf* leaf, void*) {
  postLeafEvent("onLeafConnecting", leaf, 0, &INexpostNotifications::onNpLeafConnecting);
}

void Engine::onLeafPausingConnectionAttempt(Leaf* leaf, void*, uint64_t pauseMs) {
  postLeafEvent("onLeafPausingConnectionAttempt", leaf, pauseMs,
                &INexpostNotifications::onNpLeafPausingConnectionAttempt);
}

void Engine::onLeafConnected(Leaf* leaf, void*) {
  postLeafEvent("onLeafConnected", leaf, 0, &INexpostNotifications::onNpLeafConnected);
}

void Engine::onLeafDisconnected(Leaf* leaf, void*) {
  postLeafEvent("onLeafDisconnected", leaf, 0, &INexpostNotifications::onNpLeafDisconnected);
}

void Engine::onLeafRoundtripReport(Leaf* leaf, void*, uint32_t roundtripMs, uint32_t rating) {
  g_logger->d(kLogTag, "{%p} onLeafRoundtripReport %p", static_cast<void*>(this), static_cast<void*>(leaf));
  post("onLeafRoundtripReport",
       [this, roundtripMs, rating, host = leaf->getHost(), detail = leafEventDetail(leaf, 0)] {
         if (m_nexpostSubscriber != nullptr) {
           m_nexpostSubscriber->onNpLeafRoundtripReport(host.c_str(), roundtripMs, rating, detail.c_str());
         }
       });
}
