// The engine: one per process. It owns the serial queue "engineMainQ" on
// which every group, bridge, relay-link, device and discovery operation runs,
// and all of its state is touched only from that queue, except where a
// member says otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/IAudioEngine.h"
#include "engine/core/EngineNotifications.h"
#include "engine/core/IEngineQueue.h"
#include "engine/core/EnginePools.h"
#include "engine/core/IGroupServiceOwner.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/BlobPacket.h"
#include "halvex/Halvex.h"
#include "shared/memory/BufferPool.h"
#include "shared/ConfigurationObjects.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/TimerManager.h"
// File audio
#include "engine/audio/IFileAudioServices.h"

struct sqlite3;

class AudioEntity;
class AudioInput;
class AudioOutput;
class CachedAudioResource;
class CertStore;
class IAudioCapturedNotification;
class IHighResTimerNotification;
class IPacketReceiver;
class DiscoveryManager;
class EngineAudioDevices;
class EngineCodecModules;
class EngineDatabase;
class EngineDeviceRegistry;
class EngineDiscovery;
class EngineFileRecordings;
struct ChosenAudioDevice_t;
class EngineHousekeeper;
class EngineRelayLinks;
class IHousekeepingDuties;
class EngineTimelines;
class EngineTimers;
class GroupService;
class IEngineLifecycleObserver;
class IEngineRelayLink;
class DiscoveryState;
class IPlatformServiceBrowser;
class Bridge;
class Group;
class IGroupNotifications;
class Leaf;
class RtpPayloadManager;
class TimelineManager;

