// What a talker's inbound processor needs of its group and of the engine,
// and nothing more, so that a processor can be driven without either. The
// group implements it; it turns the drained report into the engine's
// onNotifyGroupInboundRtpProcessorDrained.
//
// Called on "engineMainQ" from the processor's intake (the group's receive
// task), inside the processor's lock. Its playback (the output's mix) calls
// getRxVolumePerc, playbackSettings and onInboundRtpProcessorDrained, and
// these on whichever thread mixes (a speaker's device thread, or the engine
// queue for bridging); the first two inside the processor's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/rtp/RtpUtils.h"
#include "shared/config/GroupMedia.h"
#include "shared/memory/ReferenceHandle.h"

class IDecoder;
class InboundRtpProcessor;
class RtpPacket;
class TimelineEvent;

class IInboundRtpProcessorOwner {
 public:
  virtual ~IInboundRtpProcessorOwner() = default;

  // ---- the group
  virtual const std::string& getGroupId() const = 0;
  virtual const std::string& getGroupName() const = 0;
  // True when the header's talker is one of the group's ignored sources.
  virtual bool shouldIgnoreBasedOnHeaderExtension(
      const RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t* header) = 0;
  // The group's inbound translation of a payload type; the type itself when
  // it has none.
  virtual uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) = 0;
  // The talker's receive volume in percent (100: as received). Any thread.
  virtual int getRxVolumePerc(const InboundRtpProcessor* processor) = 0;
  // What the output's traits of the talker follow: the group's "audio"
  // output settings, whether it transmits and whether it is full duplex, as
  // they stand now. Any thread.
  struct PlaybackSettings_t {
    bool outputMuted = false;
    int outputLevelLeft = 100;
    int outputLevelRight = 100;
    int outputGain = 0;
    bool transmitting = false;
    bool fullDuplex = false;
  };
  virtual PlaybackSettings_t playbackSettings() const = 0;
  // A new received-audio event of the group's time line, held by the
  // handle, its recording (when it records) ready for the decoded samples;
  // empty when the group keeps no time line.
  virtual ReferenceHandle<TimelineEvent> allocateAudioEvent(int32_t direction) = 0;

  // ---- the engine
  // A new, unstarted decoder for the payload type; null when there is none.
  virtual std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) = 0;
  // A pooled packet; null when none can be had.
  virtual RtpPacket* allocateRtpPacket() = 0;
  // The policy's logRtpJitterBufferStats.
  virtual bool logRtpJitterBufferStats() const = 0;
  // The pipeline format the decoders deliver (the policy's internalRate and
  // internalChannels): what the buffer's millisecond settings are counted in.
  virtual int pipelineRate() const = 0;
  virtual int pipelineChannels() const = 0;

  // The talker's transmission has played out after its end; once per end,
  // outside the processor's lock.
  virtual void onInboundRtpProcessorDrained(uint32_t ssrc) = 0;
};
