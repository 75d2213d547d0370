// One configured group of the engine (audio, presence or raw): the object
// through which the engine joins the group's transport, transmits into it
// and receives from it.
//
// Threads: the engine calls every operation on "engineMainQ", where all of
// the group's state lives (no lock of its own). Socket, relay-link, timer and
// audio threads reach it only through the callbacks, which take a reference
// and post a task to that queue.
//
// The implementation is split by concern: Group.cpp (life cycle and tasks),
// GroupConfiguration.cpp (configure, reconfigure, rules, encryption,
// captures, housekeeping), GroupJoin.cpp (the transport's delegates and the
// session moments the other parts hang on), GroupReports.cpp (health,
// statistics and time line), GroupDelegates.cpp (the one-line delegates into
// the parts, out of line so that includers name the parts by declaration).
//
// The transport (GroupConnections: join, leave, direct connections, relay
// streams, failover), presence (GroupPresence) and encryption
// (GroupEncryption) are parts of their own; the first two reach back through
// IGroupConnectionsOwner and IGroupPresenceOwner.
//
// The receive side (GroupReceiver) and the talkers (TalkerSet) are parts the
// group owns; each reaches back through its owner interface
// (IGroupReceiverOwner, ITalkerSetOwner), which GroupReceive.cpp implements.
// So are the transmitter (GroupTransmitter with its GroupSendPath and
// TxSmoothing; IGroupTransmitterOwner, GroupTransmit.cpp), data out
// (GroupDataOut; IGroupDataOutOwner) and bridging (GroupBridging;
// IGroupBridgingOwner, GroupBridgingOwner.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <atomic>
#include <vector>

#include "engine/audio/IAudioCapturedNotification.h"
#include "engine/audio/IAudioEntityNotification.h"
#include "engine/groups/GroupPresence.h"
#include "engine/groups/IGroupBridgingOwner.h"
#include "engine/groups/IGroupConnectionsOwner.h"
#include "engine/groups/IGroupDataOutOwner.h"
#include "engine/groups/IGroupPresenceOwner.h"
#include "engine/groups/IGroupReceiverOwner.h"
#include "engine/groups/IGroupTransmitterOwner.h"
#include "engine/groups/IPacketTransformerInformationProvider.h"
#include "engine/groups/ITalkerSetOwner.h"
#include "engine/groups/RxLevels.h"
#include "engine/rtp/IInboundRtpProcessorOwner.h"
#include "npleaf/IStreamNotifications.h"
#include "shared/config/EventDetails.h"
#include "shared/config/Group.h"
#include "shared/memory/ReferenceCountedObject.h"
#include "shared/memory/ReferenceHandle.h"
#include "shared/net/IPacketReceiver.h"

// The parts and what their operations name, by declaration only.
class AudioInput;
class AudioOutput;
class GroupBridging;
class GroupConnections;
class GroupDataOut;
class GroupEncryption;
class GroupReceiver;
class GroupTransmitter;
class IDatagramSocketConnection;
class IGroupEngine;
class IRelayStreamLink;
class InboundRtpProcessor;
class PCapper;
class Result;
class TalkerSet;
class TaskExecutor;
class Timeline;
class TimelineEvent;
class TxAdmission;
class TxSmoothing;
struct TxRtpState_t;
namespace AudioUtils {
class AudioGate;
}
namespace ConfigurationObjects {
class AdvancedTxParams;
}

