// The engine's relay links: a group's links are made or shared when it is
// created and dropped with its last group; the first joined group starts a
// link, and after the last one left it lingers so that a quick rejoin keeps
// its TLS connection, until housekeeping stops it. It also carries each
// link's own connection events to the relay-link subscriber.
//
// Everything runs on "engineMainQ" except the ILeafNotifications calls, which
// come on the links' threads and only post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/EngineRelayLink.h"
#include "npleaf/ILeafNotifications.h"
#include "shared/config/EnginePolicy.h"
#include "shared/config/Identity.h"

namespace ConfigurationObjects {
class Group;
}  // namespace ConfigurationObjects
class IClock;
class IEngineQueue;
class INexpostNotifications;

class EngineRelayLinks final : public ILeafNotifications {
 public:
  // A new link, not configured, not started.
  using LinkFactory = std::function<std::unique_ptr<IEngineRelayLink>()>;
  // The installation's id given to every real link.
  using DeviceIdentifierSource = std::function<std::string()>;

  // How long a link keeps running after its last joined group left.
  static constexpr uint64_t kLingerMs = 5000;

  // The policy and identity are the engine's, read when a link is made;
  // logId is the pointer the event lines name (the engine's).
  EngineRelayLinks(IEngineQueue& queue, const IClock& clock, const ConfigurationObjects::EnginePolicy& policy,
                   const ConfigurationObjects::Identity& identity, DeviceIdentifierSource deviceIdentifier,
                   const void* logId);
  ~EngineRelayLinks() override;
  EngineRelayLinks(const EngineRelayLinks&) = delete;
  EngineRelayLinks& operator=(const EngineRelayLinks&) = delete;

  // Before start: the clock of the linger deadlines and of new real links.
  void setClock(const IClock& clock) { m_clock = &clock; }
  // Before start: links of the caller's making; empty, real ones.
  void setLinkFactory(LinkFactory factory) { m_factory = std::move(factory); }
  void setSubscriber(INexpostNotifications* subscriber) { m_subscriber = subscriber; }

  // The link for a group whose document lists relays, shared with a group
  // whose cluster matches or made, with one more use; null without relays.
  IEngineRelayLink* acquire(const ConfigurationObjects::Group& document);
  // One use less of each of a deleted group's links; the last stops and
  // deletes the link.
  void release(const std::vector<IRelayStreamLink*>& held);
  // Stops and deletes every link.
  void stopAndDeleteEach();

  // A use of a link by a joining group, and its end.
  void connect(Leaf* leaf);
  void disconnect(Leaf* leaf);
  // Every link: its own housekeeping and, when due, a round-trip test; a
  // link past its linger deadline is stopped instead.
  void housekeep(uint64_t nowMs, bool roundtripDue);

  // The links in creation order.
  const std::vector<std::unique_ptr<IEngineRelayLink>>& links() const { return m_links; }

  // ILeafNotifications: each builds the event's detail and posts a task
  // named after the event, which hands the copies to the subscriber; the
  // task never looks at the link.
  void onLeafConnecting(Leaf* leaf, void* context) override;
  void onLeafPausingConnectionAttempt(Leaf* leaf, void* context, uint64_t pauseMs) override;
  void onLeafConnected(Leaf* leaf, void* context) override;
  void onLeafDisconnected(Leaf* leaf, void* context) override;
  void onLeafRoundtripReport(Leaf* leaf, void* context, uint32_t roundtripMs, uint32_t rating) override;

 private:
  using LeafEvent_t = void (INexpostNotifications::*)(const char*, const char*);

  // The cluster a group's document asks for, with the engine's certificate,
  // key and CA list given to relays that name none.
  ConfigurationObjects::NexpostCluster clusterFor(const ConfigurationObjects::Group& document) const;
  std::unique_ptr<IEngineRelayLink> makeLink();
  IEngineRelayLink* find(const Leaf* leaf) const;
  void postLeafEvent(const char* name, Leaf* leaf, uint64_t pauseMs, LeafEvent_t event);
  static std::string leafEventDetail(Leaf* leaf, uint64_t pauseMs);

  IEngineQueue& m_queue;
  const IClock* m_clock;
  const ConfigurationObjects::EnginePolicy& m_policy;
  const ConfigurationObjects::Identity& m_identity;
  const DeviceIdentifierSource m_deviceIdentifier;
  void* const m_logId;
  LinkFactory m_factory;
  // Set and read on "engineMainQ" only; borrowed.
  INexpostNotifications* m_subscriber = nullptr;
  std::vector<std::unique_ptr<IEngineRelayLink>> m_links;
};
