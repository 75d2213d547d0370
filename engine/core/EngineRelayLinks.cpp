// Relay links: made or shared with a group's creation, started by the first
// joined group, lingering after the last one left until housekeeping stops
// them, and deleted with their last group.
#include "engine/core/EngineRelayLinks.h"

#include <algorithm>

#include "engine/core/EngineNotifications.h"
#include "engine/core/IEngineQueue.h"
#include "npleaf/Leaf.h"
#include "shared/config/Group.h"
#include "shared/log/Logger.h"
#include "shared/runtime/Clock.h"

using ConfigurationObjects::Nexpost;
using ConfigurationObjects::NexpostCluster;

namespace {

// The lines are the engine's.
constexpr const char* kLogTag = "Engine";
// A cluster built from a plain relay list always gets this time-out.
constexpr int32_t kBuiltClusterConnectionTimeoutSecs = 5;

}  // namespace

// ---- the real link ---------------------------------------------------------------

EngineLeafLink::EngineLeafLink(std::unique_ptr<Leaf> leaf) : m_leaf(std::move(leaf)) {}
// Defined here, where Leaf is a complete type: the header only declares it, and the unique_ptr
// needs the full type to delete it.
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
// The counters live in the leaf and are handed out by reference, so the service changes them in
// place. Nothing locks them, which is why they may be touched only on the engine queue.
int32_t& EngineLeafLink::useCount() { return m_leaf->useCount; }
int32_t& EngineLeafLink::connectCount() { return m_leaf->connectCount; }
uint64_t& EngineLeafLink::lingerDeadlineMs() { return m_leaf->lingerDeadlineMs; }

// ---- the service -------------------------------------------------------------------

EngineRelayLinks::EngineRelayLinks(IEngineQueue& queue, const IClock& clock,
                                   const ConfigurationObjects::EnginePolicy& policy,
                                   const ConfigurationObjects::Identity& identity,
                                   DeviceIdentifierSource deviceIdentifier, const void* logId)
    : m_queue(queue),
      m_clock(&clock),
      m_policy(policy),
      m_identity(identity),
      m_deviceIdentifier(std::move(deviceIdentifier)),
      m_logId(const_cast<void*>(logId)) {}

EngineRelayLinks::~EngineRelayLinks() = default;

std::unique_ptr<IEngineRelayLink> EngineRelayLinks::makeLink() {
  if (m_factory) {
    return m_factory();
  }
  // The leaf reports its events to this object, which must therefore outlive the links it makes.
  // The temporary string from m_deviceIdentifier lasts until the end of this statement, long
  // enough for the constructor but not for a pointer kept afterwards.
  auto leaf = std::make_unique<Leaf>(this, nullptr, m_deviceIdentifier().c_str(), m_identity.nodeId.c_str(), *m_clock);
  leaf->setAddressResolutionPolicy(static_cast<int>(m_policy.networking.addressResolutionPolicy));
  leaf->setUdpStreamingSettings(m_policy.networking.npUdpStreaming);
  return std::make_unique<EngineLeafLink>(std::move(leaf));
}

// ---- creation and deletion ---------------------------------------------------------