class Group : public ReferenceCountedObject,
              public IPacketReceiver,
              public IAudioCapturedNotification,
              public IStreamNotifications,
              public IAudioEntityNotification,
              public IPacketTransformerInformationProvider,
              public IInboundRtpProcessorOwner,
              public IGroupDataOutOwner,
              public IGroupReceiverOwner,
              public ITalkerSetOwner,
              public IGroupConnectionsOwner,
              public IGroupPresenceOwner,
              public IGroupTransmitterOwner,
              public IGroupBridgingOwner {
 public:
  static constexpr const char* kLogTag = "Group";

  using CreationStatus_t = ConfigurationObjects::GroupCreationDetail::CreationStatus_t;
  using ReconfigurationStatus_t = ConfigurationObjects::GroupReconfigurationDetail::ReconfigurationStatus_t;

  // The RTP state of the transmit side.
  using RtpTxState_t = TxRtpState_t;

  // Paths (1 direct, 2 relay) and their states, and connection contexts.
  // (GroupPaths.h and DirectConnections.h hold them; GroupJoin.cpp checks
  // they agree.)
  static constexpr int kPathDirect = 1;
  static constexpr int kPathRelay = 2;
  static constexpr int kNotConnected = 0;
  static constexpr int kConnected = 2;
  static constexpr uint64_t kMainContext = 0;
  static constexpr uint64_t kRtcpContext = 1;
  static constexpr uint64_t kPriorityContext = 2;

  Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // Leaves without events and gives back every device, timer and reference
  // the group holds.
  ~Group() override;

  // Set by the engine before configure.
  void setEngine(IGroupEngine* engine) { m_engine = engine; }
  IGroupEngine* getEngine() const override { return m_engine; }
  void setTaskExecutor(TaskExecutor* queue) { m_queue = queue; }
  void setId(const std::string& id) { m_id = id; }
  void setSequenceNumber(uint64_t sequence) { m_sequence = sequence; }

  // Takes the document in and prepares the group; writes the status (0, or
  // -7 when only the input could not be made, with true; -6, -8 or -11 with
  // false).
  bool configure(const ConfigurationObjects::Group* document, CreationStatus_t* status);
  // Changes the audio input and output devices only: status 1 and true, or
  // false with -4, -5, -7, -8 or -9 and nothing changed. A new device taken
  // before a refusal goes back to the engine.
  bool reconfigure(const ConfigurationObjects::Group* document, ReconfigurationStatus_t* status);
  // Replaces the receive levels by alias and node id from "rxVolumePercs";
  // always true.
  bool setRules(const char* json);

  bool setupEncryption();
  void clearEncryption();
  void rtpReset();
  void openCappers();
  void closeCappers();
  // The engine's periodic housekeeping.
  void performHousekeeping();

  // The group's transport (GroupConnections.h tells each operation).
  bool join();
  // Always true.
  bool leave(bool raiseEvents);
  // Before the first join, by the engine.
  void addLeaf(IRelayStreamLink* link, const char* missionId);
  void getLeaves(std::vector<IRelayStreamLink*>& links) const;
  // True when the main connection is there (or none is wanted: "blackhole");
  // the line of a failure is logged.
  bool setupDirectDatagramConnection();
  void tearDownDirectDatagramConnection();
  void tearDownNexpostConnection();
  bool waitForOutboundFlush(uint64_t ms);
  bool isConnected() const override;
  bool isLeaving() const override;
  int getConfiguredPath() const;
  int getActivePath() const override;
  int getDirectState() const;
  int getRelayState() const;
  uint64_t getFailoverDeadline() const;
  IDatagramSocketConnection* getSender() const;
  // What the transmit path sends through: the active path's connection or
  // streams (takes the packet); whether there is anything to send to.
  void sendToTransport(IPooledPacket* packet, bool allowUdp);
  bool hasSendTarget() const override;

  // Reports, to the engine's group notifications.
  void generateHealthReport();
  void generateStatsReport();
  void generateTimelineReport(const char* queryJson);
  void addTimelineEvent(const char* eventJson, const uint8_t* data, size_t size);
  void updateTimelineEvent(const char* eventJson, const uint8_t* data, size_t size);
  void deleteTimelineEvent(const char* eventId);
  // An audio event of the group's time line, for the caller to hold and
  // commit; its recording (with recordAudio) is in the pipeline's rate and
  // channel count, a window of maxAudioTimeMs when that is 1 or more. Empty
  // without a time line.
  ReferenceHandle<TimelineEvent> allocateAudioEvent(int32_t direction) override;

  // No change to the packet.
  bool transformToTransport(IPooledPacket* packet) { return true; }
  bool transformFromTransport(const uint8_t* data, size_t length, bool* changed) {
    *changed = false;
    return true;
  }

  // IPacketReceiver.
  bool onPacketReceiverConnected(uint64_t ctx) override;
  bool onPacketReceiverConnectFailed(uint64_t ctx) override;
  bool onPacketReceiverDisconnected(uint64_t ctx) override;
  bool onPacketReceived(uint64_t ctx, ReferencedBuffer* buffer) override;
  bool onPacketsReceived(uint64_t ctx, ReferencedBuffer* const* buffers, size_t count) override;
  ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t ctx, const uint8_t* data,
                                                             size_t length) override;

  // IAudioCapturedNotification.
  bool onAudioCapturePreEncode(const int16_t* samples, size_t count, AudioUtils::Vad::VadResult_t) override;
  void onEncodedAudioCaptured(const uint8_t* data, size_t size, size_t samples,
                              AudioUtils::Vad::VadResult_t) override;
  uint32_t onAudioCaptureQueryEncoderKey() override { return m_config.txAudio.encoderKey; }
  uint32_t onAudioCaptureQueryEncoderFramingSize() override {
    return static_cast<uint32_t>(m_config.txAudio.framingMs);
  }
  int onAudioCaptureQueryEncoderBlockCount() override { return m_config.txAudio.blockCount; }
  bool onAudioCaptureQueryEncoderAllowDtx() override { return m_config.txAudio.dtx; }
  void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                  uint16_t blockCount, double smoothingTxMs) override;

  // IStreamNotifications.
  void onStreamConnected(Leaf* leaf, uint16_t clientToken) override;
  void onStreamDisconnected(Leaf* leaf, uint16_t clientToken, DisconnectedReason_t reason) override;
  void onStreamBlobReceived(Leaf* leaf, uint16_t clientToken, const uint8_t* data, size_t length) override;

  // IAudioEntityNotification.
  void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) override;

  // IPacketTransformerInformationProvider: nothing to tell.
  int onPacketTransformerRequest(int, const uint8_t*, size_t, uint8_t*, size_t) override { return 0; }

  // What the engine reads.
  const std::string& getId() const override { return m_id; }
  uint64_t getSequenceNumber() const { return m_sequence; }
  const ConfigurationObjects::Group& getConfiguration() const override { return m_config; }
  ConfigurationObjects::Group::Type_t getType() const { return m_config.type; }
  bool isJoined() const override;
  bool isTransmitting() const override;
  bool isTxMuted() const;
  const ConfigurationObjects::PresenceDescriptor& getOwnPresenceDescriptor() const {
    return m_presence->ownDescriptor();
  }

  // The engine's pairing of delivered events, on "engineMainQ": each mark
  // is true when it changed the pair (a join or start now delivered, or
  // one delivered now closed).
  bool markJoinNotified() { return !std::exchange(m_joinNotified, true); }
  bool clearJoinNotified() { return std::exchange(m_joinNotified, false); }
  bool isJoinNotified() const { return m_joinNotified; }
  bool markTxStartNotified() { return !std::exchange(m_txStartNotified, true); }
  bool clearTxStartNotified() { return std::exchange(m_txStartNotified, false); }
  bool isTxStartNotified() const { return m_txStartNotified; }

  // What configuration built, for the engine and tests.
  AudioInput* getInput() const override { return m_micInput.get(); }
  AudioOutput* getOutput() const { return m_output.get(); }
  Timeline* getTimeline() const override { return m_timeline.get(); }
  AudioUtils::AudioGate* getInputGate() const override { return m_gate.get(); }
  Crypto::Transformer* getEncryptor() const override;
  Crypto::Transformer* getDecryptor() const;
  const uint8_t* getIvPool() const;
  size_t getIvPoolLength() const;
  const RtpTxState_t& getRtpTxState() const;
  RxLevels::AliasLevels getRxLevelsByAlias() const;
  RxLevels::NodeIdLevels getRxLevelsByNodeId() const;
  // The receive level of a talker: by alias first, then by node id, else 100.
  int getRxLevelFor(const _HalvexAlias_t& alias, const _HalvexNodeId_t& nodeId) const;
  bool isCapturingRx() const;
  bool isCapturingTx() const { return m_txCapture != nullptr; }

  // The 16-byte form of an alias: its first 16 characters, space padded.
  static _HalvexAlias_t aliasFromString(const std::string& alias);

  // Presence (GroupPresence.h tells each operation).
  using _NodeTracker_t = GroupPresence::_NodeTracker_t;
  using NodeTrackers = GroupPresence::NodeTrackers;
  static constexpr size_t kMaxTrackedNodes = GroupPresence::kMaxTrackedNodes;
  static constexpr size_t kMaxPresenceDescriptorBytes = GroupPresence::kMaxPresenceDescriptorBytes;
  void hastenPresenceAnnouncement() { m_presence->hastenAnnouncement(); }
  void addGroupPresence(const ConfigurationObjects::PresenceDescriptorGroupItem* item) {
    m_presence->addGroupPresence(item);
  }
  void removeGroupPresence(const char* groupId) { m_presence->removeGroupPresence(groupId); }
  bool updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor* descriptor, bool forceBeacon) {
    return m_presence->updateDescriptor(descriptor, forceBeacon);
  }
  void notifyAppOfPresenceChange() { m_presence->notifyAppOfPresenceChange(); }
  bool hasPresenceGroupAffinity(const char* groupId) const { return m_presence->hasGroupAffinity(groupId); }
  bool processReceivedPresence(const uint8_t* datagram, size_t length) {
    return m_presence->processReceived(datagram, length);
  }
  const NodeTrackers& getNodeTrackers() const { return m_presence->nodeTrackers(); }
  uint64_t getLastPresenceAnnouncementTick() const { return m_presence->lastAnnouncementTick(); }
  uint64_t getNextPresenceAnnouncementTick() const { return m_presence->nextAnnouncementTick(); }

  // Data out (GroupDataOut): application blobs, RTP payloads and raw
  // datagrams, as GroupDataOut.h tells.
  bool sendBlob(const uint8_t* data, size_t size, const char* blobInfoJson, bool owned, bool suppressEvents);
  bool sendRtp(const uint8_t* payload, size_t size, const char* rtpHeaderJson, bool owned);
  // The third argument is not read.
  bool sendRaw(const uint8_t* data, size_t size, const char*, bool owned, bool anyGroup);
  bool forwardRawBuffer(const uint8_t* data, size_t size) override;
  // RTP payload types whose received packets go to the application; false
  // for a group that is not an audio group.
  bool registerRtpHandler(uint16_t payloadId);
  bool unregisterRtpHandler(uint16_t payloadId);
  bool isRtpHandlerRegistered(uint16_t payloadId) const;
  bool hasRtpHandlers() const override;

  // Transmit path (GroupTransmitter, its send path and smoothing; the group's
  // side in GroupTransmit.cpp), as GroupTransmitter.h tells.
  bool beginTx(int priority, uint32_t flags);
  bool beginTxAdvanced(const char* json);
  bool endTx(int status);
  bool muteTx();
  bool unmuteTx();
  bool muteRx();
  bool unmuteRx();
  const ConfigurationObjects::AdvancedTxParams& getTxParams() const;
  bool isCaptureAccepted() const;
  // Every datagram the group sends goes through here and is taken: into the
  // smoothing queue when allowed and smoothing runs, else out at once.
  void sendToNetwork(IPooledPacket* packet, bool allowUdp, bool allowSmoothing, bool allowRangers) override;
  // Impairment, rangers after the idle time, counters and capture, then the
  // sender connection, or a copy to each relay stream, or back to the pool.
  // allowUdp: a relay link may use its UDP stream for it.
  void _internal_sendToNetwork(IPooledPacket* packet, bool allowUdp, bool allowRangers);
  void startSmoothingTxTimer();
  void endSmoothingTxTimer();
  // Sends everything queued, oldest first, without rangers.
  void flushTxSmoothingQueue();
  size_t getTxSmoothingQueueDepth() const;
  bool isTxSmoothingTimerRunning() const;
  uint64_t getLastSendMs() const;
  // Receive path (GroupReceiver, TalkerSet; Group's side in GroupReceive.cpp):
  // the talkers the group hears, their settings and what transmit admission
  // reads of them. "engineMainQ" only.
  bool setRxTag(uint16_t tag);
  bool setRxVolume(int left, int right);
  // The engine's re-post of a talker's drained report.
  void notifyInboundRtpProcessorDrained(uint32_t ssrc);
  // The inbound-check task (posted by the timer's hook).
  void checkForExpiredInbounds();
  // Deletes the zombies whose expiry has come; every zombie for 0.
  void removeZombieInbounds(uint64_t now);
  // The inbound state that transmit admission reads; made on first use.
  TxAdmission& txAdmission() override;
  size_t getInboundProcessorCount() const;
  // Null when the group has no talker of that SSRC.
  InboundRtpProcessor* findInboundProcessor(uint32_t ssrc) const;
  // The parts, for the engine's reports and tests.
  GroupReceiver& receiver() const;
  TalkerSet& talkers() const;

  // IInboundRtpProcessorOwner (isTransmitting and allocateAudioEvent above).
  const std::string& getGroupId() const override { return m_id; }
  const std::string& getGroupName() const override { return m_config.name; }
  bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t* header) override;
  uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) override;
  int getRxVolumePerc(const InboundRtpProcessor* processor) override;
  PlaybackSettings_t playbackSettings() const override;
  std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) override;
  RtpPacket* allocateRtpPacket() override;
  bool logRtpJitterBufferStats() const override;
  int pipelineRate() const override;
  int pipelineChannels() const override;
  void onInboundRtpProcessorDrained(uint32_t ssrc) override;

  // Bridging (GroupBridging, as GroupBridging.h tells; the group's side in
  // GroupBridgingOwner.cpp): the groups this group's traffic goes to,
  // direct peers first. The engine sets them on "engineMainQ" and clears
  // them before any of them goes.
  void addBridgingTarget(Group* target);
  void clearBridgingTargets();
  std::vector<Group*> getBridgingTargets() const;
  // On a target: the decoded talker packet re-encoded in this group's codec,
  // keeping the talker's SSRC, and sent (alias: the source group's
  // anonymous alias, or null).
  void forwardRtpPacket(RtpPacket* packet, const _HalvexAlias_t* alias) override;
  // The receive task's step for audio of a bridged group in a mode that
  // forwards: decoded once and handed to every target, not played.
  void decodeAndForwardToBridges(uint64_t ctx, const uint8_t* datagram, size_t length);
  // The bridging tick's passes, every 10 ms while the group has targets.
  void onHighResTimerPreTick_Bridging(uint64_t, uint64_t);
  void onHighResTimerTick_Bridging(uint64_t, uint64_t);
  void onHighResTimerPostTick_Bridging(uint64_t, uint64_t);
  bool isBridgingTickRegistered() const;
  bool isMixedBridgingTxRunning() const;
  bool hasBridgingEncoder() const;

 protected:
  // Submits a task to the engine queue that holds a reference on the group
  // for as long as the task exists: run, refused or dropped, the reference
  // goes with it. False when refused or without a queue.
  template <typename Task>
  bool submitTask(const char* name, Task task) {
    TaskExecutor* const queue = workQueue();
    if (queue == nullptr) {
      return false;
    }
    return submitToQueue(queue, name, [self = ReferenceHandle<Group>(this), task = std::move(task)]() mutable {
      task();
    });
  }
  // The queue set for tests, else the engine's.
  TaskExecutor* workQueue() const override;

 private:
  static bool submitToQueue(TaskExecutor* queue, const char* name, TaskFunction task);
  IGroupNotifications* notifications() const override;
  uint64_t nowMs() const override;
  bool isAudioEnabledByEngine() const;

  // Steps of configure; the operation logs the failure that stops it.
  Result takeDocument(const ConfigurationObjects::Group& document, CreationStatus_t* status);
  Result setUpEncryptionState();
  void copyIdentityIntoDescriptor();
  void fixUpDocument();
  // -7 for a missing input (configuration goes on); a failure for a missing
  // output.
  Result createAudioDevices(CreationStatus_t* status);
  void allocateGroupTimeline();
  void convertIgnoreSources();
  void createInputGate();

  // Steps of reconfigure; the operation logs the failure that stops it.
  Result takeNewDevices(const ConfigurationObjects::Group& document, ReferenceHandle<AudioInput>& newInput,
                        ReferenceHandle<AudioOutput>& newOutput);
  // A failure when the document may not change the devices.
  Result checkDeviceChange(bool inputChange) const;
  void installInput(AudioInput* input);
  void installOutput(AudioOutput* output);
  void releaseAudioDevices();


  // Hands the mix (on a speaker's thread) the output settings, transmit
  // state and duplex mode as they now stand; after each change of them.
  void refreshPlaybackSettings();
  void _internal_onAudioEntityNotification(NotificationEvent_t event);
  PCapper* openCapper(const std::string& directory, const char* fileName, uint32_t maxMb, const char* kind);
  void commitTxTimelineEvent();

  // Steps whose state the group's parts own (GroupReceive.cpp, GroupDelegates.cpp).
  void cancelInboundCheckTimer();
  void unregisterInboundSources(AudioOutput* output);
  void registerInboundSources(AudioOutput* output);
  void dropStaleCaches(uint64_t now);
  void deleteReceiveContainers();
  void resetTransmitStateForJoin();
  void resetReceiveStateForJoin();
  void deleteInboundProcessors();
  void stopTxSmoothing();
  void releaseSmoothingQueue();
  void clearCachedDecodersAndOutputs();
  void deleteBridgingEncoder();

  // Presence steps of the other parts (GroupPresence.h).
  void sendPresenceAnnouncement() { m_presence->sendAnnouncement(); }
  void resetPresenceAnnouncementState() { m_presence->resetAnnouncementState(); }

  // IGroupDataOutOwner (getId, getConfiguration, isJoined, getEncryptor,
  // getEngine and notifications elsewhere).
  const void* logIdentity() const override { return this; }
  void sendDatagram(IPooledPacket* packet, bool allowUdp, bool allowRangers) override {
    _internal_sendToNetwork(packet, allowUdp, allowRangers);
  }
  const std::unique_ptr<GroupDataOut> m_dataOut;  // made by the constructor

  // IGroupConnectionsOwner (GroupJoin.cpp; getId, getConfiguration,
  // getEngine, notifications, nowMs and logIdentity elsewhere).
  IPacketReceiver* packetReceiver() override { return this; }
  IStreamNotifications* streamReceiver() override { return this; }
  bool postTask(const char* name, TaskFunction task) override { return submitTask(name, std::move(task)); }
  void onSessionStarting() override;
  void onSessionJoined() override { openCappers(); }
  void onLeaveStarting() override;
  void onLeavingTransport() override;
  void onTransportClosing() override;
  void onTransportClosed() override;
  void onSessionLeft() override;
  void onPathUp() override;
  void onPathLost() override { resetPresenceAnnouncementState(); }
  const std::unique_ptr<GroupConnections> m_connections;  // made by the constructor

  // IGroupPresenceOwner (all of it elsewhere).
  std::unique_ptr<GroupPresence> m_presence = std::make_unique<GroupPresence>(*this);

  IGroupEngine* m_engine = nullptr;  // not owned
  TaskExecutor* m_queue = nullptr;   // not owned
  std::string m_id;
  uint64_t m_sequence = 0;

  ConfigurationObjects::Group m_config;

  bool m_joinNotified = false;
  bool m_txStartNotified = false;

  // One reference held on each; the engine's use goes back through destroy.
  ReferenceHandle<AudioInput> m_micInput;
  ReferenceHandle<AudioOutput> m_output;
  std::unique_ptr<AudioUtils::AudioGate> m_gate;


  const std::unique_ptr<GroupEncryption> m_encryption;

  std::unique_ptr<PCapper> m_txCapture;

  ReferenceHandle<Timeline> m_timeline;

  uint64_t m_txPackets = 0;
  uint64_t m_txBytes = 0;


  // Transmit path: the transmitter, and the group's side of it
  // (GroupTransmit.cpp).
  TxSmoothing& txSmoothing() const;
  void sendTrailer(int count, bool numberEach = false) override;
  bool setTxOrRxMute(bool rx, bool muted, const char* refusal);
  // IGroupTransmitterOwner (the rest elsewhere in the class).
  void forgetRememberedTxIdOlderThan(uint64_t ms, uint64_t now) override;
  IAudioCapturedNotification* captureTarget() override { return this; }
  IAudioEntityNotification* entityTarget() override { return this; }
  bool chooseSender(bool priority) override;
  void sendTxBeginNotifications(const uint8_t* header, size_t headerSize, uint32_t ssrc,
                                uint16_t payloadType) override;
  void deliverToTransport(IPooledPacket* packet, bool allowUdp) override;
  void deliverLater(uint32_t delayMs, IPooledPacket* packet, bool allowUdp, bool allowRangers) override;
  void retainForTimer() override { __add_a_reference(); }
  void releaseForTimer() override { __release_a_reference(); }
  const std::unique_ptr<GroupTransmitter> m_transmitter;  // made by the constructor
  // Receive path (GroupReceive.cpp): the delegates other parts of the group
  // call, and what the receiver and the talkers ask of the group.
  using _CachedDecoder_t = TalkerCodecCache::_CachedDecoder_t;
  using _CachedOutput_t = TalkerCodecCache::_CachedOutput_t;
  void handleRxStatus(uint32_t status, uint64_t now, uint64_t detail = 0);
  bool hasBridgingTargets() const override;
  // Presence datagrams that are not blobs go to the node tracking here; false
  // when the text does not read as a presence descriptor (GroupPresence.cpp).
  bool onPresenceDescriptorReceived(const uint8_t* datagram, size_t length) override {
    return m_presence->processReceived(datagram, length);
  }
  _CachedDecoder_t* addCachedDecoder(uint32_t ssrc, uint16_t payloadType);
  _CachedOutput_t* addCachedOutput(uint32_t ssrc);
  // What arbitration reads of the transmission under way; 0 while idle
  // (GroupTransmit.cpp).
  uint8_t txPriorityForArbitration() const override;
  uint32_t txIdForArbitration() const override;

  // IGroupReceiverOwner and ITalkerSetOwner (GroupReceive.cpp).
  bool isReceiving() const override;
  uint32_t ownSsrc() const override;
  Crypto::Transformer* rxDecryptor() const override { return getDecryptor(); }
  void holdGroup() override { __add_a_reference(); }
  void releaseGroup() override { __release_a_reference(); }
  void forwardRawToBridges(const uint8_t* datagram, size_t length) override;
  void forwardAudioToBridges(uint64_t ctx, const uint8_t* datagram, size_t length) override {
    decodeAndForwardToBridges(ctx, datagram, length);
  }
  bool takesRtpPayloadType(uint16_t payloadType) const override { return isRtpHandlerRegistered(payloadType); }
  void onHealthReportDue() override { generateHealthReport(); }
  uint32_t passToTalker(uint64_t ctx, const RtpUtils::RtpHeaderFields_t& fields, const uint8_t* datagram,
                        size_t length, uint64_t now) override;
  void onRtcpNameChanged(uint32_t ssrc, const char* alias) override;
  const _HalvexNodeId_t& getNodeId() const override;
  IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t type) override;
  const RtpPayloadManager* rtpPayloadManager() const override;
  const IClock& clock() const override;
  IInboundRtpProcessorOwner& processorOwner() override { return *this; }
  AudioOutput* audioOutput() const override { return m_output.get(); }
  void countReceiveError() override;
  const char* rtcpAliasFor(uint32_t ssrc) const override;
  uint64_t ownStreamPosition() const override;
  void requireRtpReset() override;
  void endTransmission(int status) override { endTx(status); }
  const ConfigurationObjects::EnginePolicy* enginePolicy() const override;
  uint64_t setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs,
                    bool recurring) override;
  void cancelTimer(uint64_t id) override;

  // The receive side and the talkers; each reaches back into the group
  // through its owner interface.
  const std::unique_ptr<GroupReceiver> m_receiver;  // made by the constructor
  const std::unique_ptr<TalkerSet> m_talkers;       // made by the constructor

  // IGroupBridgingOwner (the rest elsewhere in the class).
  bool hasTalkers() const override;
  size_t pollTalkersInto(int16_t* mix, size_t block) override;
  BridgedTalkerOutput_t* bridgingOutputFor(uint32_t ssrc) override;
  TxRtpStream& txRtp() override;
  SmartBuffer<unsigned char>& txEncryptionScratch() override;
  void closeBridgedTransmission() override;
  void takeBridgedBlock(const int16_t* mix, size_t count) override;
  const std::unique_ptr<GroupBridging> m_bridging;  // made by the constructor
};
