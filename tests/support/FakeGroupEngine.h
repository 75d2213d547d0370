// The engine services of IGroupEngine without an engine: a running queue
// named like the engine's, the engine's packet and buffer pools, a policy
// from TestPolicy::MinimalPolicy, a device factory that counts what it gives
// and takes back, timers that fire when the test says, a manual clock and a
// recorder of every report.
//
//   FakeGroupEngine engine;
//   Group* group = engine.makeGroup("G1");            // one reference, the test's
//   engine.run([&] { group->configure(&document, &status); });
//   engine.releaseGroup(group);
//
// Connections: an empty device id gives a real UdpSocketConnection, a name
// the test registered a FakeDatagramConnection, any other name null.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeDatagramConnection.h"
#include "TestPolicy.h"
#include "engine/audio/AudioInput.h"
#include "engine/audio/AudioOutput.h"
#include "engine/audio/IAudioEngine.h"
#include "engine/codecs/IEncoder.h"
#include "engine/core/EnginePools.h"
#include "engine/groups/GroupNotifications.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/rtp/BlobPacket.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpPayloadManager.h"
#include "shared/memory/BufferPool.h"
#include "shared/runtime/TaskExecutor.h"

class Group;

// An engine pool that counts what is out: packets given and not yet back.
template <typename T>
class CountingObjectPool : public ThreadsafeObjectPool<T> {
 public:
  IPooledObject* allocatePooledObject() override {
    IPooledObject* object = ThreadsafeObjectPool<T>::allocatePooledObject();
    if (object != nullptr) {
      ++m_out;
    }
    return object;
  }
  void releasePooledObject(IPooledObject* object) override {
    if (object != nullptr) {
      --m_out;
    }
    ThreadsafeObjectPool<T>::releasePooledObject(object);
  }
  int outstanding() const { return m_out.load(); }

 private:
  std::atomic<int> m_out{0};
};

// An inbound buffer pool that counts what is out: buffers given and not yet
// back.
class CountingBufferPool : public BufferPool {
 public:
  ReferencedBuffer* allocateCounted(const unsigned char* bytes, size_t len) {
    ReferencedBuffer* const buffer = allocate(bytes, len);
    if (buffer != nullptr) {
      ++m_out;
    }
    return buffer;
  }
  int outstanding() const { return m_out.load(); }

 protected:
  void release(ReferencedBuffer* buffer) override {
    --m_out;
    BufferPool::release(buffer);
  }

 private:
  std::atomic<int> m_out{0};
};

// Every report a group makes, in order, with copies of its texts.
class GroupEventRecorder : public IGroupNotifications {
 public:
  struct Event {
    std::string name;
    std::string id;
    std::string detail;  // "" for a null detail
    std::string text;    // the report's own text (node, report, talkers), "" when none
  };

