/*
 * Runs the engine's life as tasks on one serial queue: performInitialization resets the state,
 * start and stop bring the parts up and down, and performCleanup takes the rest apart and deletes
 * the queue. The lifecycle calls wait for their task, while the subscriber setters just post
 * theirs. m_started says whether the engine is running; separately, the queue's accept switch,
 * turned on by start and off by stop, decides whether work is taken. Named steps go through
 * runStep, so the observer hears of each before it runs. Packets, buffers and encoders are handed
 * out directly on the calling thread.
 */
#include "engine/core/Engine.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include "engine/audio/AudioInput.h"
#include "engine/audio/AudioOutput.h"
#include "engine/codecs/IEncoder.h"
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
#include "engine/core/IEngineLifecycleObserver.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/log/Logger.h"
#include "shared/Utils.h"

namespace {

// Lets the last frames of the relay links leave before and after they stop.
constexpr std::chrono::milliseconds kRelayLinkStopPause{100};

}  // namespace

// The services are built while m_queue is still null, and the queue is made last, in the body, so
// no task can run against a half-built engine. The initialisers run in the order the members are
// declared in the class, whatever order is written here.
Engine::Engine()
    : m_relayLinks(std::make_unique<EngineRelayLinks>(m_servicesQueue, SystemClock::instance(), m_policy, m_identity,
                                                      [this] { return getDeviceIdentifier(); }, this)),
      m_deviceRegistry(std::make_unique<EngineDeviceRegistry>(m_policy, this)),
      m_discovery(std::make_unique<EngineDiscovery>(m_servicesQueue, m_queue, SystemClock::instance(), m_policy,
                                                    m_identity, static_cast<IPooledPacket::IAllocator&>(*this),
                                                    [this] { return getGroupNotifications(); })),
      m_database(std::make_unique<EngineDatabase>(m_policy)),
      m_timelines(std::make_unique<EngineTimelines>(SystemClock::instance(), m_policy, m_identity, *this)),
      m_timers(std::make_unique<EngineTimers>(m_servicesQueue, SystemClock::instance(), m_started)),
      m_groups(std::make_unique<GroupService>(m_servicesQueue, *this, *this)),
      m_codecModules(std::make_unique<EngineCodecModules>()),
      m_housekeepingDuties(makeHousekeepingDuties()),
      m_housekeeper(std::make_unique<EngineHousekeeper>(m_servicesQueue, SystemClock::instance(), m_timerManager,
                                                         m_policy, *m_housekeepingDuties)),
      m_audioDevices(std::make_unique<EngineAudioDevices>(m_servicesQueue, SystemClock::instance(), m_policy,
                                                          *m_deviceRegistry, *this, m_fileAudioServices, this)),
      m_fileRecordings(std::make_unique<EngineFileRecordings>(*m_audioDevices, m_fileAudioServices, *this)) {
  m_queue = new TaskExecutor();
  m_queue->name = kQueueName;
  m_queue->start();
}

Engine::~Engine() {
  // Their threads post to the queue; the stop task has normally stopped them.
  m_timers->stopThreads();
  deleteQueue();
}

// Clearing the pointer makes a second call harmless and turns later post and runAndWait calls into
// a plain false.
void Engine::deleteQueue() {
  if (m_queue != nullptr) {
    m_queue->stop();
    delete m_queue;
    m_queue = nullptr;
  }
}

// ---- initialisation ----------------------------------------------------------

