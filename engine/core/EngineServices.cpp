// The engine's operations that its services carry, each handing the call on.
// On "engineMainQ" unless the service's header says otherwise.
#include "engine/core/Engine.h"

#include "engine/audio/AudioOutput.h"
#include "engine/core/EngineHousekeeper.h"
#include "engine/core/EngineRelayLinks.h"
#include "engine/core/EngineTimers.h"
#include "engine/groups/Group.h"

void Engine::setClock(const IClock& clock) {
  m_clock = &clock;
  m_relayLinks->setClock(clock);
  m_timers->setClock(clock);
  m_housekeeper->setClock(clock);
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

// ---- housekeeping ------------------------------------------------------------------

// The duties of a housekeeping run, in the engine's state.
class Engine::HousekeepingDuties final : public IHousekeepingDuties {
 public:
  explicit HousekeepingDuties(Engine& engine) : m_engine(engine) {}

  void housekeepSpeakers() override {
    for (const ReferenceHandle<AudioOutput>& speaker : m_engine.speakersInKeyOrder()) {
      speaker->performHousekeeping();
    }
  }
  bool housekeepTimeline() override { return m_engine.housekeepTimeline(); }
  bool housekeepDiscovery() override { return m_engine.housekeepDiscovery(); }
  void housekeepGroups() override {
    for (const auto& entry : m_engine.m_groupsById) {
      entry.second->performHousekeeping();
    }
  }
  void housekeepRelayLinks(uint64_t nowMs, bool roundtripDue) override {
    m_engine.housekeepRelayLinks(nowMs, roundtripDue);
  }
  void checkOnDelayedAudioInputs(uint64_t nowMs) override { m_engine.checkOnDelayedAudioInputs(nowMs); }

 private:
  Engine& m_engine;
};

std::unique_ptr<IHousekeepingDuties> Engine::makeHousekeepingDuties() {
  return std::make_unique<HousekeepingDuties>(*this);
}

void Engine::startHouseKeeper() { m_housekeeper->start(); }

void Engine::stopHouseKeeper() { m_housekeeper->stop(); }

void Engine::performHousekeeping() { m_housekeeper->post(); }

void Engine::_internal_performHousekeeping(uint64_t nowMs) { m_housekeeper->run(nowMs); }

uint64_t Engine::getNextHouseKeeperTs() const { return m_housekeeper->nextRunMs(); }

bool Engine::isHouseKeeperRunning() const { return m_housekeeper->isRunning(); }
