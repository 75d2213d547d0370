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
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/IAudioEngine.h"
#include "engine/core/EngineNotifications.h"
#include "engine/core/EnginePools.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/BlobPacket.h"
#include "shared/memory/BufferPool.h"
#include "shared/ConfigurationObjects.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/runtime/TimerManager.h"
#include "shared/utils/Text.h"

struct sqlite3;

class Bridge;
class CertStore;
class DiscoveryManager;
class Group;
class Leaf;
class RtpPayloadManager;
class TimelineManager;

class Engine : public IPooledPacket::IAllocator, public IEngineNotifications, public IAudioEngine {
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
  RtpPacket* allocateRtpPacket();
  BlobPacket* allocateBlobPacket();
  // A received datagram or relay frame, copied; one reference for the caller.
  ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* bytes, size_t length);
  // IAudioEngine. A captured audio block of count samples (twice as many
  // bytes), copied; safe from any thread.
  ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) override;
  const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const override { return m_policy.audio; }
  const ConfigurationObjects::EnginePolicyInternals& getInternalsPolicy() const override { return m_policy.internals; }
  // Made by the payload manager; null outside initialize .. deinitialize.
  std::unique_ptr<IEncoder> createEncoderForKey(uint32_t codecKey, bool allowDtx) override;
  // Null outside initialize .. deinitialize.
  RtpPayloadManager* getRtpPayloadManager() const { return m_payloadManager.get(); }

  TaskExecutor* getTaskExecutor() const override { return m_queue; }
  bool isStarted() const { return m_started; }
  uint64_t getSystemFlags() const { return m_systemFlags; }
  const ConfigurationObjects::Identity& getIdentity() const { return m_identity; }
  const _HalvexNodeId_t& getNodeId() const { return m_nodeId; }
  const ConfigurationObjects::EnginePolicy& getPolicy() const { return m_policy; }
  const std::string& getTempStoragePath() const { return m_tempStoragePath; }
  CertStore* getCertStore() const { return m_certStore; }
  const std::string& getDatabasePath() const { return m_databasePath; }
  // Read on the engine queue.
  const std::string& getMissionId() const { return m_missionId; }

 protected:
  ConfigurationObjects::EnginePolicy& mutablePolicy() { return m_policy; }
  sqlite3* database() const { return m_database; }
  // Read-only, on the same database: for time-line queries.
  sqlite3* queryDatabase() const { return m_queryDatabase; }
  bool databaseMaintenanceRequired() const { return m_databaseMaintenanceRequired; }

  // Steps of the lifecycle, each in its own method so that the orders below
  // read as lists. Those of subsystems that are not part of the engine yet do
  // nothing.
  //   initialize:
  virtual void createRtpPayloadManager();
  virtual void createDiscoveryManager() {}
  //   setPolicy and setUserIdentity:
  virtual void prepareDataDirectory();
  virtual void prepareTimelineRoot();
  virtual void buildAudioDeviceRegistry(bool refresh) {}
  virtual void updateRtpPayloadMap();
  virtual void advertiseNodeId() {}
  //   the start sequence:
  virtual void startTimerManager();
  virtual void openDatabase();
  virtual void startTimelineManager() {}
  virtual void setupAndStartDiscovery() {}
  virtual void loadModules() {}
  virtual void startHouseKeeper() {}
  virtual void startWatchdog();
  //   the group tasks that stop posts:
  virtual void leaveEveryGroup() {}
  virtual void deleteEveryGroup() {}
  //   _internal_stop:
  virtual void stopTimerManager();
  virtual void clearAllTimers() {}
  virtual void stopHouseKeeper() {}
  virtual void deleteAllBridgesWithNotification() {}
  virtual void deleteAllGroupsOnStop() {}
  virtual void stopDiscovery() {}
  virtual void stopAndDeleteEachRelayLink() {}
  virtual void stopTimelineManager() {}
  virtual void stopAllDelayedAudioInputs() {}
  virtual void audioSystemShutdown() {}
  virtual void closeDatabase();
  virtual void releaseCachedAudio() {}
  virtual void unloadModules() {}
  //   deinitialize:
  virtual void releaseDiscoveryManager() {}
  virtual void warnIfAudioDevicesActive() {}
  virtual void deleteRtpPayloadManager();
  virtual void releaseApplicationDevices() {}

 private:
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

  // The engine database (opened by start, closed by stop).
  void setupDatabase();
  void verifyDatabase();
  // Closes without the clean-shutdown mark: for a database that never got
  // through its set-up, whose marker must not claim a clean run.
  void discardDatabase();
  // What both connections open: a shared memory URI, the paged file, or the
  // file path.
  std::string databaseOpenName();
  void openQueryDatabase(const std::string& name);
  // The query connection first, then the database; a paged file goes too.
  void closeConnections();

  TaskExecutor* m_queue = nullptr;
  std::atomic<bool> m_started{false};
  StoppedHook m_stoppedHook = nullptr;

  uint64_t m_systemFlags = 0;
  CertStore* m_certStore = nullptr;  // borrowed
  std::string m_missionId;
  std::string m_tempStoragePath;
  ConfigurationObjects::EnginePolicy m_policy;
  ConfigurationObjects::Identity m_identity;
  _HalvexNodeId_t m_nodeId{};

  // Borrowed; set only through the setters' tasks.
  IEngineNotifications* m_engineSubscriber = nullptr;
  IGroupNotifications* m_groupSubscriber = nullptr;
  IBridgeNotifications* m_bridgeSubscriber = nullptr;
  IAudioRecordingNotifications* m_recordingSubscriber = nullptr;
  INexpostNotifications* m_nexpostSubscriber = nullptr;

  // References held.
  std::map<std::string, Group*> m_groupsById;
  std::map<uint64_t, Group*> m_groupsBySequence;
  uint64_t m_groupSequence = 0;
  std::map<std::string, Bridge*> m_bridges;
  std::vector<Leaf*> m_leaves;

  std::unique_ptr<RtpPayloadManager> m_payloadManager;
  DiscoveryManager* m_discoveryManager = nullptr;  // reference held
  TimelineManager* m_timelineManager = nullptr;
  std::string m_databasePath = ":memory:";
  sqlite3* m_database = nullptr;
  sqlite3* m_queryDatabase = nullptr;
  std::string m_pagedDatabaseFile;  // the ":pagedmemory:" file while open
  bool m_databaseMaintenanceRequired = false;

  // The millisecond timers of housekeeping and the groups.
  TimerManager m_timerManager;

  // Housekeeping: the flag and timer belong to the queue; the last run is
  // read by groups from their own tasks.
  bool m_houseKeeperRunning = false;
  uint64_t m_houseKeeperTimerId = 0;
  std::atomic<uint64_t> m_lastHouseKeepingMs{0};
  uint64_t m_lastQueueStatsMs = 0;
  uint64_t m_lastTimelineHouseKeepingMs = 0;
  uint64_t m_lastDiscoveryHouseKeepingMs = 0;
  uint64_t m_lastRoundtripTestsMs = 0;

  // Safe from any thread: each pool has its own lock.
  ThreadsafeObjectPool<RtpPacket> m_rtpPacketPool;
  ThreadsafeObjectPool<BlobPacket> m_blobPacketPool;
  BufferPool m_inboundBufferPool;
  BufferPool m_audioBufferPool;
};