bool Engine::performInitialization() {
  // An exception cannot cross from the queue's thread by itself, so it is carried over in this
  // local. Capturing it by reference works because runAndWait returns only when the task is
  // finished with it.
  std::exception_ptr failure;
  const bool ran = runAndWait("performInitialization", [this, &failure] {
    try {
      initialize();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) {
    std::rethrow_exception(failure);
  }
  return ran;
}

// Puts the engine back to its first state. The certificate store, mission id and subscribers are
// cleared here, so they have to be set after initialisation; the stopped hook and lifecycle
// observer are left alone.
void Engine::initialize() {
  m_database->clearMaintenanceRequired();
  m_housekeeper->reset();
  m_missionId.clear();
  m_systemFlags = 0;
  m_certStore = nullptr;
  m_started = false;

  readSystemFlags();
  runStep("createRtpPayloadManager", &Engine::createRtpPayloadManager);

  m_identity.clear();
  m_identity.nodeId = Utils::makeUuidString();
  // Derives the binary node id from the text just made, so both forms name the same node.
  Utils::nodeIdFromString(m_identity.nodeId.c_str(), &m_nodeId);

  runStep("createDiscoveryManager", &Engine::createDiscoveryManager);

  m_engineSubscriber = nullptr;
  m_groups->resetForInitialization();
  m_recordingSubscriber = nullptr;
  m_relayLinks->setSubscriber(nullptr);
}

void Engine::noteStep(const char* name) {
  if (m_lifecycleObserver != nullptr) {
    m_lifecycleObserver->onLifecycleStep(name);
  }
}

void Engine::readSystemFlags() {
  char value[1024];
  // An unset or empty variable leaves the flags at the 0 that initialize has just stored.
  if (!Utils::copyEnvVar(kSysFlagsVariable, value, sizeof(value)) || value[0] == '\0') {
    return;
  }
  // Reads decimal digits and stops at the first other character: "12abc" gives 12, and "0x10"
  // gives 0.
  m_systemFlags = std::strtoull(value, nullptr, 10);
  g_logger->i(kLogTag, "HALVEX_SYS_FLAGS_0 set to %llu", static_cast<unsigned long long>(m_systemFlags));
}

void Engine::performCleanup() {
  if (m_queue == nullptr) {
    return;
  }
  // The stop task has switched the queue off; this one task must still run.
  runAndWait("performCleanup", [this] { deinitialize(); }, TaskExecutor::kIgnoreAcceptSwitch);
  deleteQueue();
}

// Order matters: groups and codec modules go before the payload manager, since unloading a module
// takes its codec out of that manager. The pools are emptied after the groups have been deleted.
void Engine::deinitialize() {
  runStep("releaseDiscoveryManager", &Engine::releaseDiscoveryManager);
  // After a normal stop this just logs a line; an engine that is still running is shut down here,
  // without the stopped hook.
  _internal_stop();
  // Groups made while the engine was never started go too.
  if (m_groups->registry().count() != 0) {
    runStep("deleteAllGroupsOnStop", &Engine::deleteAllGroupsOnStop);
  }
  runStep("warnIfAudioDevicesActive", &Engine::warnIfAudioDevicesActive);
  runStep("deleteRtpPayloadManager", &Engine::deleteRtpPayloadManager);
  m_rtpPacketPool.clear();
  m_blobPacketPool.clear();
  runStep("releaseApplicationDevices", &Engine::releaseApplicationDevices);
}

bool Engine::post(const char* name, std::function<void()> task) {
  return m_queue != nullptr && m_queue->submit(name, std::move(task));
}

bool Engine::runAndWait(const char* name, std::function<void()> task, int flags) {
  return m_queue != nullptr && m_queue->submitAndWait(name, std::move(task), flags);
}

// ---- subscribers -------------------------------------------------------------

void Engine::setEngineNotificationSubscriber(IEngineNotifications* subscriber) {
  // The pointer changes when the task runs, not when this returns. The previous subscriber can
  // still be called until then and has to stay alive that long.
  post("setEngineNotificationSubscriber", [this, subscriber] { m_engineSubscriber = subscriber; });
}

void Engine::setGroupNotificationSubscriber(IGroupNotifications* subscriber) {
  post("setGroupNotificationSubscriber", [this, subscriber] { m_groups->setGroupSubscriber(subscriber); });
}

void Engine::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber) {
  post("setBridgeNotificationSubscriber", [this, subscriber] { m_groups->bridges().setBridgeSubscriber(subscriber); });
}

void Engine::setNexpostNotificationSubscriber(INexpostNotifications* subscriber) {
  post("setNexpostNotificationSubscriber", [this, subscriber] { m_relayLinks->setSubscriber(subscriber); });
}

void Engine::setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber) {
  post("setAudioRecordingNotificationSubscriber", [this, subscriber] { m_recordingSubscriber = subscriber; });
}

