// The engine's operations that its services carry, each handing the call on.
// On "engineMainQ" unless the service's header says otherwise.
#include "engine/core/Engine.h"

#include "engine/audio/AudioOutput.h"
#include "engine/core/EngineAudioDevices.h"
#include "engine/core/EngineCodecModules.h"
#include "engine/core/EngineDatabase.h"
#include "engine/core/EngineDeviceRegistry.h"
#include "engine/core/EngineDiscovery.h"
#include "engine/core/EngineFileRecordings.h"
#include "engine/core/EngineHousekeeper.h"
#include "engine/core/EngineRelayLinks.h"
#include "engine/core/EngineTimelines.h"
#include "engine/core/EngineTimers.h"
#include "engine/core/GroupService.h"
#include "engine/groups/Group.h"
#include "shared/log/Logger.h"

// Hands one clock to the engine and to the six services that keep one; a service added later that
// tells time by m_clock has to be listed here too. The relay links and the time lines store only a
// pointer, so the clock must outlive them. Call it before start: EngineTimelines::start gives its
// manager the clock of that moment, and a later change does not reach that manager.
void Engine::setClock(const IClock& clock) {
  m_clock = &clock;
  m_relayLinks->setClock(clock);
  m_timers->setClock(clock);
  m_housekeeper->setClock(clock);
  m_discovery->setClock(clock);
  m_timelines->setClock(clock);
  m_audioDevices->setClock(clock);
}

// ---- relay links -------------------------------------------------------------------

const std::vector<std::unique_ptr<IEngineRelayLink>>& Engine::getRelayLinks() const { return m_relayLinks->links(); }

// Takes effect for links made afterwards, so set it before start. An empty factory stands for real
// links.
void Engine::setRelayLinkFactory(std::function<std::unique_ptr<IEngineRelayLink>()> factory) {
  m_relayLinks->setLinkFactory(std::move(factory));
}

// Each acquire that yields a link counts one use, which releaseRelayLinks must give back. Two
// groups with matching clusters share one link with two uses: releasing the first group leaves
// one, releasing the second stops and deletes the link. A document without relays gives null, and
// the group then gets no leaf.
void Engine::attachRelayLinks(Group& group, const ConfigurationObjects::Group& document) {
  if (IEngineRelayLink* const link = m_relayLinks->acquire(document)) {
    group.addLeaf(link, m_missionId.c_str());
  }
}

// The links are read from the group itself, so this has to run while the group still exists. The
// last use deletes a link, so the group must not touch its leaves afterwards.
void Engine::releaseRelayLinks(Group& group) {
  std::vector<IRelayStreamLink*> links;
  group.getLeaves(links);
  m_relayLinks->release(links);
}

// Takes no account of uses still held: link pointers that groups got from attachRelayLinks are
// dead after this.
void Engine::stopAndDeleteEachRelayLink() { m_relayLinks->stopAndDeleteEach(); }

// A connect within the linger time takes up the running link again. With kLingerMs at 5000, a link
// whose last group left at 10000 ms has its deadline at 15000 ms, so a rejoin at 12000 ms finds it
// still connected.
void Engine::connectLeaf(Leaf* leaf) { m_relayLinks->connect(leaf); }

// Does not stop the link at once, even for the last joined group; housekeepRelayLinks does that
// when the linger deadline has passed.
void Engine::disconnectLeaf(Leaf* leaf) { m_relayLinks->disconnect(leaf); }

void Engine::housekeepRelayLinks(uint64_t nowMs, bool roundtripDue) { m_relayLinks->housekeep(nowMs, roundtripDue); }

// ---- core timers -------------------------------------------------------------------

void Engine::registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  // The registration is a posted task, so ticks begin only after the queue has run it. A null
  // receiver, or an engine that is not started, makes the call do nothing. Registering the same
  // receiver twice for one interval counts once, and a single unregister ends it.
  m_timers->registerReceiver(receiver, intervalNs);
}

// Also posted, so a tick queued earlier can still reach the receiver after this returns; the task
// holds a reference on the receiver until then. The interval must be the one used to register,
// since receivers are kept per interval.
void Engine::unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) {
  m_timers->unregisterReceiver(receiver, intervalNs);
}

void Engine::notifyHighResTimerRegistrants(uint64_t intervalNs) { m_timers->notifyRegistrants(intervalNs); }

// Works directly on the tracker map instead of posting, so it must run on "engineMainQ". It stops
// each timer and gives back the reference held for each registrant.
void Engine::clearAllTimers() { m_timers->clearAll(); }

