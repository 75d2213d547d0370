// What a group's talkers need of their group and of the engine, and nothing
// more, so that a TalkerSet can be driven without a group or an engine.
// Group implements it.
//
// Called on "engineMainQ", except holdGroup, releaseGroup and workQueue,
// which the inbound-check timer's hook calls on the timer thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/config/EnginePolicy.h"
#include "shared/config/Group.h"
#include "shared/runtime/Clock.h"
#include "shared/runtime/TimerManager.h"

class AudioOutput;
class IDecoder;
class IGroupNotifications;
class IInboundRtpProcessorOwner;
class RtpPayloadManager;
class TaskExecutor;

class ITalkerSetOwner {
 public:
  virtual ~ITalkerSetOwner() = default;

  // ---- the group
  virtual const std::string& getGroupId() const = 0;
  virtual const ConfigurationObjects::Group& getConfiguration() const = 0;
  virtual IGroupNotifications* notifications() const = 0;
  virtual uint64_t nowMs() const = 0;
  virtual const IClock& clock() const = 0;
  // A reference on the group, held by the armed inbound-check timer and by
  // each task it posts.
  virtual void holdGroup() = 0;
  virtual void releaseGroup() = 0;
  // "engineMainQ"; null when there is none.
  virtual TaskExecutor* workQueue() const = 0;
  // What the group's processors are created with.
  virtual IInboundRtpProcessorOwner& processorOwner() = 0;
  // The group's output; null without one.
  virtual AudioOutput* audioOutput() const = 0;
  virtual bool hasBridgingTargets() const = 0;
  // A talker result that counts as a receive error.
  virtual void countReceiveError() = 0;
  // The RTCP name of the SSRC; null when it has none.
  virtual const char* rtcpAliasFor(uint32_t ssrc) const = 0;

  // ---- the group's transmission, for arbitration
  virtual bool isTransmitting() const = 0;
  // 0 while idle.
  virtual uint8_t txPriorityForArbitration() const = 0;
  virtual uint32_t txIdForArbitration() const = 0;
  // The own SSRC and current sequence number as one value: SSRC x 2^32 +
  // sequence.
  virtual uint64_t ownStreamPosition() const = 0;
  // The next transmission restarts its RTP stream.
  virtual void requireRtpReset() = 0;
  virtual void endTransmission(int status) = 0;
  // The bridging encoder's stream settings, as the capture pipeline tells
  // them.
  virtual void onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                          uint16_t blockCount, double smoothingTxMs) = 0;

  // ---- the engine
  // Null without an engine.
  virtual const ConfigurationObjects::EnginePolicy* enginePolicy() const = 0;
  // The engine's millisecond timers: 0 when none could be armed.
  virtual uint64_t setTimer(TimerManager::Callback callback, const void* context, uint64_t intervalMs,
                            bool recurring) = 0;
  virtual void cancelTimer(uint64_t id) = 0;
  // A new, unstarted decoder; null when there is none.
  virtual std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) = 0;
  // Null outside the engine's initialisation .. de-initialisation.
  virtual const RtpPayloadManager* rtpPayloadManager() const = 0;
};