  std::vector<Event> events();
  std::vector<std::string> names();
  size_t count(const std::string& name);
  // The last event of that name; an empty event when none.
  Event last(const std::string& name);
  bool waitFor(const std::string& name, size_t count = 1,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void clear();

#define HALVEX_GROUP_EVENT_RECORD(event, shape, repost) \
  void event(HALVEX_GROUP_EVENT_PARAMS(shape)) override { record(#event, HALVEX_GROUP_EVENT_ARGS(shape)); }
  HALVEX_GROUP_EVENTS(HALVEX_GROUP_EVENT_RECORD)
#undef HALVEX_GROUP_EVENT_RECORD

 private:
  // One per shape of the table: the text kept is the report's own text, the
  // count, or the two volumes; payload bytes are not kept.
  void record(const char* name, const char* id, const char* detail) { keep(name, id, detail); }
  void record(const char* name, const char* id, const char* json, const char* detail) { keep(name, id, detail, json); }
  void record(const char* name, const char* id, size_t count, const char* detail) {
    keep(name, id, detail, std::to_string(count).c_str());
  }
  void record(const char* name, const char* id, const char* json, const uint8_t*, size_t, const char* detail) {
    keep(name, id, detail, json);
  }
  void record(const char* name, const char* id, const uint8_t*, size_t, const char* detail) { keep(name, id, detail); }
  void record(const char* name, const char* id, int left, int right, const char* detail) {
    keep(name, id, detail, (std::to_string(left) + "," + std::to_string(right)).c_str());
  }
  void keep(const char* name, const char* id, const char* detail, const char* text = nullptr);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

class FakeGroupEngine : public IGroupEngine, public IAudioEngine {
 public:
  FakeGroupEngine();
  ~FakeGroupEngine() override;
  FakeGroupEngine(const FakeGroupEngine&) = delete;
  FakeGroupEngine& operator=(const FakeGroupEngine&) = delete;

  // Runs the work on "engineMainQ" and waits for it.
  void run(const std::function<void()>& work);
  // Waits until every task queued so far has run.
  void drain() {
    run([] {});
  }

  // A group wired to this engine, holding one reference for the caller.
  Group* makeGroup(const std::string& id);
  // The caller's reference goes, on the engine queue (where a group is
  // destroyed).
  void releaseGroup(Group* group);

  // IGroupEngine (getTaskExecutor serves IAudioEngine too).
  TaskExecutor* getTaskExecutor() const override { return m_queue.get(); }
  const ConfigurationObjects::EnginePolicy& getPolicy() const override { return policy; }
  const ConfigurationObjects::Identity& getIdentity() const override { return identity; }
  const _HalvexNodeId_t& getNodeId() const override { return nodeId; }
  IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
  RtpPacket* allocateRtpPacket() override { return noPackets ? nullptr : m_rtpPackets.allocate(); }
  BlobPacket* allocateBlobPacket() override { return noPackets ? nullptr : m_blobPackets.allocate(); }
  ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* bytes, size_t length) override;
  RtpPayloadManager* getRtpPayloadManager() const override { return payloadManager.get(); }
  AudioInput* createAudioInput(int deviceId) override;
  AudioOutput* createAudioOutput(int deviceId) override;
  void destroyAudioInput(AudioInput* input) override;
  void destroyAudioOutput(AudioOutput* output) override;
  bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
  void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) override;
  ReferenceHandle<Timeline> allocateTimeline(const std::string& groupId, const std::string& groupName) override;
  uint64_t setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs,
                    bool recurring) override;
  void cancelTimer(uint64_t id) override;
  uint64_t getNextHouseKeeperTs() const override { return nextHouseKeeperTs; }
  const IClock& getClock() const override { return clock; }
  IGroupNotifications* getGroupNotifications() override { return &recorder; }
  IDatagramSocketConnection* createDirectDatagramSocketConnection(const char* deviceId, const char* name,
                                                                  IDatagramSocketConnection::PacketType_t packetType,
                                                                  IPacketReceiver* receiver,
                                                                  uint64_t context) override;
  void removeDirectDatagramSocketConnection(IDatagramSocketConnection* connection) override;
  void connectLeaf(Leaf* leaf) override;
  void disconnectLeaf(Leaf* leaf) override;
  void advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                      const std::string& txAddress, int txPort) override;
  void unadvertiseGroup(const std::string& id) override;
  void updatePresenceForGroup(const std::string& id) override;
  // Receive path: re-posted to the group as the engine does.
  void onNotifyGroupInboundRtpProcessorDrained(const char* groupId, uint32_t ssrc) override;