// ---- housekeeping ------------------------------------------------------------------

// The duties of a housekeeping run, in the engine's state.
class Engine::HousekeepingDuties final : public IHousekeepingDuties {
 public:
  // Borrows the engine, so the duties must not outlive it.
  explicit HousekeepingDuties(Engine& engine) : m_engine(engine) {}

  void housekeepSpeakers() override {
    // Works on a list of references, so a speaker stays alive through its own housekeeping even if
    // the engine's own list changes meanwhile.
    m_engine.m_audioDevices->speakersInKeyOrder(m_speakers);
    for (const ReferenceHandle<AudioOutput>& speaker : m_speakers) {
      speaker->performHousekeeping();
    }
    // Without this, the kept list would hold every speaker alive until the next run.
    m_speakers.clear();  // the references go; the room stays for the next run
  }
  // False when the time lines are off for this run, as EngineTimelines::housekeep has no manager
  // to call then.
  bool housekeepTimeline() override { return m_engine.housekeepTimeline(); }
  bool housekeepDiscovery() override { return m_engine.housekeepDiscovery(); }
  void housekeepGroups() override {
    m_engine.m_groups->registry().housekeepEveryGroup();
  }
  void housekeepRelayLinks(uint64_t nowMs, bool roundtripDue) override {
    m_engine.housekeepRelayLinks(nowMs, roundtripDue);
  }
  void checkOnDelayedAudioInputs(uint64_t nowMs) override { m_engine.checkOnDelayedAudioInputs(nowMs); }

 private:
  Engine& m_engine;
  std::vector<ReferenceHandle<AudioOutput>> m_speakers;  // housekeepSpeakers' list, kept
};

std::unique_ptr<IHousekeepingDuties> Engine::makeHousekeepingDuties() {
  return std::make_unique<HousekeepingDuties>(*this);
}

void Engine::startHouseKeeper() { m_housekeeper->start(); }

void Engine::stopHouseKeeper() { m_housekeeper->stop(); }

// Only queues a run, whereas _internal_performHousekeeping does one on the calling thread with the
// time it is given.
void Engine::performHousekeeping() { m_housekeeper->post(); }

void Engine::_internal_performHousekeeping(uint64_t nowMs) { m_housekeeper->run(nowMs); }

uint64_t Engine::getNextHouseKeeperTs() const { return m_housekeeper->nextRunMs(); }

bool Engine::isHouseKeeperRunning() const { return m_housekeeper->isRunning(); }

// ---- device registries -------------------------------------------------------------

int16_t Engine::audioDeviceRegister(const char* descriptorJson, HalvexAudioDeviceCtlFn control) {
  return m_deviceRegistry->registerAudioDevice(descriptorJson, control);
}

int16_t Engine::audioDeviceUnregister(int16_t deviceId) { return m_deviceRegistry->unregisterAudioDevice(deviceId); }

int16_t Engine::networkDeviceRegister(const char* descriptorJson, HalvexNetworkDeviceCtlFn control) {
  return m_deviceRegistry->registerNetworkDevice(descriptorJson, control);
}

int16_t Engine::networkDeviceUnregister(int16_t deviceId) {
  return m_deviceRegistry->unregisterNetworkDevice(deviceId);
}

bool Engine::isRegisteredTransportId(const char* transportId) {
  return m_deviceRegistry->isRegisteredTransportId(transportId);
}

void Engine::buildAudioDeviceRegistry(bool clear) { m_deviceRegistry->build(clear); }

void Engine::releaseApplicationDevices() { m_deviceRegistry->releaseAll(); }

// The rebuild and the event share one task, so the subscriber gets the list as it stands right
// after the rebuild. The JSON text is a temporary that lives just for the call.
void Engine::refreshAudioDevices() {
  post("refreshAudioDevices", [this] {
    g_logger->d(kLogTag, "refreshAudioDevices");
    buildAudioDeviceRegistry(false);
    onEngineAudioDevicesRefreshed(m_deviceRegistry->audioDevicesJson().c_str());
  });
}

void Engine::getAudioDevicesJson(std::string* out) {
  if (out == nullptr) {
    return;
  }
  g_logger->d(kLogTag, "{%p} getAudioDevicesJson", static_cast<void*>(this));
  bool made = false;
  // On the queue's own thread, or while there is no queue, there is nothing to wait for and the
  // list is made below.
  if (m_queue != nullptr && !m_queue->isCurrentThread()) {
    // The task writes through out and made, which is sound only because the caller waits here for
    // it to finish.
    runAndWait("getAudioDevicesJson", [this, out, &made] {
      *out = m_deviceRegistry->audioDevicesJson();
      // Stays false if the task never ran, so the caller still gets a list from the fallback.
      made = true;
    });
  }
  // The registry has its own lock, so the list is the same wherever it is made.
  if (!made) {
    *out = m_deviceRegistry->audioDevicesJson();
  }
}