class Engine : public IPooledPacket::IAllocator,
               public IEngineNotifications,
               public IAudioEngine,
               public IGroupEngine,
               public IGroupServiceOwner,
               public IGroupTimelineEventNotifier,
               public IAudioRecordingNotifications {
 public:
  static constexpr const char* kLogTag = "Engine";
  static constexpr const char* kQueueName = "engineMainQ";
  static constexpr const char* kSysFlagsVariable = "HALVEX_SYS_FLAGS_0";

  // Called by the stop task, on "engineMainQ", once a started engine has
  // stopped: the API layer's report that the engine is down.
  using StoppedHook = void (*)();

  // Creates and starts "engineMainQ", accepting work.
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Releases the members. performCleanup has stopped the queue; should it not
  // have run, the queue is stopped here so that no thread outlives the engine.
  ~Engine() override;

  // Runs initialize on "engineMainQ" and waits. An exception thrown there is
  // rethrown here. Never from "engineMainQ".
  bool performInitialization();
  // Runs deinitialize on "engineMainQ" (even while the queue refuses other
  // work), waits, then stops and deletes the queue.
  void performCleanup();

  // Called on the API layer's queue during initialisation.
  void setCertStore(CertStore* store) { m_certStore = store; }
  void setTempStoragePath(const char* path) { m_tempStoragePath = path ? path : ""; }
  void setEngineStoppedHook(StoppedHook hook) { m_stoppedHook = hook; }
  // Told of every lifecycle step below before it runs; null for none. Set
  // before performInitialization.
  void setLifecycleObserver(IEngineLifecycleObserver* observer) { m_lifecycleObserver = observer; }

  // Reads the policy and applies its defaults, lower bounds, default
  // certificates and paths. False when the text does not read or no engine
  // certificate and key can be found. Before start, on the API layer's queue.
  bool setPolicy(const char* text);
  // Falls back to the engine's own node id when the identity gives none or
  // one that is not a GUID.
  void setUserIdentity(const char* text);
  // Null is the all-zero GUID; stored by the task "setMissionId".
  void setMissionId(const char* text);
  // The mission for the key phrase, signed with the policy's certificate and
  // key, or with an element of the store file (the one given, else the one
  // tagged "-enginedefault"). Empty when no certificate and key can be had.
  std::string generateMission(const char* keyPhrase, int groupCount, const char* relayHost, const char* missionName,
                              const char* storeFile, const char* storePassword, const char* elementId);

  // The lower bounds of the policy's values, each correction logged.
  static void applyPolicyBounds(ConfigurationObjects::EnginePolicy& policy);
  // ":memory:", ":pagedmemory:" or a file; a bare file name goes into the
  // data directory.
  static std::string chooseDatabasePath(const ConfigurationObjects::EnginePolicyDatabase& database,
                                        const std::string& dataDirectory);
  // The tables and indexes of the engine database, created where missing;
  // throws, with its line logged, when a step fails.
  static void createDatabaseSchema(sqlite3* db);
  // The payload map for a policy that gives none.
  static std::vector<ConfigurationObjects::RtpMapEntry> builtInRtpMap();

  // Each posts a task named after itself that stores the pointer.
  void setEngineNotificationSubscriber(IEngineNotifications* subscriber);
  void setGroupNotificationSubscriber(IGroupNotifications* subscriber);
  void setBridgeNotificationSubscriber(IBridgeNotifications* subscriber);

  // Bridges (BridgeRegistry.h): each request posts its task to "engineMainQ".
  void createBridge(const char* bridgeJson);
  void deleteBridge(const char* id);
  void deleteAllBridges();
  // On "engineMainQ"; null when there is none.
  Bridge* getBridge(const std::string& id) const;
  size_t getBridgeCount() const;
  void setNexpostNotificationSubscriber(INexpostNotifications* subscriber);
  void setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber);

  // Switches the queue on and runs the start sequence as "start"; true at
  // once when already started.
  bool start();
  // Posts "leaveAllGroups" and "deleteAllGroups", then runs "stop" and waits:
  // from then on the queue drops all work until the next start.
  void stop();
  void leaveAllGroups();
  void deleteAllGroups();

  void stopWatchdog();
  void enableWatchdog(bool enabled);

  // IEngineNotifications: the API layer reports start and stop itself.
  void onEngineStarted(const char* detailJson) override {}
  void onEngineStopped(const char* detailJson) override {}
  // Re-posted to the engine subscriber as "onEngineAudioDevicesRefreshed".
  void onEngineAudioDevicesRefreshed(const char* detailJson) override;

  // The packet allocator: type 0 an RTP packet, 1 a blob packet, else null.
  // Safe from any thread.
  IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
  RtpPacket* allocateRtpPacket() override;
  BlobPacket* allocateBlobPacket() override;
  // A received datagram or relay frame, copied; one reference for the caller.
  ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* bytes, size_t length) override;
  // IAudioEngine. A captured audio block of count samples (twice as many
  // bytes), copied; safe from any thread.
  ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) override;
  const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const override { return m_policy.audio; }
  const ConfigurationObjects::EnginePolicyInternals& getInternalsPolicy() const override { return m_policy.internals; }
  // Made by the payload manager; null outside initialize .. deinitialize.
  std::unique_ptr<IEncoder> createEncoderForKey(uint32_t codecKey, bool allowDtx) override;
  // Null outside initialize .. deinitialize.
  RtpPayloadManager* getRtpPayloadManager() const override { return m_payloadManager.get(); }

  TaskExecutor* getTaskExecutor() const override { return m_queue; }
  bool isStarted() const { return m_started; }
  uint64_t getSystemFlags() const { return m_systemFlags; }
  const ConfigurationObjects::Identity& getIdentity() const override { return m_identity; }
  const _HalvexNodeId_t& getNodeId() const override { return m_nodeId; }
  const ConfigurationObjects::EnginePolicy& getPolicy() const override { return m_policy; }
  const std::string& getTempStoragePath() const { return m_tempStoragePath; }
  CertStore* getCertStore() const { return m_certStore; }
  const std::string& getDatabasePath() const;
  // Read on the engine queue.
  const std::string& getMissionId() const { return m_missionId; }

  // The monotonic clock of the engine's device and housekeeping times; the
  // system clock unless a test gives another before start.
  const IClock& getClock() const override { return *m_clock; }
  void setClock(const IClock& clock);

  // ---- the device registries (EngineDeviceRegistry.h) ----
  // Application threads, also from inside a control callback. The new
  // device id, or EngineDeviceRegistry::kDeviceRefused with the reason logged.
  int16_t audioDeviceRegister(const char* descriptorJson, HalvexAudioDeviceCtlFn control);
  // An unknown id does nothing; always 0.
  int16_t audioDeviceUnregister(int16_t deviceId);
  int16_t networkDeviceRegister(const char* descriptorJson, HalvexNetworkDeviceCtlFn control);
  int16_t networkDeviceUnregister(int16_t deviceId);
  // Any thread: whether a registered network device has this name, in any case.
  bool isRegisteredTransportId(const char* transportId);
  // Posts "refreshAudioDevices": the registry rebuilt without clearing and
  // the list reported through onEngineAudioDevicesRefreshed.
  void refreshAudioDevices();
  // The registry as a compact ListOfAudioDeviceDescriptor in id order, made
  // by the task "getAudioDevicesJson" and waited for; made on the caller's
  // thread when the queue runs no such task (a stopped engine, or a call
  // from the queue itself).
  void getAudioDevicesJson(std::string* out);
  // Posts "platformNotifyChanges": each text of a JSON array goes to the
  // platform's change hook.
  void platformNotifyChanges(const char* json);

  // Engine queue, for a group's direct connection: a UDP connection for an
  // empty transport id, an application transport for the name of a
  // registered network device (in any case), else null. Not started; the
  // caller owns it and gives it back to removeDirectDatagramSocketConnection.
  IDatagramSocketConnection* createDirectDatagramSocketConnection(const char* transportId, const char* name,
                                                                  IDatagramSocketConnection::PacketType_t type,
                                                                  IPacketReceiver* receiver, uint64_t ctx) override;
  // Stops and deletes; null is ignored.
  void removeDirectDatagramSocketConnection(IDatagramSocketConnection* connection) override;

  // ---- the engine's audio devices (EngineAudioDevices.h) ----
  // Shared microphones and speakers, on "engineMainQ" unless a comment says
  // otherwise.

  // What audioDeviceReadBuffer answers when no application speaker has that
  // device and instance id, and when it is called on the engine queue (from
  // inside a control callback).
  static constexpr int kNoSuchSpeaker = -5;
  static constexpr int kReadOnEngineQueue = -1;

  // The shared device for a registry id (0: the default one), with one more
  // use; null when audio is off or no device can be had. A microphone is
  // started by its first capture target, a speaker by its first source.
  AudioInput* createAudioInput(int deviceId) override;
  AudioOutput* createAudioOutput(int deviceId) override;
  // A new file microphone playing a file ("file://" or a bare path), with
  // one use; a negative loop count repeats without end. Never null: loading
  // is the microphone's own work.
  AudioInput* createAudioInput(const char* uri, int loopCount) override;
  // Drop one use; the last stops the device and removes it. Null is ignored.
  void destroyAudioInput(AudioInput* input) override;
  void destroyAudioOutput(AudioOutput* output) override;
  // The first target starts the microphone. False when the target has no
  // encoder key, cannot be registered, or the microphone does not start (the
  // target is then not left registered).
  bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
  // The last target stops the microphone, or puts it on the delayed-close list.
  void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
  void addDelayedAudioInput(const char* caller, AudioInput* input);
  // Stops every delayed microphone due at nowMs, in list order.
  void checkOnDelayedAudioInputs(uint64_t nowMs);
  // The microphone of that key; failing that, for a device id other than
  // 0, the first in key order with that device id.
  AudioInput* getMicrophone(int16_t deviceId, int16_t instanceId) const;
  AudioOutput* getSpeaker(int16_t deviceId, int16_t instanceId);
  // The cached file of that name, loaded on first use, with one more
  // reference for the caller; null, with a warning, when it does not load.
  CachedAudioResource* getAudioResource(const char* fileName);
  // The file name of a file microphone's URI: without a leading "file://"
  // (in any case), else the whole text.
  static std::string fileNameOfAudioUri(const char* uri);

  // Application threads. Copies the samples and posts them to the
  // application microphone of that id: 0, or -1 when no buffer can be had.
  int audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count);
  // The next mix of that application speaker, made on the calling thread:
  // the samples written, kNoSuchSpeaker or kReadOnEngineQueue.
  int audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* buffer, size_t count);

  // ---- shared high-resolution timers (EngineTimers.h) ----

  // Any thread. Takes a reference for the posted task; while the engine is
  // not started nothing happens, and the receiver is not told.
  void registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) override;
  // Any thread, started or not.
  void unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) override;
  // Posts one tick of the interval.
  void notifyHighResTimerRegistrants(uint64_t intervalNs);

  // ---- API group reports (GroupRequests.h) ----
  // Called on "apiCallQ"; each posts a task named after itself. The group
  // answers with its report; a missing group gets the failure event, with no
  // detail, straight from the task.
  void requestGroupHealthReport(const char* id);
  void requestGroupStatsReport(const char* id);

  // ---- time-line requests (EngineTimeline.cpp) ----
  // Called on "apiCallQ"; each posts a task named after itself that owns the
  // copied texts and the byte array (freed after the task, run or dropped; a
  // null array counts as size 0). A missing group gets a warning, and for
  // the report the failure event, with no detail, straight from the task.
  void requestGroupTimelineReport(const char* id, const char* queryJson);
  void addGroupTimelineEvent(const char* id, const char* eventJson, std::unique_ptr<uint8_t[]> data, size_t size);
  void updateGroupTimelineEvent(const char* id, const char* eventJson, std::unique_ptr<uint8_t[]> data, size_t size);
  void deleteGroupTimelineEvent(const char* id, const char* eventId);
  // "engineMainQ" only: null while time lines are off for this run.
  TimelineManager* getTimelineManager() const;

  // ---- housekeeping (EngineHousekeeper.h) ----
  // Posts the housekeeping task, as the housekeeper's timer does.
  void performHousekeeping();
  // "engineMainQ": the housekeeping task at the tick nowMs, read once by
  // the task.
  void _internal_performHousekeeping(uint64_t nowMs);
  // Any thread: the tick ms of the next housekeeping run (from now before
  // the first one).
  uint64_t getNextHouseKeeperTs() const override;
  bool isHouseKeeperRunning() const;

  // ---- group operations (GroupService.h, GroupRequests.h) ----
  // Any thread: each copies its arguments and posts a task named after
  // itself to "engineMainQ". Results come back only as group events.
  void createGroup(const char* groupJson);
  void deleteGroup(const char* id);
  void reconfigureGroup(const char* id, const char* groupJson);
  void joinGroup(const char* id);
  void leaveGroup(const char* id);
  void beginGroupTx(const char* id, int32_t txPriority, uint32_t txFlags);
  void beginGroupTxAdvanced(const char* id, const char* advancedTxParamsJson);
  void endGroupTx(const char* id) override;
  void setGroupRxTag(const char* id, uint16_t tag);
  void muteGroupRx(const char* id);
  void unmuteGroupRx(const char* id);
  void muteGroupTx(const char* id);
  void unmuteGroupTx(const char* id);
  void setGroupRxVolume(const char* id, int32_t left, int32_t right);
  void setGroupRules(const char* id, const char* rulesJson);
  // The array (allocated with new[]) belongs to the task from the call on:
  // the group frees it after sending, the task when there is no such group,
  // the queue when it drops the task.
  void sendGroupBlob(const char* id, uint8_t* data, size_t size, const char* blobInfoJson);
  void sendGroupRtp(const char* id, uint8_t* payload, size_t size, const char* rtpHeaderJson);
  void sendGroupRaw(const char* id, uint8_t* data, size_t size, const char* rawJson);
  void registerGroupRtpHandler(const char* id, uint16_t payloadId);
  void unregisterGroupRtpHandler(const char* id, uint16_t payloadId);
  void onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc) override;
  // The group's joined, connected and muted state offered to every presence
  // group that tracks it.
  void updatePresenceForGroup(const std::string& id) override;
  // An empty id: every presence group.
  void updatePresenceDescriptor(const char* id, const char* descriptorJson, bool forceBeacon);

  // "engineMainQ" only. The id is compared exactly, case included; null
  // when there is no such group.
  Group* getGroup(const std::string& id) const;
  Group* getGroup(uint64_t sequence) const;
  size_t getGroupCount() const;

  // IGroupEngine, for the groups.
  ReferenceHandle<Timeline> allocateTimeline(const std::string& groupId, const std::string& groupName) override;
  uint64_t setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs,
                    bool recurring) override;
  void cancelTimer(uint64_t id) override;
  IGroupNotifications* getGroupNotifications() override;
  // Each posts its task; without a discovery manager the task does nothing.
  void advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                      const std::string& txAddress, int txPort) override;
  void unadvertiseGroup(const std::string& id) override;

  // ---- group events (GroupEventReposter.h) ----
  // The time-line notifier's four operations are the same-named group
  // events, re-posted.
  void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detailJson) override;
  void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detailJson) override;
  void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detailJson) override;
  void onGroupTimelineGroomed(const char* id, const char* eventListJson, const char* detailJson) override;

  // IAudioRecordingNotifications: re-posted to the recording subscriber.
  void onAudioRecordingStarted(const char* recordingId, const char* detailJson) override;
  void onAudioRecordingFailed(const char* recordingId, const char* detailJson) override;
  void onAudioRecordingEnded(const char* recordingId, const char* detailJson) override;

  // ---- relay links (EngineRelayLinks.h) ----
  // "engineMainQ" only: the links in creation order.
  const std::vector<std::unique_ptr<IEngineRelayLink>>& getRelayLinks() const;
  // Before start: links of the caller's making in place of real ones.
  void setRelayLinkFactory(std::function<std::unique_ptr<IEngineRelayLink>()> factory);
  // A use of a relay link by a joining group, and its end.
  void connectLeaf(Leaf* leaf) override;
  void disconnectLeaf(Leaf* leaf) override;
  // The installation's id given to every relay link: kept in the database,
  // made on first use.
  const std::string& getDeviceIdentifier();

  // ---- discovery (EngineDiscovery.h) ----
  // Before initialisation, from the API layer: the process-wide discovery
  // state (without one the engine keeps its own) and the platform's service
  // browsing (none: nothing is browsed).
  void setDiscoveryState(DiscoveryState* state);
  void setPlatformServiceBrowser(IPlatformServiceBrowser* browser);
  // "apiCallQ": each copies its texts and posts a task of its name, which
  // hands them to the discovery manager.
  void platformServiceDiscovered(const char* id, const char* json);
  void platformServiceRediscovered(const char* id, const char* json);
  void platformServiceUndiscovered(const char* id);
  // Fetch threads: a fetched device configuration, copied and posted to the
  // manager on "engineMainQ".
  void forwardCorsanoConfiguration(const char* json);
  void forwardTrelliswareConfiguration(const char* radioJson, const char* gatewayJson);
  // Null outside initialize .. deinitialize; engine queue only.
  DiscoveryManager* getDiscoveryManager() const;

  // File audio: recordings of the default microphone (EngineFileRecordings.h).
  // Begin and end come in order from the API call queue; each does its work
  // in one task on "engineMainQ" and waits, since the microphones, their use
  // counts and capture targets belong to that queue. Outcomes go to the log
  // at info level and to the recording subscriber.
  void beginFileRecording(const char* requestJson);
  void endFileRecording(const char* id);
  // Any thread but the engine queue's.
  size_t openFileRecordingCount();

 private:
  // ---- IGroupServiceOwner: the group service's steps in other areas ----
  // The group's time line goes with the group.
  void unloadGroupTimeline(const std::string& groupId) override;
  // The relay links of a new group whose document lists relays (shared or
  // made), and their release when it is deleted.
  void attachRelayLinks(Group& group, const ConfigurationObjects::Group& document) override;
  void releaseRelayLinks(Group& group) override;
  // The discovery manager's part of the advertise tasks.
  void _internal_advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                                const std::string& txAddress, int txPort);
  void _internal_unadvertiseGroup(const std::string& id);

  // Steps of the lifecycle, each in its own method so that the orders below
  // read as lists; the sequences run each through runStep, which tells the
  // lifecycle observer first. Those of subsystems that are not part of the
  // engine yet do nothing.
  template <typename Step>
  void runStep(const char* name, Step step) {
    noteStep(name);
    (this->*step)();
  }
  void noteStep(const char* name);
  //   initialize:
  void createRtpPayloadManager();
  void createDiscoveryManager();
  //   setPolicy and setUserIdentity:
  void prepareDataDirectory();
  void prepareTimelineRoot();
  // Only while audio and hardware are enabled by the policy: the platform's
  // devices enumerated, then merged under the registry lock.
  void buildAudioDeviceRegistry(bool clear);
  void updateRtpPayloadMap();
  void advertiseNodeId();
  //   the start sequence:
  void startTimerManager();
  void openDatabase();
  void startTimelineManager();
  void setupAndStartDiscovery();
  // The policy's external codec modules, in order, each registered with the
  // payload manager; false at the first that fails (the later ones are not
  // tried). EngineCodecModules.cpp.
  bool loadModules();
  void startHouseKeeper();
  void startWatchdog();
  //   the group tasks that stop posts:
  void leaveEveryGroup();
  void deleteEveryGroup();
  //   _internal_stop:
  void stopTimerManager();
  // Stops every core timer and drops the trackers' references.
  void clearAllTimers();
  void stopHouseKeeper();
  void deleteAllBridgesWithNotification();
  void deleteAllGroupsOnStop();
  void stopDiscovery();
  void stopAndDeleteEachRelayLink();
  void stopTimelineManager();
  void stopAllDelayedAudioInputs();
  void audioSystemShutdown();
  void closeDatabase();
  void releaseCachedAudio();
  // Takes each module's codec out of the payload manager, then shuts the
  // module down and closes its library; a module whose codecs still live is
  // kept, with an error line, for a later stop.
  void unloadModules();
  //   deinitialize:
  void releaseDiscoveryManager();
  void warnIfAudioDevicesActive();
  void deleteRtpPayloadManager();
  void releaseApplicationDevices();

  // ---- group operations: what other areas' code asks of the groups ----
  // The group of a request, or null after the warning "<operation>/group
  // '<id>' not found".
  Group* findRequestedGroup(const char* operation, const std::string& id) const;
  // Null while no subscriber is installed.
  IGroupNotifications* getGroupSubscriber() const;

  // Work for "engineMainQ" from other threads; false once the queue is gone
  // (after performCleanup), which drops the task.
  bool post(const char* name, std::function<void()> task);

  bool runAndWait(const char* name, std::function<void()> task, int flags = 0);
  // Stops the queue (its thread joined) and deletes it.
  void deleteQueue();

  void initialize();
  void readSystemFlags();
  void runStartSequence();
  void runStopTask();
  void _internal_stop();
  void stopRelayLinks();
  void deinitialize();

  bool assignDefaultCertificate();
  void assignDefaultCaCertificate();
  void assignTimelineSigningCertificate();
  void applyAudioFormat();
  void applyUdpStreamingBounds();
  std::string expandPathPlaceholders(const std::string& path) const;
  static void loadMissionCertificateFromStore(const char* storeFile, const char* storePassword, const char* elementId,
                                              std::string& certificate, std::string& key);


  TaskExecutor* m_queue = nullptr;
  std::atomic<bool> m_started{false};
  StoppedHook m_stoppedHook = nullptr;
  IEngineLifecycleObserver* m_lifecycleObserver = nullptr;  // not owned

  uint64_t m_systemFlags = 0;
  CertStore* m_certStore = nullptr;  // borrowed
  std::string m_missionId;
  std::string m_tempStoragePath;
  ConfigurationObjects::EnginePolicy m_policy;
  ConfigurationObjects::Identity m_identity;
  _HalvexNodeId_t m_nodeId{};

  // ---- the services: each given the queue, clock and the engine state it
  // reads at construction; declared after that state, so they go first.
  EngineQueuePoster m_servicesQueue{m_queue};
  std::unique_ptr<EngineRelayLinks> m_relayLinks;
  // Application threads and the engine queue.
  std::unique_ptr<EngineDeviceRegistry> m_deviceRegistry;
  std::unique_ptr<EngineDiscovery> m_discovery;
  // Opened by start, closed by stop.
  std::unique_ptr<EngineDatabase> m_database;
  std::unique_ptr<EngineTimelines> m_timelines;
  std::unique_ptr<EngineTimers> m_timers;
  std::unique_ptr<GroupService> m_groups;

  // Borrowed; set only through the setters' tasks.
  IEngineNotifications* m_engineSubscriber = nullptr;
  IAudioRecordingNotifications* m_recordingSubscriber = nullptr;


  std::unique_ptr<RtpPayloadManager> m_payloadManager;
  std::unique_ptr<EngineCodecModules> m_codecModules;

  // The millisecond timers of housekeeping and the groups.
  TimerManager m_timerManager;

  // Housekeeping, its duties the engine's own (EngineServices.cpp).
  // Each of the time lines and discovery returns false while there is
  // nothing to keep, so its rate limit is not spent.
  bool housekeepTimeline();
  bool housekeepDiscovery();
  void housekeepRelayLinks(uint64_t nowMs, bool roundtripDue);
  class HousekeepingDuties;
  std::unique_ptr<IHousekeepingDuties> makeHousekeepingDuties();
  std::unique_ptr<IHousekeepingDuties> m_housekeepingDuties;
  std::unique_ptr<EngineHousekeeper> m_housekeeper;

  // Safe from any thread: each pool has its own lock.
  ThreadsafeObjectPool<RtpPacket> m_rtpPacketPool;
  ThreadsafeObjectPool<BlobPacket> m_blobPacketPool;
  BufferPool m_inboundBufferPool;
  BufferPool m_audioBufferPool;

  const IClock* m_clock = &SystemClock::instance();


  // Declared before the file audio services, which its file microphones use.
  std::unique_ptr<EngineAudioDevices> m_audioDevices;

  // File audio: file microphones, cached files and recordings, on the engine
  // queue.
  class FileAudioServices : public IFileAudioServices {
   public:
    explicit FileAudioServices(Engine& engine) : m_engine(engine) {}
    void registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) override;
    void unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) override;
    bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
    void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
    uint32_t pcmEncoderKey() const override;

   private:
    Engine& m_engine;
  };
  // The stop's: every open recording ended as its end request would.
  void endOpenFileRecordings();

  FileAudioServices m_fileAudioServices{*this};
  std::unique_ptr<EngineFileRecordings> m_fileRecordings;
};