void Engine::onEngineAudioDevicesRefreshed(const char* detailJson) {
  // Copied because the caller's text may be gone when the task runs. The subscriber is looked up
  // at that time too, so one installed in between gets the event.
  std::string detail = detailJson ? detailJson : "";
  post("onEngineAudioDevicesRefreshed", [this, detail = std::move(detail)] {
    if (m_engineSubscriber != nullptr) {
      m_engineSubscriber->onEngineAudioDevicesRefreshed(detail.c_str());
    }
  });
}

// ---- start -------------------------------------------------------------------

bool Engine::start() {
  if (m_started) {
    return true;
  }
  // After performCleanup there is no queue, and the engine cannot be started again.
  if (m_queue == nullptr) {
    return false;
  }
  // Set before the sequence runs because the core timers, which were given this flag, ignore
  // registrations while it is false.
  m_started = true;
  // A previous stop left the queue refusing work; without this the "start" task would be refused
  // as well.
  m_queue->setAcceptingWork(true);
  // The result tells whether the task ran, not whether its steps succeeded.
  const bool ran = m_queue->submitAndWait("start", [this] { runStartSequence(); });
  g_logger->d(kLogTag, "engine started");
  return ran;
}

// The timer manager comes first because the housekeeper was built on it. The policy is read during
// these steps, so it has to be in place before start. The watchdog comes last, after the long work
// of opening and loading.
void Engine::runStartSequence() {
  runStep("startTimerManager", &Engine::startTimerManager);
  runStep("openDatabase", &Engine::openDatabase);
  if (m_policy.timelines.enabled) {
    runStep("startTimelineManager", &Engine::startTimelineManager);
  } else {
    g_logger->i(kLogTag, "timeline recording has been disabled");
  }
  runStep("setupAndStartDiscovery", &Engine::setupAndStartDiscovery);
  m_database->clearMaintenanceRequired();
  // runStep discards the step's result, so a module that fails to load does not stop the start.
  runStep("loadModules", &Engine::loadModules);
  runStep("startHouseKeeper", &Engine::startHouseKeeper);
  runStep("startWatchdog", &Engine::startWatchdog);
}

void Engine::startTimerManager() { m_timerManager.start(); }

void Engine::startWatchdog() {
  // A debugger cannot be detected on this platform, so the watchdog is never
  // held back for one.
  const ConfigurationObjects::WatchdogSettings& settings = m_policy.internals.watchdog;
  if (!settings.enabled) {
    g_logger->e(kLogTag, "watchdog has been disabled by policy");
  } else {
    const WatchdogSettings_t runtime = settings.toRuntime();
    m_queue->startWatchdog(&runtime);
  }
  // Applied even when the policy disables the watchdog.
  m_queue->setSlowThresholdMs(settings.slowExecutionThresholdMs);
}

// ---- stop --------------------------------------------------------------------

void Engine::stop() {
  // The queue is serial, so the groups are left, then deleted, before the "stop" task runs. The
  // first two calls only post; the last one waits for all three.
  leaveAllGroups();
  deleteAllGroups();
  runAndWait("stop", [this] { runStopTask(); });
}

void Engine::leaveAllGroups() {
  post("leaveAllGroups", [this] { runStep("leaveEveryGroup", &Engine::leaveEveryGroup); });
}

void Engine::deleteAllGroups() {
  post("deleteAllGroups", [this] { runStep("deleteEveryGroup", &Engine::deleteEveryGroup); });
}

void Engine::runStopTask() {
  // Comes before the started test, so stopping an engine that never started also leaves its queue
  // refusing work.
  m_queue->setAcceptingWork(false);
  if (!m_started) {
    return;
  }
  _internal_stop();
  // Reached only when this task has stopped a started engine, so a repeated stop does not report
  // again.
  if (m_stoppedHook != nullptr) {
    m_stoppedHook();
  }
}