// The text is copied before posting because the caller's buffer need not last until the task runs;
// null becomes an empty text.
void Engine::platformNotifyChanges(const char* json) {
  std::string text = json != nullptr ? json : "";
  post("platformNotifyChanges", [text = std::move(text)] { EngineDeviceRegistry::forwardPlatformNotices(text); });
}

IDatagramSocketConnection* Engine::createDirectDatagramSocketConnection(const char* transportId, const char* name,
                                                                        IDatagramSocketConnection::PacketType_t type,
                                                                        IPacketReceiver* receiver, uint64_t ctx) {
  return m_deviceRegistry->createDirectConnection(transportId, name, type, receiver, ctx);
}

// Ends the life of a connection from createDirectDatagramSocketConnection: it is stopped first,
// then deleted, and the caller's pointer is dead afterwards. Null is ignored.
void Engine::removeDirectDatagramSocketConnection(IDatagramSocketConnection* connection) {
  if (connection == nullptr) {
    return;
  }
  connection->stop();
  delete connection;
}

// ---- codec modules -----------------------------------------------------------------

bool Engine::loadModules() { return m_codecModules->load(m_policy.externalCodecs, m_payloadManager.get()); }

// Needs the payload manager that loadModules was given, so unload before that manager goes.
void Engine::unloadModules() { m_codecModules->unload(m_payloadManager.get()); }

// ---- discovery ---------------------------------------------------------------------

void Engine::setDiscoveryState(DiscoveryState* state) { m_discovery->setState(state); }

void Engine::setPlatformServiceBrowser(IPlatformServiceBrowser* browser) { m_discovery->setServiceBrowser(browser); }

DiscoveryManager* Engine::getDiscoveryManager() const { return m_discovery->manager(); }

void Engine::createDiscoveryManager() { m_discovery->createManager(); }

void Engine::advertiseNodeId() { m_discovery->advertiseNodeId(); }

void Engine::setupAndStartDiscovery() { m_discovery->setupAndStart(); }

void Engine::stopDiscovery() { m_discovery->stop(); }

void Engine::releaseDiscoveryManager() { m_discovery->releaseManager(); }

bool Engine::housekeepDiscovery() { return m_discovery->housekeep(); }

void Engine::_internal_advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                                      const std::string& txAddress, int txPort) {
  g_logger->d(kLogTag, "{%p} advertiseGroup %s", static_cast<void*>(this), id.c_str());
  // An id the engine has no group for is logged but not advertised.
  if (getGroup(id) != nullptr) {
    m_discovery->advertiseGroup(id, type, rxAddress, rxPort, txAddress, txPort);
  }
}

// Does not look the group up, unlike advertising, so an advertisement can be withdrawn after its
// group is gone.
void Engine::_internal_unadvertiseGroup(const std::string& id) {
  g_logger->d(kLogTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id.c_str());
  m_discovery->unadvertiseGroup(id);
}

void Engine::platformServiceDiscovered(const char* id, const char* json) {
  m_discovery->postPlatformServiceDiscovered(id, json);
}

void Engine::platformServiceRediscovered(const char* id, const char* json) {
  m_discovery->postPlatformServiceRediscovered(id, json);
}

void Engine::platformServiceUndiscovered(const char* id) { m_discovery->postPlatformServiceUndiscovered(id); }

void Engine::forwardCorsanoConfiguration(const char* json) { m_discovery->postCorsanoConfiguration(json); }

void Engine::forwardTrelliswareConfiguration(const char* radioJson, const char* gatewayJson) {
  m_discovery->postTrelliswareConfiguration(radioJson, gatewayJson);
}

// ---- the database ------------------------------------------------------------------

void Engine::createDatabaseSchema(sqlite3* db) { EngineDatabase::createSchema(db); }

const std::string& Engine::getDatabasePath() const { return m_database->path(); }

void Engine::openDatabase() { m_database->open(); }

void Engine::closeDatabase() { m_database->close(); }

const std::string& Engine::getDeviceIdentifier() { return m_database->deviceIdentifier(); }

// ---- time lines --------------------------------------------------------------------

