// The engine services a group uses: the engine queue, the pools, the policy
// and identity, the audio device factory, the time lines, the millisecond
// timers, the clock and the target of the group's reports. Engine implements
// it; group tests hand the groups a fake instead of a whole engine. Called
// on "engineMainQ", except the pools and getTaskExecutor, which the groups'
// socket and relay callbacks use on their own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/config/EnginePolicy.h"
#include "shared/config/Identity.h"
#include "shared/memory/IPooledPacket.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/net/IDatagramSocketConnection.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/TimerManager.h"
#include "shared/utils/Text.h"

class AudioInput;
class AudioOutput;
class BlobPacket;
class IAudioCapturedNotification;
class IHighResTimerNotification;
class IGroupNotifications;
class IPacketReceiver;
class Leaf;
class ReferencedBuffer;
class RtpPacket;
class RtpPayloadManager;
class TaskExecutor;
class Timeline;

class IGroupEngine {
 public:
  virtual ~IGroupEngine() = default;

  // "engineMainQ": every group task runs there.
  virtual TaskExecutor* getTaskExecutor() const = 0;
  // The policy as the engine applied it: bounds, defaults, data directory,
  // the default certificate and key.
  virtual const ConfigurationObjects::EnginePolicy& getPolicy() const = 0;
  virtual const ConfigurationObjects::Identity& getIdentity() const = 0;
  virtual const _HalvexNodeId_t& getNodeId() const = 0;

  // Pools; safe from any thread. Each result holds one reference for the
  // caller, null when none can be had.
  virtual IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) = 0;
  virtual RtpPacket* allocateRtpPacket() = 0;
  virtual BlobPacket* allocateBlobPacket() = 0;
  virtual ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t* bytes, size_t length) = 0;
  // Null outside the engine's initialisation .. de-initialisation.
  virtual RtpPayloadManager* getRtpPayloadManager() const = 0;

  // The device factory. A device comes back with one use counted for the
  // caller (null when the device cannot be had), and goes back through the
  // matching destroy, which stops and drops it at its last use. A caller
  // that keeps the device holds a reference of its own besides.
  virtual AudioInput* createAudioInput(int deviceId) = 0;
  virtual AudioOutput* createAudioOutput(int deviceId) = 0;
  virtual void destroyAudioInput(AudioInput* input) = 0;
  virtual void destroyAudioOutput(AudioOutput* output) = 0;
  // False when the target cannot be registered or the input not started.
  virtual bool subscribeToAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;
  virtual void unsubscribeFromAudioInput(AudioInput* input, IAudioCapturedNotification* target) = 0;

  // The group's time line; empty when the engine keeps none.
  virtual ReferenceHandle<Timeline> allocateTimeline(const std::string& groupId, const std::string& groupName) = 0;

  // The engine's millisecond timer service (TimerManager): the callback runs
  // on the timer thread and only posts a task.
  virtual uint64_t setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs,
                            bool recurring) = 0;
  virtual void cancelTimer(uint64_t id) = 0;
  // The millisecond tick of the next periodic housekeeping run.
  virtual uint64_t getNextHouseKeeperTs() const = 0;
  // The millisecond tick and the wall clock that groups read.
  virtual const IClock& getClock() const = 0;

  // Where the group's reports go.
  virtual IGroupNotifications* getGroupNotifications() = 0;

  // A new, unstarted connection: UDP for a null or empty device id, else one
  // over the application network device of that id (compared without regard
  // to case); null when there is no such device. It goes back through
  // removeDirectDatagramSocketConnection, which stops and deletes it.
  virtual IDatagramSocketConnection* createDirectDatagramSocketConnection(
      const char* deviceId, const char* name, IDatagramSocketConnection::PacketType_t packetType,
      IPacketReceiver* receiver, uint64_t context) = 0;
  virtual void removeDirectDatagramSocketConnection(IDatagramSocketConnection* connection) = 0;
  // A use of a relay link: the first starts it, the last lets it linger.
  virtual void connectLeaf(Leaf* leaf) = 0;
  virtual void disconnectLeaf(Leaf* leaf) = 0;
  // Adverts of the group, and the presence of every group that tracks it;
  // each posts its own task.
  virtual void advertiseGroup(const std::string& id, uint32_t type, const std::string& rxAddress, int rxPort,
                              const std::string& txAddress, int txPort) = 0;
  virtual void unadvertiseGroup(const std::string& id) = 0;
  virtual void updatePresenceForGroup(const std::string& id) = 0;

  // Transmit path.
  // An input playing an audio file or resource, with one use for the caller
  // as for a device; null when none can be had.
  virtual AudioInput* createAudioInput(const char* uri, int repeatCount) = 0;
  // The shared core timer of that interval: each tick reaches the receiver
  // on "engineMainQ" as pre-tick, tick and post-tick. The engine holds a
  // reference on the receiver while it is registered.
  virtual void registerForCoreTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) = 0;
  virtual void unregisterFromHigResTimer(IHighResTimerNotification* receiver, uint64_t intervalNs) = 0;
  // Posts a request that ends the group's transmission with status 2.
  virtual void endGroupTx(const char* id) = 0;

  // Receive path: a talker of the group has played out after its end. Called
  // from the output's mix on "engineMainQ"; the engine posts a task that
  // finds the group and calls its notifyInboundRtpProcessorDrained, so the
  // talker never leaves the output while the output walks its sources.
  virtual void onNotifyGroupInboundRtpProcessorDrained(const char* groupId, uint32_t ssrc) = 0;
};