void Engine::_internal_stop() {
  if (!m_started) {
    g_logger->d(kLogTag, "_internal_stop already stopped");
    return;
  }
  g_logger->d(kLogTag, "_internal_stop");
  // Repeated from runStopTask because deinitialize comes here directly.
  m_queue->setAcceptingWork(false);
  // Cleared before the steps, so that a core timer registered during the shutdown is ignored and a
  // second call returns at once.
  m_started = false;

  // Timers and housekeeping stop first, so they do not fire into parts that are being taken down.
  runStep("stopTimerManager", &Engine::stopTimerManager);
  runStep("clearAllTimers", &Engine::clearAllTimers);
  runStep("stopHouseKeeper", &Engine::stopHouseKeeper);
  // Bridges go while the groups still exist, since each deletion rewires the groups' targets. The
  // relay links follow later because groups use them.
  runStep("deleteAllBridgesWithNotification", &Engine::deleteAllBridgesWithNotification);
  runStep("deleteAllGroupsOnStop", &Engine::deleteAllGroupsOnStop);
  runStep("stopDiscovery", &Engine::stopDiscovery);
  stopRelayLinks();
  runStep("stopTimelineManager", &Engine::stopTimelineManager);
  // Ending a recording unsubscribes its microphone, which may put that microphone on the delayed
  // list. The list is therefore stopped after this, and the audio system shut down after that.
  endOpenFileRecordings();
  runStep("stopAllDelayedAudioInputs", &Engine::stopAllDelayedAudioInputs);
  runStep("audioSystemShutdown", &Engine::audioSystemShutdown);
  runStep("closeDatabase", &Engine::closeDatabase);
  stopWatchdog();
  runStep("releaseCachedAudio", &Engine::releaseCachedAudio);
  runStep("unloadModules", &Engine::unloadModules);
  g_logger->d(kLogTag, "engine stopped @ _internal_stop");
}

void Engine::stopTimerManager() { m_timerManager.stop(); }

// Both pauses block the engine queue, so a stop with relay links takes at least 200 ms longer;
// without links there is no wait.
void Engine::stopRelayLinks() {
  if (m_relayLinks->links().empty()) {
    return;
  }
  std::this_thread::sleep_for(kRelayLinkStopPause);
  runStep("stopAndDeleteEachRelayLink", &Engine::stopAndDeleteEachRelayLink);
  std::this_thread::sleep_for(kRelayLinkStopPause);
}

void Engine::stopWatchdog() {
  if (m_queue != nullptr) {
    m_queue->stopWatchdog();
  }
}

void Engine::enableWatchdog(bool enabled) {
  if (m_queue != nullptr) {
    m_queue->enableWatchdog(enabled);
  }
}

// ---- packets and buffers -----------------------------------------------------

IPooledPacket* Engine::allocatePooledPacket(IPooledPacket::PooledPacketType_t type) {
  switch (type) {
    case IPooledPacket::pptRtp:
      return allocateRtpPacket();
    case IPooledPacket::pptBlob:
      return allocateBlobPacket();
  }
  // Reached for a value outside the two enumerators, which a cast from an integer can produce.
  return nullptr;
}

RtpPacket* Engine::allocateRtpPacket() { return m_rtpPacketPool.allocate(); }

BlobPacket* Engine::allocateBlobPacket() { return m_blobPacketPool.allocate(); }

ReferencedBuffer* Engine::allocateInboundReferencedBuffer(const uint8_t* bytes, size_t length) {
  return m_inboundBufferPool.allocate(bytes, length);
}

ReferencedBuffer* Engine::allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) {
  // Keeps the byte count below from wrapping to a small number, which would give a buffer far
  // shorter than the caller expects. Normally 160 samples become 320 bytes.
  if (count > std::numeric_limits<size_t>::max() / sizeof(int16_t)) {
    return nullptr;
  }
  return m_audioBufferPool.allocate(reinterpret_cast<const unsigned char*>(samples), count * sizeof(int16_t));
}

std::unique_ptr<IEncoder> Engine::createEncoderForKey(uint32_t codecKey, bool allowDtx) {
  return m_payloadManager ? m_payloadManager->getEncoderByKey(codecKey, allowDtx) : nullptr;
}

// ---- the payload manager -------------------------------------------------------

void Engine::createRtpPayloadManager() { m_payloadManager = std::make_unique<RtpPayloadManager>(this); }

void Engine::updateRtpPayloadMap() {
  // The policy may be applied while there is no payload manager; the map is then left for a later
  // call.
  if (m_payloadManager) {
    m_payloadManager->updateMap(m_policy.rtpMap);
  }
}

// Leaves the pointer null, which createEncoderForKey and updateRtpPayloadMap both test for.
void Engine::deleteRtpPayloadManager() { m_payloadManager.reset(); }
