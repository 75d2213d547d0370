// The group's side of its bridging: the receive task's step that decodes a
// bridged talker once for every target, and what the bridging part asks of
// the group's talkers and its own stream. All on "engineMainQ".
#include <algorithm>

#include "engine/audio/AudioOutput.h"
#include "engine/groups/Group.h"
#include "engine/groups/GroupBridging.h"
#include "engine/groups/GroupTransmitter.h"
#include "engine/groups/IGroupEngine.h"
#include "engine/groups/RxStatus.h"
#include "engine/groups/TalkerSet.h"
#include "engine/rtp/RtpPacket.h"
#include "shared/log/Logger.h"

std::vector<Group*> Group::getBridgingTargets() const {
  std::vector<Group*> targets;
  for (IGroupBridgingOwner* target : m_bridging->targets()) {
    targets.push_back(static_cast<Group*>(target));
  }
  return targets;
}

void Group::decodeAndForwardToBridges(uint64_t, const uint8_t* datagram, size_t length) {
  RtpUtils::RtpHeaderFields_t fields;
  if (!RtpUtils::readHeader(datagram, length, &fields) || length <= fields.headerLength) {
    return;  // nothing to decode
  }
  const uint64_t now = nowMs();
  const uint16_t payloadType = translatedRtpPayloadTypeForInbound(fields.payloadType);
  const uint64_t key = (static_cast<uint64_t>(fields.ssrc) << 32) | payloadType;
  _CachedDecoder_t* decoder = m_talkers->codecs().findCachedDecoder(key);
  if (decoder == nullptr) {
    decoder = addCachedDecoder(fields.ssrc, payloadType);
  }
  // Both failures follow what outside senders put on the wire: counted, and
  // their line rate-limited like every receive failure.
  if (decoder == nullptr) {
    handleRxStatus(GroupRx::rxNoDecoder, now, fields.payloadType);
    return;
  }
  decoder->lastUsed = now;

  RtpPacket* const packet = m_engine->allocateRtpPacket();
  if (packet == nullptr) {
    g_logger->e(kLogTag, "cannot allocate RTP packet in onPacketReceived");
    return;
  }
  packet->loadFrom(datagram, length);
  if (packet->decodeToPcm(decoder->decoder.get()) == 0) {
    handleRxStatus(GroupRx::rxDecodeFailed, now);
    packet->release();
    return;
  }
  const bool anonymous = !m_config.anonymousAlias.empty();
  const _HalvexAlias_t alias = anonymous ? aliasFromString(m_config.anonymousAlias) : RtpUtils::EMPTY_ALIAS_SPACES;
  m_bridging->forwardToTargets(packet, anonymous ? &alias : nullptr);
  packet->release();
}

// A talker that was playing on the output when the bridge came is taken off
// it: the tick reads it from now on, and the output hears it through the
// bridging playout, so no buffer is drained by both.
size_t Group::pollTalkersInto(int16_t* mix, size_t block) {
  size_t produced = 0;
  for (const auto& entry : m_talkers->processors()) {
    InboundRtpProcessor& talker = *entry.second;
    if (talker.isAttachedToOutput()) {
      talker.setAttachedToOutput(false);
      if (m_output) {
        m_output->unregisterSource(&talker);
      }
    }
    produced = std::max(produced, talker.pollSourceAudio(mix, block, true));
  }
  return produced;
}

BridgedTalkerOutput_t* Group::bridgingOutputFor(uint32_t ssrc) {
  BridgedTalkerOutput_t* const output = m_talkers->codecs().findCachedOutput(ssrc);
  return output != nullptr ? output : addCachedOutput(ssrc);
}

void Group::closeBridgedTransmission() {
  endSmoothingTxTimer();
  flushTxSmoothingQueue();
  m_transmitter->onBridgedStreamEnded();
}
