// Doubles and builders for the inbound processor and its jitter buffer: an
// owner standing in for the group and the engine (a real packet pool,
// decoders made on demand, every answer settable), RTP datagrams built with
// the packet writer, and PCM payloads whose samples say which packet and
// which sample they are. Header-only, so the benchmarks use it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/codecs/OpusCodec.h"
#include "engine/codecs/PcmCodec.h"
#include "engine/core/EnginePools.h"
#include "engine/rtp/IInboundRtpProcessorOwner.h"
#include "engine/rtp/RtpPacket.h"
#include "engine/rtp/RtpUtils.h"
#include "shared/timeline/TimelineEvent.h"

namespace InboundRtpFixtures {

constexpr uint8_t kPcmPayloadType = 99;
constexpr uint8_t kOpusPayloadType = 118;
constexpr int kRate = 16000;
constexpr int kChannels = 2;

// A decoder made as the payload manager makes them: unstarted, in the
// pipeline format.
template <typename T>
std::unique_ptr<IDecoder> inPipeline(std::unique_ptr<T> decoder, int rate = kRate, int channels = kChannels) {
  decoder->setSamplingRate(rate);
  decoder->setChannels(channels);
  decoder->setPipelineFormat(rate, channels);
  return decoder;
}

class FakeOwner : public IInboundRtpProcessorOwner {
 public:
  using DecoderFactory = std::function<std::unique_ptr<IDecoder>(uint16_t payloadType)>;

  FakeOwner() {
    decoderFactory = [](uint16_t payloadType) -> std::unique_ptr<IDecoder> {
      if (payloadType == kPcmPayloadType) return inPipeline(std::make_unique<PcmDecoder>());
      if (payloadType == kOpusPayloadType) return inPipeline(std::make_unique<OpusCodecDecoder>());
      return nullptr;
    };
  }

  const std::string& getGroupId() const override { return groupId; }
  const std::string& getGroupName() const override { return groupName; }
  bool shouldIgnoreBasedOnHeaderExtension(const RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t* header) override {
    ++ignoreQuestions;
    return ignore && ignore(*header);
  }
  uint16_t translatedRtpPayloadTypeForInbound(uint16_t payloadType) override {
    return payloadType == translateFrom ? translateTo : payloadType;
  }
  int getRxVolumePerc(const InboundRtpProcessor*) override { return volumePercent; }
  PlaybackSettings_t playbackSettings() const override {
    return {audio.outputMuted, audio.outputLevelLeft, audio.outputLevelRight, audio.outputGain, transmitting,
            fullDuplex};
  }
  ReferenceHandle<TimelineEvent> allocateAudioEvent(int32_t direction) override {
    return eventFactory ? eventFactory(direction) : ReferenceHandle<TimelineEvent>();
  }
  std::unique_ptr<IDecoder> createDecoderForPayloadType(uint16_t payloadType) override {
    ++decodersMade;
    return decoderFactory ? decoderFactory(payloadType) : nullptr;
  }
  RtpPacket* allocateRtpPacket() override { return packetsAvailable ? pool.allocate() : nullptr; }
  bool logRtpJitterBufferStats() const override { return logStatistics; }
  int pipelineRate() const override { return rate; }
  int pipelineChannels() const override { return channels; }
  void onInboundRtpProcessorDrained(uint32_t ssrc) override { drained.push_back(ssrc); }

  std::string groupId = "{00000000-0000-0000-0000-0000000000AA}";
  std::string groupName = "talkers";
  std::function<bool(const RtpUtils::_ExtendedParsedHalvexRtpHeaderExtension_t&)> ignore;
  size_t ignoreQuestions = 0;
  uint16_t translateFrom = 0xFFFF;
  uint16_t translateTo = 0;
  int volumePercent = 100;
  ConfigurationObjects::Audio audio;
  bool transmitting = false;
  bool fullDuplex = false;
  std::function<ReferenceHandle<TimelineEvent>(int32_t)> eventFactory;
  DecoderFactory decoderFactory;
  size_t decodersMade = 0;
  bool packetsAvailable = true;
  bool logStatistics = false;
  // The format a processor made from now on counts its levels in.
  int rate = kRate;
  int channels = kChannels;
  std::vector<uint32_t> drained;
  // Declared last: a processor's packets come back here before it goes.
  ThreadsafeObjectPool<RtpPacket> pool;
};

// A talker header for a datagram.
struct TalkerHeader_t {
  uint16_t flags = 0;
  uint8_t priority = 0;
  uint8_t content = 0;
  _HalvexAlias_t alias = RtpUtils::EMPTY_ALIAS_SPACES;
  _HalvexNodeId_t nodeId{};
  uint16_t subchannelTag = 0;
  uint32_t txId = 0;
};

inline std::vector<uint8_t> datagram(uint16_t sequence, uint32_t timestamp, const std::vector<uint8_t>& payload,
                                     uint8_t payloadType = kPcmPayloadType, bool marker = false,
                                     const TalkerHeader_t* header = nullptr, uint32_t ssrc = 0x1234ABCD) {
  uint8_t body[RtpUtils::kMaxTalkerHeaderBytes] = {};
  size_t bodyLength = 0;
  if (header != nullptr) {
    bodyLength = RtpUtils::buildHalvexHeader(header->flags, header->priority, header->content, body, &header->alias,
                                             &header->nodeId, header->subchannelTag, header->txId);
  }
  RtpPacket packet;
  packet.buildSkeleton(bodyLength ? body : nullptr, bodyLength, payload.data(), payload.size());
  packet.buildHeader(payloadType, marker, ssrc, sequence, timestamp, bodyLength ? body : nullptr, bodyLength,
                     RtpUtils::kTalkerHeaderProfile);
  return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.getSize());
}

// `count` samples of one value, as payload bytes.
inline std::vector<uint8_t> levelPcmBytes(int16_t value, size_t count) {
  std::vector<int16_t> samples(count, value);
  std::vector<uint8_t> bytes(count * sizeof(int16_t));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// `count` PCM samples, each the packet's sequence number (as int16): what
// plays out tells which packet it came from.
inline std::vector<uint8_t> markedPcm(uint16_t sequence, size_t count) {
  return levelPcmBytes(static_cast<int16_t>(sequence), count);
}

// The sequence numbers of the packets a run of marked samples came from, in
// the order they played.
inline std::vector<uint16_t> playedOrder(const std::vector<int16_t>& samples) {
  std::vector<uint16_t> order;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i == 0 || samples[i] != samples[i - 1]) {
      order.push_back(static_cast<uint16_t>(samples[i]));
    }
  }
  return order;
}

}  // namespace InboundRtpFixtures