  // Transmit path: inputs for audio URIs, the core timer that the test ticks
  // by hand, the engine's end requests, the packets out of the pools.
  AudioInput* createAudioInput(const char* uri, int repeatCount) override;
  void registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) override;
  void unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) override;
  void endGroupTx(const char* id) override;
  // One tick of that interval on "engineMainQ": pre-tick, tick and post-tick
  // to every receiver, as the engine's core timer delivers them.
  void tickCoreTimer(uint64_t intervalNs);
  // The same from a task already on "engineMainQ", allocating nothing, for a
  // benchmark that loops inside one task; receivers must not change meanwhile.
  void tickCoreTimerOnQueue(uint64_t intervalNs);
  size_t coreTimerReceivers(uint64_t intervalNs);
  std::vector<std::string> endTxRequests();
  int inboundBuffersOutstanding() const { return m_inboundBuffers.outstanding(); }
  int packetsOutstanding() const { return m_rtpPackets.outstanding() + m_blobPackets.outstanding(); }
  // The capture pipeline's encoders, when set; none otherwise.
  std::function<std::unique_ptr<IEncoder>(uint32_t key, bool allowDtx)> encoderFactory;
  // URIs the engine has no input for; the URI and repeat count of each made.
  std::set<std::string> missingUris;
  std::vector<std::pair<std::string, int>> uriInputsMade;

  // IAudioEngine, for the devices it makes.
  ReferencedBuffer* allocateInputAudioReferencedBuffer(const int16_t* samples, size_t count) override;
  const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const override { return policy.audio; }
  const ConfigurationObjects::EnginePolicyInternals& getInternalsPolicy() const override {
    return policy.internals;
  }
  std::unique_ptr<IEncoder> createEncoderForKey(uint32_t key, bool allowDtx) override {
    return encoderFactory ? encoderFactory(key, allowDtx) : nullptr;
  }

  // Device ids the factory has no device for.
  std::set<int> missingInputs;
  std::set<int> missingOutputs;
  // Uses handed out and not given back, and device objects still alive (a
  // group that kept a reference keeps its device alive).
  int inputUses();
  int outputUses();
  int liveDevices() const { return m_liveDevices->load(); }
  int inputsMade = 0;
  int outputsMade = 0;

  // Timers armed and not cancelled.
  size_t armedTimers();

  // Receive path: runs every armed timer's callback once on the caller's
  // thread, as the timer thread would; how many ran.
  size_t fireTimers();
  // Null until a test makes one (useBuiltInRtpMap); groups then decode.
  std::unique_ptr<RtpPayloadManager> payloadManager;
  // A payload manager with the engine's built-in map.
  void useBuiltInRtpMap();
  size_t drainedReports = 0;  // "engineMainQ"

  // Application network devices, by name (compared without regard to case).
  void registerNetworkDevice(const std::string& name);
  struct ConnectionRecord {
    std::string deviceId;
    std::string name;
    uint64_t context;
  };
  // Every connection made, in order, and those not yet removed.
  std::vector<ConnectionRecord> connectionsMade();
  size_t liveConnections();
  // The live fake connection of that context; null when there is none.
  FakeDatagramConnection* fakeConnection(uint64_t context);
  // Uses of a relay link: connectLeaf less disconnectLeaf.
  int leafUses(Leaf* leaf);
  // How often the engine operation of that name was called.
  size_t callsOf(const std::string& operation);
  // The ids of the presence updates asked for since the last take, in order.
  std::vector<std::string> takePresenceUpdates();

  // A time line for every group that asks, when set; the test's own.
  std::function<ReferenceHandle<Timeline>(const std::string&, const std::string&)> timelineFactory;

  TestPolicy::MinimalPolicy fixture;
  ConfigurationObjects::EnginePolicy policy;
  ConfigurationObjects::Identity identity;
  _HalvexNodeId_t nodeId{};
  ManualClock clock;
  uint64_t nextHouseKeeperTs = 0;
  // Data out: set, the packet pools have nothing to give.
  std::atomic<bool> noPackets{false};
  GroupEventRecorder recorder;

 private:
  template <typename T>
  struct Device {
    ReferenceHandle<T> device;
    int uses = 0;
  };
  struct Timer {
    TimerManager::Callback callback;
    const void* context;
  };

  std::unique_ptr<TaskExecutor> m_queue;
  CountingObjectPool<RtpPacket> m_rtpPackets;
  CountingObjectPool<BlobPacket> m_blobPackets;
  CountingBufferPool m_inboundBuffers;
  BufferPool m_audioBuffers;
  std::shared_ptr<std::atomic<int>> m_liveDevices = std::make_shared<std::atomic<int>>(0);
  std::mutex m_mutex;  // the device maps and timers: tests read them from their own thread
  std::map<int, Device<AudioInput>> m_inputs;
  std::map<int, Device<AudioOutput>> m_outputs;
  std::map<uint64_t, Timer> m_timers;
  std::set<std::string> m_networkDevices;  // lower case
  std::vector<ConnectionRecord> m_connectionsMade;
  std::vector<IDatagramSocketConnection*> m_liveConnections;
  std::map<Leaf*, int> m_leafUses;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_presenceUpdates;
  uint64_t m_lastTimerId = 0;
  // Transmit path.
  std::vector<std::pair<IHighResTimerNotification*, uint64_t>> m_coreTimerReceivers;  // the queue's
  std::vector<std::string> m_endTxRequests;
  int m_lastUriInput = 0;
  // Receive path.
  std::map<std::string, Group*> m_groupsById;  // made and not yet released
};