TimelineManager* Engine::getTimelineManager() const { return m_timelines->manager(); }

// The manager works on both of the database's connections, so openDatabase comes before this and
// closeDatabase after stopTimelineManager.
void Engine::startTimelineManager() {
  m_timelines->start(m_database->writer(), m_database->reader(), m_database->maintenanceRequired());
}

void Engine::stopTimelineManager() { m_timelines->stop(); }

bool Engine::housekeepTimeline() { return m_timelines->housekeep(); }

// ---- audio devices -----------------------------------------------------------------

static_assert(Engine::kNoSuchSpeaker == EngineAudioDevices::kNoSuchSpeaker, "one answer");
// The engine passes the answers of EngineAudioDevices on untranslated, so the two sets of
// constants must agree; a mismatch stops the build instead of giving callers a wrong code.
static_assert(Engine::kReadOnEngineQueue == EngineAudioDevices::kReadOnEngineQueue, "one answer");

AudioInput* Engine::createAudioInput(int deviceId) { return m_audioDevices->createInput(deviceId); }

AudioOutput* Engine::createAudioOutput(int deviceId) { return m_audioDevices->createOutput(deviceId); }

AudioInput* Engine::createAudioInput(const char* uri, int loopCount) {
  return m_audioDevices->createFileInput(uri, loopCount);
}

void Engine::destroyAudioInput(AudioInput* input) { m_audioDevices->destroyInput(input); }

void Engine::destroyAudioOutput(AudioOutput* output) { m_audioDevices->destroyOutput(output); }

bool Engine::subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
  return m_audioDevices->subscribe(input, target);
}

void Engine::unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) {
  m_audioDevices->unsubscribe(input, target);
}

// The input is not stopped here: the housekeeping duty checkOnDelayedAudioInputs stops those that
// are due at the run's time, and stopAllDelayedAudioInputs stops the rest without waiting.
void Engine::addDelayedAudioInput(const char* caller, AudioInput* input) {
  m_audioDevices->delayedCloses().add(caller, input);
}

void Engine::checkOnDelayedAudioInputs(uint64_t nowMs) { m_audioDevices->delayedCloses().stopDue(nowMs); }

void Engine::stopAllDelayedAudioInputs() { m_audioDevices->delayedCloses().stopAll(); }

AudioInput* Engine::getMicrophone(int16_t deviceId, int16_t instanceId) const {
  return m_audioDevices->microphone(deviceId, instanceId);
}

AudioOutput* Engine::getSpeaker(int16_t deviceId, int16_t instanceId) {
  return m_audioDevices->speaker(deviceId, instanceId);
}

CachedAudioResource* Engine::getAudioResource(const char* fileName) { return m_audioDevices->cachedAudio().resource(fileName); }

void Engine::releaseCachedAudio() { m_audioDevices->cachedAudio().clear(); }

std::string Engine::fileNameOfAudioUri(const char* uri) { return EngineAudioDevices::fileNameOfAudioUri(uri); }

int Engine::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count) {
  return m_audioDevices->writeBuffer(deviceId, instanceId, samples, count);
}

int Engine::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count) {
  return m_audioDevices->readBuffer(deviceId, instanceId, buffer, count);
}

void Engine::audioSystemShutdown() { m_audioDevices->shutdown(); }

void Engine::warnIfAudioDevicesActive() { m_audioDevices->warnIfActive(); }

// ---- file recordings ---------------------------------------------------------------

// Begin and end come in order from the API call queue; each does its work in
// one task on "engineMainQ" and waits.
void Engine::beginFileRecording(const char* requestJson) {
  // Null becomes an empty request. The task can borrow this copy by reference because runAndWait
  // returns only when the task is done with it.
  const std::string request = requestJson != nullptr ? requestJson : "";
  runAndWait("beginFileRecording", [this, &request] { m_fileRecordings->begin(request); });
}

void Engine::endFileRecording(const char* id) {
  const std::string recordingId = id != nullptr ? id : "";
  runAndWait("endFileRecording", [this, &recordingId] { m_fileRecordings->end(recordingId); });
}

// Does not go through the queue as begin and end do, so the caller must already be on
// "engineMainQ".
void Engine::endOpenFileRecordings() { m_fileRecordings->endAll(); }

size_t Engine::openFileRecordingCount() {
  // Remains the answer if the task does not run.
  size_t count = 0;
  runAndWait("openFileRecordingCount", [this, &count] { count = m_fileRecordings->openCount(); });
  return count;
}
