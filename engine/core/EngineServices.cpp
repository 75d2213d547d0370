// The engine's operations that its services carry, each handing the call on.
// On "engineMainQ" unless the service's header says otherwise.
#include "engine/core/Engine.h"
#include "engine/core/EngineRelayLinks.h"
#include "engine/core/EngineTimers.h"
#include "engine/groups/Group.h"

void Engine::setClock(const IClock& clock) {
  m_clock = &clock;
  m_relayLinks->setClock(clock);
  m_timers->setClock(clock);
}

// ---- relay links -------------------------------------------------------------------

const std::vector<std::unique_ptr<IEngineRelayLink>>& Engine::getRelayLinks() const { return m_relayLinks->links(); }

void Engine::setRelayLinkFactory(std::function<std::unique_ptr<IEngineRelayLink>()> factory) {
  m_relayLinks->setLinkFactory(std::move(factory));
}

void Engine::attachRelayLinks(Group& group, const ConfigurationObjects::Group& document) {
  if (IEngineRelayLink* const link = m_relayLinks->acquire(document)) {
    group.addLeaf(link, m_missionId.c_str());
  }
}

void Engine::releaseRelayLinks(Group& group) {
  std::vector<IRelayStreamLink*> links;
  group.getLeaves(links);
  m_relayLinks->release(links);
}

void Engine::stopAndDeleteEachRelayLink() { m_relayLinks->stopAndDeleteEach(); }

void Engine::connectLeaf(Leaf* leaf) { m_relayLinks->connect(leaf); }

void Engine::disconnectLeaf(Leaf* leaf) { m_relayLinks->disconnect(leaf); }

void Engine::housekeepRelayLinks(uint64_t nowMs, bool roundtripDue) { m_relayLinks->housekeep(nowMs, roundtripDue); }

// ---- core timers -------------------------------------------------------------------

void Engine::registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  m_timers->registerReceiver(receiver, intervalNs);
}

void Engine::unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  m_timers->unregisterReceiver(receiver, intervalNs);
}

void Engine::notifyHighResTimerRegistrants(uint64_t intervalNs) { m_timers->notifyRegistrants(intervalNs); }

void Engine::clearAllTimers() { m_timers->clearAll(); }