NexpostCluster EngineRelayLinks::clusterFor(const ConfigurationObjects::Group& document) const {
  NexpostCluster cluster;
  // A cluster with relays of its own wins outright, and the group's plain relay list is then
  // ignored; only without one is a cluster built from that list and the policy's settings.
  if (!document.nexpostCluster.nexposts.empty()) {
    cluster = document.nexpostCluster;
  } else {
    cluster.connectionStrategy = m_policy.internals.npClusterStrategy;
    cluster.rolloverSecs = m_policy.internals.npClusterRolloverSecs;
    cluster.connectionTimeoutSecs = kBuiltClusterConnectionTimeoutSecs;
    cluster.nexposts = document.nexposts;
  }
  for (Nexpost& relay : cluster.nexposts) {
    // Certificate and key are replaced as a pair, since a key fits only its own certificate: a
    // relay that names a certificate but no key gets both from the policy.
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

// Each non-null result counts as one use and is to be given back once through release. The links
// stay owned by m_links; null means that the group names no relay.
IEngineRelayLink* EngineRelayLinks::acquire(const ConfigurationObjects::Group& document) {
  if (document.nexposts.empty() && document.nexpostCluster.nexposts.empty()) {
    return nullptr;
  }
  // Defaults are filled in before the search, so candidates are compared with a cluster in the
  // same completed form that configure received.
  const NexpostCluster cluster = clusterFor(document);
  for (const std::unique_ptr<IEngineRelayLink>& candidate : m_links) {
    if (candidate->matchesConfiguration(cluster)) {
      g_logger->d(kLogTag, "createGroup/incrementing use count for unicast leaf");
      // The existing link is not configured again: a group that shares it gets the rollover and
      // time-outs of the group that made it.
      ++candidate->useCount();
      return candidate.get();
    }
  }
  g_logger->d(kLogTag, "createGroup/creating unicast leaf");
  std::unique_ptr<IEngineRelayLink> made = makeLink();
  // The early return above guarantees at least one relay in the cluster here.
  made->configure(cluster);
  made->useCount() = 1;
  m_links.push_back(std::move(made));
  // The pointer survives later additions to the list, because growth moves the owning pointers and
  // not the links themselves.
  return m_links.back().get();
}

// Takes back one use per entry, so a link listed twice loses two. Entries are only compared by
// address until found in m_links, so one that is no longer listed is skipped without being
// dereferenced.
void EngineRelayLinks::release(const std::vector<IRelayStreamLink*>& held) {
  for (IRelayStreamLink* each : held) {
    const auto found = std::find_if(m_links.begin(), m_links.end(),
                                    [each](const std::unique_ptr<IEngineRelayLink>& link) { return link.get() == each; });
    if (found == m_links.end()) {
      continue;
    }
    IEngineRelayLink& link = **found;
    // The comparison sees the count before the decrement: 2 becomes 1 and the link stays, 1
    // becomes 0 and it is deleted.
    if (link.useCount()-- <= 1) {
      g_logger->d(kLogTag, "deleteGroup/deleting unicast leaf");
      // Stopped before it is destroyed, whatever its connect count or linger deadline; the erase
      // then ends the life of the link reference.
      link.stop();
      m_links.erase(found);
    }
  }
}

// Ignores the use counts. Pointers obtained from acquire are invalid afterwards, though passing
// them to release remains harmless, as they are no longer found.
void EngineRelayLinks::stopAndDeleteEach() {
  for (const std::unique_ptr<IEngineRelayLink>& link : m_links) {
    link->stop();
  }
  m_links.clear();
}

// ---- the uses of a link ------------------------------------------------------------

IEngineRelayLink* EngineRelayLinks::find(const Leaf* leaf) const {
  // Matches by address alone; a leaf that is not listed gives null, which turns connect and
  // disconnect into no-ops.
  for (const std::unique_ptr<IEngineRelayLink>& link : m_links) {
    if (link->getLeaf() == leaf) {
      return link.get();
    }
  }
  return nullptr;
}

void EngineRelayLinks::connect(Leaf* leaf) {
  IEngineRelayLink* const link = find(leaf);
  if (link == nullptr) {
    return;
  }
  // Only the step from 0 to 1 starts the link; further groups just raise the count. Clearing the
  // deadline keeps housekeeping from stopping a link that is in use again.
  if (link->connectCount()++ == 0) {
    // A lingering link is still running: start leaves it as it is.
    link->lingerDeadlineMs() = 0;
    link->start();
  }
}

void EngineRelayLinks::disconnect(Leaf* leaf) {
  IEngineRelayLink* const link = find(leaf);
  if (link == nullptr) {
    return;
  }
  // Going from 2 to 1 changes nothing else; from 1 to 0 the linger time begins, and housekeep does
  // the actual stop. A surplus call at 0 would leave -1, so the count is set back to 0; otherwise
  // the next connect would not see 0 and would not start the link.
  if (link->connectCount()-- <= 1) {
    link->connectCount() = 0;
    link->lingerDeadlineMs() = static_cast<uint64_t>(m_clock->nowMs()) + kLingerMs;
  }
}

// A link without a deadline gets its duties; one whose deadline has come is
// stopped and stays listed for its groups; one still lingering gets nothing.
void EngineRelayLinks::housekeep(uint64_t nowMs, bool roundtripDue) {
  for (const std::unique_ptr<IEngineRelayLink>& link : m_links) {
    uint64_t& deadline = link->lingerDeadlineMs();
    if (deadline == 0) {
      link->performHouseKeeping();
      if (roundtripDue) {
        link->sendRoundtripRequest();
      }
    } else if (deadline <= nowMs) {
      g_logger->d(kLogTag, "housekeeper stopping unicast link");
      // This is a reference into the link, so the reset is stored there: the next pass does not
      // stop the link again but takes the first branch.
      deadline = 0;
      link->stop();
    }
  }
}

// ---- link events (the link's threads) ----------------------------------------------

std::string EngineRelayLinks::leafEventDetail(Leaf* leaf, uint64_t pauseMs) {
  ConfigurationObjects::NexpostConnectionDetail detail;
  detail.internalId = leaf->getLeafId();
  detail.host = leaf->getHost();
  detail.port = leaf->getPort();
  // Nonzero only for a pausing event; the other callers pass 0.
  detail.msToNextConnectionAttempt = pauseMs;
  return detail.serializeWrapped(-1);
}

void EngineRelayLinks::postLeafEvent(const char* name, Leaf* leaf, uint64_t pauseMs, LeafEvent_t event) {
  g_logger->d(kLogTag, "{%p} %s %p", m_logId, name, static_cast<void*>(leaf));
  // Host and detail are read here, on the link's thread, while the leaf is known to exist. The
  // task must not use the leaf itself, since the link may have been released before it runs.
  m_queue.post(name, [this, event, host = leaf->getHost(), detail = leafEventDetail(leaf, pauseMs)] {
    if (m_subscriber != nullptr) {
      (m_subscriber->*event)(host.c_str(), detail.c_str());
    }
  });
}

void EngineRelayLinks::onLeafConnecting(Leaf* leaf, void*) {
  postLeafEvent("onLeafConnecting", leaf, 0, &INexpostNotifications::onNpLeafConnecting);
}

void EngineRelayLinks::onLeafPausingConnectionAttempt(Leaf* leaf, void*, uint64_t pauseMs) {
  postLeafEvent("onLeafPausingConnectionAttempt", leaf, pauseMs,
                &INexpostNotifications::onNpLeafPausingConnectionAttempt);
}

void EngineRelayLinks::onLeafConnected(Leaf* leaf, void*) {
  postLeafEvent("onLeafConnected", leaf, 0, &INexpostNotifications::onNpLeafConnected);
}

void EngineRelayLinks::onLeafDisconnected(Leaf* leaf, void*) {
  postLeafEvent("onLeafDisconnected", leaf, 0, &INexpostNotifications::onNpLeafDisconnected);
}

void EngineRelayLinks::onLeafRoundtripReport(Leaf* leaf, void*, uint32_t roundtripMs, uint32_t rating) {
  g_logger->d(kLogTag, "{%p} onLeafRoundtripReport %p", m_logId, static_cast<void*>(leaf));
  // Posts its own task because the two extra figures do not fit the host-and-detail signature that
  // postLeafEvent calls through. As there, everything is captured by value and the subscriber is
  // checked only when the task runs.
  m_queue.post("onLeafRoundtripReport",
               [this, roundtripMs, rating, host = leaf->getHost(), detail = leafEventDetail(leaf, 0)] {
                 if (m_subscriber != nullptr) {
                   m_subscriber->onNpLeafRoundtripReport(host.c_str(), roundtripMs, rating, detail.c_str());
                 }
               });
}
